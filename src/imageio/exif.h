// The EXIF Orientation tag of a JPEG's APP1 segment, and what each of its values asks of a viewer.
//
// An APP1 segment holding EXIF begins "Exif\0\0", then a TIFF header: "II" (little-endian) or
// "MM" (big-endian), the number 42, and the offset of the first directory (IFD0) from the start
// of that header. A directory is a 2-byte count of 12-byte entries (tag, type, count, value or
// offset); Orientation is tag 0x0112, type SHORT, count 1, its value in the entry's first two
// bytes. Every offset and count is checked against the segment before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>

// 1..8 from an APP1 segment's payload (after the marker and length), or 0 where it is not EXIF,
// has no Orientation, or holds a value outside 1..8.
uint16_t exif_orientation(const uint8_t* payload, size_t size);

// What a viewer does to the stored picture to show it, for 2..8: "turned 90 degrees clockwise",
// "mirrored left to right", ...; "as stored" for 1 and 0.
const char* orientation_text(uint16_t orientation);

// Whether the shown picture is the stored one on its side (width and height swap): 5 to 8.
inline bool orientation_swaps(uint16_t orientation) { return orientation >= 5 && orientation <= 8; }

// The stored pixel that shows at (x, y) of the shown picture, for a stored picture of width x
// height; any orientation outside 2..8 is as stored.
void stored_pixel(uint16_t orientation, uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t& sx,
                  uint32_t& sy);
