// The JPEG and PNG readers on files their libraries pass without a word: palette indices past
// the palette, progressive JPEGs of many scans, colour at the edge of the gamut, EXIF orientation.
#include <png.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "jpeg_scans.h"
#include "imageio/image.h"

namespace {

using namespace pictures;

void append_bytes(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void flush_nothing(png_structp) {}

struct PaletteCase {
    const char* name;
    int depth;
    int entries;      // colours in PLTE
    int transparent;  // entries of tRNS
    bool interlaced;
    int bad_x, bad_y;  // the one pixel whose index is `entries`, past the palette; -1: none
    const char* reason;
};

// A 9 x 5 palette PNG by libpng, its own check of the indices turned off; pixel (x, y) has index
// (x + y) % entries but for the bad one.
Bytes palette_png(const PaletteCase& k) {
    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &file, append_bytes, flush_nothing);
    png_set_check_for_invalid_index(png, 0);
    png_set_IHDR(png, info, 9, 5, k.depth, PNG_COLOR_TYPE_PALETTE,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colours;
    std::vector<png_byte> alpha;
    for (int i = 0; i < k.entries; ++i) {
        colours.push_back({png_byte(10 * i), png_byte(200 - i), png_byte(i * 7)});
        alpha.push_back(png_byte(255 - i));
    }
    png_set_PLTE(png, info, colours.data(), k.entries);
    if (k.transparent) png_set_tRNS(png, info, alpha.data(), k.transparent, nullptr);
    png_write_info(png, info);
    png_set_packing(png);
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < 5; ++y) {
            png_byte row[9];
            for (int x = 0; x < 9; ++x) row[x] = png_byte(x == k.bad_x && y == k.bad_y ? k.entries : (x + y) % k.entries);
            png_write_row(png, row);
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

TEST(PngPalette, IndicesPastThePaletteAreRefusedAndTheRestRead) {
    const PaletteCase cases[] = {
        {.name = "1-bit, one colour", .depth = 1, .entries = 1, .transparent = 0, .interlaced = false, .bad_x = 8, .bad_y = 4,
         .reason = "the pixel at column 8, row 4 has palette index 1, past the palette's 1 colours (corrupt)"},
        {.name = "2-bit, three colours", .depth = 2, .entries = 3, .transparent = 0, .interlaced = false, .bad_x = 0, .bad_y = 0,
         .reason = "column 0, row 0 has palette index 3, past the palette's 3 colours"},
        {.name = "4-bit, interlaced", .depth = 4, .entries = 9, .transparent = 0, .interlaced = true, .bad_x = 5, .bad_y = 3,
         .reason = "column 5, row 3 has palette index 9, past the palette's 9 colours"},
        {.name = "8-bit with transparency", .depth = 8, .entries = 100, .transparent = 4, .interlaced = false, .bad_x = 3, .bad_y = 2,
         .reason = "column 3, row 2 has palette index 100"},
        {.name = "8-bit, short palette, every index in it", .depth = 8, .entries = 5, .transparent = 0, .interlaced = false, .bad_x = -1, .bad_y = -1, .reason = ""},
        {.name = "4-bit, interlaced, transparency, every index in it", .depth = 4, .entries = 6, .transparent = 6, .interlaced = true, .bad_x = -1, .bad_y = -1, .reason = ""},
    };
    for (const PaletteCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::string error;
        std::unique_ptr<ImageReader> r = open_image_bytes(palette_png(k), {}, error);
        ASSERT_TRUE(r) << error;
        const ImageInfo info = r->info();
        ASSERT_EQ(info.channels, k.transparent ? kRgba : kRgb);
        Bytes rows(size_t(row_bytes(info)) * 5);
        bool read = true;
        for (uint32_t y = 0; read && y < 5; ++y) read = r->read_rows(rows.data() + row_bytes(info) * y, 1, error);
        if (k.bad_x >= 0) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error.rfind("not a usable PNG: ", 0), 0u) << error;
            EXPECT_NE(error.find(k.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(read) << error;
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 9; ++x) {
                const int i = int(x + y) % k.entries;
                const uint8_t* p = rows.data() + row_bytes(info) * y + info.channels * x;
                std::array<int, 4> expected = {10 * i, 200 - i, 7 * i, i < k.transparent ? 255 - i : 255};
                for (uint32_t c = 0; c < info.channels; ++c) EXPECT_EQ(p[c], expected[c]) << x << "," << y << " " << c;
            }
    }
}

// Every scan of a progressive JPEG visits every block of its components, however few bytes it
// has; a file that asks for many more visits than its blocks and bytes justify is refused before
// the work is done. Dense scans, paid for by their bytes, are read.
TEST(JpegScans, VisitsBeyondWhatBlocksAndBytesJustifyAreRefused) {
    std::string error;
    const Bytes crafted = jpeg_of_many_scans(2048, 2048);  // 883 scans, 61 KB
    std::unique_ptr<ImageReader> r = open_image_bytes(crafted, {}, error);
    ASSERT_TRUE(r) << error;
    Bytes row(2048);
    EXPECT_FALSE(r->read_rows(row.data(), 1, error));
    EXPECT_EQ(error.rfind("not a usable JPEG: its first ", 0), 0u) << error;
    EXPECT_NE(error.find("of its 65536 blocks"), std::string::npos) << error;
    EXPECT_NE(error.find("more than 16 visits a block and 8 a byte are refused"), std::string::npos) << error;

    const struct {
        const char* name;
        Bytes file;
        uint32_t width, height;
    } read[] = {
        {"883 scans of a small picture", jpeg_of_many_scans(64, 48), 64, 48},
        {"one scan a coefficient, dense", write_jpeg({.name = "", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE,
                                                      .width = 1024, .height = 2048, .noise = true, .spectral = true}),
         1024, 2048},
        {"libjpeg's progression", write_jpeg({.name = "", .progressive = true, .width = 1024, .height = 2048}), 1024, 2048},
    };
    for (const auto& k : read) {
        SCOPED_TRACE(k.name);
        r = open_image_bytes(k.file, {}, error);
        ASSERT_TRUE(r) << error;
        Bytes rows(size_t(row_bytes(r->info())) * k.height);
        EXPECT_TRUE(r->read_rows(rows.data(), k.height, error)) << error;
    }
}

}  // namespace
