// Builders for the array files the tests and the fuzz seeds start from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"

namespace e2e {

inline std::string image_file(ArrayHeader h, const std::string& data) {
    std::string bytes(kHeaderBytes, '\0');
    encode_header(h, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes + data;
}

// 7 x 5 pixels valued 10 + offset: no pixel is 127 before marking.
inline std::string small_image() {
    std::string data;
    for (int i = 0; i < 35; ++i) data += char(10 + i);
    return image_file({7, 5, 1, 1}, data);
}

// The small image with every '#' of the picture set to 127.
inline std::string marked_small_image(const std::vector<std::string>& picture) {
    std::string bytes = small_image();
    for (size_t y = 0; y < picture.size(); ++y)
        for (size_t x = 0; x < picture[y].size(); ++x)
            if (picture[y][x] == '#') bytes[kHeaderBytes + y * 7 + x] = char(127);
    return bytes;
}

// A centres file with any header and count, valid or not.
inline std::string centres_bytes(ArrayHeader h, float count, const std::vector<CentreRecord>& records) {
    std::string bytes(kHeaderBytes + kCountBytes + records.size() * kRecordBytes, '\0');
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    encode_header(h, p);
    store_f32le(p + kHeaderBytes, count);
    for (size_t k = 0; k < records.size(); ++k)
        encode_centre_record(records[k], p + kHeaderBytes + kCountBytes + k * kRecordBytes);
    return bytes;
}

// A valid centres file holding `records`.
inline std::string centres_file(const std::vector<CentreRecord>& records) {
    return centres_bytes({uint16_t(3 * records.size() + 1), 1, 1, 4}, float(records.size()), records);
}

}  // namespace e2e
