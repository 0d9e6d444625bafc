// Every variant of the format table, written by the library of its format (libtiff, libjpeg) or
// by hand (PNM), read back sample by sample through the reader interface.
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "picture_dir.h"
#include "imageio/eightbit.h"
#include "imageio/image.h"

namespace {

namespace fs = std::filesystem;
using namespace pictures;

using Dir = PictureDir;

// Sample i of a band as read_rows hands it out.
double sample_of(const ImageInfo& info, const Bytes& rows, size_t i) { return sample_value(info.sample, rows.data(), i); }

// Reads `path` in bands of 4 rows and compares every sample with `expected(x, y, c)`; returns the
// info read.
template <class Expected>
ImageInfo check_samples(const std::string& path, const ReadOptions& options, double tolerance, Expected expected) {
    // Opening goes through the interface, so the file's format is found by the code under test. A
    // failed open is recorded and ends the check with a default ImageInfo, so the caller's
    // comparisons of size and channels then report failures of their own.
    std::string error;
    std::unique_ptr<ImageReader> r = open_image(path, options, error);
    EXPECT_TRUE(r) << error;
    if (!r) return {};
    const ImageInfo info = r->info();
    // One band of 4 full rows, allocated once and reused. The last band may fill only part of it:
    // a picture 23 rows high is read as five bands of 4 and one of 3.
    Bytes band(size_t(row_bytes(info)) * 4);
    double worst = 0;
    size_t wrong = 0;
    // n is declared here without a value because the step y += n needs it. The first statement of
    // the body must set it before anything can reach that step.
    for (uint32_t y = 0, n; y < info.height; y += n) {
        n = std::min(4u, info.height - y);
        if (!r->read_rows(band.data(), n, error)) {
            // After a failed read the band's content means nothing, so the comparison stops here
            // instead of adding a mismatch for each remaining sample.
            ADD_FAILURE() << "row " << y << ": " << error;
            return info;
        }
        for (uint32_t dy = 0; dy < n; ++dy)
            for (uint32_t x = 0; x < info.width; ++x)
                for (uint32_t c = 0; c < info.channels; ++c) {
                    // Channels are interleaved within a pixel and rows follow each other without
                    // padding. In a 37-wide RGB picture, channel 2 of pixel x = 5 in the band's
                    // second row is sample (1 * 37 + 5) * 3 + 2 = 128. Bands restart at row 0, so
                    // dy indexes the buffer while y + dy names the row of the picture.
                    size_t i = (size_t(dy) * info.width + x) * info.channels + c;
                    double d = std::fabs(sample_of(info, band, i) - expected(x, y + dy, c));
                    worst = std::max(worst, d);
                    // wrong counts only the samples outside the tolerance, because && evaluates
                    // the increment after the first test has passed. The first three are printed
                    // with their position; a picture that is wrong everywhere does not flood the
                    // log, and the largest difference is still reported after the loop.
                    if (d > tolerance && wrong++ < 3)
                        ADD_FAILURE() << "(" << x << ", " << y + dy << ") channel " << c << ": " << sample_of(info, band, i)
                                      << ", expected " << expected(x, y + dy, c);
                }
    }
    EXPECT_LE(worst, tolerance);
    // The loop has consumed exactly info.height rows, so one more must be refused rather than
    // repeated or invented. The band has room for that row in any case.
    EXPECT_FALSE(r->read_rows(band.data(), 1, error));  // nothing after the last row
    return info;
}

// One row of the table: kind says what to write, the other fields what the reader must make of it.
// They are stated by hand rather than derived from kind, since the reader widens, drops or
// converts samples in some of the rows.
struct TiffCase {
    TiffKind kind;
    // Counted from 0, so 2 is the last page of a three-page file.
    uint32_t page;            // the page read
    uint32_t channels;        // what the reader reports
    SampleType sample;
    const char* details;      // part of ImageInfo::details
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing row, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const TiffCase& t, std::ostream* os) { *os << t.kind.name; }

class TiffVariants : public Dir, public ::testing::WithParamInterface<TiffCase> {};

// The expected samples are recomputed from the same generators for every pixel, in two steps:
// stored gives the value after widening and min-is-white inversion, expected then divides by alpha
// where the file holds premultiplied colours.
TEST_P(TiffVariants, ReadAsLibtiffWroteThem) {
    const TiffCase t = GetParam();
    const TiffKind& k = t.kind;
    ASSERT_TRUE(write_tiff(at("in.tif"), k));
    const bool real = k.sample_format == SAMPLEFORMAT_IEEEFP;
    const uint32_t colours = k.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    // Value of channel c before any division by alpha. The order of the cases matters: palette
    // indices are looked up before anything else, floats skip the integer scaling, and signed
    // samples return before the unsigned scaling and inversion below.
    auto stored = [&](uint32_t x, uint32_t y, uint32_t c) -> double {
        // The stored sample is an index, and c selects the red, green or blue column of its entry.
        // TIFF colour maps hold 16-bit values; dividing by 257 maps them onto 8 bits, with 65535 /
        // 257 = 255.
        if (k.photometric == PHOTOMETRIC_PALETTE)
            return palette_entry(stored_value(x, y, 0, t.page, k.bits, false), c) / 257;
        // Min-is-white inverts the gray channel alone. A further channel, such as alpha, keeps its
        // value, hence the limit on c.
        const bool flip = k.photometric == PHOTOMETRIC_MINISWHITE && c < colours;
        if (real) {
            // The inversion is done in float, not double, so that it rounds to 32 bits before the
            // comparison.
            float v = stored_float(x, y, c, t.page);
            return flip ? 1.0f - v : v;
        }
        uint32_t stored = stored_value(x, y, c, t.page, k.bits, smooth(k));
        if (k.sample_format == SAMPLEFORMAT_INT) {
            // The bits' complement is min-is-white's inverse for signed samples too.
            if (flip) stored = ~stored;
            // The casts keep the low bits and read them as two's complement. An 8-bit 200 is -56;
            // its complement ends in the bits of 55, which is -1 - (-56), so the smallest value
            // and the largest change places.
            return k.bits == 8 ? int8_t(stored) : k.bits == 16 ? int16_t(stored) : int32_t(stored);
        }
        double v = stored;
        // Samples narrower than a byte are spread over 0..255: a 4-bit 7 becomes 7 * 255 / 15 =
        // 119, a 1-bit 1 becomes 255.
        if (k.bits < 8) v = std::floor(v * 255 / ((1 << k.bits) - 1));
        // The inversion follows the widening, so narrow samples use 255 here as well: a 1-bit 1 in
        // a min-is-white file becomes 255 and then 0. For 16 bits, 1000 becomes 65535 - 1000 =
        // 64535. A double holds every 32-bit integer exactly, so the u32 rows lose nothing.
        double top = k.bits == 32 ? 4294967295.0 : k.bits == 16 ? 65535 : 255;
        return flip ? top - v : v;
    };
    // Premultiplied colours are divided by their alpha, truncated, at most the largest value.
    auto expected = [&](uint32_t x, uint32_t y, uint32_t c) -> double {
        // Alpha is the last channel the reader reports. It is itself never divided, and files
        // without premultiplied alpha pass through unchanged.
        const uint32_t a = t.channels - 1;
        if (!k.associated || c == a) return stored(x, y, c);
        const double alpha = stored(x, y, a), v = stored(x, y, c);
        // Float colours are divided in single precision and are not limited at the top. As in the
        // integer case below, a pixel with alpha 0 keeps its stored colour, since there is nothing
        // to divide by.
        if (real) return alpha > 0 ? double(float(v) / float(alpha)) : v;
        const double top = k.bits == 16 ? 65535 : 255;
        // With 8 bits, colour 100 under alpha 200 gives 100 * 255 / 200 = 127.5, truncated to 127.
        // Colour 200 under alpha 100 would give 510 and is held at 255; such pairs can occur
        // because colour and alpha are generated independently of each other.
        return alpha > 0 ? std::min(top, std::floor(v * top / alpha)) : v;
    };
    // smooth(k) also goes into stored_value above, so the kinds allowed a difference of 12 are the
    // ones whose integer samples are generated in that mode. All other kinds must match exactly.
    ImageInfo info = check_samples(at("in.tif"), {.page = t.page}, smooth(k) ? 12 : 0, expected);
    EXPECT_EQ(info.format, ImageFormat::tiff);
    // Each page has its own size: page 2 is two columns narrower and two rows higher than page 0.
    // Reading the wrong page therefore shows in the dimensions, not just in the samples.
    EXPECT_EQ(info.width, k.width - t.page);
    EXPECT_EQ(info.height, k.height + t.page);
    EXPECT_EQ(info.channels, t.channels);
    EXPECT_EQ(info.sample, t.sample);
    EXPECT_EQ(info.pages, k.pages);
    // Only a part of the text is compared, so a row names the words that matter to it and leaves
    // the rest of the description open.
    EXPECT_NE(info.details.find(t.details), std::string::npos) << info.details;
}

// kRgb16 is the photometric tag as a uint16_t, not a sample depth: 8-bit and 32-bit rows use it
// too. The channel count of the result is the separate constant kRgb.
constexpr uint16_t kRgb16 = PHOTOMETRIC_RGB, kBlack = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE;
constexpr SampleType u8 = SampleType::u8, u16 = SampleType::u16, f32 = SampleType::f32, u32 = SampleType::u32;
constexpr uint16_t kSigned = SAMPLEFORMAT_INT;

// Names become part of the test names, so they must be unique and hold only letters, digits and
// underscores. Designated initialisers have to follow the declaration order of TiffKind's fields.
// The reported type can differ from the stored one: 1-bit and 4-bit samples come out as u8, 16-bit
// and 64-bit floats as f32, and a second sample not marked as alpha is dropped, leaving one
// channel.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, TiffVariants,
    ::testing::Values(
        TiffCase{{.name = "gray1_black", .bits = 1}, 0, kGray, u8, "strips, uncompressed, 1 x 1-bit"},
        TiffCase{{.name = "gray1_white_packbits", .bits = 1, .photometric = kWhite, .compression = COMPRESSION_PACKBITS},
                 0, kGray, u8, "PackBits, 1 x 1-bit, min-is-white"},
        TiffCase{{.name = "gray4_lzw_tiles", .bits = 4, .compression = COMPRESSION_LZW, .tiled = true}, 0, kGray, u8,
                 "tiles of 16 x 16, LZW"},
        TiffCase{{.name = "palette4", .bits = 4, .photometric = PHOTOMETRIC_PALETTE}, 0, kRgb, u8, "palette"},
        TiffCase{{.name = "palette8_deflate_tiles", .photometric = PHOTOMETRIC_PALETTE,
                  .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
                 0, kRgb, u8, "Deflate"},
        TiffCase{{.name = "gray8"}, 0, kGray, u8, "strips, uncompressed, 1 x 8-bit"},
        TiffCase{{.name = "gray8_white_lzw", .photometric = kWhite, .compression = COMPRESSION_LZW}, 0, kGray, u8,
                 "min-is-white"},
        TiffCase{{.name = "gray16_lzw", .bits = 16, .compression = COMPRESSION_LZW}, 0, kGray, u16, "LZW, 1 x 16-bit"},
        TiffCase{{.name = "gray16_white_deflate_tiles", .bits = 16, .photometric = kWhite,
                  .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
                 0, kGray, u16, "tiles of 16 x 16, Deflate"},
        TiffCase{{.name = "float32_deflate", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP,
                  .compression = COMPRESSION_ADOBE_DEFLATE},
                 0, kGray, f32, "1 x 32-bit float"},
        TiffCase{{.name = "float32_white_tiles", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = kWhite,
                  .tiled = true},
                 0, kGray, f32, "min-is-white"},
        TiffCase{{.name = "gray32_lzw", .bits = 32, .compression = COMPRESSION_LZW}, 0, kGray, u32, "1 x 32-bit"},
        TiffCase{{.name = "gray32_white_tiles", .bits = 32, .photometric = kWhite, .tiled = true}, 0, kGray, u32,
                 "min-is-white"},
        TiffCase{{.name = "rgb32_separate", .bits = 32, .photometric = kRgb16, .spp = 3, .separate = true}, 0, kRgb,
                 u32, "separate planes"},
        TiffCase{{.name = "signed8", .sample_format = kSigned}, 0, kGray, SampleType::i8, "1 x 8-bit signed"},
        TiffCase{{.name = "signed16_lzw_tiles", .bits = 16, .sample_format = kSigned, .compression = COMPRESSION_LZW,
                  .tiled = true},
                 0, kGray, SampleType::i16, "16-bit signed"},
        TiffCase{{.name = "signed16_white", .bits = 16, .sample_format = kSigned, .photometric = kWhite}, 0, kGray,
                 SampleType::i16, "min-is-white"},
        TiffCase{{.name = "signed32_rgba_deflate", .bits = 32, .sample_format = kSigned, .photometric = kRgb16,
                  .spp = 4, .alpha = true, .compression = COMPRESSION_ADOBE_DEFLATE},
                 0, kRgba, SampleType::i32, "4 x 32-bit signed"},
        TiffCase{{.name = "half_float", .bits = 16, .sample_format = SAMPLEFORMAT_IEEEFP}, 0, kGray, f32,
                 "1 x 16-bit float"},
        TiffCase{{.name = "half_float_rgb_white_tiles_deflate", .bits = 16, .sample_format = SAMPLEFORMAT_IEEEFP,
                  .photometric = kRgb16, .spp = 3, .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
                 0, kRgb, f32, "3 x 16-bit float"},
        TiffCase{{.name = "g3_white", .bits = 1, .photometric = kWhite, .compression = COMPRESSION_CCITTFAX3}, 0, kGray,
                 u8, "CCITT Group 3"},
        TiffCase{{.name = "g4_black_tiles", .bits = 1, .compression = COMPRESSION_CCITTFAX4, .tiled = true}, 0, kGray, u8,
                 "CCITT Group 4"},
        TiffCase{{.name = "rle_white", .bits = 1, .photometric = kWhite, .compression = COMPRESSION_CCITTRLE}, 0, kGray,
                 u8, "CCITT modified Huffman"},
        TiffCase{{.name = "jbig", .bits = 1, .photometric = kWhite, .compression = COMPRESSION_JBIG, .rows_per_strip = 23},
                 0, kGray, u8, "JBIG"},
        TiffCase{{.name = "lzma16", .bits = 16, .compression = COMPRESSION_LZMA}, 0, kGray, u16, "LZMA"},
        TiffCase{{.name = "zstd_rgb_tiles", .photometric = kRgb16, .spp = 3, .compression = COMPRESSION_ZSTD,
                  .tiled = true},
                 0, kRgb, u8, "ZSTD"},
        // RGB only: lossless WebP drops the colour of pixels whose alpha is 0.
        TiffCase{{.name = "webp_lossless", .photometric = kRgb16, .spp = 3, .compression = COMPRESSION_WEBP}, 0, kRgb,
                 u8, "WebP"},
        TiffCase{{.name = "lerc_float_tiles", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP,
                  .compression = COMPRESSION_LERC, .tiled = true},
                 0, kGray, f32, "LERC"},
        TiffCase{{.name = "lerc16", .bits = 16, .compression = COMPRESSION_LERC}, 0, kGray, u16, "LERC"},
        TiffCase{{.name = "rgba8_premultiplied", .photometric = kRgb16, .spp = 4, .alpha = true, .associated = true},
                 0, kRgba, u8, "premultiplied alpha"},
        TiffCase{{.name = "gray_alpha16_premultiplied_separate", .bits = 16, .spp = 2, .alpha = true,
                  .associated = true, .separate = true},
                 0, kGrayAlpha, u16, "premultiplied alpha"},
        TiffCase{{.name = "rgba_float_premultiplied", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP,
                  .photometric = kRgb16, .spp = 4, .alpha = true, .associated = true},
                 0, kRgba, f32, "premultiplied alpha"},
        TiffCase{{.name = "float64", .bits = 64, .sample_format = SAMPLEFORMAT_IEEEFP}, 0, kGray, f32, "64-bit float"},
        TiffCase{{.name = "rgb8", .photometric = kRgb16, .spp = 3}, 0, kRgb, u8, "3 x 8-bit"},
        TiffCase{{.name = "rgb8_separate_lzw", .photometric = kRgb16, .spp = 3, .separate = true,
                  .compression = COMPRESSION_LZW},
                 0, kRgb, u8, "separate planes"},
        TiffCase{{.name = "rgb16_separate_deflate_tiles", .bits = 16, .photometric = kRgb16, .spp = 3, .separate = true,
                  .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
                 0, kRgb, u16, "separate planes"},
        TiffCase{{.name = "rgba8_packbits", .photometric = kRgb16, .spp = 4, .alpha = true,
                  .compression = COMPRESSION_PACKBITS},
                 0, kRgba, u8, "4 x 8-bit"},
        TiffCase{{.name = "gray_alpha16_separate", .bits = 16, .spp = 2, .alpha = true, .separate = true}, 0, kGrayAlpha,
                 u16, "separate planes"},
        TiffCase{{.name = "gray8_extra_sample_dropped", .spp = 2}, 0, kGray, u8, "2 x 8-bit"},
        TiffCase{{.name = "rgb_jpeg_ycbcr", .photometric = kRgb16, .spp = 3, .compression = COMPRESSION_JPEG}, 0, kRgb,
                 u8, "JPEG"},
        TiffCase{{.name = "gray_jpeg_tiles", .compression = COMPRESSION_JPEG, .tiled = true}, 0, kGray, u8,
                 "tiles of 16 x 16, JPEG"},
        TiffCase{{.name = "bigtiff_gray16", .bits = 16, .big = true}, 0, kGray, u16, "BigTIFF, strips"},
        TiffCase{{.name = "bigtiff_rgb8_tiles", .photometric = kRgb16, .spp = 3, .tiled = true, .big = true}, 0, kRgb,
                 u8, "BigTIFF, tiles"},
        TiffCase{{.name = "pages_first", .pages = 3}, 0, kGray, u8, "strips"},
        TiffCase{{.name = "pages_last", .pages = 3}, 2, kGray, u8, "strips"},
        TiffCase{{.name = "pages_middle_rgb16_lzw", .bits = 16, .photometric = kRgb16, .spp = 3,
                  .compression = COMPRESSION_LZW, .pages = 3},
                 1, kRgb, u16, "LZW"}),
    [](const auto& info) { return std::string(info.param.kind.name); });

// CMYK, CIELab, YCbCr and LogLuv come through libtiff's RGBA reader: the same pixels as
// TIFFReadRGBAImage gives for the whole page at once, alpha divided out.
TEST_F(Dir, TiffColourSpacesAsLibtiffsRgbaReaderGivesThem) {
    // These names contain spaces and commas, which is fine here because they only feed
    // SCOPED_TRACE and never become test names.
    const struct {
        TiffKind kind;
        uint32_t channels;
        const char* details;
    } cases[] = {
        {{.name = "CMYK", .photometric = PHOTOMETRIC_SEPARATED, .spp = 4}, kRgb, "CMYK"},
        {{.name = "CMYK with alpha, LZW tiles", .photometric = PHOTOMETRIC_SEPARATED, .spp = 5, .alpha = true,
          .compression = COMPRESSION_LZW, .tiled = true},
         kRgba, "CMYK"},
        {{.name = "CMYK, separate planes", .photometric = PHOTOMETRIC_SEPARATED, .spp = 4, .separate = true}, kRgb,
         "separate planes"},
        {{.name = "CIELab", .photometric = PHOTOMETRIC_CIELAB, .spp = 3}, kRgb, "CIELab"},
        {{.name = "YCbCr, uncompressed", .photometric = PHOTOMETRIC_YCBCR, .spp = 3}, kRgb, "YCbCr"},
        {{.name = "YCbCr, Deflate tiles", .photometric = PHOTOMETRIC_YCBCR, .spp = 3,
          .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
         kRgb, "YCbCr"},
        {{.name = "LogLuv", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = PHOTOMETRIC_LOGLUV,
          .spp = 3, .compression = COMPRESSION_SGILOG},
         kRgb, "SGI LogLuv"},
        {{.name = "LogLuv 24-bit", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = PHOTOMETRIC_LOGLUV,
          .spp = 3, .compression = COMPRESSION_SGILOG24},
         kRgb, "SGI LogLuv 24-bit"},
        {{.name = "LogL", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = PHOTOMETRIC_LOGL,
          .compression = COMPRESSION_SGILOG},
         kGray, "LogL"},
    };
    // Each pass overwrites in.tif, reads the page once with libtiff directly as the reference, and
    // then compares the reader's bands with that raster at tolerance 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        ASSERT_TRUE(write_tiff(at("in.tif"), c.kind));
        const uint32_t w = c.kind.width, h = c.kind.height;
        std::vector<uint32_t> raster(size_t(w) * h);
        TIFF* tif = TIFFOpen(at("in.tif").c_str(), "r");
        ASSERT_TRUE(tif);
        // The plain TIFFReadRGBAImage puts the origin at the bottom left. Asking for the top left
        // makes raster row 0 the first row of the picture, so that y indexes the raster directly.
        ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0));
        TIFFClose(tif);
        ImageInfo info = check_samples(at("in.tif"), {}, 0, [&](uint32_t x, uint32_t y, uint32_t ch) -> double {
            // One uint32_t holds a whole pixel, and the TIFFGet macros take its four bytes apart.
            const uint32_t v = raster[size_t(y) * w + x];
            const uint32_t a = TIFFGetA(v), rgb[3] = {TIFFGetR(v), TIFFGetG(v), TIFFGetB(v)};
            if (c.channels == kRgba && ch == 3) return a;
            // libtiff's raster carries colours multiplied by alpha, so they are divided back in
            // integers: 50 under alpha 100 gives 50 * 255 / 100 = 127. Alpha 0 leaves the colour
            // as it is. Without an alpha channel in the result the bytes are taken unchanged, and
            // for gray only ch = 0, the red byte, is asked for.
            return c.channels == kRgba && a > 0 ? std::min(255u, rgb[ch] * 255 / a) : rgb[ch];
        });
        EXPECT_EQ(info.channels, c.channels);
        // The raster has 8 bits per channel, so even the LogLuv and LogL kinds, written from
        // 32-bit floats, must be reported as u8.
        EXPECT_EQ(info.sample, SampleType::u8);
        EXPECT_NE(info.details.find(c.details), std::string::npos) << info.details;
    }
}

// Pages count from 0, so page 3 of three is the first one past the end, and page 1 is already too
// far in a file of one page. The message has to name the page asked for.
TEST_F(Dir, TiffPageBeyondTheLastIsRefused) {
    ASSERT_TRUE(write_tiff(at("in.tif"), {.name = "three pages", .pages = 3}));
    std::string error;
    EXPECT_FALSE(open_image(at("in.tif"), {.page = 3}, error));
    EXPECT_NE(error.find("there is no page 3: the file holds 3"), std::string::npos) << error;
    ASSERT_TRUE(write_tiff(at("one.tif"), {.name = "one page"}));
    EXPECT_FALSE(open_image(at("one.tif"), {.page = 1}, error));
    EXPECT_NE(error.find("no page 1"), std::string::npos) << error;
}

// The files themselves are written successfully; it is open_image that must refuse them, before
// any row is read. The message needs both the common prefix and the reason particular to the kind.
TEST_F(Dir, TiffKindsNotReadAreRefusedByName) {
    const struct {
        TiffKind kind;
        const char* error;
    } cases[] = {
        {{.name = "signed 4-bit", .bits = 4, .sample_format = SAMPLEFORMAT_INT}, "4-bit signed samples are not read"},
        {{.name = "complex", .bits = 32, .sample_format = SAMPLEFORMAT_COMPLEXINT}, "32-bit complex samples are not read"},
        {{.name = "16-bit CMYK", .bits = 16, .photometric = PHOTOMETRIC_SEPARATED, .spp = 4},
         "CMYK is not read: libtiff's RGBA reader says"},
        {{.name = "CFA", .photometric = PHOTOMETRIC_CFA}, "photometric interpretation 32803 is not read"},
        {{.name = "12-bit", .bits = 12}, "12-bit unsigned samples are not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        ASSERT_TRUE(write_tiff(at("in.tif"), c.kind));
        std::string error;
        EXPECT_FALSE(open_image(at("in.tif"), {}, error));
        EXPECT_NE(error.find("not a usable TIFF: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace

namespace pictures {
// JpegKind belongs to namespace pictures, and argument-dependent lookup searches only there. That
// is why the unnamed namespace is closed around this overload, while those for TiffCase and
// PnmCase can stay inside it.
void PrintTo(const JpegKind& k, std::ostream* os) { *os << k.name; }
}  // namespace pictures

namespace {

class JpegVariants : public Dir, public ::testing::WithParamInterface<JpegKind> {};

// Lossy, so within a tolerance of what went in; CMYK as Adobe writes it, inverted.
TEST_P(JpegVariants, ReadAsLibjpegWroteThem) {
    const JpegKind k = GetParam();
    write_file(at("in.jpg"), write_jpeg(k));
    const bool cmyk = k.input == JCS_CMYK;
    auto expected = [&](uint32_t x, uint32_t y, uint32_t c) -> double {
        if (!cmyk) return stored_value(x, y, c, 0, 8, true);
        // Inverted means that 0 is full ink, so each colour is its own channel scaled by the black
        // channel, number 3: 200 with black 128 gives 200 * 128 / 255, about 100.
        return stored_value(x, y, c, 0, 8, true) * stored_value(x, y, 3, 0, 8, true) / 255.0;
    };
    // A CMYK result is the product of two lossy channels and takes in the error of both, so it
    // gets the wider tolerance.
    ImageInfo info = check_samples(at("in.jpg"), {}, cmyk ? 16 : 10, expected);
    EXPECT_EQ(info.format, ImageFormat::jpeg);
    EXPECT_EQ(info.width, k.width);
    EXPECT_EQ(info.height, k.height);
    // CMYK and YCCK files are reported as RGB; only a grayscale input keeps one channel.
    EXPECT_EQ(info.channels, k.input == JCS_GRAYSCALE ? kGray : kRgb);
    EXPECT_EQ(info.sample, SampleType::u8);
    EXPECT_NE(info.details.find(k.progressive ? "progressive" : "baseline"), std::string::npos) << info.details;
}

// Fields left out keep JpegKind's defaults. input and stored differ where libjpeg converts while
// writing, as in the YCCK rows, which are fed CMYK.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, JpegVariants,
    ::testing::Values(JpegKind{.name = "gray", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE},
                      JpegKind{.name = "gray_progressive", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE,
                               .progressive = true},
                      JpegKind{.name = "ycbcr_420"},
                      JpegKind{.name = "ycbcr_444_progressive", .progressive = true, .chroma_step = 1},
                      JpegKind{.name = "ycbcr_420_progressive_restarts", .progressive = true, .restart_mcus = 2},
                      JpegKind{.name = "ycbcr_restarts", .restart_mcus = 1},
                      JpegKind{.name = "rgb", .stored = JCS_RGB},
                      JpegKind{.name = "cmyk_adobe", .input = JCS_CMYK, .stored = JCS_CMYK},
                      JpegKind{.name = "ycck_adobe", .input = JCS_CMYK, .stored = JCS_YCCK},
                      JpegKind{.name = "ycck_progressive", .input = JCS_CMYK, .stored = JCS_YCCK, .progressive = true}),
    [](const auto& info) { return std::string(info.param.name); });

// The gray of a YCbCr JPEG straight from luma and chroma is the weighted gray of libjpeg's own
// RGB rows, to the level, clipped colours at saturated edges and in noise included; pure colours
// give their weights: red 54, green 182, blue 18.
TEST_F(Dir, JpegGrayFromLumaAndChromaIsItsWeightedColour) {
    // Apart from the two stripe pictures no side is a multiple of 16, the size of a 4:2:0 MCU, so
    // the blocks at the right and bottom edges are only partly picture. The widths 1, 4 and 5
    // leave very few chroma columns to interpolate between.
    const JpegKind kinds[] = {
        {.name = "420", .width = 70, .height = 37},
        {.name = "444 progressive", .progressive = true, .chroma_step = 1, .width = 70, .height = 37},
        {.name = "420 restarts", .restart_mcus = 1, .width = 69, .height = 40},
        {.name = "420 stripes", .stripes = true, .width = 64, .height = 32},
        {.name = "444 stripes", .chroma_step = 1, .stripes = true, .width = 64, .height = 32},
        {.name = "420 noise", .width = 67, .height = 35, .noise = true},
        {.name = "422 noise", .chroma_down = 1, .width = 61, .height = 19, .noise = true},
        {.name = "440 noise", .chroma_step = 1, .chroma_down = 2, .width = 33, .height = 41, .noise = true},
        {.name = "444 noise", .chroma_step = 1, .width = 30, .height = 30, .noise = true},
        {.name = "420 four wide", .width = 4, .height = 9, .noise = true},
        {.name = "420 five wide", .width = 5, .height = 3, .noise = true},
        {.name = "422 one wide", .chroma_down = 1, .width = 1, .height = 5, .noise = true},
    };
    for (const JpegKind& k : kinds) {
        SCOPED_TRACE(k.name);
        write_file(at("in.jpg"), write_jpeg(k));
        std::string error;
        EightBitReader gray, rgb;
        // The same file is opened twice: gray delivers one byte per pixel directly, while colour
        // delivers RGB rows that are reduced to gray afterwards.
        ASSERT_TRUE(gray.open(at("in.jpg"), {}, error)) << error;
        auto colour = open_image(at("in.jpg"), {}, error);
        ASSERT_TRUE(colour) << error;
        EXPECT_EQ(gray.info().channels, kRgb);  // the file's own, though the rows are gray
        // g and weighted hold one byte per pixel, c whole RGB rows. The complete picture is read
        // in a single call here, not in bands.
        Bytes g(k.width * k.height), c(size_t(row_bytes(colour->info())) * k.height), weighted(g.size());
        ASSERT_TRUE(gray.read_rows(g.data(), k.height, error)) << error;
        ASSERT_TRUE(colour->read_rows(c.data(), k.height, error)) << error;
        // This is the reference: the weighted gray computed from the decoded RGB rows, to be
        // matched by the gray read directly.
        EightBitMap(colour->info(), {}, {}).to_gray(c.data(), k.height, weighted.data());
        int worst = 0;
        for (size_t i = 0; i < g.size(); ++i) worst = std::max(worst, std::abs(int(g[i]) - int(weighted[i])));
        // Off by rounding; where a saturated edge rings out of gamut, libjpeg clips R, G and B alone.
        EXPECT_EQ(worst, 0);
        if (k.stripes) {
            const int expected[4] = {54, 182, 18, 255};
            // Samples row 16 at columns 8, 24, 40 and 56, the middle of each of the four 16-pixel
            // stripes, away from the edges where JPEG rings. The first three give the weights of
            // red, green and blue, the fourth full white. The margin of 3 allows for compression
            // loss.
            for (uint32_t s = 0; s < 4; ++s) EXPECT_NEAR(g[16 * k.width + 16 * s + 8], expected[s], 3) << s;
        }
    }
}

// magic is the digit after the P in the header, and comment is header text, empty for none. sample
// follows from maxval: u8 up to 255, u16 above.
struct PnmCase {
    const char* name;
    char magic;
    uint32_t maxval;
    SampleType sample;
    const char* comment;
};

void PrintTo(const PnmCase& c, std::ostream* os) { *os << c.name; }

class PnmVariants : public Dir, public ::testing::WithParamInterface<PnmCase> {};

// The samples as stored; the maxval travels in ImageInfo for the range rules.
TEST_P(PnmVariants, ReadAsWritten) {
    const PnmCase t = GetParam();
    // 23 rows do not divide by 4, so the last band that check_samples reads has 3 rows.
    write_file(at("in.pnm"), write_pnm(t.magic, t.maxval, 37, 23, t.comment));
    auto expected = [&](uint32_t x, uint32_t y, uint32_t c) -> double {
        // The remainder brings a 16-bit value into 0..maxval: with maxval 15, 1000 becomes 1000 %
        // 16 = 8, and with 65535 nothing changes. That 8 must come back as 8; unlike 4-bit TIFF
        // samples, it is not spread over 0..255.
        return stored_value(x, y, c, 0, 16, false) % (t.maxval + 1);
    };
    ImageInfo info = check_samples(at("in.pnm"), {}, 0, expected);
    EXPECT_EQ(info.format, ImageFormat::pnm);
    // P3 and P6 are the colour formats, as text and binary; P2 and P5 are their gray counterparts.
    EXPECT_EQ(info.channels, t.magic == '3' || t.magic == '6' ? kRgb : kGray);
    EXPECT_EQ(info.sample, t.sample);
    // Since samples are not scaled, this is the only way a caller can tell that 15 is full white
    // in one file and 255 in another.
    EXPECT_EQ(info.max_value, t.maxval);
    EXPECT_EQ(info.details.substr(0, 2), std::string("P") + t.magic);
}

// The rows cover text and binary forms, maxvals on both sides of the step from one byte to two,
// the smallest maxval 1, and headers with a comment line.
INSTANTIATE_TEST_SUITE_P(EveryRow, PnmVariants,
                         ::testing::Values(PnmCase{"p2_255", '2', 255, SampleType::u8, ""},
                                           PnmCase{"p2_1000_commented", '2', 1000, SampleType::u16, "# from a scanner\n"},
                                           PnmCase{"p3_15", '3', 15, SampleType::u8, ""},
                                           PnmCase{"p3_65535", '3', 65535, SampleType::u16, ""},
                                           PnmCase{"p5_255", '5', 255, SampleType::u8, "# comment\n"},
                                           PnmCase{"p5_4095", '5', 4095, SampleType::u16, ""},
                                           PnmCase{"p5_1", '5', 1, SampleType::u8, ""},
                                           PnmCase{"p6_255", '6', 255, SampleType::u8, ""},
                                           PnmCase{"p6_65535", '6', 65535, SampleType::u16, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
