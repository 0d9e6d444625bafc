// Fuzz target: arbitrary bytes as a PNG (the signature put in front where they lack it), read by
// the picture reader from memory in bands of 1 to 7 rows (the last byte's low bits pick; where its
// top bit is set, every chunk's CRC is made right first, so that changes inside a chunk reach the
// stream behind it rather than stopping at its CRC) and by libpng itself
// with its defaults (tests/libpng_decode.h): both refuse, or both give the same samples. A reader
// that refuses says why.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "imageio/image.h"
#include "libpng_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> bytes(data, data + size);
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) bytes.insert(bytes.begin(), kSignature, kSignature + 8);
    if (size > 0 && (data[size - 1] & 0x80)) {
        for (size_t at = 8; at + 12 <= bytes.size();) {
            const uint64_t length = uint64_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
            if (length > bytes.size() - at - 12) break;
            const uLong crc = crc32(0, bytes.data() + at + 4, uInt(length + 4));
            for (int k = 0; k < 4; ++k) bytes[at + 8 + length + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
            at += 12 + length;
        }
    }
    const LibpngDecode want = libpng_decode(bytes);
    if (want.too_large) return 0;

    std::string error;
    auto reader = open_image_bytes(bytes, {}, error);
    bool ok = reader != nullptr;
    std::vector<uint8_t> pixels;
    if (ok) {
        const ImageInfo& info = reader->info();
        FUZZ_CHECK(info.format == ImageFormat::png);
        const size_t row = size_t(row_bytes(info));
        pixels.resize(row * info.height);
        const uint32_t band = 1 + (size ? data[size - 1] % 7 : 0);
        for (uint32_t y = 0, n; ok && y < info.height; y += n) {
            n = std::min(band, info.height - y);
            ok = reader->read_rows(pixels.data() + row * y, n, error);
        }
        if (ok) {
            FUZZ_CHECK(info.width == want.width && info.height == want.height);
            FUZZ_CHECK(info.channels == want.channels && sample_bytes(info.sample) == want.sample_bytes);
        }
    }
    FUZZ_CHECK(ok == want.ok);
    FUZZ_CHECK(ok || !error.empty());
    if (ok) FUZZ_CHECK(pixels == want.pixels);
    return 0;
}
