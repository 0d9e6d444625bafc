// arrayconv mark on the real binaries: its array output against image-to-array, centres-to-array
// and centremark run one after the other, the colours it paints and where, its exit statuses, and
// folders of pictures.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array_files.h"
#include "arrayfile/arrayfile.h"
#include "convert_support.h"

namespace {

namespace fs = std::filesystem;
using convert_support::Bytes;
using convert_support::decode_png_file;
using convert_support::read_file;
using convert_support::write_file;

// What is left of one finished process. Standard output is not kept, so tests look at standard
// error and at the files written.
struct Outcome {
    // The exit status, or 128 plus the signal number, so a run killed at its timeout gives 128 + 9
    // = 137. It stays -1 when the pipes could not be made.
    int status = -1;
    std::string err;
    bool timed_out = false;
};

// Runs `program` with `args`. Standard input is /dev/null, or `input` through a pipe, or with
// `hold_stdin` a pipe that stays open and silent: a tool that read it would wait until the timeout.
Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
        bool hold_stdin = false, int timeout_seconds = 120) {
    // `err` carries the child's standard error to us, `in` carries our input to the child; in
    // both, [0] is the end to read and [1] the end to write.
    int err[2], in[2];
    if (pipe(err) != 0 || pipe(in) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (input.empty() && !hold_stdin) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        } else {
            dup2(in[0], 0);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err[1], 2);
        // The child must drop its copy of the writing end of `in`: while any copy is open, its
        // standard input would not come to an end, even after the parent closes its own.
        close(err[0]);
        close(in[1]);
        // execv wants a null-terminated array of non-const pointers. They point into `program` and
        // `args`, which live until the process image is replaced.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv failed. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers a second time; 127 is the status shells use for
        // a command not found.
        _exit(127);
    }
    // Without this close the read loop below would wait forever, since our own copy of the writing
    // end would keep the pipe open after the child has ended.
    close(err[1]);
    close(in[0]);
    if (!input.empty()) {
        // A tool may exit before it has read all its input. With SIGPIPE ignored, the write then
        // fails and the loop stops, instead of the signal ending the test program. The setting
        // stays for the rest of the process.
        signal(SIGPIPE, SIG_IGN);
        // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
        // stopped.
        for (size_t at = 0; at < input.size();) {
            ssize_t n = write(in[1], input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
    }
    // Closing is what tells the child that its input is complete; with `hold_stdin` the end stays
    // open until standard error has closed or the time is up.
    if (!hold_stdin) close(in[1]);
    Outcome r;
    // The time counts from here, after the input was handed over, on a clock that changes of the
    // system time do not move.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buffer[4096];
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        // Zero means 100 ms without output, and the deadline is looked at then. A closed pipe also
        // wakes poll, though it was not asked for, and the read below returns 0 and ends the loop.
        if (poll(&p, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                r.timed_out = true;
                // The loop is left at once, but waitpid below still collects the killed child, so
                // no zombie stays behind.
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.err.append(buffer, size_t(n));
    }
    close(err[0]);
    if (hold_stdin) close(in[1]);
    int status = 0;
    // Standard error has closed or the child was killed by now; this waits for the exit itself and
    // fetches the status.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// An empty `input` means /dev/null, so a tool that reads standard input here sees its end at once.
// The timeout is the default of 120 seconds.
Outcome arrayconv(const std::vector<std::string>& args, const std::string& input = "") {
    return run(ARRAYCONV_BIN, args, input);
}

// Binary mode and a stream that closes at once: the bytes are on disk exactly as given when the
// next command starts.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A picture through libpng's simplified writer; `format` a PNG_FORMAT_*, `sample` the value of
// each byte (or 16-bit sample) in memory order.
Bytes png_bytes(uint32_t width, uint32_t height, uint32_t format, const std::function<uint32_t(size_t)>& sample) {
    // All fields start at zero, as libpng asks of a new png_image; the version has to be set
    // before any call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    // Samples, not bytes: 20 x 11 in 16-bit gray is 440 bytes at 2 bytes a sample, so 220 calls of
    // `sample`. An RGB picture of 40 x 30 gives 3600.
    size_t count = PNG_IMAGE_SIZE(image) / PNG_IMAGE_SAMPLE_COMPONENT_SIZE(format);
    // Both buffers are declared out here because `pixels` points into one of them until the last
    // write.
    std::vector<uint16_t> wide;
    Bytes narrow;
    const void* pixels;
    if (format & PNG_FORMAT_FLAG_LINEAR) {
        for (size_t i = 0; i < count; ++i) wide.push_back(uint16_t(sample(i)));
        pixels = wide.data();
    } else {
        for (size_t i = 0; i < count; ++i) narrow.push_back(uint8_t(sample(i)));
        pixels = narrow.data();
    }
    size_t size = 0;
    // With no memory given, this call just works out the size needed; the second one writes. The 0
    // before `pixels` keeps 16-bit samples from being reduced to 8, and the 0 after it means rows
    // without padding.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
    Bytes file(size);
    if (!png_image_write_to_memory(&image, file.data(), &size, 0, pixels, 0, nullptr)) return {};
    // The second call sets `size` to the bytes it really wrote, so the file gets no trailing
    // zeros. A failed write gives an empty result.
    file.resize(size);
    return file;
}

// Varied values, none of them 127, so that a mark always shows.
uint32_t texture(size_t i) {
    // The multiplication scatters neighbouring indexes: 0 gives 0 and 1 gives 2654435761 >> 9 =
    // 5184444, which is 188 modulo 256. The same index gives the same value in every run.
    uint32_t v = uint32_t((i * 2654435761u) >> 9) % 256;
    // 127 is the value centremark paints with, as centremark_marks relies on, so the picture
    // itself must not hold it.
    return v == 127 ? 128 : v;
}

// The table has the header that the tests' other tables use, then a line a centre in the order
// given, so the position in the vector is the record number in the messages.
std::string centres_csv(const std::vector<CentreRecord>& centres) {
    std::string text = "x,y,angle\n";
    for (const CentreRecord& c : centres) {
        char line[100];
        // Nine significant digits bring every finite float back unchanged: 39.9f is written as
        // 39.9000015 and reads as the same float. Fewer could move a centre across a pixel border.
        std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g\n", c.x, c.y, c.angle);
        text += line;
    }
    return text;
}

// Adds the reference result to the folder of files: tests compare what `mark` makes in one step
// with what the separate tools make of the same inputs.
class Mark : public PictureDir {
public:

    // What a user gets the long way: the picture and the centres to array files, centremark with
    // half-length L, its output; `status` is centremark's.
    Bytes four_commands(const std::string& image, const std::string& centres, const std::string& L,
                        const std::vector<std::string>& table_options, int& status) {
        // A failure here is recorded but does not stop the method; the callers then compare
        // against whatever the later steps left.
        EXPECT_EQ(arrayconv({"image-to-array", image, at("long-image.arr")}).status, 0);
        std::vector<std::string> args = {"centres-to-array"};
        args.insert(args.end(), table_options.begin(), table_options.end());
        args.insert(args.end(), {centres, at("long-centres.arr")});
        // An array file of centres is copied as it is, which lets NaN and infinite coordinates
        // reach centremark without passing a table reader. Overwriting is allowed because the
        // cases of one test share the folder.
        if (centres.ends_with(".arr")) {
            fs::copy_file(centres, at("long-centres.arr"), fs::copy_options::overwrite_existing);
        } else {
            Outcome r = arrayconv(args);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        // centremark gets the folder once, with its closing slash, and then bare file names. `L`
        // is passed as text, so both tools parse the very same characters.
        status = run(CENTREMARK_BIN, {"x", "2", "1", dir.string() + "/", L, "long-image.arr", "long-centres.arr",
                                      "long-marked.arr"}).status;
        return read_file(at("long-marked.arr"));
    }
};

// Each case runs the reference first, then `mark` to an array file, then `mark --gray` to a PNG,
// and holds both outputs against the same reference bytes.
TEST_F(Mark, ArrayOutputIsByteForByteTheFourCommands) {
    const float nan = std::nanf("");
    auto gray = [](uint32_t w, uint32_t h) { return png_bytes(w, h, PNG_FORMAT_GRAY, texture); };
    auto rgb = [](uint32_t w, uint32_t h) { return png_bytes(w, h, PNG_FORMAT_RGB, texture); };
    // Many centres over a tall picture: several bands of rows, markers crossing their borders.
    std::vector<CentreRecord> many;
    // The two multipliers spread the centres without a random source: k = 0 is at (-10, -10) and k
    // = 1 at (259, 2039) with angle 1. Subtracting 10 puts some of them off the left and upper
    // edges, where they count as outside.
    for (int k = 0; k < 3000; ++k)
        many.push_back({float((k * 7919) % 1530) - 10, float((k * 104729) % 3020) - 10, float(k % 360)});
    // Texts rather than numbers for `centres` and `L`, since a row may hold a differently laid out
    // table or, in one case, the bytes of an array file.
    const struct {
        const char* what;
        Bytes image;
        const char* image_name;
        std::string centres;
        const char* centres_name;
        std::string L;
        std::vector<std::string> table_options;
    } cases[] = {
        {.what = "gray PNG, centres on every border and outside it on each side",
         .image = gray(40, 30), .image_name = "in.png",
         .centres = centres_csv({{0, 0, 45}, {39.9f, 29.9f, 225}, {-0.5f, 10, 0}, {-1, 10, 0}, {40, 10, 0},
                                 {20, 30, 90}, {20, -3, 90}, {12.7f, 8.2f, 30}, {20, 15, 1e30f}}),
         .centres_name = "c.csv", .L = "12", .table_options = {}},
        {.what = "colour PNG, weighted to gray as image-to-array does", .image = rgb(33, 21), .image_name = "in.png",
         .centres = centres_csv({{16, 10, 135}, {3, 18, 300}, {50, 5, 0}}), .centres_name = "c.csv", .L = "7",
         .table_options = {}},
        {.what = "RGBA PNG, alpha dropped", .image = png_bytes(17, 9, PNG_FORMAT_RGBA, texture),
         .image_name = "in.png", .centres = centres_csv({{8, 4, 60}}), .centres_name = "c.csv", .L = "3",
         .table_options = {}},
        {.what = "16-bit gray PNG", .image = png_bytes(20, 11, PNG_FORMAT_LINEAR_Y,
                                                      [](size_t i) { return uint32_t(i * 2654435761u >> 16); }),
         .image_name = "in.png", .centres = centres_csv({{10, 5, 10}}), .centres_name = "c.csv", .L = "4",
         .table_options = {}},
        {.what = "binary PGM", .image = [] {
             std::string s = "P5\n9 7\n255\n";
             for (int i = 0; i < 63; ++i) s += char(texture(size_t(i)));
             return Bytes(s.begin(), s.end());
         }(),
         .image_name = "in.pgm", .centres = centres_csv({{4, 3, 90}}), .centres_name = "c.csv", .L = "2",
         .table_options = {}},
        {.what = "an array file whose data carries more than the pixels",
         .image = [] {
             std::string data;
             for (int i = 0; i < 2 * 6 * 5; ++i) data += char(texture(size_t(i)));
             std::string f = e2e::image_file({6, 5, 2, 1}, data);
             return Bytes(f.begin(), f.end());
         }(),
         .image_name = "in.arr", .centres = centres_csv({{2, 2, 0}}), .centres_name = "c.csv", .L = "2",
         .table_options = {}},
        {.what = "a centres array file with NaN, infinite and huge coordinates", .image = gray(25, 25),
         .image_name = "in.png",
         .centres = [&] {
             std::string f = e2e::centres_file({{nan, 3, 0}, {5, INFINITY, 0}, {1e30f, 5, 0}, {-1e30f, 5, 0},
                                                {12, 12, nan}, {6, 20, 20}});
             return f;
         }(),
         .centres_name = "c.arr", .L = "5", .table_options = {}},
        {.what = "half-length far beyond the picture", .image = gray(31, 17), .image_name = "in.png",
         .centres = centres_csv({{15, 8, 33}, {2, 2, 91}}), .centres_name = "c.csv", .L = "2147483647",
         .table_options = {}},
        {.what = "table options reach the table reader", .image = gray(30, 30), .image_name = "in.png",
         .centres = "id;theta;cy;cx\n1;0,5;10,5;20,25\n2;1,5707964;25;5\n", .centres_name = "c.csv", .L = "6",
         .table_options = {"--columns", "cx,cy,theta", "--radians"}},
        {.what = "1530 x 3020 gray PNG, 3000 centres: many bands", .image = gray(1530, 3020), .image_name = "in.png",
         .centres = centres_csv(many), .centres_name = "c.csv", .L = "40", .table_options = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at(c.image_name), c.image);
        write_text(at(c.centres_name), c.centres);
        int centremark_status = -1;
        Bytes expected = four_commands(at(c.image_name), at(c.centres_name), c.L, c.table_options, centremark_status);
        // Any higher status, such as 127 for a tool that did not start, means there is no
        // reference to compare with, so the test stops.
        ASSERT_LE(centremark_status, 1);
        std::vector<std::string> args = {"mark", "-L", c.L};
        args.insert(args.end(), c.table_options.begin(), c.table_options.end());
        args.insert(args.end(), {at(c.image_name), at(c.centres_name), at("mark.arr")});
        Outcome r = arrayconv(args);
        // centremark's 1, for centres outside the picture, becomes 3 in arrayconv, where 1 is a
        // failed run and 2 a refused command line.
        EXPECT_EQ(r.status, centremark_status == 1 ? 3 : 0) << r.err;
        // Compared inside EXPECT_TRUE so that a difference does not print two whole files.
        EXPECT_TRUE(read_file(at("mark.arr")) == expected) << "the .arr differs from centremark's";

        // --gray to a PNG holds the same pixels.
        args.back() = at("mark.png");
        // The option goes in right behind "mark", at index 1; the last argument was already
        // changed to the PNG, and everything else is as in the first run.
        args.insert(args.begin() + 1, "--gray");
        EXPECT_EQ(arrayconv(args).status, centremark_status == 1 ? 3 : 0);
        uint32_t w = 0, h = 0;
        Bytes pixels = decode_png_file(at("mark.png"), PNG_FORMAT_GRAY, w, h);
        // The reference carries a header that the decoded PNG has not. std::min keeps the start
        // within the vector when the reference is empty or shorter than the header.
        EXPECT_TRUE(Bytes(expected.begin() + std::min<size_t>(kHeaderBytes, expected.size()), expected.end()) == pixels)
            << "the --gray PNG differs from centremark's pixels";
    }
}

// The pixels centremark marks on a 127-free picture of this size, as offsets.
std::set<size_t> centremark_marks(Mark& t, uint32_t w, uint32_t h, const std::string& centres, const std::string& L) {
    // On a picture of zeros every 127 in the result was put there by centremark. The files have
    // names of their own, so the caller's pictures and tables stay.
    write_file(t.at("zero.png"), png_bytes(w, h, PNG_FORMAT_GRAY, [](size_t) { return 0; }));
    write_text(t.at("zero.csv"), centres);
    int status = -1;
    Bytes marked = t.four_commands(t.at("zero.png"), t.at("zero.csv"), L, {}, status);
    std::set<size_t> marks;
    // Offsets count from the first pixel, row by row: in a picture 40 wide, (20, 10) is 10 * 40 +
    // 20 = 420. `status` is not looked at, since callers also pass centres outside.
    for (size_t i = kHeaderBytes; i < marked.size(); ++i)
        if (marked[i] == 127) marks.insert(i - kHeaderBytes);
    return marks;
}

TEST_F(Mark, OnlyMaskedPixelsChangeEvenOnAPictureFullOf127) {
    // Overlapping markers, one reaching out of the picture, one outside it. The vertical bar of
    // (24, 14) crosses the axis of (20, 10), which must still show there.
    const std::string centres = centres_csv({{20, 10, 0}, {24, 14, 45}, {3, 3, 135}, {38, 28, 200}, {60, 5, 0}});
    const std::set<size_t> marks = centremark_marks(*this, 40, 30, centres, "6");
    // With no marks at all, the loop below would merely show that the picture was copied.
    ASSERT_FALSE(marks.empty());
    write_text(at("c.csv"), centres);
    const struct {
        const char* what;
        Bytes picture;
        uint32_t channels;
    } pictures[] = {
        {"gray, every pixel 127", png_bytes(40, 30, PNG_FORMAT_GRAY, [](size_t) { return 127; }), 1},
        {"colour, every sample 127", png_bytes(40, 30, PNG_FORMAT_RGB, [](size_t) { return 127; }), 3},
        {"colour, varied", png_bytes(40, 30, PNG_FORMAT_RGB, texture), 3},
    };
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.what);
        write_file(at("in.png"), p.picture);
        // Three different colours, so that the checks at the end can tell which part of a marker
        // lies on top at a pixel.
        Outcome r = arrayconv({"mark", "-L", "6", "--cross-colour", "#ff0000", "--axis-colour", "#00ffff",
                           "--centre-colour", "yellow", at("in.png"), at("c.csv"), at("out.png")});
        // The centre (60, 5) is beyond the 40 columns, so the run reports 3 though the output is
        // written.
        EXPECT_EQ(r.status, 3) << r.err;
        uint32_t w = 0, h = 0, w0 = 0, h0 = 0;
        Bytes out = decode_png_file(at("out.png"), PNG_FORMAT_RGB, w, h);
        // The input is decoded as RGB even when it is gray; both sides then have three bytes a
        // pixel and can be compared at the same offsets.
        Bytes in = decode_png_file(at("in.png"), PNG_FORMAT_RGB, w0, h0);
        ASSERT_EQ(out.size(), size_t(40 * 30 * 3));
        ASSERT_EQ(in.size(), out.size());
        // Any of the three colours will do here; which one belongs where is checked at chosen
        // pixels further down.
        auto painted = [](const Bytes& px) {
            return px == Bytes{255, 0, 0} || px == Bytes{0, 255, 255} || px == Bytes{255, 255, 0};
        };
        for (size_t i = 0; i < size_t(40 * 30); ++i) {
            Bytes got(out.begin() + 3 * i, out.begin() + 3 * i + 3), was(in.begin() + 3 * i, in.begin() + 3 * i + 3);
            if (marks.count(i))
                EXPECT_TRUE(painted(got)) << "pixel " << i % 40 << "," << i / 40 << " is marked";
            else
                ASSERT_EQ(got, was) << "pixel " << i % 40 << "," << i / 40 << " is not marked";
        }
        // The centres' own pixels, and the axis where it crosses a neighbour's bar.
        auto pixel = [&](size_t x, size_t y) { return Bytes(out.begin() + 3 * (y * 40 + x), out.begin() + 3 * (y * 40 + x) + 3); };
        EXPECT_EQ(pixel(20, 10), (Bytes{255, 255, 0})) << "a centre pixel";
        // With half-length 6 the bar of (24, 14) covers rows 8 to 20, so it passes (24, 10), which
        // is also on the axis of (20, 10). The axis colour must win, whichever marker is drawn
        // last.
        EXPECT_EQ(pixel(24, 10), (Bytes{0, 255, 255})) << "the axis of (20, 10) under the bar of (24, 14)";
        // 10 - 6 = 4: the half-length is counted from the centre pixel and its end is included.
        EXPECT_EQ(pixel(20, 4), (Bytes{255, 0, 0})) << "the top of a vertical bar";
    }
}

// Each row gives the status, a piece of the message and whether the output may change. Statuses
// seen: 0 for all centres marked, 3 for some outside, 1 for a file that fails, 2 for a command
// line that is refused.
TEST_F(Mark, ExitStatusesAndTheOutputLeftAsItWas) {
    write_file(at("in.png"), png_bytes(20, 10, PNG_FORMAT_RGB, texture));
    write_file(at("broken.png"), [] {
        Bytes b = png_bytes(20, 10, PNG_FORMAT_RGB, texture);
        // Half the file still begins like a PNG, so the fault shows up while decoding, not when
        // the kind of file is recognised.
        b.resize(b.size() / 2);
        return b;
    }());
    write_text(at("inside.csv"), centres_csv({{5, 5, 0}, {15, 2, 90}}));
    // The picture has columns 0 to 19, so x = 25 is outside. Records count from 0, hence "record
    // 1" for the second line.
    write_text(at("outside.csv"), centres_csv({{5, 5, 0}, {25, 2, 90}}));
    // The bad value is on the third line counting the header, which is where "bad.csv:3" comes
    // from.
    write_text(at("bad.csv"), "x,y,angle\n1,2,3\n4,five,6\n");
    const std::string centres = e2e::centres_file({{5, 5, 0}, {15, 2, 90}});
    write_text(at("centres.arr"), centres);
    // Five bytes less cut into the last record, so one whole record of the two announced is left.
    write_text(at("broken-centres.arr"), centres.substr(0, centres.size() - 5));
    // Stands for a result of an earlier run, which a failed run must leave byte for byte.
    const std::string old = "an earlier output\n";
    const struct {
        const char* what;
        std::vector<std::string> args;  // the output is out.png unless a row names another
        int status;
        bool written;
        const char* message;
    } cases[] = {
        {.what = "every centre inside", .args = {"in.png", "inside.csv", "out.png"}, .status = 0, .written = true,
         .message = "marked 2 of 2 centres"},
        {.what = "a centre outside", .args = {"in.png", "outside.csv", "out.png"}, .status = 3, .written = true,
         .message = "marked 1 of 2 centres; 1 outside the image: record 1 at (25, 2)"},
        {.what = "no such picture", .args = {"missing.png", "inside.csv", "out.png"}, .status = 1, .written = false,
         .message = "missing.png: cannot open"},
        {.what = "a centres file given as the picture", .args = {"centres.arr", "inside.csv", "out.png"}, .status = 1,
         .written = false, .message = "centres.arr: a centres file (2 records), not a picture"},
        {.what = "a broken centres file", .args = {"in.png", "broken-centres.arr", "out.png"}, .status = 1,
         .written = false, .message = "broken-centres.arr: not a valid centres file: the file holds 1 of the 2 records"},
        {.what = "a truncated picture", .args = {"broken.png", "inside.csv", "out.png"}, .status = 1,
         .written = false, .message = "broken.png"},
        {.what = "no such table", .args = {"in.png", "missing.csv", "out.png"}, .status = 1, .written = false,
         .message = "missing.csv: cannot open"},
        {.what = "a malformed table line", .args = {"in.png", "bad.csv", "out.png"}, .status = 1, .written = false,
         .message = "bad.csv:3"},
        {.what = "no such output folder", .args = {"in.png", "inside.csv", "nowhere/out.png"}, .status = 1,
         .written = false, .message = "nowhere/out.png: cannot create"},
        {.what = "no arguments", .args = {}, .status = 2, .written = false, .message = "IMAGE CENTRES OUTPUT"},
        {.what = "two arguments", .args = {"in.png", "inside.csv"}, .status = 2, .written = false, .message = ""},
        {.what = "an unknown output format", .args = {"in.png", "inside.csv", "out.gif"}, .status = 2,
         .written = false, .message = "must end in"},
        {.what = "a colour that is none", .args = {"--axis-colour", "teal-ish", "in.png", "inside.csv", "out.png"},
         .status = 2, .written = false, .message = "#rrggbb"},
        {.what = "thickness 0", .args = {"--thickness", "0", "in.png", "inside.csv", "out.png"}, .status = 2,
         .written = false, .message = "thickness"},
        {.what = "a half-length that is not a number", .args = {"-L", "ten", "in.png", "inside.csv", "out.png"},
         .status = 2, .written = false, .message = "half-length"},
        {.what = "--report with a folder", .args = {"--out-dir", "o", "--report", "r.csv", "in.png"}, .status = 2,
         .written = false, .message = "--report"},
        {.what = "both from standard input", .args = {"-", "-", "out.png"}, .status = 2, .written = false,
         .message = "standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for every case, because the successful ones replace it.
        write_text(at("out.png"), old);
        std::vector<std::string> args = {"mark"};
        // Names with a known ending, and the folder "o", become paths in the test's folder.
        // Options, their values and "-" go through unchanged.
        for (const std::string& a : c.args)
            args.push_back(a.ends_with(".png") || a.ends_with(".csv") || a.ends_with(".gif") || a.ends_with(".arr") ||
                                   a == "o"
                               ? at(a)
                               : a);
        Outcome r = arrayconv(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty message is found in any text, so such a row checks the status and the output
        // alone.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        Bytes out = read_file(at("out.png"));
        if (c.written)
            EXPECT_NE(std::string(out.begin(), out.end()), old);
        else
            EXPECT_EQ(std::string(out.begin(), out.end()), old) << "the output path changed";
        // Neither success nor failure may leave a file with "tmp" in its name beside the output.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path() << " left behind";
    }
}

// The first half runs `mark` with a silent open pipe as its input and expects it to finish; the
// second half gives "-" for the table, then for the picture, and expects the same output as from
// files.
TEST_F(Mark, NeverReadsStandardInputUnlessAPathIsADash) {
    write_file(at("in.png"), png_bytes(20, 10, PNG_FORMAT_GRAY, texture));
    const std::string centres = centres_csv({{5, 5, 0}, {25, 2, 90}});
    write_text(at("in.csv"), centres);
    fs::create_directories(at("out"));
    // One picture, a folder run that finds in.csv beside the picture, and a run that fails for
    // want of its table: the error path must not wait for input either.
    const std::vector<std::vector<std::string>> calls = {
        {"mark", at("in.png"), at("in.csv"), at("out.png")},
        {"mark", "--out-dir", at("out"), at("in.png")},
        {"mark", at("in.png"), at("missing.csv"), at("out.png")},
    };
    for (const auto& args : calls) {
        // Standard input a pipe that never ends: reading it, or waiting for ENTER, would hang.
        Outcome r = run(ARRAYCONV_BIN, args, "", true, 20);
        EXPECT_FALSE(r.timed_out) << args[1];
        // -1 would mean that the pipes could not be made and nothing ran. The exact status is not
        // the point here.
        EXPECT_NE(r.status, -1);
    }
    Outcome r = run(ARRAYCONV_BIN, {"mark", at("in.png"), "-", at("stdin.png")}, centres);
    EXPECT_EQ(r.status, 3) << r.err;
    // out.png comes from the first of the calls above; the third, which fails on its table, named
    // the same output and must have left it.
    EXPECT_TRUE(read_file(at("stdin.png")) == read_file(at("out.png")));
    std::ifstream png(at("in.png"), std::ios::binary);
    std::string picture((std::istreambuf_iterator<char>(png)), {});
    // The picture holds zero bytes, which is no trouble, since `run` writes by the length of the
    // string and not up to a terminator.
    r = run(ARRAYCONV_BIN, {"mark", "-", at("in.csv"), at("stdin2.png")}, picture);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(read_file(at("stdin2.png")) == read_file(at("out.png")));
}

TEST_F(Mark, ReportHasARowForEveryCentre) {
    write_file(at("in.png"), png_bytes(20, 10, PNG_FORMAT_GRAY, texture));
    // Three edge cases: fractions, an empty angle with x just below 0, and x equal to the width.
    write_text(at("c.csv"), "x,y,angle\n5.75,5,0.5\n-0.5,9.99,\n20,3,90\n");
    Outcome r = arrayconv({"mark", "--report", at("report.csv"), at("in.png"), at("c.csv"), at("out.png")});
    EXPECT_EQ(r.status, 3) << r.err;
    Bytes report = read_file(at("report.csv"));
    // Pixels come from cutting the fraction towards zero, so 5.75 gives column 5 and -0.5 gives
    // column 0, which is still inside. Column 20 is outside, as the last one is 19. The empty
    // angle is reported as nan and its centre is still marked.
    EXPECT_EQ(std::string(report.begin(), report.end()),
              "index,x,y,angle,pixel_column,pixel_row,status,table_x,table_y,table_angle\n"
              "0,5.75,5,0.5,5,5,marked,5.75,5,0.5\n"
              "1,-0.5,9.99,nan,0,9,marked,-0.5,9.99,nan\n"
              "2,20,3,90,20,3,outside,20,3,90\n");
    // The span covers all centres, those outside included: x from -0.5 to 20 and y from 3 to 9.99.
    EXPECT_EQ(r.err, "marked 2 of 3 centres; 1 outside the image: record 2 at (20, 3); the table spans x -0.5 to 20, "
                     "y 3 to 9.99 and the picture is 20 x 10\n");
}

TEST_F(Mark, SummaryListsTenOutsideThenACount) {
    write_file(at("in.png"), png_bytes(5, 5, PNG_FORMAT_GRAY, texture));
    std::vector<CentreRecord> centres = {{2, 2, 0}};
    // Records 1 to 13, at x 10 to 22 and y -1, all outside a picture of 5 x 5. Ten are named and
    // 13 - 10 = 3 are left for the count.
    for (int k = 0; k < 13; ++k) centres.push_back({float(10 + k), -1, 0});
    write_text(at("c.csv"), centres_csv(centres));
    Outcome r = arrayconv({"mark", at("in.png"), at("c.csv"), at("out.png")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "marked 1 of 14 centres; 13 outside the image: record 1 at (10, -1), record 2 at (11, -1), record 3 at "
              "(12, -1), record 4 at (13, -1), record 5 at (14, -1), record 6 at (15, -1), record 7 at (16, -1), "
              "record 8 at (17, -1), record 9 at (18, -1), record 10 at (19, -1) and 3 more; the table spans x 2 to "
              "22, y -1 to 2 and the picture is 5 x 5\n");
}

TEST_F(Mark, ReducedPictureKeepsEveryMark) {
    // 1-pixel marks in a 600 x 400 picture reduced to 60 x 40: every reduced pixel covering a mark
    // shows its colour; the others are averages of the texture.
    write_file(at("in.png"), png_bytes(600, 400, PNG_FORMAT_GRAY, [](size_t i) { return i % 600 < 300 ? 40 : 200; }));
    const std::string centres = centres_csv({{100, 100, 30}, {450, 300, 100}, {599, 0, 225}});
    // The marks are taken at full size, because the markers belong to the original picture and are
    // carried into the reduced one.
    const std::set<size_t> marks = centremark_marks(*this, 600, 400, centres, "50");
    write_text(at("c.csv"), centres);
    Outcome r = arrayconv({"mark", "-L", "50", "--max-size", "60", "--cross-colour", "#ff0000", "--axis-colour", "#ff0000",
                       at("in.png"), at("c.csv"), at("small.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t w = 0, h = 0;
    Bytes out = decode_png_file(at("small.png"), PNG_FORMAT_RGB, w, h);
    ASSERT_EQ(w, 60u);
    ASSERT_EQ(h, 40u);
    std::set<size_t> covered;
    // From a full-size offset to a reduced one: (100, 100) is 60100, which gives row 60100 / 600 /
    // 10 = 10 and column 100 / 10 = 10, so 10 * 60 + 10 = 610. The set merges marks that fall into
    // one block.
    for (size_t m : marks) covered.insert((m / 600 / 10) * 60 + (m % 600) / 10);
    for (size_t i = 0; i < 60 * 40; ++i) {
        Bytes px(out.begin() + 3 * i, out.begin() + 3 * i + 3);
        uint8_t gray = i % 60 < 30 ? 40 : 200;
        // A block with a single marked pixel must be pure red, not red mixed with its 99
        // neighbours.
        EXPECT_EQ(px, covered.count(i) ? (Bytes{255, 0, 0}) : (Bytes{gray, gray, gray})) << "pixel " << i % 60 << "," << i / 60;
    }
}

TEST_F(Mark, ArrayOutputRefusesPicturesAnArrayFileCannotHold) {
    // 70000 columns are more than the 65535 that the array output takes, while 2 rows keep the
    // picture small.
    write_file(at("wide.png"), png_bytes(70000, 2, PNG_FORMAT_GRAY, texture));
    // The centre is in the last column and last row, so it is inside and the runs that succeed
    // return 0.
    write_text(at("c.csv"), centres_csv({{69999, 1, 180}}));
    write_text(at("out.arr"), "old");
    Outcome r = arrayconv({"mark", at("wide.png"), at("c.csv"), at("out.arr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("70000 x 2"), std::string::npos) << r.err;
    // The message must also name the option that gets round the limit, which the last run of this
    // test then uses.
    EXPECT_NE(r.err.find("--max-size"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(at("out.arr")) == (Bytes{'o', 'l', 'd'}));
    // Any other output takes it, and a reduced one fits.
    r = arrayconv({"mark", at("wide.png"), at("c.csv"), at("out.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = arrayconv({"mark", "--max-size", "65535", at("wide.png"), at("c.csv"), at("out.arr")});
    // Still 0: the centre at x = 69999 is judged against the original width, not the reduced one.
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes arr = read_file(at("out.arr"));
    // The header is decoded from the first kHeaderBytes bytes, so there must be at least that
    // many.
    ASSERT_GE(arr.size(), kHeaderBytes);
    EXPECT_EQ(decode_header(arr.data(), kHeaderBytes).extent1, 65535);
}

// The same folder of files with a set of four pictures, for runs that handle several at once and
// must keep one picture's trouble from the others.
class MarkFolder : public Mark {
public:
    // Pictures a.png .. d.png with tables beside them: c's picture is broken, d has a centre
    // outside.
    void make_folder() {
        fs::create_directories(at("pics"));
        for (const char* name : {"a", "b", "c", "d"}) {
            write_file(at(std::string("pics/") + name + ".png"), png_bytes(30, 20, PNG_FORMAT_RGB, texture));
            write_text(at(std::string("pics/") + name + ".csv"), centres_csv({{10, 10, 45}, {20, 5, 90}}));
        }
        Bytes broken = read_file(at("pics/c.png"));
        // The closing chunk of a PNG is 12 bytes, so cutting 30 also takes some of what comes
        // before it. The file still opens as a PNG and fails later.
        broken.resize(broken.size() - 30);
        write_file(at("pics/c.png"), broken);
        // The pictures are 30 wide, so x = 40 is outside and d alone ends with status 3.
        write_text(at("pics/d.csv"), centres_csv({{10, 10, 45}, {40, 5, 90}}));
    }
};

TEST_F(MarkFolder, OneBrokenPictureIsReportedAndTheRestGoOn) {
    make_folder();
    Outcome r = arrayconv({"mark", "-j", "3", "--out-dir", at("out"), at("pics/a.png"), at("pics/b.png"), at("pics/c.png"),
                       at("pics/d.png")});
    // c fails with 1 and d ends with 3. The failure decides the status of the whole run, although
    // 3 is the larger number.
    EXPECT_EQ(r.status, 1) << r.err;
    // Not a terminal: one line a picture, and the failure names its file.
    EXPECT_NE(r.err.find(at("pics/a.png") + ": marked 2 of 2 centres\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(at("pics/d.png") + ": marked 1 of 2 centres; 1 outside"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("arrayconv: " + at("pics/c.png") + ": "), std::string::npos) << r.err;
    // The count includes the picture that failed.
    EXPECT_NE(r.err.find("4 pictures in"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("out/c.png")));
    // Three workers share the pictures, and each output must still be the same, byte for byte, as
    // from a run on that picture alone.
    for (const char* name : {"a", "b", "d"}) {
        SCOPED_TRACE(name);
        Outcome one = arrayconv({"mark", at(std::string("pics/") + name + ".png"), at(std::string("pics/") + name + ".csv"),
                             at("one.png")});
        EXPECT_LE(one.status, 3);
        EXPECT_TRUE(read_file(at(std::string("out/") + name + ".png")) == read_file(at("one.png")));
    }

    // Without the broken one, the worst is a centre outside: 3. Quiet: nothing on standard error.
    r = arrayconv({"mark", "--quiet", "--out-dir", at("out"), at("pics/a.png"), at("pics/d.png")});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
}

TEST_F(MarkFolder, OnATerminalAProgressLineInsteadOfALineAPicture) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1) to give it a terminal";
    make_folder();
    // script runs the command with a pseudo-terminal as its standard error and copies what it
    // writes there to our standard output, which tee puts in a file.
    std::string command = std::string(ARRAYCONV_BIN) + " mark --out-dir " + at("out") + " " + at("pics/a.png") + " " +
                          at("pics/c.png") + " " + at("pics/d.png") + " > /dev/null";
    // The single quotes hand the whole command to script as one argument. -e passes the command's
    // status on, which the next check needs, and -q leaves out script's own messages. The
    // command's standard output goes to /dev/null, so the terminal shows its standard error alone.
    Outcome r = run("/bin/sh", {"-c", "/usr/bin/script -qec '" + command + "' /dev/null > " + at("terminal.txt")});
    EXPECT_EQ(r.status, 1) << r.err;
    Bytes bytes = read_file(at("terminal.txt"));
    std::string shown(bytes.begin(), bytes.end());
    // The carriage return and the escape sequence go back to the start of the line and clear it,
    // so each update takes the place of the last. The broken picture counts as done: 3 of 3.
    EXPECT_NE(shown.find("\r\033[K3 of 3 pictures, "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    EXPECT_NE(shown.find("arrayconv: " + at("pics/c.png")), std::string::npos) << "failures still show: " << shown;
    EXPECT_EQ(shown.find("marked 2 of 2 centres"), std::string::npos) << "no line a picture: " << shown;
}

TEST_F(MarkFolder, TablesElsewhereAndOtherFormats) {
    make_folder();
    fs::create_directories(at("tables"));
    // The table's name is the picture's stem followed by the suffix, a + -centres.txt. It has no
    // header and is split by spaces, unlike the tables beside the pictures.
    write_text(at("tables/a-centres.txt"), "10 10 0\n");
    Outcome r = arrayconv({"mark", "--out-dir", at("out"), "--centres-dir", at("tables"), "--centres-suffix", "-centres.txt",
                       "--format", "arr", at("pics/a.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    int status = -1;
    write_text(at("a.csv"), "10 10 0\n");
    // `mark` was given no half-length, so comparing with "12" also pins its default.
    EXPECT_TRUE(read_file(at("out/a.arr")) == four_commands(at("pics/a.png"), at("a.csv"), "12", {}, status));

    // A missing table fails that picture only.
    r = arrayconv({"mark", "--out-dir", at("out"), "--centres-dir", at("tables"), "--centres-suffix", "-centres.txt",
                   at("pics/a.png"), at("pics/b.png")});
    // b.csv lies beside its picture, but with a folder for tables given, it is not used instead.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("b-centres.txt: cannot open"), std::string::npos) << r.err;
    // The other picture is done all the same; before this run the folder held only a.arr.
    EXPECT_TRUE(fs::exists(at("out/a.png")));

    // Two pictures of one stem would overwrite each other: refused before anything runs.
    fs::create_directories(at("more"));
    fs::copy_file(at("pics/a.png"), at("more/a.png"));
    r = arrayconv({"mark", "--out-dir", at("out2"), at("pics/a.png"), at("more/a.png")});
    EXPECT_EQ(r.status, 2);
    // Not even the output folder may be made when the names clash.
    EXPECT_FALSE(fs::exists(at("out2")));
    // And an output may not replace its own picture.
    r = arrayconv({"mark", "--out-dir", at("pics"), at("pics/a.png")});
    // The pictures' own folder with the PNG format leads from pics/a.png to pics/a.png, which is
    // refused with the same status as the clash above.
    EXPECT_EQ(r.status, 2);
}

TEST_F(MarkFolder, Manifest) {
    make_folder();
    // Columns are found by their names: here they are in another order, with an extra one in
    // front. The quoted field holds a name with a space.
    write_text(at("jobs.csv"), "id,output,image,centres\n"
                               "1," + at("m-a.png") + "," + at("pics/a.png") + "," + at("pics/a.csv") + "\n"
                               "2,\"" + at("m d.png") + "\"," + at("pics/d.png") + "," + at("pics/d.csv") + "\n");
    Outcome r = arrayconv({"mark", "--manifest", at("jobs.csv")});
    // Both outputs are written; 3 comes from the second row, whose table has a centre outside.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(fs::exists(at("m-a.png")));
    EXPECT_TRUE(fs::exists(at("m d.png")));

    // No output column. This counts as a bad input file, status 1, not as a wrong command line,
    // and the message names all three columns needed.
    write_text(at("bad.csv"), "image,centres\na.png,a.csv\n");
    r = arrayconv({"mark", "--manifest", at("bad.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("image, centres and output"), std::string::npos) << r.err;
}

}  // namespace
