// Hostile and broken pictures through the real arrayconv: headers announcing more than their data
// can hold fail under a 256 MiB address-space limit without allocating it; truncated and corrupt
// files of every format fail with the file's name and the library's reason, print nothing on
// standard output, and leave an existing output as it was.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "picture_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace pictures;

struct Outcome {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

std::string drain(int fd) {
    std::string s;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        s.append(buffer, size_t(n));
    }
    return s;
}

// arrayconv with `args`, its address space limited to `address_space` bytes (0: no limit).
Outcome arrayconv(const std::vector<std::string>& args, rlim_t address_space = 0) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (address_space) {
            rlimit limit{address_space, address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        alarm(30);  // a watchdog against hangs, not a speed test
        std::vector<char*> argv{const_cast<char*>(ARRAYCONV_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ARRAYCONV_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome r;
    r.err = drain(err[0]);  // the failures here are short: one pipe cannot fill while the other waits
    r.out = drain(out[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

using Hostile = PictureDir;

// 256 MiB of address space for arrayconv: an allocation of what a bomb announces cannot succeed.
// Under AddressSanitizer the shadow memory alone needs terabytes of address space, so no limit there.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t kBombAddressSpace = 0;
#else
constexpr rlim_t kBombAddressSpace = rlim_t(256) << 20;
#endif

// A valid file of each format, made by its library or by hand.
Bytes tiff_file(const std::string& dir, const TiffKind& k) {
    std::string path = dir + "/made.tif";
    write_tiff(path, k);
    return read_file(path);
}

// Cut at `fraction` of the file, or with `garbage` written over the bytes from there on.
Bytes cut(const Bytes& b, double fraction) { return Bytes(b.begin(), b.begin() + long(b.size() * fraction)); }

Bytes overwrite(Bytes b, double fraction, const Bytes& garbage) {
    size_t at = size_t(b.size() * fraction);
    for (size_t i = 0; i < garbage.size() && at + i < b.size(); ++i) b[at + i] = garbage[i];
    return b;
}

TEST_F(Hostile, TruncatedAndCorruptFilesFailAndLeaveTheOutputAsItWas) {
    const JpegKind baseline{.name = "baseline", .width = 64, .height = 48};
    const JpegKind progressive{.name = "progressive", .progressive = true, .width = 64, .height = 48};
    const TiffKind lzw{.name = "lzw", .bits = 16, .compression = COMPRESSION_LZW, .width = 64, .height = 48};
    const TiffKind tiles{.name = "tiles", .photometric = PHOTOMETRIC_RGB, .spp = 3,
                         .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true, .width = 64, .height = 48};
    const TiffKind plain{.name = "plain", .width = 64, .height = 48};
    Bytes pixels = {64, 0, 48, 0, 1, 0, 1, 0};
    for (int i = 0; i < 64 * 48; ++i) pixels.push_back(uint8_t(stored_value(uint32_t(i % 64), uint32_t(i / 64), 0, 0, 8, false)));
    write_file(at("made.arr"), pixels);
    ASSERT_EQ(arrayconv({"array-to-image", at("made.arr"), at("made.png")}).status, 0);
    const Bytes png = read_file(at("made.png"));
    const Bytes jpg = write_jpeg(baseline), pjpg = write_jpeg(progressive);
    const Bytes tif = tiff_file(dir.string(), lzw), ttif = tiff_file(dir.string(), tiles);
    const Bytes ptif = tiff_file(dir.string(), plain);
    const Bytes pgm = write_pnm('5', 65535, 64, 48), ppm = write_pnm('3', 255, 64, 48);
    // Deflate and LZW data with the start of a strip or tile made garbage.
    auto first_strile = [](const Bytes& b) {
        uint32_t ifd;
        std::memcpy(&ifd, b.data() + 4, 4);
        return double(ifd > 8 ? 8 : 300) / double(b.size());
    };
    const struct {
        const char* name;
        Bytes file;
        const char* reason;
    } cases[] = {
        {"PNG cut in half", cut(png, 0.5), "not a usable PNG: the file ends early (truncated)"},
        {"PNG with a damaged IDAT", overwrite(png, 0.5, {0x55, 0xaa}), "not a usable PNG: "},
        {"PNG cut in its header", cut(png, 0.1), "not a usable PNG: "},
        {"JPEG cut in half", cut(jpg, 0.5), "not a usable JPEG: the file ends early (truncated)"},
        {"JPEG with an end marker in its data", overwrite(jpg, 0.6, {0xff, 0xd9}), "not a usable JPEG: Corrupt JPEG data"},
        {"progressive JPEG cut at 90 %", cut(pjpg, 0.9), "not a usable JPEG: the file ends early (truncated)"},
        {"LZW TIFF cut in half", cut(tif, 0.5), "not a usable TIFF: "},
        {"LZW TIFF with a garbage strip", overwrite(tif, first_strile(tif), Bytes(40, 0xff)), "not a usable TIFF: "},
        {"tiled TIFF with a garbage tile", overwrite(ttif, first_strile(ttif), Bytes(8, 0x13)), "not a usable TIFF: "},
        {"uncompressed TIFF cut at 90 %", cut(ptif, 0.9), "not a usable TIFF: "},
        {"16-bit PGM cut in half", cut(pgm, 0.5), "truncated"},
        {"ASCII PPM cut in half", cut(ppm, 0.5), "truncated"},
        {"ASCII PPM with a letter", overwrite(ppm, 0.5, text_bytes(" x ")), "not a usable PNM: a sample is not a decimal number"},
        {"array file cut short", {5, 0, 2, 0, 1, 0, 1, 0, 1, 2, 3}, "truncated"},
    };
    const Bytes earlier = text_bytes("the earlier output");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        write_file(at("in"), c.file);
        write_file(at("out.arr"), earlier);
        Outcome r = arrayconv({"image-to-array", at("in"), at("out.arr")});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("arrayconv: " + at("in") + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(at("out.arr")), earlier);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left
    }
}

// A small picture of each codec by libtiff, its header then made to announce 60000 x 60000
// pixels in one strip: refused at once, without allocating what it announces.
TEST_F(Hostile, CodecBombsFailFastUnderTheAddressSpaceLimit) {
    const struct {
        TiffKind kind;
        const char* reason;
    } cases[] = {
        {{.name = "CCITT Group 3", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTFAX3},
         "cannot hold 60000 x 60000 pixels"},
        {{.name = "CCITT Group 4", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTFAX4},
         "cannot hold 60000 x 60000 pixels"},
        {{.name = "LZMA", .compression = COMPRESSION_LZMA}, "cannot hold 60000 x 60000 pixels"},
        {{.name = "ZSTD", .bits = 16, .compression = COMPRESSION_ZSTD}, "cannot hold 60000 x 60000 pixels"},
        {{.name = "JBIG", .bits = 1, .compression = COMPRESSION_JBIG, .rows_per_strip = 23},  // one strip only
         "a strip of 450000000 bytes of JBIG is more than is decoded at once (64 MiB)"},
        {{.name = "WebP", .photometric = PHOTOMETRIC_RGB, .spp = 3, .compression = COMPRESSION_WEBP},
         "a strip of 10800000000 bytes of WebP is more than is decoded at once"},
        {{.name = "LERC", .compression = COMPRESSION_LERC}, "a strip of 3600000000 bytes of LERC is more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        write_file(at("in.tif"), declaring(tiff_file(dir.string(), c.kind), 60000, 60000));
        Outcome r = arrayconv({"image-to-array", at("in.tif"), at("out.arr")}, kBombAddressSpace);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(at("out.arr")));
    }
}

// A CCITT row can take one bit whatever its width: a header announcing rows of 4 GiB is opened
// (and described) without a buffer of that size; only a read would need one.
TEST_F(Hostile, RowsOfGigabytesAreNotAllocatedAtTheOpen) {
    const Bytes tif = tiff_file(dir.string(), {.name = "CCITT Group 3", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE,
                                               .compression = COMPRESSION_CCITTFAX3});
    write_file(at("in.tif"), declaring(tif, 4294901824u, 48));
    Outcome r = arrayconv({"info", at("in.tif")}, kBombAddressSpace);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4294901824 x 48 pixels"), std::string::npos) << r.out;
}

// The JBIG decoder allocates what the data's own header announces: a strip whose header says more
// than the page is refused before it is decoded.
TEST_F(Hostile, JbigDataAnnouncingMoreThanItsStripIsRefused) {
    Bytes tif = tiff_file(dir.string(), {.name = "JBIG", .bits = 1, .compression = COMPRESSION_JBIG, .rows_per_strip = 23});
    // libtiff writes the strip first, after the 8 bytes of the header; JBIG's own header (width
    // at 4, height at 8, big-endian) comes bit-reversed, as its fill order asks.
    auto reverse = [](uint8_t b) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = uint8_t(r | ((b >> i) & 1) << (7 - i));
        return r;
    };
    ASSERT_EQ(reverse(tif[8 + 7]), 37);
    for (size_t at : {8 + 4, 8 + 8}) {
        const uint8_t big[4] = {0, 0, 0xea, 0x60};  // 60000
        for (int i = 0; i < 4; ++i) tif[at + i] = reverse(big[i]);
    }
    write_file(at("in.tif"), tif);
    Outcome r = arrayconv({"image-to-array", at("in.tif"), at("out.arr")}, kBombAddressSpace);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("strip 0 is JBIG data of 60000 x 60000 pixels, not its 37 x 23 (corrupt)"), std::string::npos)
        << r.err;
}

}  // namespace
