/*
 * Runs the converter's command line inside the test process and checks exit status, messages and
 * output files byte for byte. Most tests write an input into a temporary directory, convert it,
 * then compare the result with one built by hand, or convert it back and compare with the start.
 * For the PNG cases one sample formula feeds both the picture writer and the expected gray values,
 * so the two must stay in step. The last tests use the bundled example, first alone and then
 * through the marking run to a highlighted picture.
 */
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotate/run.h"
#include "arrayfile/arrayfile.h"
#include "arrayfile/arraycheck.h"
#include "convert/arrayconv.h"
#include "convert_support.h"
#include "table/table.h"

namespace {

namespace fs = std::filesystem;
using namespace convert_support;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Convert = PictureDir;

// A PNG made with libpng's writer, so every colour type and bit depth can be tried.
struct PngKind {
    int colour_type;
    int depth;
    bool interlaced;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// PngKind; a failing case is then named in words instead of as raw bytes.
void PrintTo(const PngKind& k, std::ostream* os) {
    *os << "colour type " << k.colour_type << ", " << k.depth << " bits" << (k.interlaced ? ", interlaced" : "");
}

constexpr uint32_t kW = 13, kH = 7;  // odd, so packed rows and Adam7 passes end part-way

// The sample of channel c at (x, y): in range for the depth, and different from pixel to pixel.
uint32_t sample(const PngKind& k, uint32_t x, uint32_t y, int c) {
    // Second channel of gray with alpha. It follows another pattern than the gray, so a reader
    // that took alpha for gray, or blended with it, would not match expected_gray, which ignores
    // alpha. In RGBA pictures make_png asks for channel 0 in place of 1 and 2, so this branch is
    // not reached for them.
    if (c == 1 && (k.colour_type & PNG_COLOR_MASK_ALPHA)) return (x * 53 + y * 7) % (1u << k.depth);
    if (c == 3) return (x * 53 + y * 7) % (1u << k.depth);
    // High byte and low byte vary independently. At (12, 3) they are 291 % 256 = 35 and 477 % 256
    // = 221, so the sample is 35 * 256 + 221 = 9181.
    if (k.depth == 16) return ((x * 17 + y * 29) % 256) * 256 + (x * 37 + y * 11) % 256;  // low byte: noise
    // The remainder keeps the value within the depth: at (3, 1) the sum is 18, which is 2 at two
    // bits and 0 at one bit.
    return (x * 5 + y * 3) % (1u << k.depth);
}

// Samples stored for one pixel. Gray and palette pictures share the default of 1, since a palette
// pixel is a single index.
int channels(int colour_type) {
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// Palette entry i is gray 255 - 17 i, so an index read as gray would show.
uint8_t palette_gray(uint32_t i) { return uint8_t(255 - 17 * (i % 16)); }

// The gray value the converter must give for pixel (x, y), worked out from the same sample
// make_png stores. Only channel 0 counts: colour pixels are written with R = G = B, and alpha is
// expected to be dropped.
uint8_t expected_gray(const PngKind& k, uint32_t x, uint32_t y) {
    uint32_t v = sample(k, x, y, 0);
    // The sample is an index here, not a brightness: index 78 gives 78 % 16 = 14 and so gray 255 -
    // 238 = 17.
    if (k.colour_type == PNG_COLOR_TYPE_PALETTE) return palette_gray(v);
    // Adding half of the divisor rounds to nearest. The sample 9181 gives (9181 * 255 + 32767) /
    // 65535 = 36, while its high byte alone is 35.
    if (k.depth == 16) return uint8_t((v * 255 + 32767) / 65535);  // rounded: differs from v >> 8 by at most 1
    // Exact without rounding, because 255 is a multiple of 1, 3, 15 and 255, the largest samples
    // at 1, 2, 4 and 8 bits. A 2 at two bits becomes 2 * 255 / 3 = 170.
    return uint8_t(v * 255 / ((1u << k.depth) - 1));
}

// Write callback for libpng, which hands over the file in pieces. The io pointer is the one
// make_png registers, its local byte vector, so that vector must outlive the writing.
void append_png(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Encodes the 13 x 7 sample picture of the given kind in memory. libpng needs the order kept here:
// header fields and palette first, then png_write_info, then the rows, then the end chunk.
Bytes make_png(const PngKind& k) {
    Bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &file, append_png, nullptr);
    png_set_IHDR(png, info, kW, kH, k.depth, k.colour_type,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (k.colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_color palette[256];
        png_byte alpha[256];
        // All 256 entries are filled whatever the depth; only the first 1 << depth are handed to
        // libpng below.
        for (int i = 0; i < 256; ++i) {
            uint8_t g = palette_gray(uint32_t(i));
            palette[i] = {g, g, g};
            alpha[i] = png_byte(i * 7);  // tRNS: expanded to alpha, then dropped
        }
        // PNG allows no more entries than the depth can index, so a 1-bit picture gets 2 (gray 255
        // and 238) and an 8-bit one 256. The depth is known to libpng only after png_set_IHDR.
        png_set_PLTE(png, info, palette, 1 << k.depth);
        png_set_tRNS(png, info, alpha, 1 << k.depth, nullptr);
    }
    png_write_info(png, info);
    int n = channels(k.colour_type);
    // The rows must start as zeros, because samples narrower than a byte are ORed in. At one bit,
    // 13 pixels take 2 bytes and the last 3 bits stay 0.
    std::vector<Bytes> rows(kH, Bytes(png_get_rowbytes(png, info)));
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x)
            for (int c = 0; c < n; ++c) {
                // Gray pixels in colour images: R = G = B, so the weights leave them as they are.
                uint32_t v = sample(k, x, y, (n >= 3 && c < 3) ? 0 : c);
                // Offset of the sample in bits from the start of the row, with the channels of a
                // pixel side by side. At two bits and one channel, pixel 3 starts at bit 6.
                size_t bit = (size_t(x) * n + c) * k.depth;
                if (k.depth == 16) {
                    // PNG stores 16-bit samples with the high byte first, whatever the byte order
                    // of the machine.
                    rows[y][bit / 8] = uint8_t(v >> 8);
                    rows[y][bit / 8 + 1] = uint8_t(v);
                } else {
                    // The leftmost pixel takes the highest bits of a byte. At two bits, pixel 1
                    // starts at bit 2 and is shifted by 8 - 2 - 2 = 4, pixel 3 by 0. At eight bits
                    // the shift is 0.
                    rows[y][bit / 8] |= uint8_t(v << (8 - k.depth - bit % 8));
                }
            }
    std::vector<png_bytep> pointers;
    for (Bytes& r : rows) pointers.push_back(r.data());
    // Whole rows are passed even for interlaced pictures: png_write_image splits them into the
    // Adam7 passes itself. The pointers refer into rows, which must not be resized before this
    // call.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return file;
}

class PngKinds : public Convert, public ::testing::WithParamInterface<PngKind> {};

// Compares the complete output file, so a wrong extent or element size in the header fails as well
// as a wrong pixel.
TEST_P(PngKinds, BecomeTheExpectedGrayValues) {
    const PngKind k = GetParam();
    write_file(at("in.png"), make_png(k));
    ASSERT_EQ(arrayconv({"image-to-array", at("in.png"), at("out.arr")}), 0);
    // Row by row without padding, so pixel (x, y) lies at y * 13 + x, unlike the packed PNG rows
    // with their filled-up last byte.
    Bytes expected(kW * kH);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) expected[y * kW + x] = expected_gray(k, x, y);
    EXPECT_EQ(read_file(at("out.arr")), array_file({kW, kH, 1, 1}, expected));
}

// The combinations the PNG format permits: 5 + 2 + 2 + 2 + 4 = 15 pairs of type and depth, each
// plain and interlaced, so 30 kinds. A pair outside this table would be refused by libpng while
// the picture is being made.
std::vector<PngKind> all_png_kinds() {
    const std::pair<int, std::vector<int>> kinds[] = {
        {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_RGB, {8, 16}},           {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
    };
    std::vector<PngKind> all;
    for (const auto& [type, depths] : kinds)
        for (int depth : depths)
            for (bool interlaced : {false, true}) all.push_back({type, depth, interlaced});
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryColourTypeAndDepth, PngKinds, ::testing::ValuesIn(all_png_kinds()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ from each other, so the name is built from all three fields,
                             // as in type3_depth4_interlaced.
                             const PngKind& k = info.param;
                             return "type" + std::to_string(k.colour_type) + "_depth" + std::to_string(k.depth) +
                                    (k.interlaced ? "_interlaced" : "");
                         });

// One pure red, green and blue pixel each expose one weight: about 54, 182 and 18 of 255. The
// tolerance of 1 leaves the way of rounding open. Pixels begin at byte 8, after the header.
TEST_F(Convert, ColourIsWeightedToGrayWithTheStandardWeights) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 3;
    image.height = 1;
    image.format = PNG_FORMAT_RGB;
    const uint8_t rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    // The first 0 keeps the samples as they are given, the second lets libpng take the row stride
    // from the width and format.
    ASSERT_TRUE(png_image_write_to_file(&image, at("rgb.png").c_str(), 0, rgb, 0, nullptr));
    ASSERT_EQ(arrayconv({"image-to-array", at("rgb.png"), at("out.arr")}), 0);
    Bytes out = read_file(at("out.arr"));
    ASSERT_EQ(out.size(), kHeaderBytes + 3);
    EXPECT_NEAR(out[8], 0.2126 * 255, 1);
    EXPECT_NEAR(out[9], 0.7152 * 255, 1);
    EXPECT_NEAR(out[10], 0.0722 * 255, 1);
}

// The header is compared too, so the writer must produce exactly this spacing and line breaks. The
// 15 pixels run from 0 to 14 * 17 = 238.
TEST_F(Convert, PgmToArrayToPgmIsByteIdentical) {
    Bytes pgm = text_bytes("P5\n5 3\n255\n");
    for (int i = 0; i < 15; ++i) pgm.push_back(uint8_t(i * 17));
    write_file(at("in.pgm"), pgm);
    ASSERT_EQ(arrayconv({"image-to-array", at("in.pgm"), at("a.arr")}), 0);
    ASSERT_EQ(arrayconv({"array-to-image", at("a.arr"), at("out.pgm")}), 0);
    EXPECT_EQ(read_file(at("out.pgm")), pgm);

    // Comments anywhere in the header, and a maxval below 255 scaled to the full range.
    Bytes commented = text_bytes("P5 # made by hand\n3 # width\n1\n# maxval next\n15\n");
    // With maxval 15 the three pixels scale to 0, 15 * 255 / 15 = 255 and 5 * 255 / 15 = 85. They
    // follow the single newline after the maxval, and a second blank there would count as a pixel.
    commented.insert(commented.end(), {0, 15, 5});
    write_file(at("c.pgm"), commented);
    ASSERT_EQ(arrayconv({"image-to-array", at("c.pgm"), at("c.arr")}), 0);
    EXPECT_EQ(read_file(at("c.arr")), array_file({3, 1, 1, 1}, {0, 255, 85}));
}

// The neighbours 126 and 128 are in the picture to show that highlighting matches the one value
// exactly and leaves the rest gray. The plain round trip comes first, with 127 still an ordinary
// gray.
TEST_F(Convert, ArrayToPngAndBackIsByteIdenticalAndHighlightPaintsOnly127Red) {
    Bytes pixels = {0, 126, 127, 128, 255, 127};
    write_file(at("a.arr"), array_file({3, 2, 1, 1}, pixels));
    ASSERT_EQ(arrayconv({"array-to-image", at("a.arr"), at("gray.png")}), 0);
    ASSERT_EQ(arrayconv({"image-to-array", at("gray.png"), at("b.arr")}), 0);
    EXPECT_EQ(read_file(at("b.arr")), read_file(at("a.arr")));

    ASSERT_EQ(arrayconv({"array-to-image", "--highlight", at("a.arr"), at("hl.png")}), 0);
    uint32_t w = 0, h = 0;
    // Decoding to RGB gives three bytes a pixel whichever colour type the converter chose for its
    // PNG, so the test does not depend on that choice.
    Bytes rgb = decode_png_file(at("hl.png"), PNG_FORMAT_RGB, w, h);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 2u);
    Bytes expected;
    for (uint8_t p : pixels) {
        Bytes px = p == 127 ? Bytes{255, 0, 0} : Bytes{p, p, p};
        expected.insert(expected.end(), px.begin(), px.end());
    }
    EXPECT_EQ(rgb, expected);
}

// A file that cannot be read must give status 1, a message naming both the file and the reason,
// and no output file.
TEST_F(Convert, BrokenImagesAreRefusedAndWriteNothing) {
    Bytes png = make_png({PNG_COLOR_TYPE_RGB, 8, false});
    Bytes flipped = png;
    // The length and the signature stay intact while one byte in the middle changes, so the damage
    // can be found only by decoding or by a chunk's checksum.
    flipped[png.size() / 2] ^= 0x55;
    Bytes wide;  // 65536 x 1, one bit a pixel
    {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 65536;
        image.height = 1;
        image.format = PNG_FORMAT_GRAY;
        // PNG_FORMAT_GRAY takes one byte a pixel, so the row needs 65536 of them, here all black.
        // The width is one more than a 16-bit extent of an array header can hold.
        Bytes row(65536);
        size_t size = 0;
        // With no buffer this call only reports the size needed; the second one writes. The size
        // is passed by pointer and may change again, hence the resize after each call.
        ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, row.data(), 0, nullptr));
        wide.resize(size);
        ASSERT_TRUE(png_image_write_to_memory(&image, wide.data(), &size, 0, row.data(), 0, nullptr));
        wide.resize(size);
    }
    // The reason is a fragment of the expected message. The short files lack data their header
    // promises: 4 x 4 pixels need 16 bytes and get 3, two 16-bit pixels need 4 and get 3. Forty
    // bytes of a PNG hold its signature and first chunk (33 bytes) and stop inside the head of the
    // next.
    const struct {
        const char* name;
        Bytes file;
        const char* reason;
    } cases[] = {
        {"empty", {}, "empty"},
        {"text", text_bytes("hello\n"), "neither a PNG nor"},
        {"ascii pgm above maxval", text_bytes("P2\n2 1\n255\n7 256\n"), "above maxval 255"},
        {"ascii pgm cut short", text_bytes("P2\n2 2\n255\n7 8 9 "), "truncated"},
        {"pbm cut short", text_bytes("P4\n16 2\n\x55"), "truncated"},
        {"truncated png", Bytes(png.begin(), png.begin() + 40), "truncated"},
        {"corrupt png", flipped, "not a usable PNG"},
        {"too wide png", wide, "65536 x 1"},
        {"short 16-bit pgm", text_bytes("P5\n2 1\n65535\n\x01\x02\x03"), "truncated"},
        {"maxval past 16 bits", text_bytes("P5\n1 1\n65536\n\x01\x02\x03"), "maxval 65536"},
        {"short pgm", text_bytes("P5\n4 4\n255\nabc"), "truncated"},
        {"pgm without size", text_bytes("P5\n# nothing else\n"), "no width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("in"), c.file);
        // Each capture must be ended by GetCapturedStderr before the next one starts, so the
        // message is fetched in every round, right after the run.
        testing::internal::CaptureStderr();
        EXPECT_EQ(arrayconv({"image-to-array", at("in"), at("out.arr")}), 1);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find(at("in")), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(at("out.arr")));
    }
}

// Mixes what the reader has to accept: a header line, CRLF and LF endings, a comment, an empty
// line, blanks and tabs around fields, and a leading plus. The arrays are compared as bytes, as a
// text comparison would hide a lost bit.
TEST_F(Convert, CentresTextToArrayToTextToArrayIsByteIdentical) {
    const std::string text =
        "x,y,angle\r\n"
        "# awkward floats: each must come back as the same bits\n"
        "0.1, 2.5 ,-45\r\n"
        "\n"
        "   1e-45,\t-0,\t3.4028235e38\n"
        "+7,123456.789,359.999\n";
    write_file(at("in.csv"), text_bytes(text));
    ASSERT_EQ(arrayconv({"centres-to-array", at("in.csv"), at("a.arr")}), 0);
    ASSERT_EQ(arrayconv({"array-to-centres", at("a.arr"), at("a.txt")}), 0);
    ASSERT_EQ(arrayconv({"centres-to-array", at("a.txt"), at("b.arr")}), 0);
    Bytes a = read_file(at("a.arr"));
    EXPECT_EQ(read_file(at("b.arr")), a);

    ASSERT_EQ(a.size(), kHeaderBytes + kCountBytes + 3 * kRecordBytes);
    // Three records of three floats and the count in front of them make 3 * 3 + 1 = 10 elements.
    EXPECT_EQ(decode_header(a.data(), kHeaderBytes).extent1, 10);
    EXPECT_EQ(load_f32le(a.data() + kHeaderBytes), 3.0f);
    // Skips the header, the count and record 0 to reach the second record, the one with the
    // extreme values.
    CentreRecord r = decode_centre_record(a.data() + kHeaderBytes + kCountBytes + kRecordBytes);
    EXPECT_EQ(r.x, 1e-45f);
    // The sign bit is tested because -0 and 0 compare equal.
    EXPECT_TRUE(std::signbit(r.y));
    EXPECT_EQ(r.angle, 3.4028235e38f);
}

// The second line lacks its angle, so the run fails after one good record. The file that already
// stood at the output path must keep its three bytes.
TEST_F(Convert, CentresErrorLeavesTheOutputAsItWas) {
    write_file(at("out.arr"), {1, 2, 3});
    write_file(at("bad.txt"), text_bytes("1 2 3\n4 5\n"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"centres-to-array", at("bad.txt"), at("out.arr")}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arrayconv: " + at("bad.txt") + ":2: angle (column 3) is missing: the line has 2 fields, split at blanks: \"4 5\"\n");
    EXPECT_EQ(read_file(at("out.arr")), Bytes({1, 2, 3}));
    // The two entries are the input and the old output; a forgotten temporary file would be a
    // third.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left
}

// The input uses semicolons with decimal commas and has an id column to pass over: 0,1 is read as
// 0.1. Nine significant digits are written, enough to bring back any 32-bit float exactly, which
// is why 0.1 appears as 0.100000001.
TEST_F(Convert, CentresBothFormatsReadBackByteForByte) {
    write_file(at("in.txt"), text_bytes("id;cx;cy;theta\n1;0,1;2,5;-45\n2;1e-45;-0;nan\n"));
    ASSERT_EQ(arrayconv({"centres-to-array", at("in.txt"), at("a.arr")}), 0);
    ASSERT_EQ(arrayconv({"array-to-centres", at("a.arr"), at("a.csv")}), 0);
    ASSERT_EQ(arrayconv({"array-to-centres", "--format", "text", at("a.arr"), at("a.txt")}), 0);
    EXPECT_EQ(read_file(at("a.csv")), text_bytes("x,y,angle\n0.100000001,2.5,-45\n1.40129846e-45,-0,nan\n"));
    EXPECT_EQ(read_file(at("a.txt")), text_bytes("0.100000001 2.5 -45\n1.40129846e-45 -0 nan\n"));
    for (const char* name : {"a.csv", "a.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(arrayconv({"centres-to-array", at(name), at("b.arr")}), 0);
        EXPECT_EQ(read_file(at("b.arr")), read_file(at("a.arr")));
    }
}

// A centres file of `records`, as centremark reads it.
Bytes centres_file(const std::vector<CentreRecord>& records) {
    Bytes data(kCountBytes + records.size() * kRecordBytes);
    store_f32le(data.data(), float(records.size()));
    for (size_t k = 0; k < records.size(); ++k) encode_centre_record(records[k], data.data() + kCountBytes + k * kRecordBytes);
    return array_file({uint16_t(3 * records.size() + 1), 1, 1, 4}, data);
}

// NaN does not equal itself, so files are compared as bytes instead of angles as numbers. The
// number in brackets is the lower 23 bits of the float: 0x7FC12345 is written as nan(0x412345),
// while the usual quiet NaN needs none and shows only its sign.
TEST_F(Convert, CentresEveryAngleBitAndANumberedFirstLineReadBack) {
    // The first centre is 0 1 2, which is no header of numbered columns; the angles are infinities
    // and NaNs with signs and payloads.
    const std::vector<CentreRecord> records = {
        {0, 1, 2},
        {5, 6, INFINITY},
        {7, 8, -INFINITY},
        {9, 10, std::bit_cast<float>(0x7FC12345u)},
        {11, 12, std::bit_cast<float>(0xFFC00000u)},
        {13, 14, std::bit_cast<float>(0x7F800001u)},
        {15, 16, NAN},
    };
    write_file(at("a.arr"), centres_file(records));
    ASSERT_EQ(arrayconv({"array-to-centres", "--format", "text", at("a.arr"), at("a.txt")}), 0);
    EXPECT_EQ(read_file(at("a.txt")),
              text_bytes("0 1 2\n5 6 inf\n7 8 -inf\n9 10 nan(0x412345)\n11 12 -nan\n13 14 nan(0x1)\n15 16 nan\n"));
    ASSERT_EQ(arrayconv({"array-to-centres", at("a.arr"), at("a.csv")}), 0);
    // Both forms must read back: the CSV has a header line, while the plain text starts directly
    // with 0 1 2, and losing that line would drop the first centre.
    for (const char* name : {"a.txt", "a.csv"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(arrayconv({"centres-to-array", at(name), at("b.arr")}), 0);
        EXPECT_EQ(read_file(at("b.arr")), read_file(at("a.arr")));
    }
}

TEST_F(Convert, CentresNowhereAreWrittenWithAWarningAndRefusedOnReading) {
    write_file(at("a.arr"), centres_file({{1, 2, 3}, {INFINITY, 2, 0}, {1, NAN, 0}}));
    testing::internal::CaptureStderr();
    ASSERT_EQ(arrayconv({"array-to-centres", at("a.arr"), at("a.csv")}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arrayconv: " + at("a.arr") + ": warning: 2 centres have an x or y that is not finite (the first: record 1, "
              "x = inf, y = 2); written as they are, a table with them is refused on reading\n");
    EXPECT_EQ(read_file(at("a.csv")), text_bytes("x,y,angle\n1,2,3\ninf,2,0\n1,nan,0\n"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"centres-to-array", at("a.csv"), at("b.arr")}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arrayconv: " + at("a.csv") + ":3: x (column 1, \"x\") \"inf\" is not finite: a centre nowhere cannot be "
              "marked: \"inf,2,0\"\n");
}

TEST_F(Convert, CentresPastWhatACentresFileHoldsAreRefusedNamingMark) {
    std::string table = "x,y\n";
    // One centre too many: 21845 records would need 3 * 21845 + 1 = 65536 elements, one past what
    // a 16-bit extent holds, while 21844 need 65533.
    for (int i = 0; i < 21845; ++i) table += "1,2\n";
    write_file(at("big.csv"), text_bytes(table));
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"centres-to-array", "--no-angle", at("big.csv"), at("out.arr")}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arrayconv: " + at("big.csv") +
                  ": 21845 centres, more than the 21844 a centres file holds; arrayconv mark draws any number of them\n");
    EXPECT_FALSE(fs::exists(at("out.arr")));
}

// Centroids are pixel indices, so half a pixel is added to reach the pixel's centre: column 20
// becomes x = 20.5, row 10 becomes y = 10.5. The orientation is in radians: 0.5236 is 30 degrees,
// plus 90 gives 120. The note goes to standard error although the run succeeds.
TEST_F(Convert, RecognisedTableIsReadWithOneLineOnStandardError) {
    write_file(at("props.csv"), text_bytes(",centroid-0,centroid-1,orientation\n0,10,20,0.5235987755982988\n"));
    testing::internal::CaptureStderr();
    ASSERT_EQ(arrayconv({"centres-to-array", at("props.csv"), at("c.arr")}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "arrayconv: " + at("props.csv") +
                  ": read as a scikit-image regionprops table: x = centroid-1, y = centroid-0, angle = "
                  "degrees(orientation) + 90; --from to choose another\n");
    Bytes c = read_file(at("c.arr"));
    ASSERT_EQ(c.size(), kHeaderBytes + kCountBytes + kRecordBytes);
    CentreRecord r = decode_centre_record(c.data() + kHeaderBytes + kCountBytes);
    EXPECT_EQ(r.x, 20.5f);
    EXPECT_EQ(r.y, 10.5f);
    EXPECT_EQ(r.angle, 120.0f);
}

// Columns may be given by number, counted from 1, or by name. x is 6 / 2 + 0.5 = 3.5 and y is 4 /
// 0.5 + 0.5 = 8.5. The angle is turned round before the offset is added: -30 - 90 = -120; the
// other order would give 60.
TEST_F(Convert, TableOptionsOnTheCommandLine) {
    write_file(at("t.csv"), text_bytes("a,b,c\n4,6,30\n"));
    ASSERT_EQ(arrayconv({"centres-to-array", "--columns", "2,1,c", "--clockwise", "--angle-offset", "-90",
                         "--pixel-size", "2,0.5", "--origin", "centre", at("t.csv"), at("c.arr")}),
              0);
    Bytes c = read_file(at("c.arr"));
    ASSERT_EQ(c.size(), kHeaderBytes + kCountBytes + kRecordBytes);
    CentreRecord r = decode_centre_record(c.data() + kHeaderBytes + kCountBytes);
    EXPECT_EQ(r.x, 3.5f);
    EXPECT_EQ(r.y, 8.5f);
    EXPECT_EQ(r.angle, -120.0f);

    const std::vector<std::vector<std::string>> wrong = {
        {"--columns", "1"},          {"--columns", "1,2,3,4"}, {"--columns", "1,,3"}, {"--pixel-size", "0"},
        {"--pixel-size", "1,abc"},   {"--origin", "middle"},   {"--from", "excel"},   {"--angle-offset", "right"},
    };
    // Each list is copied on purpose, since the command and the two paths are added to it. A wrong
    // option value must give status 2, unlike the 1 of a table that cannot be read, and create no
    // output.
    for (std::vector<std::string> args : wrong) {
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.begin(), "centres-to-array");
        args.insert(args.end(), {at("t.csv"), at("d.arr")});
        testing::internal::CaptureStderr();
        EXPECT_EQ(arrayconv(args), 2);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Try 'arrayconv centres-to-array --help'."), std::string::npos);
        EXPECT_FALSE(fs::exists(at("d.arr")));
    }
}

// Each file is judged twice, as an image and as centres, and may pass as both: the intact centres
// file also has enough bytes for its extents. The record count is expected to stay 0 when the file
// does not hold centres.
TEST(ArrayCheck, InfoOnImageCentresAndBrokenFiles) {
    // Two records: 3 * 2 + 1 = 7 elements of 4 bytes, which is the 4-byte count and 24 bytes of
    // records.
    Bytes centres = array_file({7, 1, 1, 4}, Bytes(4 + 24));
    store_f32le(centres.data() + kHeaderBytes, 2.0f);
    Bytes truncated(centres.begin(), centres.end() - 1);
    Bytes wrong_extent = centres;
    // The first extent is the little-endian 16-bit number at the start of the file. Raised to 8 it
    // promises 32 data bytes where 28 follow, so the file fails as an image too.
    store_le16(wrong_extent.data(), 8);
    const struct {
        const char* name;
        Bytes file;
        const char* image_problem;    // nullptr: a valid image file
        const char* centres_problem;  // nullptr: a valid centres file
        uint32_t records;
    } cases[] = {
        {"image", array_file({4, 3, 1, 1}, Bytes(12)), nullptr, "element_size is 1", 0},
        {"image with extra planes", array_file({2, 2, 2, 1}, Bytes(8)), nullptr, "element_size is 1", 0},
        {"centres", centres, nullptr, nullptr, 2},
        {"truncated centres", truncated, "truncated", "holds 1 of the 2 records", 0},
        {"extent1 not 3n+1", wrong_extent, "truncated", "extent1 is 8, but a count of 2 records needs 3n + 1 = 7", 0},
        {"truncated image", array_file({4, 3, 1, 1}, Bytes(11)), "holds 11 data bytes of the 12", "element_size", 0},
        {"data smaller than W x H", array_file({4, 3, 0, 1}, {}), "smaller than W x H = 12", "less than the header", 0},
        {"shorter than a header", Bytes{1, 2, 3}, "less than the 8-byte header", "less than the header and", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the head of the file is passed, together with the full length, so the verdict must
        // come from these two. The minimum keeps the call within files shorter than that head.
        ArrayCheck check = check_array(c.file.data(), std::min(c.file.size(), kCentresHeadBytes), c.file.size());
        if (c.image_problem) EXPECT_NE(check.image_problem.find(c.image_problem), std::string::npos) << check.image_problem;
        else EXPECT_EQ(check.image_problem, "");
        if (c.centres_problem) EXPECT_NE(check.centres_problem.find(c.centres_problem), std::string::npos) << check.centres_problem;
        else EXPECT_EQ(check.centres_problem, "");
        EXPECT_EQ(check.records, c.records);
    }
}

// One capture spans both runs, so the report holds both files. A broken file is still reported
// with its size, though the status is 1. The image has 12 data bytes and an 8-byte header, hence
// 20. A missing file is named on standard error instead.
TEST_F(Convert, InfoReportsAndItsExitStatus) {
    write_file(at("image.arr"), array_file({4, 3, 1, 1}, Bytes(12)));
    write_file(at("broken.arr"), {1, 2, 3});
    testing::internal::CaptureStdout();
    EXPECT_EQ(arrayconv({"info", at("image.arr")}), 0);
    EXPECT_EQ(arrayconv({"info", at("broken.arr")}), 1);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("  extent1       4\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  data bytes    12\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  file size     20\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  image file    valid, 4 x 3 pixels\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  file size     3\n"), std::string::npos) << report;
    testing::internal::CaptureStderr();
    EXPECT_EQ(arrayconv({"info", at("missing.arr")}), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.arr: cannot open"), std::string::npos);
}

// The files named here are not created, so status 2 has to come from the command line itself: a
// missing command or path, too many paths, an unknown ending, or an option that does not suit the
// command or the output type.
TEST(Usage, WrongCommandLinesExitWith2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"image-to-array", "in.png"},
        {"image-to-array", "a", "b", "c"},
        {"array-to-image", "in.arr", "out.bmp"},
        {"array-to-image", "--quality", "0", "in.arr", "out.jpg"},
        {"array-to-image", "--tiled", "in.arr", "out.png"},
        {"array-to-image", "--highlight", "in.arr", "out.pgm"},
        {"info", "--highlight", "in.arr"},
        {"array-to-centres"},
    };
    for (const auto& args : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(arrayconv(args), 2) << testing::PrintToString(args);
        // The help of the command being parsed; the top-level help for none, or an unknown one.
        std::string help = args.empty() || args[0] == "frobnicate" ? "arrayconv --help" : "arrayconv " + args[0] + " --help";
        EXPECT_NE(testing::internal::GetCapturedStderr().find(help), std::string::npos) << testing::PrintToString(args);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(arrayconv({"--help"}), 0);
    EXPECT_EQ(arrayconv({"--version"}), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("centres-to-array"), std::string::npos);
}

// The bundled example is a picture like the ones users have: every gray value, 127 among them,
// and rods whose orientation is the listed angle (0 toward growing columns, 90 toward smaller row
// numbers): along the axis the picture looks like the centre pixel, across it does not.
TEST(BundledExample, CoversEveryGrayValueAndListsEachCellAlongItsAxis) {
    // The path is compiled in, so the source tree must still be in place when the test runs.
    const fs::path examples = fs::path(CENTREMARK_SOURCE_DIR) / "examples";
    uint32_t w = 0, h = 0;
    Bytes gray = decode_png_file(examples / "cells.png", PNG_FORMAT_GRAY, w, h);
    ASSERT_EQ(w, 256u);
    ASSERT_EQ(h, 192u);
    bool seen[256] = {};
    for (uint8_t v : gray) seen[v] = true;
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << "gray value " << v;

    std::vector<TableCentre> centres;
    std::string error, note;
    Bytes text = read_file(examples / "cells.csv");
    ASSERT_TRUE(read_table(std::string(text.begin(), text.end()), "cells.csv", {}, centres, error, note)) << error;
    ASSERT_EQ(centres.size(), 14u);
    std::vector<float> angles;
    // Cuts the coordinates down to the pixel that holds them, without a range check, so callers
    // must stay inside the picture.
    auto at = [&](double x, double y) { return int(gray[size_t(y) * w + size_t(x)]); };
    for (const TableCentre& c : centres) {
        if (c.x >= float(w)) continue;  // the last one lies outside
        SCOPED_TRACE(c.angle);
        angles.push_back(c.angle);
        // Unit vector along the rod in picture coordinates. The sine is negated because rows grow
        // downwards: at 90 degrees the vector is (0, -1), towards the top.
        double r = c.angle * 3.141592653589793 / 180, ux = std::cos(r), uy = -std::sin(r);
        int centre = at(c.x, c.y);
        // Points 5 and 6 pixels along the axis, on both sides, must resemble the centre, while
        // points 8 pixels across it must differ clearly. At 90 degrees the first are above and
        // below the centre and the second left and right, so an angle with swapped axes fails.
        for (double d : {-6.0, -5.0, 5.0, 6.0}) EXPECT_LT(std::abs(at(c.x + d * ux, c.y + d * uy) - centre), 40) << d;
        for (double d : {-8.0, 8.0}) EXPECT_GT(std::abs(at(c.x - d * uy, c.y + d * ux) - centre), 60) << d;
    }
    // The list must include exactly 0 and exactly 90, the two directions in which a mix-up of the
    // axes shows most plainly.
    EXPECT_NE(std::find(angles.begin(), angles.end(), 0.0f), angles.end());
    EXPECT_NE(std::find(angles.begin(), angles.end(), 90.0f), angles.end());
}

// The demo's chain: the bundled PNG and table, through centremark, to a highlighted PNG in which
// the markers lie on the listed centres and along the listed angles.
TEST_F(Convert, DemoChainMarksTheCellsAlongTheirAxes) {
    const fs::path examples = fs::path(CENTREMARK_SOURCE_DIR) / "examples";
    ASSERT_EQ(arrayconv({"image-to-array", (examples / "cells.png").string(), at("cells.arr")}), 0);
    ASSERT_EQ(arrayconv({"centres-to-array", (examples / "cells.csv").string(), at("centres.arr")}), 0);

    RunSettings s;
    s.half_length = 12;
    s.image_path = at("cells.arr");
    s.centres_path = at("centres.arr");
    s.output_path = at("marked.arr");
    ImageBuffer image;
    testing::internal::CaptureStdout();
    int result = annotation_run(s, image);
    std::string console = testing::internal::GetCapturedStdout();
    // The run reports the centre outside with status 1 but still writes the marked picture, which
    // the next step needs. In the message 13 counts from 0 and is the last of the 14 centres.
    EXPECT_EQ(result, 1) << console;  // one example centre lies outside the image
    EXPECT_NE(console.find("Error: coordenadas fuera de rango. 13=>(262,118)"), std::string::npos) << console;

    ASSERT_EQ(arrayconv({"array-to-image", "--highlight", at("marked.arr"), at("marked.png")}), 0);
    uint32_t w = 0, h = 0;
    Bytes rgb = decode_png_file(at("marked.png"), PNG_FORMAT_RGB, w, h);
    ASSERT_EQ(w, 256u);
    ASSERT_EQ(h, 192u);
    // An unmarked gray pixel decodes to three equal bytes, so exactly 255, 0, 0 can come only from
    // highlighting.
    auto red = [&](int x, int y) {
        const uint8_t* p = rgb.data() + 3 * (size_t(y) * w + size_t(x));
        return p[0] == 255 && p[1] == 0 && p[2] == 0;
    };
    std::vector<TableCentre> centres;
    std::string error, note;
    Bytes text = read_file(examples / "cells.csv");
    ASSERT_TRUE(read_table(std::string(text.begin(), text.end()), "cells.csv", {}, centres, error, note));
    ASSERT_EQ(centres.size(), 14u);
    // The bound leaves out the last centre, which lies outside the picture; testing it would read
    // past a row.
    for (size_t k = 0; k + 1 < centres.size(); ++k) {
        const TableCentre& c = centres[k];
        SCOPED_TRACE(k);
        double r = c.angle * 3.141592653589793 / 180;
        EXPECT_TRUE(red(int(c.x), int(c.y)));
        // Nine pixels out along the axis is within the half length of 12 set above. The y step is
        // subtracted because rows grow downwards, and the next line checks the opposite end.
        EXPECT_TRUE(red(int(c.x) + int(9 * std::cos(r)), int(c.y) - int(9 * std::sin(r))));
        EXPECT_TRUE(red(int(c.x) - int(9 * std::cos(r)), int(c.y) + int(9 * std::sin(r))));
    }
    // Far from every marker, red shows only where the picture itself held 127: --highlight cannot
    // tell those from marks, which the example is made to show.
    uint32_t gw = 0, gh = 0;
    Bytes gray = decode_png_file(examples / "cells.png", PNG_FORMAT_GRAY, gw, gh);
    size_t red_far = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // A pixel is far when every centre is more than 13 pixels away in x or in y, one more
            // than the markers' half length. The centre outside the picture is included.
            bool far = true;
            for (const TableCentre& c : centres)
                far = far && (std::abs(int(x) - int(c.x)) > 13 || std::abs(int(y) - int(c.y)) > 13);
            if (far && red(int(x), int(y))) {
                EXPECT_EQ(gray[y * w + x], 127) << x << "," << y;
                ++red_far;
            }
        }
    // Without this the comparison above could pass by never meeting a red pixel.
    EXPECT_GT(red_far, 0u);
}

}  // namespace
