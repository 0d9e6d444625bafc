/*
 * Finds the Orientation entry in an EXIF payload, puts an orientation into words, and maps a shown
 * pixel back to the stored one. The functions share no state. exif_orientation answers 0 for
 * anything it cannot use, and the other two treat 0 as they treat 1, so its result can be passed
 * on unchecked.
 */
#include "imageio/exif.h"

#include <cstring>

namespace {

// The two byte orders a TIFF header can name.
uint16_t load16(const uint8_t* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }

uint32_t load32(const uint8_t* p, bool big) {
    return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

constexpr uint16_t kOrientationTag = 0x0112, kShort = 3;

}  // namespace

uint16_t exif_orientation(const uint8_t* payload, size_t size) {
    static const uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    // 14 bytes cover the identifier and the 8-byte TIFF header, so the header reads below need no
    // check of their own.
    if (size < 6 + 8 || std::memcmp(payload, kExif, 6) != 0) return 0;
    const uint8_t* tiff = payload + 6;
    const uint64_t n = size - 6;  // offsets count from the TIFF header
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
    else return 0;
    if (load16(tiff + 2, big) != 42) return 0;
    const uint64_t ifd = load32(tiff + 4, big);
    // The sum is taken in 64 bits, so an offset near 2^32 cannot wrap round and pass.
    if (ifd + 2 > n) return 0;
    const uint64_t entries = load16(tiff + ifd, big);
    if (ifd + 2 + 12 * entries > n) return 0;  // a directory that does not fit is not trusted in part
    for (uint64_t k = 0; k < entries; ++k) {
        const uint8_t* e = tiff + ifd + 2 + 12 * k;
        if (load16(e, big) != kOrientationTag) continue;
        if (load16(e + 2, big) != kShort || load32(e + 4, big) != 1) return 0;
        // Must be read as 16 bits: a big-endian 6 is stored 00 06 00 00, which load32 would turn
        // into 393216.
        const uint16_t value = load16(e + 8, big);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

const char* orientation_text(uint16_t orientation) {
    switch (orientation) {
    case 2: return "mirrored left to right";
    case 3: return "turned 180 degrees";
    case 4: return "mirrored top to bottom";
    case 5: return "turned 90 degrees clockwise and mirrored left to right";
    case 6: return "turned 90 degrees clockwise";
    case 7: return "turned 90 degrees counter-clockwise and mirrored left to right";
    case 8: return "turned 90 degrees counter-clockwise";
    default: return "as stored";
    }
}

// For 5 to 8, x runs below height and y below width; beyond that the subtractions wrap.
// Orientation 6 on a stored 4 x 3 picture: shown (0, 0) comes from stored (0, 2), shown (2, 0)
// from (0, 0).
void stored_pixel(uint16_t orientation, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t& sx,
                  uint32_t& sy) {
    switch (orientation) {
    case 2: sx = width - 1 - x, sy = y; break;
    case 3: sx = width - 1 - x, sy = height - 1 - y; break;
    case 4: sx = x, sy = height - 1 - y; break;
    case 5: sx = y, sy = x; break;
    case 6: sx = y, sy = height - 1 - x; break;
    case 7: sx = width - 1 - y, sy = height - 1 - x; break;
    case 8: sx = width - 1 - y, sy = x; break;
    default: sx = x, sy = y; break;
    }
}
