/*
 * Checks the array file format at its edges with tables of inputs and expected values: headers
 * decoded from a part of their bytes, little-endian encoding, data sizes up to the largest header,
 * the match between a centres file's count and its header, and doubles truncated to int32. The
 * tests share no state. EXPECT checks let a loop go on after a bad row, so one run shows every row
 * that fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "annotate/draw.h"
#include "annotate/run.h"
#include "arrayfile/arrayfile.h"
#include "platform/numbers.h"

namespace {

// `available` is how many leading bytes the decoder may use; `expected` lists extent1, extent2,
// extent3 and element_size.
struct HeaderCase {
    size_t available;
    ArrayHeader expected;
};

TEST(ArrayHeader, DecodesWhatTheFileHoldsAndKeepsInitialValuesForTheRest) {
    const uint8_t bytes[] = {
        0x34, 0x12,  // extent1 0x1234
        0x78, 0x56,  // extent2 0x5678
        0xbc, 0x9a,  // extent3 0x9abc
        0xf0, 0xde,  // element_size 0xdef0
    };
    const HeaderCase cases[] = {
        {0, {0, 0, 1, 1}},
        {1, {0x34, 0, 1, 1}},  // half a field: its low byte alone
        {2, {0x1234, 0, 1, 1}},
        {3, {0x1234, 0x78, 1, 1}},
        {4, {0x1234, 0x5678, 1, 1}},
        {5, {0x1234, 0x5678, 0xbc, 1}},  // not 0xbc01: the initial 1 is not kept under a low byte
        {6, {0x1234, 0x5678, 0x9abc, 1}},
        {7, {0x1234, 0x5678, 0x9abc, 0xf0}},
        {8, {0x1234, 0x5678, 0x9abc, 0xdef0}},
    };
    for (const HeaderCase& c : cases) {
        // The array holds all 8 bytes in each case, so a decoder that reads past `available` shows
        // up as a wrong value: with 3, extent2 must be 0x78 although the 0x56 after it is in
        // memory.
        ArrayHeader h = decode_header(bytes, c.available);
        EXPECT_EQ(h.extent1, c.expected.extent1) << c.available << " bytes";
        EXPECT_EQ(h.extent2, c.expected.extent2) << c.available << " bytes";
        EXPECT_EQ(h.extent3, c.expected.extent3) << c.available << " bytes";
        EXPECT_EQ(h.element_size, c.expected.element_size) << c.available << " bytes";
    }
}

TEST(ArrayHeader, EncodesLittleEndianInFieldOrder) {
    uint8_t out[kHeaderBytes];
    encode_header({0x0102, 0x0304, 0x0506, 0x0708}, out);
    const uint8_t expected[] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
}

// 65535 x 65535 already exceeds a 32-bit int, and 65535 to the fourth power lies just under 2^64,
// so 64-bit products hold any header's size.
TEST(ArrayHeader, DataByteCountDoesNotWrap) {
    const struct {
        ArrayHeader header;
        uint64_t count;
    } cases[] = {
        {{4, 3, 1, 1}, 12},
        {{4, 3, 2, 1}, 24},
        {{0, 0, 1, 1}, 0},
        {{5, 5, 0, 1}, 0},
        {{65535, 65535, 1, 1}, 4294836225u},
        {{65535, 65535, 65535, 65535}, 18445618199572250625u},
    };
    for (const auto& c : cases) EXPECT_EQ(data_byte_count(c.header), c.count);
}

// A header is valid when element_size is 4 and extent1 is 3n + 1, with n the count truncated
// toward zero: 2.9 gives 2, so extent1 must be 7.
TEST(CentresHeader, ValidityRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        uint16_t extent1, element_size;
        float count;
        std::optional<uint32_t> records;
    } cases[] = {
        {1, 4, 0.0f, 0},
        {1, 4, -0.5f, 0},         // truncates to 0
        {7, 4, 2.9f, 2},          // truncates to 2
        {7, 4, 2.0f, 2},
        {6, 4, 2.0f, {}},         // extent1 one short of 3n + 1
        {8, 4, 2.0f, {}},         // one over
        {7, 8, 2.0f, {}},         // element_size 8
        {1, 4, -1.0f, {}},
        {1, 4, 4294967296.0f, {}},  // 2^32: would wrap to 0 in 32 bits
        {65533, 4, 21844.0f, 21844},
        {0, 4, 21845.0f, {}},     // 3n + 1 = 65536 never matches a 16-bit field
        {1, 4, nan, {}},
        {1, 4, inf, {}},
        {1, 4, -inf, {}},
    };
    for (const auto& c : cases) {
        ArrayHeader h{c.extent1, 99, 99, c.element_size};  // extent2 and extent3 are not checked
        // An empty optional is not 0: a valid file without records gives 0, a refused one gives
        // nothing.
        EXPECT_EQ(centres_record_count(h, c.count), c.records) << c.extent1 << " " << c.count;
        EXPECT_EQ(centres_header_valid(h, c.count), c.records.has_value());
    }
}

TEST(CentreRecord, FloatsAreLittleEndianBitPatterns) {
    const uint8_t bytes[] = {
        0x00, 0x00, 0xc0, 0x40,  // x 6.0
        0x00, 0x00, 0x00, 0xbf,  // y -0.5
        0x00, 0x00, 0x34, 0x42,  // angle 45.0
    };
    CentreRecord r = decode_centre_record(bytes);
    EXPECT_EQ(r.x, 6.0f);
    EXPECT_EQ(r.y, -0.5f);
    EXPECT_EQ(r.angle, 45.0f);
    uint8_t again[kRecordBytes];
    encode_centre_record(r, again);
    EXPECT_EQ(0, std::memcmp(bytes, again, sizeof again));
}

// A plain cast of NaN or of an out-of-range double is undefined in C++, so the limits are set
// here: -2147483648.9 still truncates into range, 2147483648.0 is the first value to saturate, and
// NaN gives INT32_MIN.
TEST(Truncation, TowardZeroAndSaturating) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int32_t expected;
    } cases[] = {
        {-0.5, 0},
        {-1.0, -1},
        {19.5, 19},
        {-19.9, -19},
        {2147483647.0, INT32_MAX},
        {2147483648.0, INT32_MAX},
        {1e30, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-2147483648.9, INT32_MIN},
        {-1e30, INT32_MIN},
        {-inf, INT32_MIN},
        {std::nan(""), INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_to_int32(c.value), c.expected) << c.value;
}

}  // namespace
