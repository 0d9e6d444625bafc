// The fault table: the real binary against hostile inputs, failing outputs, resource limits and
// signals. Each row checks the console bytes, the exit status, what the output path holds and that
// the inputs are as they were; whatever goes wrong, nothing that was there before is lost.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <limits>

#include "e2e_support.h"

namespace {

using namespace e2e;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const std::string kEarlier = "earlier output";
const std::string kTempMark = ".centremark-tmp-";

// One way a run may end. A row lists more than one where timing decides (a kill mid-write).
struct Ending {
    int status;
    std::string console;
    std::optional<std::string> output;  // nothing: no file at the output path
};

struct Fault {
    std::string what;
    std::optional<std::string> image;                 // img.arr; nothing: not written
    std::optional<std::string> centres;               // cen.arr
    std::optional<std::string> earlier = kEarlier;    // what out.arr holds before the run
    std::string output = "out.arr";                   // relative to the folder, or absolute
    std::vector<Ending> endings;
    std::string half_length = "1";
    RunOptions options = {};
    std::function<void(EndToEnd&)> setup = {};        // after the files above are written
    std::function<void(EndToEnd&)> verify = {};       // checks of their own, after the run
    bool output_is_file = true;                       // false: the output path is not compared
    size_t temporaries_allowed = 0;                   // left behind only by a killed process
    bool through_fifo_too = true;                     // false: not in the table run with FIFO images
};

const std::string kCapacity = "capacidad=7X5=35\n";
const std::string kCentre = "Centro (3,2)\tEje 0.000000\n";
const std::string kCentres = centres_file({{3, 2, 0}});

// Half-length 1, angle 0: the pixel left of the centre, the centre, and the one above it.
std::string marked_at(int x, int y) {
    std::vector<std::string> picture(5, ".......");
    for (auto [c, r] : {std::pair{x - 1, y}, std::pair{x, y}, std::pair{x, y - 1}})
        if (c >= 0 && r >= 0) picture[size_t(r)][size_t(c)] = '#';
    return marked_small_image(picture);
}

// A 32 MiB image: long enough to write that a kill or a size limit lands in the middle.
struct LargeImage {
    std::string file, marked, capacity;
};
const LargeImage& large_image() {
    static const LargeImage large = [] {
        const uint16_t w = 4096, h = 4096;
        std::string data(size_t(w) * h * 2, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 101);  // never 127
        LargeImage l{image_file({w, h, 2, 1}, data), "", "capacidad=4096X4096=33554432\n"};
        l.marked = l.file;
        for (size_t offset : {2u * w + 2, 2u * w + 3, 1u * w + 3}) l.marked[kHeaderBytes + offset] = char(127);
        return l;
    }();
    return large;
}

// Polled by a kill row: a temporary file has appeared beside the output and holds `bytes` or more.
std::function<bool()> temporary_holds(const std::string& dir, uintmax_t bytes) {
    return [dir, bytes] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().find(kTempMark) != std::string::npos && e.file_size(ec) >= bytes && !ec)
                return true;
        return false;
    };
}

// The address space of the tool: an allocation of the announced 4 GiB could not succeed. Under
// AddressSanitizer the shadow memory alone needs terabytes of address space, so no limit there.
RunOptions address_space_64_mib() {
#if defined(__SANITIZE_ADDRESS__)
    return {};
#else
    return {.limits = {{RLIMIT_AS, rlim_t(64) << 20}}};
#endif
}

// The rows that need more than files: users, owners, links, signals, a slow centres file.
constexpr uid_t kNobody = 65534;  // the user the unprivileged rows run as
constexpr uid_t kOther = 65533;   // another user, whose files and links those rows meet

void chown_path(EndToEnd& t, const std::string& name, uid_t uid) {
    ASSERT_EQ(lchown(t.path(name).c_str(), uid, uid), 0) << name;
}

// Sends `signal` once the tool holds its new output open.
std::function<int(pid_t, const std::string&)> signal_when_output_open(int signal) {
    auto open = output_open_holding(0);
    return [open, signal](pid_t pid, const std::string&) { return open(pid) ? signal : 0; };
}

// The same centre 21844 times: some 570 KB of centre lines, more than a pipe holds.
const std::string& crowded_centres() {
    static const std::string bytes = centres_file(std::vector<CentreRecord>(kMaxRecords, {3, 2, 0}));
    return bytes;
}
std::string crowded_console() {
    std::string console = kCapacity;
    for (uint32_t k = 0; k < kMaxRecords; ++k) console += kCentre;
    return console + kPrompt;
}

// Feeds the centres FIFO cen.arr once the tool has read the image header, after rewriting that
// header in the file (while the run waits on a slow centres file).
std::function<int(pid_t, const std::string&)> rewrite_header_then_feed_centres(EndToEnd& t) {
    auto fd = std::make_shared<int>(-1);
    auto done = std::make_shared<bool>(false);
    return [&t, fd, done](pid_t pid, const std::string&) {
        if (*done) return 0;
        if (*fd < 0) *fd = open(t.path("cen.arr").c_str(), O_WRONLY | O_NONBLOCK);  // once the tool reads it
        if (*fd < 0) return 0;
        struct stat st;
        if (stat(t.path("img.arr").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // The tool's descriptor of the image has moved past the header.
            bool past_header = false;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                if (fs::read_symlink(e.path(), ec) != t.path("img.arr")) continue;
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
                std::string key;
                long long pos = 0;
                info >> key >> pos;
                past_header = key == "pos:" && pos >= 8;
            }
            if (!past_header) return 0;
            int image = open(t.path("img.arr").c_str(), O_WRONLY);
            uint8_t other[kHeaderBytes];
            encode_header({5, 7, 1, 1}, other);
            EXPECT_EQ(pwrite(image, other, sizeof other, 0), 8);
            close(image);
        }
        fcntl(*fd, F_SETFL, 0);
        EXPECT_EQ(write(*fd, kCentres.data(), kCentres.size()), ssize_t(kCentres.size()));
        close(*fd);
        *done = true;
        return 0;
    };
}

// Room for a band or two, not for the image.
RunOptions address_space_256_mib() {
#if defined(__SANITIZE_ADDRESS__)
    return {};
#else
    return {.limits = {{RLIMIT_AS, rlim_t(256) << 20}}};
#endif
}

class FaultTable : public EndToEnd {
public:
    // A writer for a FIFO at `name`: it sends `bytes` once the tool opens it, then ends.
    void fifo(const std::string& name, const std::string& bytes) {
        ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, SIG_IGN);
            int fd = open(path(name).c_str(), O_WRONLY);
            if (fd >= 0 && write(fd, bytes.data(), bytes.size()) < 0) _exit(1);
            _exit(0);
        }
        writers.push_back(pid);
    }

    // A FIFO at `name` whose bytes a reader copies into the file `into` (made now: not new).
    void fifo_reader(const std::string& name, const std::string& into) {
        ASSERT_EQ(mkfifo(path(name).c_str(), 0666), 0);
        write_file(into, "");
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(path(name).c_str(), O_RDONLY), out = open(path(into).c_str(), O_WRONLY | O_TRUNC);
            char buffer[65536];
            ssize_t n;
            while (in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0)
                if (write(out, buffer, size_t(n)) != n) _exit(1);
            _exit(0);
        }
        writers.push_back(pid);
    }

    void check(const Fault& f) {
        chmod(dir.c_str(), 0755);  // rows run as user 65534 read the inputs
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        if (f.image) write_file("img.arr", *f.image);
        if (f.centres) write_file("cen.arr", *f.centres);
        if (f.earlier) write_file("out.arr", *f.earlier);
        if (f.setup) f.setup(*this);
        std::vector<std::string> before = listing();

        auto full = [&](const std::string& name) { return name[0] == '/' ? name : path(name); };
        Outcome o = run_tool({"x", "2", "1", "", f.half_length, full("img.arr"), full("cen.arr"), full(f.output)},
                             E2E_IMAGE_THROUGH_FIFO && f.through_fifo_too, f.options);
        for (pid_t w : writers) waitpid(w, nullptr, 0);
        writers.clear();

        // Of the endings with this status and console, the one with this output (if one has).
        const Ending* ending = nullptr;
        std::optional<std::string> output = f.output_is_file ? read_file(f.output) : std::nullopt;
        for (const Ending& e : f.endings)
            if (e.status == o.status && e.console == o.console && (!ending || e.output == output)) ending = &e;
        ASSERT_NE(ending, nullptr) << "status " << o.status << ", console:\n" << o.console.substr(0, 2000);
        if (f.output_is_file) {
            EXPECT_TRUE(output == ending->output) << "the output is not the expected one";
        }
        if (f.image && f.output != "img.arr") {
            EXPECT_EQ(read_file("img.arr"), f.image);
        }
        if (f.centres && f.output != "cen.arr") {
            EXPECT_EQ(read_file("cen.arr"), f.centres);
        }

        // Nothing new but the output and, from a killed process, its temporary file.
        size_t temporaries = 0;
        for (const std::string& name : listing()) {
            if (name.find(kTempMark) != std::string::npos) {
                ++temporaries;
            } else if (name != f.output) {
                EXPECT_TRUE(std::count(before.begin(), before.end(), name)) << name;
            }
        }
        EXPECT_LE(temporaries, f.temporaries_allowed);
        if (f.verify) f.verify(*this);
    }

    std::vector<pid_t> writers;
};

TEST_F(FaultTable, NothingIsLost) {
    const std::string success = kCapacity + kCentre + kPrompt;
    const std::string header_only_0x0 = std::string("\0\0\0\0\1\0\1\0", 8);
    const LargeImage& large = large_image();
    auto rejected = [](const std::string& x, const std::string& y) {
        return kCapacity + "\nError: coordenadas fuera de rango. 0=>(" + x + "," + y + ")" + kPrompt;
    };
    auto mode_is = [](const std::string& name, fs::perms mode) {
        return [=](EndToEnd& t) { EXPECT_EQ(fs::status(t.path(name)).permissions(), mode) << name; };
    };
    auto chmod_0640 = [](const std::string& name) {
        return [=](EndToEnd& t) { fs::permissions(t.path(name), fs::perms(0640)); };
    };
    const Ending invalid_centres{1, kCapacity + "\nError en el archivo" + kPrompt, kEarlier};
    const RunOptions nobody{.as_nobody = true};
    // Killed by `signal` with nothing changed, or too late: the run was complete (its console
    // printed or not yet).
    auto killed_or_done = [&](int signal) {
        return std::vector<Ending>{{128 + signal, "", kEarlier},
                                   {0, large.capacity + kCentre + kPrompt, large.marked},
                                   {128 + signal, "", large.marked},
                                   {128 + signal, large.capacity + kCentre, large.marked},
                                   {128 + signal, large.capacity + kCentre + kPrompt, large.marked}};
    };
    // The folder not writable; `name` user 65534's.
    auto unwritable_directory = [](const std::string& name) {
        return [=](EndToEnd& t) {
            chown_path(t, name, kNobody);
            chmod(t.dir.c_str(), 0555);
        };
    };
    // The folder sticky and writable by all; `name` another user's, writable by all.
    auto sticky_with_others = [](const std::string& name) {
        return [=](EndToEnd& t) {
            chown_path(t, name, kOther);
            chmod(t.path(name).c_str(), 0666);
            chmod(t.dir.c_str(), 01777);
        };
    };
    auto owner_is = [](const std::string& name, uid_t uid) {
        return [=](EndToEnd& t) {
            struct stat st;
            ASSERT_EQ(stat(t.path(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << "replaced rather than written";
        };
    };
    // In the sticky folder, out.arr a link owned by `uid` to victim.arr, which user 65534 may write.
    auto planted_link = [](uid_t uid) {
        return [=](EndToEnd& t) {
            t.write_file("victim.arr", kEarlier);
            chown_path(t, "victim.arr", kNobody);
            fs::create_symlink("victim.arr", t.path("out.arr"));
            chown_path(t, "out.arr", uid);
            chmod(t.dir.c_str(), 01777);
        };
    };
    auto link_and_victim_stay = [](EndToEnd& t) {
        EXPECT_TRUE(fs::is_symlink(t.path("out.arr")));
        EXPECT_EQ(t.read_file("victim.arr"), kEarlier);
    };

    std::vector<Fault> faults = {
        // Input files that cannot be read, or hold less than they announce.
        {"image missing", {}, kCentres, kEarlier, "out.arr", {{1, "\nError al abrir el archivo" + kPrompt, kEarlier}}},
        {"centres missing", small_image(), {}, kEarlier, "out.arr", {{1, "\nError al abrir el archivo" + kPrompt, kEarlier}}},
        {"image a directory", {}, kCentres, kEarlier, "out.arr", {{1, "\nError al abrir el archivo" + kPrompt, kEarlier}},
         "1", {}, [](EndToEnd& t) { fs::create_directory(t.path("img.arr")); }},
        {"20-byte image announcing 65535 x 65535, in 64 MiB of address space", image_file({65535, 65535, 1, 1}, "twelve bytes"),
         kCentres, kEarlier, "out.arr", {{1, "capacidad=65535X65535=4294836225\n\nError de archivo" + kPrompt, kEarlier}},
         "1", address_space_64_mib()},
        {"image through a FIFO announcing 65535 x 65535, holding 12 bytes, in 64 MiB of address space", {}, kCentres,
         kEarlier, "out.arr", {{1, "capacidad=65535X65535=4294836225\n\nError de archivo" + kPrompt, kEarlier}}, "1",
         address_space_64_mib(),
         [](EndToEnd& t) { static_cast<FaultTable&>(t).fifo("img.arr", image_file({65535, 65535, 1, 1}, "twelve bytes")); }},
        {"image through a FIFO, complete", {}, kCentres, kEarlier, "out.arr", {{0, success, marked_at(3, 2)}}, "1", {},
         [](EndToEnd& t) { static_cast<FaultTable&>(t).fifo("img.arr", small_image()); }},
        {"image with bytes after its data: they do not reach the output", small_image() + "tail", kCentres, kEarlier,
         "out.arr", {{0, success, marked_at(3, 2)}}},

        // Centres headers.
        {"centres count 2^32", small_image(), centres_bytes({1, 1, 1, 4}, 4294967296.0f, {}), kEarlier, "out.arr", {invalid_centres}},
        {"centres count -1", small_image(), centres_bytes({1, 1, 1, 4}, -1, {}), kEarlier, "out.arr", {invalid_centres}},
        {"centres count NaN", small_image(), centres_bytes({1, 1, 1, 4}, kNaN, {}), kEarlier, "out.arr", {invalid_centres}},
        {"centres count +inf", small_image(), centres_bytes({1, 1, 1, 4}, kInf, {}), kEarlier, "out.arr", {invalid_centres}},
        {"centres element_size 8", small_image(), centres_bytes({4, 1, 1, 8}, 1, {{3, 2, 0}}), kEarlier, "out.arr", {invalid_centres}},
        {"centres extent1 one short of 3n + 1", small_image(), centres_bytes({3, 1, 1, 4}, 1, {{3, 2, 0}}), kEarlier, "out.arr", {invalid_centres}},
        {"centres extent1 one over 3n + 1", small_image(), centres_bytes({5, 1, 1, 4}, 1, {{3, 2, 0}}), kEarlier, "out.arr", {invalid_centres}},
        {"centres count 2.9 with extent1 7: two records", small_image(), centres_bytes({7, 1, 1, 4}, 2.9f, {{3, 2, 0}, {1, 4, 0}}),
         kEarlier, "out.arr", {{0, kCapacity + kCentre + "Centro (1,4)\tEje 0.000000\n" + kPrompt,
                                 marked_small_image({".......", "...#...", "..##...", ".#.....", "##....."})}}},
        {"centres file empty", small_image(), "", kEarlier, "out.arr", {invalid_centres}},
        {"centres file ends inside its count", small_image(), kCentres.substr(0, 11), kEarlier, "out.arr", {invalid_centres}},
        {"centres file ends inside its records", small_image(), kCentres.substr(0, kCentres.size() - 1), kEarlier, "out.arr", {invalid_centres}},

        // Record values: saturated into the signed 32-bit range, then tested against the image.
        {"x NaN", small_image(), centres_file({{kNaN, 2, 0}}), kEarlier, "out.arr", {{1, rejected("-2147483648", "2"), small_image()}}},
        {"x +inf", small_image(), centres_file({{kInf, 2, 0}}), kEarlier, "out.arr", {{1, rejected("2147483647", "2"), small_image()}}},
        {"x -inf", small_image(), centres_file({{-kInf, 2, 0}}), kEarlier, "out.arr", {{1, rejected("-2147483648", "2"), small_image()}}},
        {"y NaN", small_image(), centres_file({{3, kNaN, 0}}), kEarlier, "out.arr", {{1, rejected("3", "-2147483648"), small_image()}}},
        {"y 1e30", small_image(), centres_file({{3, 1e30f, 0}}), kEarlier, "out.arr", {{1, rejected("3", "2147483647"), small_image()}}},
        {"x 1e30", small_image(), centres_file({{1e30f, 2, 0}}), kEarlier, "out.arr", {{1, rejected("2147483647", "2"), small_image()}}},
        {"x -1e30", small_image(), centres_file({{-1e30f, 2, 0}}), kEarlier, "out.arr", {{1, rejected("-2147483648", "2"), small_image()}}},
        {"x -0.5 is column 0", small_image(), centres_file({{-0.5f, 2, 0}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (0,2)\tEje 0.000000\n" + kPrompt, marked_at(0, 2)}}},
        {"x W - 0.5 is column W - 1", small_image(), centres_file({{6.5f, 2, 0}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (6,2)\tEje 0.000000\n" + kPrompt, marked_at(6, 2)}}},
        {"x W is outside", small_image(), centres_file({{7, 2, 0}}), kEarlier, "out.arr", {{1, rejected("7", "2"), small_image()}}},
        {"y -0.5 is row 0", small_image(), centres_file({{3, -0.5f, 0}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (3,0)\tEje 0.000000\n" + kPrompt, marked_at(3, 0)}}},
        {"y H - 0.5 is row H - 1", small_image(), centres_file({{3, 4.5f, 0}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (3,4)\tEje 0.000000\n" + kPrompt, marked_at(3, 4)}}},
        {"y H is outside", small_image(), centres_file({{3, 5, 0}}), kEarlier, "out.arr", {{1, rejected("3", "5"), small_image()}}},
        {"angle NaN: the cross, no axis line", small_image(), centres_file({{3, 2, kNaN}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (3,2)\tEje nan\n" + kPrompt,
           marked_small_image({"...#...", "...#...", ".####..", "...#...", "......."})}},
         "2"},
        {"angle 1e30", small_image(), centres_file({{3, 2, 1e30f}}), kEarlier, "out.arr",
         {{0, kCapacity + "Centro (3,2)\tEje 1000000015047466219876688855040.000000\n" + kPrompt, marked_at(3, 2)}}},

        // Outputs that cannot be created or written.
        {"output directory missing", small_image(), kCentres, {}, "missing/out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, {}}}},
        {"output path a directory", small_image(), kCentres, {}, "out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, {}}}, "1", {},
         [](EndToEnd& t) { fs::create_directory(t.path("out.arr")); },
         [](EndToEnd& t) { EXPECT_TRUE(fs::is_empty(t.path("out.arr"))); }, false},
        {"output path under a regular file", small_image(), kCentres, kEarlier, "img.arr/out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, {}}}},
        {"output a symbolic link loop", small_image(), kCentres, kEarlier, "a",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, {}}}, "1", {},
         [](EndToEnd& t) { fs::create_symlink("b", t.path("a")); fs::create_symlink("a", t.path("b")); },
         [](EndToEnd& t) { EXPECT_TRUE(fs::is_symlink(t.path("a")) && fs::is_symlink(t.path("b"))); }, false},
        {"output /dev/full", small_image(), kCentres, kEarlier, "/dev/full",
         {{1, kCapacity + kCentre + "\nError de archivo" + kPrompt, {}}}, "1", {}, {},
         [](EndToEnd& t) { EXPECT_EQ(t.read_file("out.arr"), kEarlier); }, false},

        // Writes cut short: the output path keeps its old bytes or gets the complete new file.
        {"file-size limit 1 MiB, SIGXFSZ ignored", large.file, kCentres, kEarlier, "out.arr",
         {{1, large.capacity + kCentre + "\nError de archivo" + kPrompt, kEarlier}}, "1",
         {.limits = {{RLIMIT_FSIZE, rlim_t(1) << 20}}, .ignore_sigxfsz = true}},
        {"file-size limit 1 MiB, SIGXFSZ at its default", large.file, kCentres, kEarlier, "out.arr",
         {{128 + SIGXFSZ, "", kEarlier}}, "1", {.limits = {{RLIMIT_FSIZE, rlim_t(1) << 20}}}, {}, {}, true, 1},
        // (An unnamed output gets a temporary name only for the instant between its link and its
        // rename over the target: a kill seen then finds the complete new file in place.)
        {"SIGKILL as soon as the temporary file appears", large.file, kCentres, kEarlier, "out.arr",
         {{128 + SIGKILL, "", kEarlier}, {0, large.capacity + kCentre + kPrompt, large.marked},
          {128 + SIGKILL, "", large.marked}}, "1",
         {.kill_when = temporary_holds(dir, 0)}, {}, {}, true, 1},
        {"SIGKILL once the temporary file holds 1 MiB", large.file, kCentres, kEarlier, "out.arr",
         {{128 + SIGKILL, "", kEarlier}, {0, large.capacity + kCentre + kPrompt, large.marked},
          {128 + SIGKILL, "", large.marked}}, "1",
         {.kill_when = temporary_holds(dir, 1 << 20)}, {}, {}, true, 1},

        // Outputs named like the inputs, links and modes.
        {"output named like the image: marked in place, mode 0640 kept", small_image(), kCentres, {}, "img.arr",
         {{0, success, marked_at(3, 2)}}, "1", {}, chmod_0640("img.arr"), mode_is("img.arr", fs::perms(0640))},
        {"output named like the image, centres invalid: the image stays", small_image(), kCentres.substr(0, 20), {}, "img.arr",
         {{1, kCapacity + "\nError en el archivo" + kPrompt, small_image()}}},
        {"output named like the centres file", small_image(), kCentres, {}, "cen.arr", {{0, success, marked_at(3, 2)}}},
        {"output through a symbolic link: the file it names is replaced", small_image(), kCentres, {}, "out.arr",
         {{0, success, marked_at(3, 2)}}, "1", {},
         [](EndToEnd& t) { t.write_file("real.arr", kEarlier); fs::create_symlink("real.arr", t.path("out.arr")); },
         [](EndToEnd& t) { EXPECT_TRUE(fs::is_symlink(t.path("out.arr"))); }},
        {"existing output with mode 0640 keeps it", small_image(), kCentres, kEarlier, "out.arr",
         {{0, success, marked_at(3, 2)}}, "1", {}, chmod_0640("out.arr"), mode_is("out.arr", fs::perms(0640))},

        // A closed console and the signals that end a run leave nothing behind: the new output is
        // an unnamed file until its commit, or (where the directory refuses those) a temporary
        // file that the signals' handler removes. Only SIGKILL can leave that one.
        {"console closed while the centre lines are printed (| head -c1): the run goes on", small_image(),
         crowded_centres(), kEarlier, "out.arr", {{0, "c", marked_at(3, 2)}}, "1", {.console_closed_after = 1}},
        {"console closed while the centre lines are printed, no unnamed files", small_image(), crowded_centres(),
         kEarlier, "out.arr", {{0, "c", marked_at(3, 2)}}, "1", {.console_closed_after = 1, .refusals = kNoUnnamedFiles}},
        {"file-size limit 1 MiB, SIGXFSZ at its default, no unnamed files: the temporary file is removed", large.file,
         kCentres, kEarlier, "out.arr", {{128 + SIGXFSZ, "", kEarlier}}, "1",
         {.limits = {{RLIMIT_FSIZE, rlim_t(1) << 20}}, .refusals = kNoUnnamedFiles}},
        {"file-size limit 1 MiB, SIGXFSZ ignored, no unnamed files", large.file, kCentres, kEarlier, "out.arr",
         {{1, large.capacity + kCentre + "\nError de archivo" + kPrompt, kEarlier}}, "1",
         {.limits = {{RLIMIT_FSIZE, rlim_t(1) << 20}}, .ignore_sigxfsz = true, .refusals = kNoUnnamedFiles}},
        {"SIGKILL once the unnamed output is open: nothing left", large.file, kCentres, kEarlier, "out.arr",
         killed_or_done(SIGKILL), "1", {.watch = signal_when_output_open(SIGKILL)}},
        {"SIGKILL once the temporary output is open, no unnamed files: at most that file", large.file, kCentres,
         kEarlier, "out.arr", killed_or_done(SIGKILL), "1",
         {.watch = signal_when_output_open(SIGKILL), .refusals = kNoUnnamedFiles}, {}, {}, true, 1},

        // Directories that take no new file: the existing output is written as a plain open would
        // write it, once the image and the centres are checked (user 65534, an unprivileged run).
        {"directory not writable, output file writable: written directly", small_image(), kCentres, kEarlier,
         "out.arr", {{0, success, marked_at(3, 2)}}, "1", nobody, unwritable_directory("out.arr")},
        {"directory not writable, output file writable, centres invalid: the file stays", small_image(),
         kCentres.substr(0, 20), kEarlier, "out.arr", {invalid_centres}, "1", nobody, unwritable_directory("out.arr")},
        {"directory not writable, output file write-only: written directly through a buffer", small_image(),
         kCentres, kEarlier, "out.arr", {{0, success, marked_at(3, 2)}}, "1", nobody,
         [=](EndToEnd& t) {
             unwritable_directory("out.arr")(t);
             chmod(t.path("out.arr").c_str(), 0200);
         }},
        {"directory not writable, output file not ours: refused", small_image(), kCentres, kEarlier, "out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, kEarlier}}, "1", nobody,
         [](EndToEnd& t) { chmod(t.dir.c_str(), 0555); }},
        {"directory not writable, no output yet: refused", small_image(), kCentres, {}, "out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, {}}}, "1", nobody,
         [](EndToEnd& t) { chmod(t.dir.c_str(), 0555); }},
        {"directory not writable, output named like the image: marked in place, its tail cut",
         small_image() + "tail", kCentres, {}, "img.arr", {{0, success, marked_at(3, 2)}}, "1", nobody,
         unwritable_directory("img.arr")},
        {"sticky directory, another user's writable output: written directly, owner kept", small_image(), kCentres,
         kEarlier, "out.arr", {{0, success, marked_at(3, 2)}}, "1", nobody, sticky_with_others("out.arr"),
         owner_is("out.arr", kOther)},
        {"sticky directory, another user's output, centres invalid: the file stays", small_image(),
         kCentres.substr(0, 20), kEarlier, "out.arr", {invalid_centres}, "1", nobody, sticky_with_others("out.arr")},

        // Links in a sticky world-writable directory are followed only when they are the
        // directory owner's or ours, whatever fs.protected_symlinks says.
        {"sticky directory, a link planted by another user: refused, as root", small_image(), kCentres, {}, "out.arr",
         {{1, kCapacity + "\nError al crear el archivo" + kPrompt, kEarlier}}, "1", {}, planted_link(kOther),
         link_and_victim_stay},
        {"sticky directory, a link planted by another user: refused, as user 65534", small_image(), kCentres, {},
         "out.arr", {{1, kCapacity + "\nError al crear el archivo" + kPrompt, kEarlier}}, "1", nobody,
         planted_link(kOther), link_and_victim_stay},
        {"sticky directory, our own link: followed", small_image(), kCentres, {}, "out.arr",
         {{0, success, marked_at(3, 2)}}, "1", nobody, planted_link(kNobody)},
        {"sticky directory, the directory owner's link: followed", small_image(), kCentres, {}, "out.arr",
         {{0, success, marked_at(3, 2)}}, "1", nobody, planted_link(0)},
        {"sticky directory, a directory link planted by another user: refused", small_image(), kCentres, {},
         "sub/out.arr", {{1, kCapacity + "\nError al crear el archivo" + kPrompt, kEarlier}}, "1", {},
         [](EndToEnd& t) {
             fs::create_directory(t.path("real"));
             t.write_file("real/out.arr", kEarlier);
             fs::create_symlink("real", t.path("sub"));
             chown_path(t, "sub", kOther);
             chmod(t.dir.c_str(), 01777);
         }},

        // What the replaced file carried.
        {"output with a second hard link: that name keeps the old content", small_image(), kCentres, kEarlier,
         "out.arr", {{0, success, marked_at(3, 2)}}, "1", {},
         [](EndToEnd& t) { fs::create_hard_link(t.path("out.arr"), t.path("other.arr")); },
         [](EndToEnd& t) {
             EXPECT_EQ(t.read_file("other.arr"), kEarlier);
             EXPECT_EQ(fs::hard_link_count(t.path("other.arr")), 1u);
         }},
        {"in place, the flush refused (EIO): the image stays", small_image(), kCentres, {}, "img.arr",
         {{1, success.substr(0, success.size() - kPrompt.size()) + "\nError de archivo" + kPrompt, small_image()}}, "1",
         {.refusals = {{SYS_fdatasync, EIO}}}},
        {"not in place, the flush refused: none is needed", small_image(), kCentres, kEarlier, "out.arr",
         {{0, success, marked_at(3, 2)}}, "1", {.refusals = {{SYS_fdatasync, EIO}}}},

        // Larger than the address space: mapped band by band. (Holes: the test writes little.)
        {"a 1 GiB image (holes) in 256 MiB of address space", {}, kCentres, kEarlier, "out.arr",
         {{0, "capacidad=32768X32768=1073741824\n" + kCentre + kPrompt, {}}}, "1", address_space_256_mib(),
         [](EndToEnd& t) {
             int fd = open(t.path("img.arr").c_str(), O_CREAT | O_WRONLY, 0644);
             uint8_t head[kHeaderBytes];
             encode_header({32768, 32768, 1, 1}, head);
             EXPECT_EQ(write(fd, head, sizeof head), 8);
             EXPECT_EQ(ftruncate(fd, off_t(kHeaderBytes) + (off_t(1) << 30)), 0);
             close(fd);
         },
         [](EndToEnd& t) {
             struct stat st;
             ASSERT_EQ(stat(t.path("out.arr").c_str(), &st), 0);
             EXPECT_EQ(st.st_size, off_t(kHeaderBytes) + (off_t(1) << 30));
             EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written";
             std::ifstream in(t.path("out.arr"), std::ios::binary);
             std::string head(kHeaderBytes + 2 * 32768 + 4, '\0');
             in.read(head.data(), std::streamsize(head.size()));
             EXPECT_EQ(head.substr(0, kHeaderBytes), image_file({32768, 32768, 1, 1}, ""));
             for (size_t offset : {2u * 32768 + 2, 2u * 32768 + 3, 1u * 32768 + 3})
                 EXPECT_EQ(head[kHeaderBytes + offset], char(127)) << offset;
             EXPECT_EQ(head[kHeaderBytes + 2 * 32768 + 4], 0);
         },
         false, 0, false},

        // The header and a device or FIFO output, the console.
        {"image header rewritten while the centres come slowly: the header printed is written", {}, {}, kEarlier,
         "out.arr", {{0, success, marked_at(3, 2)}}, "1", {.watch = rewrite_header_then_feed_centres(*this)},
         [](EndToEnd& t) {
             t.write_file("img.arr", small_image());
             ASSERT_EQ(mkfifo(t.path("cen.arr").c_str(), 0644), 0);
         }},
        {"output a FIFO, centres invalid: the FIFO gets the header, as a plain run writes it", small_image(),
         kCentres.substr(0, 20), {}, "pipe.arr", {{1, kCapacity + "\nError en el archivo" + kPrompt, {}}}, "1", {},
         [](EndToEnd& t) { static_cast<FaultTable&>(t).fifo_reader("pipe.arr", "received.arr"); },
         [](EndToEnd& t) { EXPECT_EQ(t.read_file("received.arr"), small_image().substr(0, kHeaderBytes)); }, false},
        {"output a FIFO: it gets the marked image", small_image(), kCentres, {}, "pipe.arr", {{0, success, {}}}, "1", {},
         [](EndToEnd& t) { static_cast<FaultTable&>(t).fifo_reader("pipe.arr", "received.arr"); },
         [](EndToEnd& t) { EXPECT_EQ(t.read_file("received.arr"), marked_at(3, 2)); }, false},
        {"console /dev/full: the run goes on", small_image(), crowded_centres(), kEarlier, "out.arr",
         {{0, "", marked_at(3, 2)}}, "1", {.console_file = "/dev/full"}},
        {"console non-blocking and read slowly: nothing of it is lost", small_image(), crowded_centres(), kEarlier,
         "out.arr", {{0, crowded_console(), marked_at(3, 2)}}, "1", {.console_nonblocking = true}},
    };

    // Every prefix of a small valid image, from 0 bytes to one byte short. Up to 2 bytes the header
    // announces no data: the output is that header alone, and the centre lies outside.
    const std::string image = small_image();
    for (size_t n = 0; n < image.size(); ++n) {
        Ending ending{1, kCapacity + "\nError de archivo" + kPrompt, kEarlier};
        if (n == 0) ending = {1, "capacidad=0X0=0\n\nError: coordenadas fuera de rango. 0=>(3,2)" + kPrompt, header_only_0x0};
        if (n == 1 || n == 2)
            ending = {1, "capacidad=7X0=0\n\nError: coordenadas fuera de rango. 0=>(3,2)" + kPrompt, image_file({7, 0, 1, 1}, "")};
        faults.push_back({"image cut to " + std::to_string(n) + " bytes", image.substr(0, n), kCentres, kEarlier, "out.arr", {ending}});
    }

    // SIGINT, SIGTERM and SIGHUP while the new output is written: nothing left, whether it is an
    // unnamed file or (no unnamed files) a temporary one that the handler removes.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        for (bool unnamed : {true, false})
            faults.push_back({std::string(sigabbrev_np(signal)) + " while the output is written" +
                                  (unnamed ? "" : ", no unnamed files"),
                              large.file, kCentres, kEarlier, "out.arr", killed_or_done(signal), "1",
                              {.watch = signal_when_output_open(signal),
                               .refusals = unnamed ? std::vector<Refusal>{} : kNoUnnamedFiles}});

    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        check(f);
    }
}

}  // namespace

namespace {

using namespace e2e;

// An access ACL as the kernel stores it: version 2, then (tag, permissions, id) entries in order.
std::string acl_bytes(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
    std::string bytes(4, '\0');
    bytes[0] = 2;
    for (auto [tag, perm, id] : entries) {
        char e[8] = {char(tag), char(tag >> 8), char(perm), char(perm >> 8), char(id), char(id >> 8), char(id >> 16),
                     char(id >> 24)};
        bytes.append(e, sizeof e);
    }
    return bytes;
}

std::string attribute(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    ssize_t n = getxattr(path.c_str(), name, value.data(), value.size());
    return n < 0 ? "(none)" : value.substr(0, size_t(n));
}

TEST_F(FaultTable, TheAclAndUserAttributesOfAReplacedFileAreKept) {
    constexpr uint32_t kAnyone = 0xffffffff;
    // Owner rw, user 65534 rw, owning group r, mask rw, others nothing: mode 0660, yet the owning
    // group may only read.
    const std::string acl = acl_bytes({{0x01, 6, kAnyone}, {0x02, 6, kNobody}, {0x04, 4, kAnyone},
                                       {0x10, 6, kAnyone}, {0x20, 0, kAnyone}});
    write_file("probe", "");
    if (setxattr(path("probe").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        setxattr(path("probe").c_str(), "user.origin", "x", 1, 0) != 0)
        GTEST_SKIP() << "this file system keeps no ACL or user attributes here: " << std::strerror(errno);

    auto with_acl = [&](EndToEnd& t) {
        ASSERT_EQ(setxattr(t.path("out.arr").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
        ASSERT_EQ(setxattr(t.path("out.arr").c_str(), "user.origin", "microscope 3", 12, 0), 0);
        chmod(t.dir.c_str(), 0777);  // user 65534 may replace it
    };
    auto kept = [&](EndToEnd& t) {
        EXPECT_EQ(attribute(t.path("out.arr"), "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(t.path("out.arr"), "user.origin"), "microscope 3");
        EXPECT_EQ(fs::status(t.path("out.arr")).permissions(), fs::perms(0660)) << "group bits from the mask";
    };
    const std::string success = kCapacity + kCentre + kPrompt;
    for (const Fault& f : std::vector<Fault>{
             {"replaced by root", small_image(), kCentres, kEarlier, "out.arr", {{0, success, marked_at(3, 2)}}, "1",
              {}, with_acl, kept},
             {"replaced by user 65534, whom the ACL lets write", small_image(), kCentres, kEarlier, "out.arr",
              {{0, success, marked_at(3, 2)}}, "1", {.as_nobody = true}, with_acl, kept},
         }) {
        SCOPED_TRACE(f.what);
        check(f);
    }
}

TEST_F(FaultTable, ABindMountedOutputIsWrittenDirectly) {
    if (!can_bind_mount()) GTEST_SKIP() << "cannot bind-mount a file in a mount namespace here (needs root)";
    const std::string success = kCapacity + kCentre + kPrompt;
    const std::string host = "the host's file";
    // out.arr is the mount point; host.arr, mounted on it, is what the run writes.
    auto mounted = [&](EndToEnd& t) {
        t.write_file("host.arr", host);
        chown_path(t, "host.arr", kNobody);
        chmod(t.dir.c_str(), 0777);  // the directory takes new files: only the mount refuses a rename
    };
    auto host_holds = [](std::string bytes) {
        return [=](EndToEnd& t) { EXPECT_EQ(t.read_file("host.arr"), bytes); };
    };
    const std::vector<std::pair<std::string, std::string>> mount = {{path("host.arr"), path("out.arr")}};
    for (const Fault& f : std::vector<Fault>{
             {"as user 65534", small_image(), kCentres, kEarlier, "out.arr", {{0, success, kEarlier}}, "1",
              {.as_nobody = true, .bind_mounts = mount}, mounted, host_holds(marked_at(3, 2))},
             {"as user 65534, centres invalid: the host's file stays", small_image(), kCentres.substr(0, 20), kEarlier,
              "out.arr", {{1, kCapacity + "\nError en el archivo" + kPrompt, kEarlier}}, "1",
              {.as_nobody = true, .bind_mounts = mount}, mounted, host_holds(host)},
             {"as root", small_image(), kCentres, kEarlier, "out.arr", {{0, success, kEarlier}}, "1",
              {.bind_mounts = mount}, mounted, host_holds(marked_at(3, 2))},
         }) {
        SCOPED_TRACE(f.what);
        check(f);
    }
}

}  // namespace
