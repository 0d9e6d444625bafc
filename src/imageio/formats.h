// The formats behind image.h, one source file each, and what they share. Not for use outside
// src/imageio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image.h"
#include "imageio/byte_source.h"

// Each reader takes its source, reads the header and hands out rows; null with `error` (without
// the "not a usable ..." prefix, which open_image adds) when the header is unusable.
std::unique_ptr<ImageReader> open_png(std::unique_ptr<ByteSource> src, std::string& error);
std::unique_ptr<ImageReader> open_jpeg(std::unique_ptr<ByteSource> src, std::string& error);
std::unique_ptr<ImageReader> open_tiff(std::unique_ptr<ByteSource> src, const ReadOptions& options,
                                       std::string& error);
std::unique_ptr<ImageReader> open_pnm(std::unique_ptr<ByteSource> src, std::string& error);
std::unique_ptr<ImageReader> open_array(std::unique_ptr<ByteSource> src, std::string& error);
// A whole slide through OpenSlide; its errors carry OpenSlide's own text.
std::unique_ptr<ImageReader> open_slide(const std::string& path, const ReadOptions& options, std::string& error);
// The vendor OpenSlide names for the regular file at `path` ("aperio", "generic-tiff", ...), or
// "" where it is none of its formats or not a regular file.
std::string openslide_vendor(const std::string& path);

// Each writer is given a shape writer_accepts has let through.
// `threads`: WriteOptions::threads.
std::unique_ptr<ImageWriter> png_writer(OutputFile& out, const ImageInfo& shape, unsigned threads,
                                       std::string& error);
std::unique_ptr<ImageWriter> jpeg_writer(OutputFile& out, const ImageInfo& shape, int quality, std::string& error);
std::unique_ptr<ImageWriter> tiff_writer(OutputFile& out, const ImageInfo& shape, bool tiled, std::string& error);
// `colour`: P6 (a gray shape written as RGB), else P5.
std::unique_ptr<ImageWriter> pnm_writer(OutputFile& out, const ImageInfo& shape, bool colour, std::string& error);
std::unique_ptr<ImageWriter> array_writer(OutputFile& out, const ImageInfo& shape, std::string& error);

// Why JPEG data of 12-bit samples (a JPEG, or a TIFF's JPEG strips) is refused.
constexpr const char* kTwelveBitJpeg =
    "12-bit JPEG data is not read: Debian's libjpeg-turbo 2.1 has no 12-bit decoding in its 8-bit library";

// "W x H".
std::string size_text(uint64_t width, uint64_t height);

// Whether `available` bytes of compressed data, expanded by at most `ratio`, can give `needed`
// bytes: what every decoder checks before it allocates for more than a row.
inline bool can_hold(uint64_t available, uint64_t ratio, uint64_t needed) {
    return needed / ratio <= available;
}

// a x b, or UINT64_MAX where that would not fit: sizes from headers multiplied without wrapping.
inline uint64_t product(uint64_t a, uint64_t b) {
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// "cannot write the output: <strerror>", for a failed write to an OutputFile.
std::string write_error();

// output_write with that error.
inline bool put_bytes(OutputFile& out, const uint8_t* data, size_t n, std::string& error) {
    if (output_write(out, data, n)) return true;
    error = write_error();
    return false;
}
