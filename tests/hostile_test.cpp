// Whole runs of arrayconv against what breaks tools: failures midway through a folder output,
// address-space limits met at every step, hostile names and folders of other users. Each run has
// a watchdog: a run that does not end is a failure, not a hung suite.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "picture_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal
    std::string err;
    bool hung = false;  // killed by the watchdog
};

struct Limits {
    rlim_t address_space = 0;  // bytes; 0: none
    bool unprivileged = false;  // as user and group 65534, through setpriv
    int seconds = 120;          // the watchdog
};

// arrayconv with `args`; standard input and output /dev/null, standard error kept.
Outcome arrayconv(const std::vector<std::string>& args, const Limits& limits = {}) {
    char err_name[] = "/tmp/centremark-hostile-err-XXXXXX";
    int err = mkstemp(err_name);
    if (err < 0) return {};
    unlink(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (limits.address_space) {
            rlimit limit{limits.address_space, limits.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        std::vector<std::string> all;
        if (limits.unprivileged)
            all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        all.push_back(ARRAYCONV_BIN);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Outcome r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            r.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    lseek(err, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(err, buffer, sizeof buffer)) > 0;) r.err.append(buffer, size_t(n));
    close(err);
    return r;
}

// The address-space limits are meaningless under the sanitizers, whose shadow memory needs terabytes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A PNG through libpng's simplified writer; `sample` gives each byte in memory order.
Bytes png_of(uint32_t width, uint32_t height, uint32_t format, const std::function<uint8_t(size_t)>& sample) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = sample(i);
    size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    Bytes file(size);
    if (!png_image_write_to_memory(&image, file.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
    file.resize(size);
    return file;
}

uint8_t noise(size_t i) { return uint8_t((uint64_t(i) * 0x9E3779B97F4A7C15ull) >> 56); }

// `pages` gray pages of width x height, one strip each.
bool write_stack(const std::string& path, uint32_t pages, uint32_t width, uint32_t height) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    std::vector<uint8_t> pixels(size_t(width) * height);
    bool ok = true;
    for (uint32_t p = 0; p < pages && ok; ++p) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise(i + p);
        ok = TIFFWriteEncodedStrip(tif, 0, pixels.data(), tmsize_t(pixels.size())) >= 0 && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return ok;
}

// A new BigTIFF page of 32-bit labels, deflated, in tiles of `tile` pixels a side (0: strips).
TIFF* open_labels(const std::string& path, uint32_t width, uint32_t height, uint32_t tile) {
    TIFF* tif = TIFFOpen(path.c_str(), "w8");
    if (!tif) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    }
    return tif;
}

// The names in `dir`, sorted.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Every file under `dir` with its bytes, to compare a folder before and after.
std::vector<std::pair<std::string, Bytes>> tree_of(const fs::path& dir) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back({fs::relative(e.path(), dir).string(), read_file(e.path())});
    std::sort(files.begin(), files.end());
    return files;
}

using HostileRuns = PictureDir;

// A picture that fails to decode once the first JPEG tiles are being encoded: the tiles' encoders
// are dropped midway, the run fails, and the earlier review stays as it was.
TEST_F(HostileRuns, AZoomWhosePictureFailsMidwayKeepsTheEarlierOne) {
    Bytes png = png_of(1500, 1500, PNG_FORMAT_RGB, noise);
    write_file(at("whole.png"), png);
    write_file(at("cut.png"), Bytes(png.begin(), png.begin() + long(png.size() * 2 / 3)));
    put_text(at("one.csv"), "x,y\n10,10\n");
    for (const char* format : {"jpeg", "png", "webp"}) {
        SCOPED_TRACE(format);
        fs::remove_all(at("o.zoom"));
        Outcome first = arrayconv({"mark", at("whole.png"), at("one.csv"), at("o.zoom"), "--no-angle", "--tile-format", format});
        ASSERT_EQ(first.status, 0) << first.err;
        const auto before = tree_of(at("o.zoom"));
        const auto names = names_in(dir);
        Outcome r = arrayconv({"mark", at("cut.png"), at("one.csv"), at("o.zoom"), "--no-angle", "--tile-format", format});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cut.png: not a usable PNG: the file ends early"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_TRUE(tree_of(at("o.zoom")) == before);
        EXPECT_EQ(names_in(dir), names);
    }
}

// A stack to a TIFF with tails, its frames planned beside the reading of its pages, under limits
// that run out at every step in turn: every run ends, done or failed for want of memory.
TEST_F(HostileRuns, AStackWhosePlanningRunsOutOfMemoryEnds) {
    if (kSanitized) GTEST_SKIP() << "address-space limits need a build without sanitizers";
    ASSERT_TRUE(write_stack(at("s.tif"), 5, 64, 64));
    {
        std::ofstream table(at("t.csv"));
        table << "x,y,FRAME,TRACK_ID\n";
        for (int i = 0; i < 1000000; ++i) table << i % 64 << ',' << (i / 64) % 64 << ',' << i % 5 << ',' << i << '\n';
    }
    int done = 0, failed = 0;
    for (rlim_t mib = 128; mib <= 384; mib += 16) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        fs::remove(at("o.tif"));
        Outcome r = arrayconv({"mark", at("s.tif"), at("t.csv"), at("o.tif"), "--no-angle", "--tails", "10", "-j", "1"},
                              {.address_space = mib << 20, .seconds = 120});
        ASSERT_FALSE(r.hung) << r.err;
        if (r.status == 0) {
            ++done;
            EXPECT_TRUE(fs::exists(at("o.tif")));
        } else {
            ++failed;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(at("o.tif")));
        }
    }
    EXPECT_GT(done, 0);  // the limits reach from too little to enough
    EXPECT_GT(failed, 0);
}

// Text from a file reaches standard error as text: no escape sequence, line end, NUL or other
// control byte of a class name or a geometry's type, and no more than a line's worth of either.
TEST_F(HostileRuns, NamesFromTheFileReachTheTerminalEscapedAndCut) {
    write_file(at("p.png"), png_of(32, 32, PNG_FORMAT_GRAY, noise));
    auto point = [](const std::string& type, const std::string& name) {
        return "{\"type\":\"Feature\",\"geometry\":{\"type\":\"" + type +
               "\",\"coordinates\":[5,5]},\"properties\":{\"classification\":{\"name\":\"" + name + "\"}}}";
    };
    auto collection = [](const std::string& features) { return "{\"type\":\"FeatureCollection\",\"features\":[" + features + "]}"; };
    const std::string hostile = "\\u001b]0;TITLE\\u0007\\u001b[2K\\r\\u0000\\u009b";  // JSON escapes of the bytes
    const std::string huge(size_t(30) << 20, 'n');
    const struct {
        const char* what;
        std::string geojson;
        int status;
        std::string shown;  // on standard error
    } cases[] = {
        {.what = "a class named with escapes", .geojson = collection(point("Point", hostile)), .status = 0,
         .shown = "class \"\\x1B]0;TITLE\\x07\\x1B[2K\\r\\x00<U+009B>\": 1 detection"},
        {.what = "a class of 30 MiB", .geojson = collection(point("Point", huge)), .status = 0,
         .shown = "class \"" + std::string(200, 'n') + "...\": 1 detection"},
        {.what = "a geometry type with escapes", .geojson = collection(point(hostile, "a")), .status = 1,
         .shown = "a \\x1B]0;TITLE\\x07\\x1B[2K\\r\\x00<U+009B>, which is not read here"},
        {.what = "a geometry type of 30 MiB", .geojson = collection(point(huge, "a")), .status = 1,
         .shown = "a " + std::string(200, 'n') + "..., which is not read here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_text(at("d.geojson"), c.geojson);
        Outcome r = arrayconv({"mark", at("p.png"), at("d.geojson"), at("o.png"), "--colour-by", "class"});
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 2000);
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err.substr(0, 2000);
        EXPECT_LT(r.err.size(), 4096u);
        for (char ch : r.err) EXPECT_TRUE(ch == '\n' || (unsigned char)(ch) >= 0x20) << int(ch);
        EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos);
    }
}

// In a folder that anyone may write to (not sticky), another user could put a new review in the
// place of root's, but not remove root's: refused before anything is written, root's kept whole.
TEST_F(HostileRuns, AnotherUsersZoomIsRefusedBeforeAnythingIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make the folder of another user";
    write_file(at("p.png"), png_of(300, 200, PNG_FORMAT_RGB, noise));
    put_text(at("c.csv"), "x,y\n10,10\n");
    fs::create_directory(at("open"));
    ::chmod(at("open").c_str(), 0777);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(write_stack(at("s.tif"), 3, 32, 32));
    const struct {
        const char* output;
        const char* picture;
        int status;  // a review folder is checked with the command line; a stack's frames once read
    } cases[] = {{"r.zoom", "p.png", 2}, {"frames/", "s.tif", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string out = at("open/") + c.output, picture = at(c.picture);
        Outcome first = arrayconv({"mark", picture, at("c.csv"), out, "--no-angle"});
        ASSERT_EQ(first.status, 0) << first.err;
        const auto before = tree_of(at("open"));
        const auto names = names_in(at("open"));
        Outcome r = arrayconv({"mark", picture, at("c.csv"), out, "--no-angle"}, {.unprivileged = true});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("another user's"), std::string::npos) << r.err;
        EXPECT_TRUE(tree_of(at("open")) == before);
        EXPECT_EQ(names_in(at("open")), names);
    }
}

// A class for every detection: the review's folder is written in time that grows with the
// classes, not with their square (the watchdog stands for that), and the legend names the
// classes that have colours of their own, the sharing said once.
TEST_F(HostileRuns, AClassForEveryDetection) {
    write_file(at("p.png"), png_of(400, 300, PNG_FORMAT_RGB, noise));
    {
        std::ofstream table(at("t.csv"));
        table << "x,y,class\n";
        for (int i = 0; i < 200000; ++i) table << i % 400 << ',' << (i * 7) % 300 << ",c" << i << '\n';
    }
    for (const char* output : {"o.zoom", "o.png"}) {
        SCOPED_TRACE(output);
        Outcome r = arrayconv({"mark", at("p.png"), at("t.csv"), at(output), "--no-angle", "--class", "class",
                               "--colour-by", "class"},
                              {.seconds = 60});
        ASSERT_FALSE(r.hung);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        size_t legend = 0, warnings = 0;
        for (size_t at = 0; (at = r.err.find("arrayconv: class \"", at)) != std::string::npos; ++at) ++legend;
        for (size_t at = 0; (at = r.err.find("warning:", at)) != std::string::npos; ++at) ++warnings;
        EXPECT_EQ(legend, 31u);
        EXPECT_EQ(warnings, 1u) << r.err.substr(0, 4000);
        EXPECT_NE(r.err.find("warning: 200000 classes share 31 colours; the first 31 are listed"), std::string::npos);
    }
}

// A folder of pictures marked at once, a worker a core, under address-space limits around
// 256 MiB: every run writes every picture. The threads' malloc arenas had reserved the space.
TEST_F(HostileRuns, AFolderUnderAnAddressSpaceLimitWritesEveryPicture) {
    if (kSanitized) GTEST_SKIP() << "address-space limits need a build without sanitizers";
    std::vector<std::string> args = {"mark", "--no-angle", "--out-dir", at("out")};
    for (int k = 0; k < 3; ++k) {
        const std::string name = "p" + std::to_string(k);
        write_file(at(name + ".png"), png_of(2000, 2000, PNG_FORMAT_RGB, [k](size_t i) { return noise(i + size_t(k)); }));
        put_text(at(name + ".csv"), "x,y\n10,10\n");
        args.push_back(at(name + ".png"));
    }
    for (rlim_t mib = 204; mib <= 324; mib += 12)
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::to_string(mib) + " MiB, run " + std::to_string(run));
            fs::remove_all(at("out"));
            Outcome r = arrayconv(args, {.address_space = mib << 20, .seconds = 60});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(names_in(at("out")), (std::set<std::string>{"p0.png", "p1.png", "p2.png"}));
        }
}

// Movies under an address-space limit: the encoders' threads, whose stacks are reserved whole,
// are fewer there, and a short movie is written.
TEST_F(HostileRuns, MoviesAreWrittenUnderAnAddressSpaceLimit) {
    if (kSanitized) GTEST_SKIP() << "address-space limits need a build without sanitizers";
    ASSERT_TRUE(write_stack(at("s.tif"), 2, 64, 64));
    put_text(at("t.csv"), "x,y,FRAME\n10,10,0\n20,20,1\n");
    for (const char* output : {"o.mp4", "o.webm", "o.webp"}) {
        SCOPED_TRACE(output);
        Outcome r = arrayconv({"mark", at("s.tif"), at("t.csv"), at(output), "--no-angle"},
                              {.address_space = rlim_t(256) << 20, .seconds = 60});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(fs::exists(at(output)) ? fs::file_size(at(output)) : 0, 0u);
    }
}

// A label image with one object a pixel, a few more than are read: refused as the objects are
// found, within the memory its rule gives them (100 bytes each, 2^24 of them) under a limit.
TEST_F(HostileRuns, ALabelImageOfTooManyObjectsIsRefusedInBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "address-space limits need a build without sanitizers";
    const uint32_t width = 4097, height = 4096;  // 2^24 + 4096 objects
    {
        TIFF* tif = open_labels(at("labels.tif"), width, height, 0);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(64));
        std::vector<uint32_t> row(width);
        bool ok = true;
        for (uint32_t y = 0; y < height && ok; ++y) {
            for (uint32_t x = 0; x < width; ++x) row[x] = y * width + x + 1;
            ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
        }
        TIFFClose(tif);
        ASSERT_TRUE(ok);
    }
    write_file(at("p.png"), png_of(width, height, PNG_FORMAT_GRAY, [](size_t) { return uint8_t(90); }));
    Outcome r = arrayconv({"mark", at("p.png"), "--labels", at("labels.tif"), at("o.png"), "-j", "2"},
                          {.address_space = rlim_t(2304) << 20, .seconds = 300});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("labels.tif: more than 16777216 objects, past what is read (100 bytes an object)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(at("o.png")));
}

// Tiny TIFFs whose header announces tiles of 73 and 106 MB (CCITT, tens of thousands of samples
// a pixel): refused on what the header says, under an address-space limit no such tile fits in.
TEST_F(HostileRuns, TiffsWhoseTilesCannotComeFromTheirDataAreRefusedUnallocated) {
    const bool limited = !kSanitized;
    for (const char* name : {"tiff_tile_buffer_73mb.tif", "tiff_tile_buffer_106mb.tif"}) {
        SCOPED_TRACE(name);
        Outcome r = arrayconv({"image-to-array", std::string(HOSTILE_FIXTURES) + "/" + name, at("o.arr")},
                              {.address_space = limited ? rlim_t(64) << 20 : 0});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("CCITT modified Huffman codes one sample a pixel, not 63745 (corrupt)"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(at("o.arr")));
    }
}

// A 65535 x 65535 page of 32-bit labels in tiles of 1024 rows: read a row of tiles at a time,
// 256 MiB, which a 256 MiB address space cannot hold: refused with that size and the rule.
TEST_F(HostileRuns, ATiledPageTooWideForMemoryNamesItsRowOfTiles) {
    if (kSanitized) GTEST_SKIP() << "address-space limits need a build without sanitizers";
    const uint32_t side = 65535, tile = 1024;
    {
        // One tile of labels, deflated once and stored for every tile (the data must be able to
        // hold the page, or it is refused before any row is read).
        std::vector<uint8_t> pixels(size_t(tile) * tile * 4, 0);
        for (size_t i = 0; i < pixels.size(); i += 97) pixels[i] = uint8_t(i);
        TIFF* tif = open_labels(at("labels.tif"), side, side, tile);
        ASSERT_NE(tif, nullptr);
        ASSERT_GE(TIFFWriteEncodedTile(tif, 0, pixels.data(), tmsize_t(pixels.size())), 0);
        TIFFClose(tif);
        // The first tile's bytes, as libtiff deflated them, for the rest.
        Bytes file = read_file(at("labels.tif"));
        tif = TIFFOpen(at("labels.tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets);
        TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts);
        Bytes deflated(file.begin() + long(offsets[0]), file.begin() + long(offsets[0] + counts[0]));
        TIFFClose(tif);
        tif = open_labels(at("labels.tif"), side, side, tile);
        ASSERT_NE(tif, nullptr);
        bool ok = true;
        for (uint32_t t = 0; t < TIFFNumberOfTiles(tif) && ok; ++t)
            ok = TIFFWriteRawTile(tif, t, deflated.data(), tmsize_t(deflated.size())) >= 0;
        TIFFClose(tif);
        ASSERT_TRUE(ok);
    }
    Outcome r = arrayconv({"image-to-array", at("labels.tif"), at("o.arr")}, {.address_space = rlim_t(256) << 20});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("not enough memory for a row of tiles (272625664 bytes: a tiled page is read a row of tiles at "
                         "a time, its width by a tile's 1024 rows)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(at("o.arr")));
}

}  // namespace

// An Aperio slide of JPEG 2000 tiles is left to OpenSlide, and libtiff inside OpenSlide reports an
// error while it opens it (its second directory has no entries). libtiff hands that error to the
// process-wide handlers, ours, with OpenSlide's own record as the client data: nothing may be
// written there. glib's slices are plain allocations here, so that the sanitizers see the bytes
// past OpenSlide's 24-byte record.
TEST_F(HostileRuns, ASlidesOwnLibtiffErrorsLeaveItsMemoryAlone) {
    setenv("G_SLICE", "always-malloc", 1);
    Outcome r = arrayconv(
        {"image-to-array", std::string(HOSTILE_FIXTURES) + "/aperio_jp2k_empty_second_directory.tif", at("o.arr")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("aperio_jp2k_empty_second_directory.tif: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(at("o.arr")));
}

// A tiled BigTIFF of 524 bytes whose ImageDescription states 69 PB of text. OpenSlide, which looks at
// every TIFF for a slide, would allocate that before reading it; the file is kept from it, and the
// TIFF reader reads the picture, passing over the tag.
TEST_F(HostileRuns, ATiffStatingAValuePastItsEndIsNotShownToOpenSlide) {
    Outcome r = arrayconv(
        {"image-to-array", std::string(HOSTILE_FIXTURES) + "/tiff_description_of_69_petabytes.tif", at("o.arr")},
        {.address_space = kSanitized ? 0 : rlim_t(256) << 20});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("o.arr")).size(), 8u + 16 * 16);
}
