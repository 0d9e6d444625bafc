// The image layer through its two interfaces: files written by our writers and read back band by
// band, the range rules, and the 8-bit reader.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpng_decode.h"
#include "picture_dir.h"
#include "imageio/eightbit.h"
#include "imageio/image.h"
#include "imageio/tiff_handle.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The string's own length sets the size, so no terminating NUL ends up in a file or a comparison
// made from it.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using TempDir = PictureDir;

// Samples of every row, laid out as read_rows hands them out: varied, with both ends of the range.
Bytes pattern(const ImageInfo& s) {
    // Sized by row_bytes, but filled only as 16-bit or one-byte samples: a shape of a wider type
    // would keep zeros in the rest of its rows.
    Bytes rows(size_t(row_bytes(s)) * s.height);
    const size_t n = size_t(s.width) * s.height * s.channels;
    for (size_t i = 0; i < n; ++i) {
        // The product is taken in size_t and shifted before it is narrowed, so neighbouring
        // samples differ widely: i = 1 gives 20737779, stored as 28403 in 16 bits or 243 in 8.
        uint32_t v = uint32_t(i * 2654435761u >> 7);
        // Every 7th sample is the lowest value and every 11th the highest. The order of the two
        // tests decides for multiples of 77, sample 0 included: they end up at the highest.
        if (i % 7 == 0) v = 0;
        if (i % 11 == 0) v = 0xffffffff;
        // Copied in the machine's own byte order, which is what read_rows hands out; a format that
        // stores the other order has to swap on both ways for the round trip to hold.
        if (s.sample == SampleType::u16) {
            uint16_t w = uint16_t(v);
            std::memcpy(rows.data() + 2 * i, &w, 2);
        } else {
            rows[i] = uint8_t(v);
        }
    }
    return rows;
}

// Writes `rows` through the writer `name` asks for, `band` rows at a time; false with `error`.
bool write_picture(const std::string& path, const ImageInfo& shape, const Bytes& rows, uint32_t band,
                   std::string& error, const WriteOptions& options = {}) {
    // The order here matters: create the output, make a writer on it, write all rows, finish,
    // destroy the writer, and only then commit or discard.
    OutputFile out;
    if (!output_create(path, out)) {
        error = "cannot create";
        return false;
    }
    std::unique_ptr<ImageWriter> w = create_image_writer(out, path, shape, options, error);
    // From here on `ok` carries the first failure through: once it is false no more rows are
    // written and finish is not called, but the writer is still destroyed and the output
    // discarded.
    bool ok = w != nullptr;
    const size_t row = size_t(row_bytes(shape));
    // `n` has no value until the body sets it, which happens before the loop's step adds it to
    // `y`. With 23 rows in bands of 3 there are seven full bands and a last one of 2.
    for (uint32_t y = 0, n; ok && y < shape.height; y += n) {
        n = std::min(band, shape.height - y);
        ok = w->write_rows(rows.data() + row * y, n, error);
    }
    ok = ok && w->finish(error);
    // The writer was made on `out`, so it goes first, while `out` is still there for anything its
    // destructor does.
    w.reset();
    // One exit for a refused shape, a failed band and a failed finish alike: the output is
    // discarded, and `error` holds what the failing call reported.
    if (!ok) {
        output_discard(out);
        return false;
    }
    return output_commit(out);
}

// Every row of `path`, read `band` rows at a time.
bool read_picture(const std::string& path, ImageInfo& info, Bytes& rows, uint32_t band, std::string& error,
                  const ReadOptions& options = {}) {
    std::unique_ptr<ImageReader> r = open_image(path, options, error);
    if (!r) return false;
    // The shape comes from the file, not from the caller, so a test can compare it with what was
    // written. `info` and `rows` are left untouched if the open fails.
    info = r->info();
    const size_t row = size_t(row_bytes(info));
    // Sized before the first read because each band is decoded straight into its place; assign
    // also clears what an earlier picture left in a reused buffer.
    rows.assign(row * info.height, 0);
    // The same stepping as in write_picture: 23 rows in bands of 5 are read as 5, 5, 5, 5 and 3. A
    // failed band ends the reading, with the rows before it already filled in.
    for (uint32_t y = 0, n; y < info.height; y += n) {
        n = std::min(band, info.height - y);
        if (!r->read_rows(rows.data() + row * y, n, error)) return false;
    }
    return true;
}

// One case of the round trip: what is written (ending, channels, sample type, options) and what
// the file must read back as.
struct RoundTrip {
    const char* name;
    const char* ext;
    uint32_t channels;
    SampleType sample;
    ImageFormat format;      // what the file reads back as
    uint32_t channels_back;  // a .ppm of a gray picture reads back as RGB
    // Empty by default, so a case names options only where it needs them, as the tiled TIFFs do.
    WriteOptions options = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTrip. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const RoundTrip& t, std::ostream* os) { *os << t.name; }

// Joins the temporary directory of the fixture with the parameter, so that each format writes its
// file in a directory from the same fixture.
class RoundTrips : public TempDir, public ::testing::WithParamInterface<RoundTrip> {};

// Lossless formats give back every sample; bands of 3 rows in, 5 out, so they never line up.
TEST_P(RoundTrips, GiveBackEverySample) {
    const RoundTrip t = GetParam();
    // Neither side is a multiple of 16, as the sides of TIFF tiles must be, so the tiled cases
    // have tiles that reach past the right and bottom edges.
    const ImageInfo shape{.width = 37, .height = 23, .channels = t.channels, .sample = t.sample};
    const Bytes rows = pattern(shape);
    // The ending is the only thing that tells the writer which format to produce.
    const std::string path = at(std::string("picture") + t.ext);
    std::string error;
    ASSERT_TRUE(write_picture(path, shape, rows, 3, error, t.options)) << error;
    ImageInfo info;
    Bytes back;
    ASSERT_TRUE(read_picture(path, info, back, 5, error)) << error;
    EXPECT_EQ(info.format, t.format);
    EXPECT_EQ(info.width, shape.width);
    EXPECT_EQ(info.height, shape.height);
    EXPECT_EQ(info.channels, t.channels_back);
    EXPECT_EQ(info.sample, t.sample);
    // Where the channel counts agree the bytes must be equal as they stand; the other branch is
    // for a gray picture stored as RGB.
    if (t.channels_back == t.channels) {
        EXPECT_EQ(back, rows);
    } else {
        Bytes rgb;
        // Each gray byte is expected three times over. This takes one byte as one sample, so a
        // 16-bit case whose channel count changes would need its own expansion.
        for (uint8_t v : rows) rgb.insert(rgb.end(), {v, v, v});
        EXPECT_EQ(back, rgb);
    }
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores. One ending is in capitals to show that case does
// not matter.
INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrips,
    ::testing::Values(RoundTrip{"png_gray8", ".png", kGray, SampleType::u8, ImageFormat::png, kGray},
                      RoundTrip{"png_rgb8", ".PNG", kRgb, SampleType::u8, ImageFormat::png, kRgb},
                      RoundTrip{"png_gray16", ".png", kGray, SampleType::u16, ImageFormat::png, kGray},
                      RoundTrip{"pgm_gray8", ".pgm", kGray, SampleType::u8, ImageFormat::pnm, kGray},
                      RoundTrip{"pgm_gray16", ".pgm", kGray, SampleType::u16, ImageFormat::pnm, kGray},
                      RoundTrip{"ppm_rgb8", ".ppm", kRgb, SampleType::u8, ImageFormat::pnm, kRgb},
                      RoundTrip{"ppm_of_gray8", ".ppm", kGray, SampleType::u8, ImageFormat::pnm, kRgb},
                      RoundTrip{"tif_gray8", ".tif", kGray, SampleType::u8, ImageFormat::tiff, kGray},
                      RoundTrip{"tif_rgb8", ".tiff", kRgb, SampleType::u8, ImageFormat::tiff, kRgb},
                      RoundTrip{"tif_gray16", ".tif", kGray, SampleType::u16, ImageFormat::tiff, kGray},
                      RoundTrip{"tif_tiled_gray8", ".tif", kGray, SampleType::u8, ImageFormat::tiff, kGray, {.tiff_tiled = true}},
                      RoundTrip{"tif_tiled_rgb8", ".tif", kRgb, SampleType::u8, ImageFormat::tiff, kRgb, {.tiff_tiled = true}},
                      RoundTrip{"tif_tiled_gray16", ".tif", kGray, SampleType::u16, ImageFormat::tiff, kGray, {.tiff_tiled = true}},
                      RoundTrip{"arr_gray8", ".arr", kGray, SampleType::u8, ImageFormat::array, kGray}),
    [](const auto& info) { return std::string(info.param.name); });

// Lossy: near what went in, smaller at a lower quality, and a red line one pixel wide on white
// stays red without tinting its neighbours (colour is kept at full resolution).
TEST_F(TempDir, JpegWriterKeepsQualityAndThinColourLines) {
    const ImageInfo shape{.width = 40, .height = 24, .channels = kRgb};
    // All white to begin with; the loop below then only has to clear green and blue to make a
    // pixel pure red.
    Bytes rows(size_t(row_bytes(shape)) * shape.height, 255);
    for (uint32_t y = 0; y < shape.height; ++y) {
        // Column 17 starts 51 bytes into its row, at 3 bytes a pixel.
        uint8_t* p = rows.data() + row_bytes(shape) * y + 3 * 17;
        p[1] = p[2] = 0;
    }
    std::string error;
    ASSERT_TRUE(write_picture(at("q95.jpg"), shape, rows, 7, error, {.jpeg_quality = 95})) << error;
    ASSERT_TRUE(write_picture(at("q20.jpg"), shape, rows, 7, error, {.jpeg_quality = 20})) << error;
    // The two files differ only in the quality asked for, so their sizes show that the option
    // reaches the encoder.
    EXPECT_LT(fs::file_size(at("q20.jpg")), fs::file_size(at("q95.jpg")));
    ImageInfo info;
    Bytes back;
    ASSERT_TRUE(read_picture(at("q95.jpg"), info, back, 5, error)) << error;
    ASSERT_EQ(info.channels, kRgb);
    for (uint32_t y = 0; y < shape.height; ++y) {
        SCOPED_TRACE(y);
        const uint8_t* line = back.data() + row_bytes(info) * y + 3 * 17;
        // White and red both have red at 255, so green is what tells them apart: low on the line,
        // high beside it. The limits leave room for the loss of JPEG.
        EXPECT_GT(line[0], 200);
        EXPECT_LT(line[1], 70);
        for (const uint8_t* beside : {line - 6, line + 6}) EXPECT_GT(beside[1], 150);  // 2 pixels off
    }
    // Channels and sample type are left at their defaults, an 8-bit gray picture; the file must
    // come back with one channel too.
    const ImageInfo gray{.width = 3, .height = 2};
    ASSERT_TRUE(write_picture(at("g.jpg"), gray, {0, 128, 255, 255, 128, 0}, 1, error)) << error;
    ASSERT_TRUE(read_picture(at("g.jpg"), info, back, 2, error)) << error;
    EXPECT_EQ(info.channels, kGray);
    // Black, middle gray and white at the default quality: each may move by 12 at most.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(back[i], (Bytes{0, 128, 255, 255, 128, 0})[i], 12);
}

TEST(Writers, RefuseWhatTheirFormatCannotHold) {
    const struct {
        const char* name;
        uint32_t channels;
        SampleType sample;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"a.png", kGray, SampleType::u16, nullptr},
        {"a.tif", kGray, SampleType::u16, nullptr},
        {"a.jpg", kGray, SampleType::u16, "8-bit samples only"},
        {"a.JPEG", kRgb, SampleType::u8, nullptr},
        {"a.png", kRgb, SampleType::u16, "gray pictures only"},
        {"a.png", kRgba, SampleType::u8, "not RGBA"},
        {"a.pgm", kRgb, SampleType::u8, "name a colour output .ppm"},
        {"a.ppm", kGray, SampleType::u8, nullptr},
        {"a.arr", kRgb, SampleType::u8, "8-bit gray pictures only"},
        {"a.png", kGray, SampleType::f32, "32-bit float samples are not written"},
        {"a.tif", kGray, SampleType::u32, "32-bit samples are not written"},
        {"a.pgm", kGray, SampleType::i16, "16-bit signed samples are not written"},
        {"a.bmp", kGray, SampleType::u8, "must end in"},
        {"dir.png/a", kGray, SampleType::u8, "must end in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Acceptance must match in both directions, so an accepted case that is refused prints the
        // reason it got.
        EXPECT_EQ(writer_accepts(c.name, c.channels, c.sample, error), c.error == nullptr) << error;
        // Only a part of the message is compared, enough to show that the refusal came from the
        // rule meant and not from another.
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// The range rules on single samples: a 1 x n picture of `samples` through a map.
Bytes map_samples(ImageInfo info, const std::vector<double>& samples, const RangeOption& range,
                  const SampleSpan& found = {}) {
    // `samples` counts single samples, not pixels: 12 of them in RGB make a picture 4 pixels wide.
    // The count must be a multiple of the channels.
    info.width = uint32_t(samples.size() / info.channels);
    info.height = 1;
    Bytes rows(size_t(row_bytes(info)));
    // The type of `v` sets both the size copied and the step between samples, so the casts in the
    // switch below decide the layout of the row.
    auto put = [&](size_t i, auto v) { std::memcpy(rows.data() + sizeof v * i, &v, sizeof v); };
    for (size_t i = 0; i < samples.size(); ++i) {
        const double v = samples[i];
        // The values must fit the type they are cast to, since converting a double out of an
        // integer's range is undefined; NaN and the infinities are therefore for f32 cases only.
        switch (info.sample) {
        case SampleType::u8: put(i, uint8_t(v)); break;
        case SampleType::u16: put(i, uint16_t(v)); break;
        case SampleType::u32: put(i, uint32_t(v)); break;
        case SampleType::i8: put(i, int8_t(v)); break;
        case SampleType::i16: put(i, int16_t(v)); break;
        case SampleType::i32: put(i, int32_t(v)); break;
        case SampleType::f32: put(i, float(v)); break;
        }
    }
    Bytes gray(info.width);
    // `found` is the span that the automatic range stretches; the cases with other ranges leave it
    // empty.
    EightBitMap(info, range, found).to_gray(rows.data(), 1, gray.data());
    return gray;
}

TEST(RangeRules, MapStoredValuesToEightBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const ImageInfo u8{.sample = SampleType::u8};
    const ImageInfo u16{.sample = SampleType::u16, .max_value = 65535};
    const ImageInfo f32{.sample = SampleType::f32, .max_value = 1};
    // With 15 as the highest value the scale is 255 / 15 = 17, so a stored 5 becomes 85.
    const ImageInfo maxval15{.sample = SampleType::u8, .max_value = 15};
    const ImageInfo rgb8{.channels = kRgb, .sample = SampleType::u8};
    const ImageInfo rgb16{.channels = kRgb, .sample = SampleType::u16, .max_value = 65535};
    const ImageInfo u32{.sample = SampleType::u32, .max_value = 4294967295u};
    const ImageInfo i8{.sample = SampleType::i8, .max_value = 127};
    const ImageInfo i16{.sample = SampleType::i16, .max_value = 32767};
    const ImageInfo i32{.sample = SampleType::i32, .max_value = 2147483647};
    const ImageInfo rgb_i16{.channels = kRgb, .sample = SampleType::i16, .max_value = 32767};
    const RangeOption by_type{}, full{RangeOption::full}, automatic{RangeOption::automatic};
    // Limits 1000 apart: 1500 lies halfway, at 127.5, and rounds up to 128; values outside clip to
    // 0 or 255.
    const RangeOption fixed{RangeOption::fixed, 1000, 2000};
    // `found` is given by hand where the range is automatic. For 100..4195 the sample 2148 is 2048
    // of 4095 along, 127.53, so 128.
    const struct {
        const char* name;
        ImageInfo info;
        RangeOption range;
        SampleSpan found;
        std::vector<double> samples;
        Bytes expected;
    } cases[] = {
        {"8-bit full is the identity", u8, by_type, {}, {0, 1, 127, 254, 255}, {0, 1, 127, 254, 255}},
        // v x 255 / 65535 rounded: 128 / 257 = 0.498, 129 / 257 = 0.502; the high byte of 32895 is 128.
        {"16-bit full rounds", u16, by_type, {}, {0, 128, 129, 32895, 65535}, {0, 0, 1, 128, 255}},
        {"a maxval below 255 scales up", maxval15, full, {}, {0, 5, 15}, {0, 85, 255}},
        {"fixed limits clip", u16, fixed, {}, {0, 1000, 1500, 2000, 65535}, {0, 0, 128, 255, 255}},
        {"auto stretches the span found", u16, automatic, {100, 4195}, {100, 2148, 4195}, {0, 128, 255}},
        {"auto over a flat image is full", u8, automatic, {7, 7}, {7}, {7}},
        {"floats default to auto", f32, by_type, {-1, 3}, {-1, 1, 3}, {0, 128, 255}},
        {"float full is 0..1", f32, full, {}, {-0.5, 0, 0.5, 1, 2}, {0, 0, 128, 255, 255}},
        {"NaN is 0, infinities clip", f32, full, {}, {nan, inf, -inf}, {0, 255, 0}},
        // 0.2126, 0.7152, 0.0722 of 255 on the stored values.
        {"colour weights", rgb8, by_type, {}, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, {54, 182, 18, 9}},
        {"colour weights, then the range", rgb16, by_type, {}, {65535, 0, 0, 4112, 4112, 4112}, {54, 16}},
        // 2^32 - 1 is 255; 2^31 is 127.5 rounded up.
        {"32-bit full", u32, by_type, {}, {0, 8421504, 2147483648.0, 4294967295.0}, {0, 0, 128, 255}},
        {"32-bit labels under auto", u32, automatic, {0, 500}, {0, 1, 250, 500}, {0, 1, 128, 255}},
        // The type's lowest value is 0, its highest 255: for 8 bits v + 128 exactly.
        {"signed 8-bit full", i8, by_type, {}, {-128, -1, 0, 1, 127}, {0, 127, 128, 129, 255}},
        {"signed 16-bit full", i16, by_type, {}, {-32768, -129, 0, 32767}, {0, 127, 128, 255}},
        {"signed 32-bit full", i32, by_type, {}, {-2147483648.0, 0, 2147483647}, {0, 128, 255}},
        {"signed auto", i16, automatic, {-100, 100}, {-100, 20, 100}, {0, 153, 255}},
        {"signed fixed", i32, {RangeOption::fixed, -10, 10}, {}, {-20, -10, 0, 10, 20}, {0, 0, 128, 255, 255}},
        {"signed colour weights", rgb_i16, by_type, {}, {32767, -32768, -32768}, {54}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_samples(c.info, c.samples, c.range, c.found), c.expected);
    }
}

TEST(RangeRules, SixteenBitFullDiffersFromTheHighByteByAtMostOne) {
    // One row holds every 16-bit value once, each at the column of its own number, so the check
    // covers the whole type.
    const ImageInfo u16{.width = 65536, .height = 1, .sample = SampleType::u16, .max_value = 65535};
    std::vector<uint16_t> all(65536);
    for (uint32_t v = 0; v < 65536; ++v) all[v] = uint16_t(v);
    Bytes gray(65536);
    EightBitMap(u16, {}, {}).to_gray(reinterpret_cast<const uint8_t*>(all.data()), 1, gray.data());
    int worst = 0;
    // The map divides by 257 and rounds, while the high byte divides by 256 and cuts: 129 gives 1
    // against 0.
    for (uint32_t v = 0; v < 65536; ++v) worst = std::max(worst, std::abs(int(gray[v]) - int(v >> 8)));
    // Equality, not an upper bound: 0 here would mean that the map had become the plain high byte.
    EXPECT_EQ(worst, 1);
}

TEST(RangeRules, RgbRepeatsGrayAndDropsAlpha) {
    const ImageInfo ga{.width = 2, .height = 1, .channels = kGrayAlpha};
    // Two pixels of gray and alpha. The second has alpha 0 and still gives 30, so alpha is dropped
    // and not multiplied in.
    const Bytes ga_rows = {10, 200, 30, 0};
    Bytes rgb(6);
    EightBitMap(ga, {}, {}).to_rgb(ga_rows.data(), 1, rgb.data());
    EXPECT_EQ(rgb, Bytes({10, 10, 10, 30, 30, 30}));
    const ImageInfo rgba16{.width = 1, .height = 1, .channels = kRgba, .sample = SampleType::u16, .max_value = 65535};
    // 65535 / 255 is 257, so 257 * 100 maps to exactly 100, with no rounding to allow for.
    const uint16_t px[4] = {65535, 257 * 100, 0, 1234};
    EightBitMap(rgba16, {}, {}).to_rgb(reinterpret_cast<const uint8_t*>(px), 1, rgb.data());
    // `rgb` still has the 6 bytes of the two-pixel picture above; this one-pixel picture fills
    // only the first 3.
    EXPECT_EQ(Bytes(rgb.begin(), rgb.begin() + 3), Bytes({255, 100, 0}));
    Bytes gray(1);
    EightBitMap(rgba16, {}, {}).to_gray(reinterpret_cast<const uint8_t*>(px), 1, gray.data());
    // 54.21 + 71.52 = 125.73, so 126. Blue is 0 and adds nothing, and alpha has no weight.
    EXPECT_EQ(int(gray[0]), int(std::lround(0.2126 * 255 + 0.7152 * 100)));
}

TEST(RangeRules, ParseRange) {
    const struct {
        const char* text;
        RangeOption::Kind kind;  // when accepted
        double lo, hi;
        const char* error;  // when refused
    } cases[] = {
        {"full", RangeOption::full, 0, 0, nullptr},
        {"auto", RangeOption::automatic, 0, 0, nullptr},
        {"0:4095", RangeOption::fixed, 0, 4095, nullptr},
        {"-0.5:1.5e3", RangeOption::fixed, -0.5, 1500, nullptr},
        {"4095:0", RangeOption::fixed, 0, 0, "LO must be below HI"},
        {"7:7", RangeOption::fixed, 0, 0, "LO must be below HI"},
        {"0:", RangeOption::fixed, 0, 0, "is not full, auto or LO:HI"},
        {"0:nan", RangeOption::fixed, 0, 0, "is not full, auto or LO:HI"},
        {"1:2:3", RangeOption::fixed, 0, 0, "is not full, auto or LO:HI"},
        {"max", RangeOption::fixed, 0, 0, "is not full, auto or LO:HI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RangeOption r;
        std::string error;
        EXPECT_EQ(parse_range(c.text, r, error), c.error == nullptr) << error;
        // For a refused text only the message counts; what is left in `r` is not looked at.
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(r.kind, c.kind);
        // The limits have a meaning only for a fixed range. They can be compared exactly because
        // each one expected here is exact in binary.
        if (c.kind == RangeOption::fixed) {
            EXPECT_EQ(r.lo, c.lo);
            EXPECT_EQ(r.hi, c.hi);
        }
    }
}

TEST(RangeRules, NoteOnlyWhenAnIntegerImageUsesUnderASixteenthUnderFull) {
    const ImageInfo u16{.sample = SampleType::u16, .max_value = 65535};
    const ImageInfo u8{.sample = SampleType::u8};
    const ImageInfo f32{.sample = SampleType::f32, .max_value = 1};
    // The limit is a sixteenth of the type's range: 65535 / 16 is 4095.94, so a span of 4095 gets
    // the note and one of 4096 does not. Signed types go by the width of the span: -100..100 is
    // 200 wide.
    const struct {
        const char* name;
        ImageInfo info;
        RangeOption range;
        SampleSpan seen;
        const char* note;  // nullptr: none
    } cases[] = {
        {"12 bits in 16", u16, {}, {0, 4095}, "span only 0..4095 of 0..65535, 0..16 in 8 bits; --range auto (or --range 0:4095)"},
        {"a sixteenth exactly", u16, {}, {0, 4096}, nullptr},
        {"8-bit mask of 0 and 1", u8, {RangeOption::full}, {0, 1}, "0..1 of 0..255"},
        {"flat: nothing to stretch", u16, {}, {300, 300}, nullptr},
        {"auto asked for", u16, {RangeOption::automatic}, {0, 4095}, nullptr},
        {"fixed asked for", u16, {RangeOption::fixed, 0, 4095}, {0, 4095}, nullptr},
        {"floats", f32, {RangeOption::full}, {0, 0.01}, nullptr},
        {"signed 16-bit near zero", ImageInfo{.sample = SampleType::i16, .max_value = 32767}, {}, {-100, 100},
         "span only -100..100 of -32768..32767, 127..128 in 8 bits; --range auto (or --range -100:100)"},
        {"32-bit labels", ImageInfo{.sample = SampleType::u32, .max_value = 4294967295u}, {}, {0, 500},
         "span only 0..500 of 0..4.29497e+09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string note = narrow_range_note(c.info, c.range, c.seen);
        if (c.note) {
            // The expected text is a part of the note; the cases without one must give an empty
            // string.
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        } else {
            EXPECT_EQ(note, "");
        }
    }
}

// A 12-bit camera picture in a 16-bit PGM: dark under full, with the note; stretched under auto,
// which reads the file twice.
TEST_F(TempDir, EightBitReaderAppliesTheRangeAndNotes) {
    // The header announces 65535 although no sample passes 4095: it is this gap that makes the
    // picture dark under full.
    Bytes pgm = text_bytes("P5\n4 2\n65535\n");
    const uint16_t samples[8] = {0, 1024, 2048, 4095, 4095, 2048, 1024, 0};
    // PNM stores 16-bit samples with the high byte first, whatever the machine's order.
    for (uint16_t v : samples) pgm.insert(pgm.end(), {uint8_t(v >> 8), uint8_t(v)});
    write_file(at("camera.pgm"), pgm);
    // Worked for 1024: full gives 1024 / 257 = 3.98, so 4; auto 1024 x 255 / 4095 = 63.8, so 64;
    // fixed 0..2048 gives 127.5, so 128, and clips 4095 to 255.
    const struct {
        const char* name;
        RangeOption range;
        Bytes expected;
        bool note;
    } cases[] = {
        {"full", {}, {0, 4, 8, 16, 16, 8, 4, 0}, true},
        {"auto", {RangeOption::automatic}, {0, 64, 128, 255, 255, 128, 64, 0}, false},
        {"fixed", {RangeOption::fixed, 0, 2048}, {0, 128, 255, 255, 255, 255, 128, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, since each opens the file with its own range and reads it
        // from the first row.
        EightBitReader r;
        std::string error;
        ASSERT_TRUE(r.open(at("camera.pgm"), {.range = c.range}, error)) << error;
        Bytes gray(8);
        // One row at a time, so under auto both rows must be scaled by the span of the whole
        // picture and not by their own.
        ASSERT_TRUE(r.read_rows(gray.data(), 1, error)) << error;
        ASSERT_TRUE(r.read_rows(gray.data() + 4, 1, error)) << error;
        EXPECT_EQ(gray, c.expected);
        // Asked for after both rows, when every sample of the picture has been handed out.
        EXPECT_EQ(r.note().empty(), !c.note) << r.note();
        EXPECT_FALSE(r.read_rows(gray.data(), 1, error));  // past the last row
    }
}

// The IDAT chunks of a PNG file joined: its zlib stream.
Bytes idat_stream(const Bytes& file) {
    Bytes stream;
    // Starts after the 8 bytes of the PNG signature. A chunk takes at least 12 bytes (length, type
    // and checksum), so the bound keeps the reads of its length and type inside the file.
    for (size_t at = 8; at + 12 <= file.size();) {
        // The length is big-endian and counts the data alone. It is taken as the file states it,
        // so this is for whole files such as our writer makes.
        const size_t n = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &file[at + 8], &file[at + 8 + n]);
        // Steps over length, type, data and checksum: a 13-byte IHDR at 8 puts the next chunk at
        // 33.
        at += n + 12;
    }
    return stream;
}

// A review of a gray picture: RGB rows that are gray but for red marks, and one band of colour.
// Compressed in bands, the bands that are gray filtered by the row above (across band edges) and
// the colour one by the pixel before: every thread count gives the same bytes, one zlib stream
// that zlib inflates whole (its Adler-32 checked) and libpng decodes to the same pixels, and gray
// in RGB costs well under twice the gray alone (1.5 here; 3.2 when every band went by runs, which
// cannot take the differences repeated in R, G and B).
TEST_F(TempDir, BandedPngOfGrayInRgbIsTheSameAtAnyThreadCountAndCompact) {
    const ImageInfo shape{.width = 600, .height = 700, .channels = kRgb};
    Bytes rows(size_t(row_bytes(shape)) * shape.height);
    for (uint32_t y = 0; y < shape.height; ++y)
        for (uint32_t x = 0; x < shape.width; ++x) {
            uint8_t* p = rows.data() + 3 * (size_t(y) * shape.width + x);
            // Stays between 28 and 232, so the conversion to a byte never wraps. The small term
            // that repeats every 5 values keeps the rows from being perfectly smooth.
            const uint8_t g = uint8_t(128 + 60 * std::sin(x / 40.0) + 40 * std::cos(y / 70.0) + (x * 7 + y * 3) % 5);
            p[0] = p[1] = p[2] = g;
            if (x % 50 == 0) p[0] = 255, p[1] = p[2] = 0;  // the marks
            // Rows 300 to 419 only. This comes after the marks, so inside the band it replaces
            // their green and blue as well.
            if (y >= 300 && y < 420) p[1] = uint8_t(x * 3 + y), p[2] = uint8_t(y * 5);  // colour
        }
    Bytes first;
    for (unsigned threads : {1u, 2u, 7u, 16u}) {
        SCOPED_TRACE(threads);
        std::string error;
        // Rows are handed over 37 at a time, which does not divide 700: the last call brings 34.
        ASSERT_TRUE(write_picture(at("o.png"), shape, rows, 37, error, {.threads = threads})) << error;
        Bytes file = read_file(at("o.png"));
        // The one-thread file is the reference; the later counts are compared with it byte for
        // byte.
        if (first.empty()) first = file;
        EXPECT_EQ(file, first);
    }
    ImageInfo info;
    Bytes back;
    std::string error;
    ASSERT_TRUE(read_picture(at("o.png"), info, back, 64, error)) << error;
    EXPECT_EQ(back, rows);
    const LibpngDecode libpng = libpng_decode(first);
    ASSERT_TRUE(libpng.ok);
    EXPECT_TRUE(libpng.pixels == rows);
    const Bytes stream = idat_stream(first);
    // Each row of the inflated stream is one filter byte and 1800 bytes of pixels, 1260700 bytes
    // for 700 rows. The one byte more gives a stream that is too long room to show in `size`.
    Bytes filtered(size_t(row_bytes(shape) + 1) * shape.height + 1);
    uLongf size = uLongf(filtered.size());
    // Z_OK means that the stream came to its proper end within the buffer; several streams laid
    // end to end would stop at the first and give too small a size.
    ASSERT_EQ(uncompress(filtered.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
    EXPECT_EQ(size, filtered.size() - 1);
    // The gray alone, through the same writer.
    const ImageInfo gray_shape{.width = 600, .height = 700};
    Bytes gray(size_t(600) * 700);
    // Takes green, which is the gray value except at the marks, where it is 0, and in the band of
    // colour.
    for (size_t i = 0; i < gray.size(); ++i) gray[i] = rows[3 * i + 1];
    ASSERT_TRUE(write_picture(at("g.png"), gray_shape, gray, 37, error, {.threads = 2})) << error;
    EXPECT_LT(double(first.size()), 2 * double(read_file(at("g.png")).size()));
}

// libtiff's write procedure, out of memory where it keeps a laid-out stack's bytes: the write
// fails in libtiff with the reason kept, and nothing thrown crosses libtiff's C frames (which
// would end the process). Run in a child under an address-space limit just above its own size.
TEST_F(TempDir, TiffWriteOutOfMemoryIsAFailedWriteNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory cannot run under an address-space limit";
#endif
    const std::string path = (dir / "held.tif").string();
    // 64 MiB is exactly 8192 x 8192 one-byte pixels, the single strip written below. It is
    // allocated before the fork, so the child's measured size already includes it.
    std::vector<uint8_t> strip(size_t(64) << 20, 7);
    pid_t pid = fork();
    if (pid == 0) {
        OutputFile out;
        std::vector<HeldBytes> held;
        TiffStream stream;
        stream.out = &out;
        stream.held = &held;
        // Each step leaves with its own code, so the parent can tell which one failed. _exit is
        // used so that the child does not run the exit handlers inherited from the test program.
        if (!output_create(path, out)) _exit(10);
        TIFF* tif = open_tiff_handle(stream, "w");
        if (!tif) _exit(11);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(8192));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(8192));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        // As many rows in a strip as in the picture, so strip 0 is all of it and its bytes are
        // written in one go.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(8192));
        if (!TIFFWriteBufferSetup(tif, nullptr, -1)) _exit(15);  // libtiff's own buffer, before the limit
        // Room for the process as it is and a little more: not for a second copy of the strip.
        long pages = 0;
        // The first number in statm is the total size of the address space in pages, the same
        // quantity that RLIMIT_AS limits.
        std::ifstream("/proc/self/statm") >> pages;
        // 16 MiB to spare is enough for small allocations, while another 64 MiB cannot be had.
        rlim_t size = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(16) << 20);
        rlimit limit{size, size};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
        bool wrote;
        try {
            wrote = TIFFWriteEncodedStrip(tif, 0, strip.data(), tmsize_t(strip.size())) >= 0;
        } catch (...) {
            _exit(16);  // thrown through libtiff
        }
        // A failed write is not enough: the reason kept in the stream must name memory, or the
        // failure could be a different one.
        bool named = tiff_stream_error(stream, "").find("not enough memory") != std::string::npos;
        // 13 means that the write went through despite the limit, 14 that it failed for some other
        // reason, and 0 is the outcome wanted.
        _exit(wrote ? 13 : named ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exception that cannot unwind through C frames ends the process by a signal, so this is
    // where an abort shows; the exit code has a meaning only after it.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
