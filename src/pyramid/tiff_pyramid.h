// Pyramidal TIFF, written in the review's one banded pass: tiled BigTIFF, the marks burned in,
// each reduced level the 2 x 2 mean of the one above with every mark kept (pyramid/levels.h),
// down to the first level that fits one tile.
//   ome:      the reduced levels in SubIFDs of the first page, minimal OME-XML in its
//             ImageDescription (read by Bio-Formats, QuPath, Fiji, tifffile)
//   generic:  the reduced levels as further pages marked reduced-resolution (read by OpenSlide)
// Level 0 is written as its tiles are made; the reduced levels' compressed tiles wait in an
// unnamed temporary file until level 0's directory is written, then follow it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/fileio.h"
#include "pyramid/zoom.h"
#include "marks/palette.h"

enum class PyramidLayout { ome, generic };
enum class PyramidCompression { deflate, jpeg };

struct PyramidSettings {
    PyramidLayout layout = PyramidLayout::ome;
    PyramidCompression compression = PyramidCompression::deflate;
    uint32_t tile = 512;
    int deflate_level = 6;
    int jpeg_quality = 90;
    unsigned threads = 1;  // tiles compressed at once
    MarkDisplay display;   // the marks as every level shows them
};

bool parse_pyramid_compression(const std::string& text, PyramidCompression& compression);

std::unique_ptr<BandSink> tiff_pyramid_writer(OutputFile& out, uint32_t width, uint32_t height, uint32_t channels,
                                              const Palette& palette, const PyramidSettings& settings,
                                              std::string& error);
