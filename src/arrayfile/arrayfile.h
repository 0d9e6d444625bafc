// The array file: the one binary layout of the image file, the centres file and the output file.
//
// Every array file starts with an 8-byte header of four unsigned 16-bit little-endian fields with
// nothing between them; the data follows directly after it.
//
//   offset  field          image file and output file            centres file
//   0       extent1        width W, pixels per row               number of floats in the data, 3n + 1
//   2       extent2        height H, number of rows              read, not interpreted
//   4       extent3        enters the data byte count only       read, not interpreted
//   6       element_size   enters the data byte count only       must be 4
//
// Image data: exactly extent1 * extent2 * extent3 * element_size bytes. The first W * H of them are
// the 8-bit image, row by row from row 0: pixel (x, y) is data byte y * W + x. Any bytes after the
// first W * H are carried through unchanged; bytes after the data are not part of the file.
//
// Centres data: little-endian IEEE 754 single-precision floats. Float 0 is the record count (n is
// its value truncated toward zero); then n records of three floats each: x (column), y (row) and
// the angle in degrees. Valid only when extent1 == 3n + 1 exactly and element_size == 4, so a file
// holds at most 21844 records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

struct ArrayHeader {
    uint16_t extent1 = 0;
    uint16_t extent2 = 0;
    uint16_t extent3 = 1;
    uint16_t element_size = 1;
};

struct CentreRecord {
    float x = 0;
    float y = 0;
    float angle = 0;
};

constexpr size_t kHeaderBytes = 8;
constexpr size_t kCountBytes = 4;
constexpr size_t kRecordBytes = 12;
constexpr uint32_t kMaxRecords = (65535 - 1) / 3;

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline float load_f32le(const uint8_t* p) {
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline void store_f32le(uint8_t* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(bits >> (8 * i));
}

// Decodes the first `available` bytes of a file as its header. A field the file is too short to
// hold keeps its initial value (0, 0, 1, 1); a field of which only the low byte is there takes
// that byte.
ArrayHeader decode_header(const uint8_t* bytes, size_t available);
void encode_header(const ArrayHeader& header, uint8_t out[kHeaderBytes]);

// 64 bits: 65535^4 does not fit in 32.
uint64_t data_byte_count(const ArrayHeader& header);

// Why a file of `file_size` bytes with this header is not a valid image file (its data byte count
// below W x H, or more data announced than the file holds); empty when it is one.
std::string image_file_problem(const ArrayHeader& header, uint64_t file_size);

bool centres_header_valid(const ArrayHeader& header, float count);
// The record count n of a valid centres header, or nothing when the header is invalid.
std::optional<uint32_t> centres_record_count(const ArrayHeader& header, float count);

CentreRecord decode_centre_record(const uint8_t bytes[kRecordBytes]);
void encode_centre_record(const CentreRecord& record, uint8_t out[kRecordBytes]);
