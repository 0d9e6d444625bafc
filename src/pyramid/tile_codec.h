// One tile of a pyramid encoded in memory: JPEG (libjpeg), PNG (libpng) or WebP (libwebp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TileFormat { jpeg, png, webp };

// "jpeg", "png", "webp": the tiles' file extension and the name --tile-format takes.
const char* tile_format_name(TileFormat format);
bool parse_tile_format(const std::string& text, TileFormat& format);

// A tile encoded as its rows arrive: JPEG and PNG hold only the codec's own few rows (WebP, which
// takes a whole picture, holds the tile).
class TileStream {
public:
    virtual ~TileStream() = default;
    // The next `count` rows, `stride` bytes apart.
    virtual bool rows(const uint8_t* first, size_t stride, uint32_t count, std::string& error) = 0;
    // After the tile's last row: its encoded bytes.
    virtual bool finish(std::vector<uint8_t>& out, std::string& error) = 0;
};

// As encode_tile and encode_indexed_png below, a row at a time; null with `error` set.
std::unique_ptr<TileStream> tile_stream(TileFormat format, uint32_t width, uint32_t height, uint32_t channels,
                                        int quality, std::string& error);
std::unique_ptr<TileStream> indexed_png_stream(uint32_t width, uint32_t height, const uint8_t* colours,
                                               const uint8_t* alphas, int entries, std::string& error);

// `channels` bytes a pixel, rows one after the other: 1 gray, 3 RGB, 4 RGBA (PNG and WebP only).
// `quality` 1..100 for JPEG and WebP; WebP is lossless at 100. False with `error` set.
bool encode_tile(TileFormat format, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                 int quality, std::vector<uint8_t>& out, std::string& error);

// A PNG of palette indices, 1 byte a pixel: `entries` colours (3 bytes each) and their alphas. For
// the marks' tiles: a few colours over transparency, a quarter of RGBA's bytes to compress.
bool encode_indexed_png(const uint8_t* indices, uint32_t width, uint32_t height, const uint8_t* colours,
                        const uint8_t* alphas, int entries, std::vector<uint8_t>& out, std::string& error);

// A JPEG of R, G and B as they are (no YCbCr, no subsampling; an Adobe marker says so): what a
// TIFF tile of photometric RGB holds.
bool encode_rgb_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                     std::vector<uint8_t>& out, std::string& error);

// Deflate-compressed bytes of a TIFF tile (a zlib stream, as TIFF's Adobe deflate stores it), by
// libdeflate at zlib's levels (1..12; 6 zlib's default).
bool deflate_tile(const uint8_t* bytes, size_t n, int level, std::vector<uint8_t>& out, std::string& error);
// TIFF's horizontal predictor (2) in place: each sample less the same sample of the pixel to its left.
void horizontal_differences(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels);
