#include "pyramid/tile_codec.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
#include <png.h>
#include <libdeflate.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

const char* tile_format_name(TileFormat format) {
    switch (format) {
        case TileFormat::jpeg: return "jpeg";
        case TileFormat::png: return "png";
        case TileFormat::webp: return "webp";
    }
    return "";
}

bool parse_tile_format(const std::string& text, TileFormat& format) {
    for (TileFormat f : {TileFormat::jpeg, TileFormat::png, TileFormat::webp})
        if (text == tile_format_name(f)) {
            format = f;
            return true;
        }
    if (text == "jpg") {
        format = TileFormat::jpeg;
        return true;
    }
    return false;
}

namespace {

// libjpeg and libpng report errors by longjmp to the setjmp of the function that called them;
// those functions create no object with a destructor between the two.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

bool encode_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                 bool keep_rgb, std::vector<uint8_t>& out, std::string& error) {
    jpeg_compress_struct cinfo;
    JpegErrors err;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_failed;
    err.pub.emit_message = jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        error = std::string("cannot encode a JPEG tile: ") + err.message;
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = int(channels);
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (keep_rgb && channels == 3) jpeg_set_colorspace(&cinfo, JCS_RGB);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(cinfo.next_scanline) * width * channels;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    return true;
}

struct PngErrors {
    std::jmp_buf jump;
    char message[256];
};

[[noreturn]] void png_failed(png_structp png, png_const_charp text) {
    auto* err = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(err->message, sizeof err->message, "%s", text);
    std::longjmp(err->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void png_no_flush(png_structp) {}

bool encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, std::vector<uint8_t>& out,
                std::string& error) {
    PngErrors err;
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_failed, png_quiet);
    if (!png) {
        error = "cannot encode a PNG tile: not enough memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(err.jump)) {
        png_destroy_write_struct(&png, &info);
        error = info ? std::string("cannot encode a PNG tile: ") + err.message : "cannot encode a PNG tile: not enough memory";
        return false;
    }
    png_set_write_fn(png, &out, png_append, png_no_flush);
    // Tiles are many and small: a fast level costs little in size, a slow one much in time.
    png_set_compression_level(png, 3);
    const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA};
    png_set_IHDR(png, info, width, height, 8, types[channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<uint8_t*>(pixels) + size_t(y) * width * channels);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool encode_webp(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                 std::vector<uint8_t>& out, std::string& error) {
    std::vector<uint8_t> rgb;
    if (channels == 1) {  // WebP holds colour only
        rgb.resize(size_t(width) * height * 3);
        for (size_t i = 0; i < size_t(width) * height; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = pixels[i];
        pixels = rgb.data();
        channels = 3;
    }
    uint8_t* data = nullptr;
    int stride = int(width * channels);
    size_t size;
    if (quality >= 100)
        size = channels == 4 ? WebPEncodeLosslessRGBA(pixels, int(width), int(height), stride, &data)
                             : WebPEncodeLosslessRGB(pixels, int(width), int(height), stride, &data);
    else
        size = channels == 4 ? WebPEncodeRGBA(pixels, int(width), int(height), stride, float(quality), &data)
                             : WebPEncodeRGB(pixels, int(width), int(height), stride, float(quality), &data);
    if (size == 0) {
        WebPFree(data);
        error = "cannot encode a WebP tile";
        return false;
    }
    out.assign(data, data + size);
    WebPFree(data);
    return true;
}

}  // namespace

bool encode_tile(TileFormat format, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                 int quality, std::vector<uint8_t>& out, std::string& error) {
    switch (format) {
        case TileFormat::jpeg: return encode_jpeg(pixels, width, height, channels, quality, false, out, error);
        case TileFormat::png: return encode_png(pixels, width, height, channels, out, error);
        case TileFormat::webp: return encode_webp(pixels, width, height, channels, quality, out, error);
    }
    return false;
}

bool encode_rgb_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                     std::vector<uint8_t>& out, std::string& error) {
    return encode_jpeg(pixels, width, height, channels, quality, true, out, error);
}

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool deflate_tile(const uint8_t* bytes, size_t n, int level, std::vector<uint8_t>& out, std::string& error) {
    // One compressor a thread, kept: it costs its tables to make, and the pool's threads stay.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    thread_local int compressor_level = -1;
    if (!compressor || compressor_level != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressor_level = level;
    }
    if (!compressor) {
        error = "cannot compress a tile: not enough memory";
        return false;
    }
    out.resize(libdeflate_zlib_compress_bound(compressor.get(), n));
    size_t size = libdeflate_zlib_compress(compressor.get(), bytes, n, out.data(), out.size());
    if (size == 0) {
        error = "cannot compress a tile";
        return false;
    }
    out.resize(size);
    return true;
}

void horizontal_differences(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels) {
    const size_t row = size_t(width) * channels;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* r = pixels + y * row;
        for (size_t i = row; i-- > channels;) r[i] = uint8_t(r[i] - r[i - channels]);
    }
}

bool encode_indexed_png(const uint8_t* indices, uint32_t width, uint32_t height, const uint8_t* colours,
                        const uint8_t* alphas, int entries, std::vector<uint8_t>& out, std::string& error) {
    PngErrors err;
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_failed, png_quiet);
    if (!png) {
        error = "cannot encode a PNG tile: not enough memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(err.jump)) {
        png_destroy_write_struct(&png, &info);
        error = info ? std::string("cannot encode a PNG tile: ") + err.message : "cannot encode a PNG tile: not enough memory";
        return false;
    }
    png_set_write_fn(png, &out, png_append, png_no_flush);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    for (int i = 0; i < entries; ++i) palette[i] = {colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
    png_set_PLTE(png, info, palette, entries);
    png_set_tRNS(png, info, alphas, entries, nullptr);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, const_cast<uint8_t*>(indices) + size_t(y) * width);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
