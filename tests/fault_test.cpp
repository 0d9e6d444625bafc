// The fault table: the real binary against hostile inputs, failing outputs, resource limits and
// signals. Each row checks the console bytes, the exit status, what the output path holds and that
// the inputs are as they were; whatever goes wrong, nothing that was there before is lost.
#include <sys/stat.h>

#include <cmath>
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

    void check(const Fault& f) {
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        if (f.image) write_file("img.arr", *f.image);
        if (f.centres) write_file("cen.arr", *f.centres);
        if (f.earlier) write_file("out.arr", *f.earlier);
        if (f.setup) f.setup(*this);
        std::vector<std::string> before = listing();

        auto full = [&](const std::string& name) { return name[0] == '/' ? name : path(name); };
        Outcome o = run_tool({"x", "2", "1", "", f.half_length, full("img.arr"), full("cen.arr"), full(f.output)},
                             E2E_IMAGE_THROUGH_FIFO, f.options);
        for (pid_t w : writers) waitpid(w, nullptr, 0);
        writers.clear();

        const Ending* ending = nullptr;
        for (const Ending& e : f.endings)
            if (e.status == o.status && e.console == o.console) ending = &e;
        ASSERT_NE(ending, nullptr) << "status " << o.status << ", console:\n" << o.console;
        if (f.output_is_file) {
            EXPECT_EQ(read_file(f.output), ending->output);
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
        {"SIGKILL as soon as the temporary file appears", large.file, kCentres, kEarlier, "out.arr",
         {{128 + SIGKILL, "", kEarlier}, {0, large.capacity + kCentre + kPrompt, large.marked}}, "1",
         {.kill_when = temporary_holds(dir, 0)}, {}, {}, true, 1},
        {"SIGKILL once the temporary file holds 1 MiB", large.file, kCentres, kEarlier, "out.arr",
         {{128 + SIGKILL, "", kEarlier}, {0, large.capacity + kCentre + kPrompt, large.marked}}, "1",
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

    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        check(f);
    }
}

}  // namespace
