/*
 * Translates headers and centre records between their bytes and structs, and holds the rules that
 * make a header valid for an image or for centres. Values are assembled byte by byte, so the
 * result does not depend on the host's byte order. Both centres functions share one rule, kept in
 * centres_record_count.
 */
#include "arrayfile/arrayfile.h"

#include <cmath>

ArrayHeader decode_header(const uint8_t* bytes, size_t available) {
    ArrayHeader h;
    uint16_t* fields[] = {&h.extent1, &h.extent2, &h.extent3, &h.element_size};
    // With 5 bytes available, extent1 and extent2 are read whole, extent3 takes byte 4 as its low
    // byte, and element_size stays 1.
    for (size_t i = 0; i < 4; ++i) {
        size_t at = 2 * i;
        if (available >= at + 2)
            *fields[i] = load_le16(bytes + at);
        else if (available == at + 1)
            *fields[i] = bytes[at];
    }
    return h;
}

void encode_header(const ArrayHeader& h, uint8_t out[kHeaderBytes]) {
    store_le16(out + 0, h.extent1);
    store_le16(out + 2, h.extent2);
    store_le16(out + 4, h.extent3);
    store_le16(out + 6, h.element_size);
}

uint64_t data_byte_count(const ArrayHeader& h) {
    // The cast on the first factor makes the whole chain 64-bit; without it the product would be
    // computed in int and could overflow.
    return uint64_t(h.extent1) * h.extent2 * h.extent3 * h.element_size;
}

std::string image_file_problem(const ArrayHeader& h, uint64_t file_size) {
    uint64_t pixels = uint64_t(h.extent1) * h.extent2;
    uint64_t data = data_byte_count(h);
    if (file_size < kHeaderBytes)
        return "the file holds " + std::to_string(file_size) + " bytes, less than the 8-byte header";
    // Happens only when extent3 or element_size is 0: 100 x 50 with extent3 0 gives 0 against
    // 5000. An image without pixels passes, since 0 is not below 0.
    if (data < pixels)
        return "the data byte count " + std::to_string(data) + " is smaller than W x H = " + std::to_string(pixels);
    // The size test above keeps this subtraction from wrapping. A longer file passes, as bytes
    // after the data are allowed.
    if (file_size - kHeaderBytes < data)
        return "the file holds " + std::to_string(file_size - kHeaderBytes) + " data bytes of the " +
               std::to_string(data) + " its header announces (truncated)";
    return "";
}

std::optional<uint32_t> centres_record_count(const ArrayHeader& h, float count) {
    if (h.element_size != 4 || !std::isfinite(count)) return std::nullopt;
    // Compared before converting: a count of 2^32 or -1 must not wrap into range.
    double n = std::trunc(double(count));
    if (n < 0 || n > kMaxRecords) return std::nullopt;
    uint32_t records = uint32_t(n);
    // A count of 2.9 gives n = 2 and needs extent1 7. At the maximum, 3 x 21844 + 1 = 65533 still
    // fits the 16-bit field.
    if (uint32_t(h.extent1) != 3 * records + 1) return std::nullopt;
    return records;
}

bool centres_header_valid(const ArrayHeader& h, float count) {
    return centres_record_count(h, count).has_value();
}

CentreRecord decode_centre_record(const uint8_t bytes[kRecordBytes]) {
    return {load_f32le(bytes), load_f32le(bytes + 4), load_f32le(bytes + 8)};
}

void encode_centre_record(const CentreRecord& r, uint8_t out[kRecordBytes]) {
    store_f32le(out, r.x);
    store_f32le(out + 4, r.y);
    store_f32le(out + 8, r.angle);
}
