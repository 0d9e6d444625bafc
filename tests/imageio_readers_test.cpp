// The JPEG and PNG readers on files their libraries pass without a word: palette indices past
// the palette, progressive JPEGs of many scans, colour at the edge of the gamut, EXIF orientation.
#include <png.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "imageio/eightbit.h"
#include "imageio/exif.h"
#include "imageio/image.h"
#include "jpeg_scans.h"
#include "picture_dir.h"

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

// The Orientation tag from EXIF of either byte order; anything malformed or out of bounds is no tag.
TEST(Exif, OrientationFromEitherByteOrderAndNothingFromMalformedSegments) {
    auto payload = [](const Bytes& segment) { return Bytes(segment.begin() + 4, segment.end()); };
    Bytes truncated = payload(exif_segment(6, false));
    truncated.resize(truncated.size() - 10);  // the second entry cut
    Bytes far_directory = payload(exif_segment(6, true));
    far_directory[6 + 7] = 0xf0;  // IFD0 at 240, past the end
    Bytes many_entries = payload(exif_segment(6, false));
    many_entries[6 + 8] = 0xff, many_entries[6 + 9] = 0xff;  // 65535 entries announced
    Bytes not_tiff = payload(exif_segment(6, false));
    not_tiff[6] = 'X';
    const struct {
        const char* name;
        Bytes payload;
        uint16_t orientation;
    } cases[] = {
        {"little-endian 6", payload(exif_segment(6, false)), 6},
        {"big-endian 8", payload(exif_segment(8, true)), 8},
        {"big-endian 1", payload(exif_segment(1, true)), 1},
        {"value 9", payload(exif_segment(9, false)), 0},
        {"value 0", payload(exif_segment(0, true)), 0},
        {"type LONG", payload(exif_segment(6, false, 0x0112, 4)), 0},
        {"count 2", payload(exif_segment(6, false, 0x0112, 3, 2)), 0},
        {"another tag only", payload(exif_segment(6, false, 0x0131)), 0},
        {"cut in its directory", truncated, 0},
        {"directory past the end", far_directory, 0},
        {"more entries than bytes", many_entries, 0},
        {"no byte order", not_tiff, 0},
        {"not EXIF", text_bytes("http://ns.adobe.com/xap/1.0/"), 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exif_orientation(c.payload.data(), c.payload.size()), c.orientation);
        for (size_t n = 0; n < c.payload.size(); ++n) exif_orientation(c.payload.data(), n);  // every cut, in bounds
    }
}

using Oriented = PictureDir;

// A 200 x 100 gray JPEG whose stored top left is bright (A) and top right dark (B), read with its
// Orientation applied: each shows in the corner where a browser shows it. As stored by default.
TEST_F(Oriented, ApplyTurnsAsViewersShowAndStoredIsTheDefault) {
    enum Corner { top_left, top_right, bottom_left, bottom_right };
    const struct {
        uint16_t orientation;
        Corner a, b;
    } cases[] = {
        {1, top_left, top_right},    {2, top_right, top_left},     {3, bottom_right, bottom_left},
        {4, bottom_left, bottom_right}, {5, top_left, bottom_left}, {6, top_right, bottom_right},
        {7, bottom_right, top_right}, {8, bottom_left, top_left},
    };
    const Bytes stored = write_jpeg({.name = "", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE, .width = 200,
                                     .height = 100, .corners = true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        write_file(at("in.jpg"), with_segment(stored, exif_segment(c.orientation, c.orientation % 2 == 0)));
        for (bool apply : {false, true}) {
            std::string error;
            EightBitReader r;
            ASSERT_TRUE(r.open(at("in.jpg"), {.apply_orientation = apply}, error)) << error;
            const bool turned = apply && c.orientation >= 5;
            const uint32_t w = r.info().width, h = r.info().height;
            EXPECT_EQ(w, turned ? 100u : 200u);
            EXPECT_EQ(h, turned ? 200u : 100u);
            Bytes rows(size_t(w) * h);
            for (uint32_t y = 0; y < h; y += 7) ASSERT_TRUE(r.read_rows(rows.data() + size_t(w) * y, std::min(7u, h - y), error)) << error;
            auto at_corner = [&](Corner k) {
                const uint32_t x = k == top_left || k == bottom_left ? 4 : w - 5;
                const uint32_t y = k == top_left || k == top_right ? 4 : h - 5;
                return int(rows[size_t(w) * y + x]);
            };
            const Corner a = apply ? c.a : top_left, b = apply ? c.b : top_right;
            EXPECT_NEAR(at_corner(a), 250, 6) << apply;
            EXPECT_NEAR(at_corner(b), 10, 6) << apply;
            const std::string note = r.orientation_note();
            if (c.orientation == 1) {
                EXPECT_EQ(note, "");
            } else {
                EXPECT_NE(note.find("stored turned: its EXIF orientation " + std::to_string(c.orientation) +
                                    " has viewers show it " + orientation_text(c.orientation)),
                          std::string::npos) << note;
                EXPECT_NE(note.find(apply ? "read as they show it" : "read as stored"), std::string::npos) << note;
            }
        }
    }
}

// Turning holds the whole picture in memory: beyond 1 GiB of 8-bit rows it is refused before
// anything is decoded, with the reason; as stored it still opens.
TEST_F(Oriented, ApplyRefusesPicturesBeyondWhatItHoldsInMemory) {
    write_file(at("big.jpg"), with_segment(jpeg_of_many_scans(33000, 33000, -1), exif_segment(6, false)));
    std::string error;
    EightBitReader r;
    EXPECT_FALSE(r.open(at("big.jpg"), {.apply_orientation = true}, error));
    EXPECT_EQ(error, "--orientation apply turns a picture in memory, at most 1024 MiB of 8-bit rows; this one "
                     "(33000 x 33000 pixels) takes 1039 MiB: read it as stored (leave out --orientation)");
    EXPECT_TRUE(r.open(at("big.jpg"), {}, error)) << error;
    EXPECT_EQ(r.info().width, 33000u);
    EXPECT_EQ(r.info().orientation, 6);
}

}  // namespace
