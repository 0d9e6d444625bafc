// The compressions the TIFF reader decodes through libtiff, and how far each can expand: the
// bounds that let a small file fail at once when it announces more pixels than its data can hold.
#pragma once

#include <cstdint>
#include <string>

struct TiffCodec {
    uint16_t compression;
    const char* name;
    // The most bytes one byte of data decodes to. 0: no such bound (a flat picture compresses to a
    // header), and libtiff decodes each strip or tile of these whole, so their memory is bounded by
    // libtiff's largest allocation instead. Where `bit_a_row`, one bit can be a whole row.
    uint64_t ratio;
    bool bit_a_row = false;
};

// The codec of `compression`, or null for one not read here.
const TiffCodec* find_tiff_codec(uint16_t compression);

// The most bytes a strip, tile or page of `codec` can decode to from `available` bytes, rows of
// `row_bytes` stored bytes; UINT64_MAX where the codec has no such bound.
uint64_t tiff_decodable(const TiffCodec& codec, uint64_t available, uint64_t row_bytes);

// Why `compression` is not read: named where it is known, with what the libtiff here decodes.
std::string tiff_compression_refusal(uint16_t compression);
