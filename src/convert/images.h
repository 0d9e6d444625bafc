// Ordinary image files for arrayconv: PNG through libpng, binary PGM (P5) by hand. Every image is
// 8-bit gray in memory, W * H bytes row by row, as in an array file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrayfile/fileio.h"

struct GrayImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// The largest side an array file header can hold.
constexpr uint32_t kMaxSide = 65535;

enum class ImageFormat { unknown, png, pgm };

// From the first bytes of a file: the PNG signature or "P5".
ImageFormat sniff_format(const uint8_t* bytes, size_t n);
// From an output name's extension, .png or .pgm in any case.
ImageFormat format_of_name(const std::string& name);

// Decode a whole file held in memory; on failure `error` says why. Any PNG becomes 8-bit gray:
// palette and low bit depths expanded, 16 bits cut to 8, alpha dropped, colour weighted to gray.
bool decode_png(const std::vector<uint8_t>& file, GrayImage& image, std::string& error);
// P5 with maxval up to 255 and comments in the header; a maxval below 255 is scaled to 0..255.
bool decode_pgm(const std::vector<uint8_t>& file, GrayImage& image, std::string& error);

// 8-bit gray PNG, or with `highlight` an RGB PNG in which every pixel of value 127 is red.
bool write_png(OutputFile& out, const GrayImage& image, bool highlight, std::string& error);
// P5, maxval 255.
bool write_pgm(OutputFile& out, const GrayImage& image, std::string& error);
