// libpng's own decode of a PNG with its default settings (but for the ancillary chunks that the
// reader has libpng pass over unread, imageio/png_glue.h), in the layout the picture reader hands
// rows out (samples of fewer bits widened to bytes, gray scaled, 16-bit samples in the host's
// order, a palette expanded to RGB or RGBA and an index past it refused): the oracle that the
// PNG tests and fuzz_png hold the reader to.
#pragma once

#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imageio/png_glue.h"

struct LibpngDecode {
    bool ok = false;
    bool too_large = false;  // not decoded: more than 4 Mi pixels
    uint32_t width = 0, height = 0, channels = 0, sample_bytes = 1;
    std::vector<uint8_t> pixels;
};

namespace libpng_decode_detail {

struct Input {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
};

inline void read(png_structp png, png_bytep out, size_t n) {
    auto* in = static_cast<Input*>(png_get_io_ptr(png));
    if (in->bytes->size() - in->at < n) png_error(png, "truncated");
    std::memcpy(out, in->bytes->data() + in->at, n);
    in->at += n;
}

inline void quiet(png_structp, png_const_charp) {}

[[noreturn]] inline void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Everything the jump may cross lives in `d`, made before the setjmp.
inline bool run(png_structp png, png_infop info, Input& in, LibpngDecode& d, std::vector<png_bytep>& rows,
                std::vector<uint8_t>& indices) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &in, read);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPassedOver, kPassedOverCount);  // as the reader does
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    if (uint64_t(d.width) * d.height > (uint64_t(1) << 22)) {
        d.too_large = true;
        return false;
    }
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_packing(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row = png_get_rowbytes(png, info);
    d.sample_bytes = depth == 16 ? 2 : 1;
    indices.resize(row * d.height);
    rows.resize(d.height);
    for (uint32_t y = 0; y < d.height; ++y) rows[y] = indices.data() + row * y;
    png_read_image(png, rows.data());
    if (type != PNG_COLOR_TYPE_PALETTE) {
        d.channels = png_get_channels(png, info);
        d.pixels = indices;
        return true;
    }
    png_colorp palette = nullptr;
    int entries = 0;
    png_get_PLTE(png, info, &palette, &entries);
    png_bytep alpha = nullptr;
    int transparent = 0;
    if (!png_get_tRNS(png, info, &alpha, &transparent, nullptr)) transparent = 0;
    d.channels = transparent > 0 ? 4 : 3;
    d.pixels.resize(size_t(d.width) * d.height * d.channels);
    for (size_t p = 0; p < size_t(d.width) * d.height; ++p) {
        const int k = indices[p / d.width * row + p % d.width];
        if (k >= entries) return false;
        const uint8_t rgba[4] = {palette[k].red, palette[k].green, palette[k].blue,
                                 uint8_t(k < transparent ? alpha[k] : 255)};
        std::memcpy(d.pixels.data() + p * d.channels, rgba, d.channels);
    }
    return true;
}

}  // namespace libpng_decode_detail

inline LibpngDecode libpng_decode(const std::vector<uint8_t>& bytes) {
    LibpngDecode d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, libpng_decode_detail::fail,
                                             libpng_decode_detail::quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    libpng_decode_detail::Input in{&bytes};
    std::vector<png_bytep> rows;
    std::vector<uint8_t> indices;
    d.ok = info && libpng_decode_detail::run(png, info, in, d, rows, indices);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!d.ok) d.pixels.clear();
    return d;
}
