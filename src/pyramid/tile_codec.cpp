/*
 * Encodes tiles in memory, as JPEG, PNG or WebP pictures or as the zlib bytes of a TIFF tile. A
 * picture goes through a TileStream: a factory starts it, rows feeds it from the top down, and
 * finish hands over the bytes, once. The encode functions for whole tiles take the same path
 * through encode_whole, so both ways give the same bytes. A stream that has reported a failure can
 * only be destroyed. Deflate stands apart: deflate_tile compresses what it is given, and a caller
 * that wants TIFF's predictor runs horizontal_differences first.
 */
#include "pyramid/tile_codec.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <libdeflate.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

// The switch has no default, so a compiler can warn when a new format lacks a name; the empty
// string answers a value outside the enum.
const char* tile_format_name(TileFormat format) {
    switch (format) {
        case TileFormat::jpeg: return "jpeg";
        case TileFormat::png: return "png";
        case TileFormat::webp: return "webp";
    }
    return "";
}

// Compares with tile_format_name's own words, so the two cannot drift apart; a new format must
// join this list to be accepted. On false, format keeps its value.
bool parse_tile_format(const std::string& text, TileFormat& format) {
    for (TileFormat f : {TileFormat::jpeg, TileFormat::png, TileFormat::webp})
        if (text == tile_format_name(f)) {
            format = f;
            return true;
        }
    // An alias for input only: tile_format_name still answers "jpeg" for it.
    if (text == "jpg") {
        format = TileFormat::jpeg;
        return true;
    }
    return false;
}

namespace {

// libjpeg and libpng report errors by longjmp to the setjmp of the method that called them; those
// methods create no object with a destructor between the two.
struct JpegErrors {
    // Must stay the first member: libjpeg keeps a pointer to pub, and jpeg_failed casts it back to
    // the whole struct.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error_exit does not return, and the default one ends the process. The
// text is formatted before the jump, for failed to read afterwards.
[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages, which libjpeg would otherwise print to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// The bytes of a JPEG tile, grown by doubling. libjpeg's own memory destination frees its first
// buffer when it grows and tells the caller only at the end, so a tile that fails midway cannot
// know what to free; this one keeps the buffer with its owner.
struct JpegSink {
    // First for the same reason as in JpegErrors: the callbacks cast cinfo->dest back to the sink.
    jpeg_destination_mgr pub;
    unsigned char* data = nullptr;
    // Bytes allocated, not bytes used; those are capacity less pub.free_in_buffer.
    size_t capacity = 0;
};

// libjpeg calls this from jpeg_start_compress. The first buffer is 16384 bytes; a failed malloc
// leaves through ERREXIT1, which jumps and does not return.
void sink_start(j_compress_ptr cinfo) {
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    if (!sink->data) {
        sink->data = static_cast<unsigned char*>(std::malloc(size_t(1) << 14));
        if (!sink->data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        sink->capacity = size_t(1) << 14;
    }
    sink->pub.next_output_byte = sink->data;
    sink->pub.free_in_buffer = sink->capacity;
}

// libjpeg's contract: the whole buffer is full whatever free_in_buffer says.
boolean sink_grow(j_compress_ptr cinfo) {
    // On the first call 16384 bytes become 32768, and writing goes on at byte 16384 with 16384
    // free.
    auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
    size_t grown = sink->capacity * 2;
    auto* data = static_cast<unsigned char*>(std::realloc(sink->data, grown));
    // A failed realloc leaves the old block alive and sink->data still pointing to it, so the
    // destructor can free it.
    if (!data) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    sink->pub.next_output_byte = data + sink->capacity;
    sink->pub.free_in_buffer = grown - sink->capacity;
    sink->data = data;
    sink->capacity = grown;
    // TRUE tells libjpeg to go on; FALSE would suspend it, and rows does not handle that.
    return TRUE;
}

// Nothing to flush: the bytes are in memory already, and finish takes them from there.
void sink_end(j_compress_ptr) {}

// libjpeg holds one row of MCUs (8 or 16 rows) and the bytes written so far.
class JpegStream final : public TileStream {
public:
    bool start(uint32_t width, uint32_t height, uint32_t channels, int quality, bool keep_rgb, std::string& error) {
        // The error handler is set before jpeg_create_compress, which can itself fail and report
        // through it.
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = jpeg_failed;
        err_.pub.emit_message = jpeg_quiet;
        // Each method that calls libjpeg sets the jump again, because a jump into a method that
        // has returned is undefined.
        if (setjmp(err_.jump)) return failed(error);
        jpeg_create_compress(&cinfo_);
        created_ = true;
        sink_.pub.init_destination = sink_start;
        sink_.pub.empty_output_buffer = sink_grow;
        sink_.pub.term_destination = sink_end;
        // Set after jpeg_create_compress, which clears the struct apart from its error handler and
        // client data.
        cinfo_.dest = &sink_.pub;
        cinfo_.image_width = width;
        cinfo_.image_height = height;
        cinfo_.input_components = int(channels);
        // Needed before jpeg_set_defaults, which picks the JPEG's own colour space from it. Four
        // channels are declared as RGB too, which libjpeg refuses with an error.
        cinfo_.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, quality, TRUE);
        // Has to follow jpeg_set_defaults, which chose YCbCr for RGB input. Gray has nothing to
        // convert, so the flag does not matter there.
        if (keep_rgb && channels == 3) jpeg_set_colorspace(&cinfo_, JCS_RGB);
        // TRUE writes all the tables, so the result is a complete JPEG that needs none from
        // elsewhere.
        jpeg_start_compress(&cinfo_, TRUE);
        return true;
    }
    // Clean-up after a failure happens here too, since a jump out of libjpeg frees nothing on its
    // way.
    ~JpegStream() override {
        if (created_) jpeg_destroy_compress(&cinfo_);
        std::free(sink_.data);
    }
    bool rows(const uint8_t* first, size_t stride, uint32_t count, std::string& error) override {
        if (setjmp(err_.jump)) return failed(error);
        for (uint32_t k = 0; k < count; ++k) {
            JSAMPROW row = const_cast<uint8_t*>(first + stride * k);
            // The returned count needs no check: the sink never suspends, so a call either takes
            // its row or jumps.
            jpeg_write_scanlines(&cinfo_, &row, 1);
        }
        return true;
    }
    bool finish(std::vector<uint8_t>& out, std::string& error) override {
        if (setjmp(err_.jump)) return failed(error);
        // Writes out what libjpeg still holds, and fails if fewer rows came than the height given
        // to start.
        jpeg_finish_compress(&cinfo_);
        // The bytes used are the capacity less what is free: 32768 with 12768 free gives 20000.
        out.assign(sink_.data, sink_.data + (sink_.capacity - sink_.pub.free_in_buffer));
        return true;
    }

private:
    bool failed(std::string& error) {
        error = std::string("cannot encode a JPEG tile: ") + err_.message;
        return false;
    }
    jpeg_compress_struct cinfo_{};
    JpegErrors err_{};
    bool created_ = false;
    JpegSink sink_{};
};

struct PngErrors {
    std::jmp_buf jump;
    char message[256];
};

// Must not return, as libpng expects of an error handler. A text longer than the buffer is cut
// short by snprintf, which still ends it with a null.
[[noreturn]] void png_failed(png_structp png, png_const_charp text) {
    auto* err = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(err->message, sizeof err->message, "%s", text);
    std::longjmp(err->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bool grown = true;
    try {  // nothing thrown may cross libpng's frames
        out->insert(out->end(), data, data + n);
    } catch (...) {
        grown = false;
    }
    // Raised only after the catch block has ended, since png_error jumps, and a jump out of the
    // handler would leave the caught exception unfinished.
    if (!grown) png_error(png, "not enough memory");
}

// The output is a vector, so there is nothing to flush.
void png_no_flush(png_structp) {}

// libpng holds a row and zlib's state: a small window, since a tile is small and many streams are
// open at once.
class PngStream final : public TileStream {
public:
    // `type` a libpng colour type; for PNG_COLOR_TYPE_PALETTE, `entries` colours (3 bytes each)
    // and their alphas.
    bool start(uint32_t width, uint32_t height, int type, const uint8_t* colours, const uint8_t* alphas, int entries,
               std::string& error) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err_, png_failed, png_quiet);
        if (png_) info_ = png_create_info_struct(png_);
        // Checked by hand because the jump is not set yet; libpng answers a failed allocation here
        // with null.
        if (!png_ || !info_) {
            error = "cannot encode a PNG tile: not enough memory";
            return false;
        }
        if (setjmp(err_.jump)) return failed(error);
        png_set_write_fn(png_, &out_, png_append, png_no_flush);
        // Tiles are many and small: a fast level costs little in size, a slow one much in time.
        png_set_compression_level(png_, 3);
        // By zlib's formula, 10 window bits and memory level 4 take about 4 + 8 = 12 KB a stream,
        // where its defaults of 15 and 8 take about 256 KB.
        png_set_compression_window_bits(png_, 10);
        png_set_compression_mem_level(png_, 4);
        png_set_compression_buffer_size(png_, 2048);
        png_set_IHDR(png_, info_, width, height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (type == PNG_COLOR_TYPE_PALETTE) {
            // Holds 256 colours, PNG's limit at 8 bits, so entries must be 1 to 256. libpng copies
            // the palette and the alphas, so neither has to outlive start.
            png_color palette[256];
            for (int i = 0; i < entries; ++i) palette[i] = {colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
            png_set_PLTE(png_, info_, palette, entries);
            png_set_tRNS(png_, info_, alphas, entries, nullptr);
        }
        // Runs png_append at once: out_ holds the signature and header before the first row
        // arrives.
        png_write_info(png_, info_);
        return true;
    }
    // Takes null pointers as well, so a start that failed halfway is covered.
    ~PngStream() override { png_destroy_write_struct(&png_, &info_); }
    bool rows(const uint8_t* first, size_t stride, uint32_t count, std::string& error) override {
        if (setjmp(err_.jump)) return failed(error);
        for (uint32_t k = 0; k < count; ++k) png_write_row(png_, const_cast<uint8_t*>(first + stride * k));
        return true;
    }
    // All the rows must have been given: libpng ends the compressed data with the last row, and
    // png_write_end only adds the closing chunks. The swap hands the bytes over without a copy.
    bool finish(std::vector<uint8_t>& out, std::string& error) override {
        if (setjmp(err_.jump)) return failed(error);
        png_write_end(png_, nullptr);
        out.swap(out_);
        return true;
    }

private:
    bool failed(std::string& error) {
        error = std::string("cannot encode a PNG tile: ") + err_.message;
        return false;
    }
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors err_{};
    std::vector<uint8_t> out_;
};

// Pixels must be packed, with no gap between rows, because the stride is worked out from the
// width.
bool encode_webp(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                 std::vector<uint8_t>& out, std::string& error) {
    std::vector<uint8_t> rgb;
    if (channels == 1) {  // WebP holds colour only
        // Each gray value is repeated as R, G and B: a 256 x 256 tile grows from 65536 to 196608
        // bytes. This comes before the stride is computed, which then uses 3 channels.
        rgb.resize(size_t(width) * height * 3);
        for (size_t i = 0; i < size_t(width) * height; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = pixels[i];
        pixels = rgb.data();
        channels = 3;
    }
    uint8_t* data = nullptr;
    int stride = int(width * channels);
    size_t size;
    // The lossless calls take no quality, so 100 and above all give the same result.
    if (quality >= 100)
        size = channels == 4 ? WebPEncodeLosslessRGBA(pixels, int(width), int(height), stride, &data)
                             : WebPEncodeLosslessRGB(pixels, int(width), int(height), stride, &data);
    else
        size = channels == 4 ? WebPEncodeRGBA(pixels, int(width), int(height), stride, float(quality), &data)
                             : WebPEncodeRGB(pixels, int(width), int(height), stride, float(quality), &data);
    // libwebp reports failure as size 0, for example for a side over 16383 pixels. Its buffer must
    // go back through WebPFree, which accepts null.
    if (size == 0) {
        WebPFree(data);
        error = "cannot encode a WebP tile";
        return false;
    }
    out.assign(data, data + size);
    WebPFree(data);
    return true;
}

// libwebp takes a whole picture: the tile's rows are held until the last.
class WebpStream final : public TileStream {
public:
    WebpStream(uint32_t width, uint32_t height, uint32_t channels, int quality)
        : width_(width), height_(height), channels_(channels), quality_(quality) {
        // Reserves the full tile at once, so adding rows does not reallocate.
        pixels_.reserve(size_t(width) * height * channels);
    }
    // Drops any gap between rows that stride leaves, as encode_webp needs them packed. Encoding
    // errors appear only in finish.
    bool rows(const uint8_t* first, size_t stride, uint32_t count, std::string&) override {
        for (uint32_t k = 0; k < count; ++k)
            pixels_.insert(pixels_.end(), first + stride * k, first + stride * k + size_t(width_) * channels_);
        return true;
    }
    bool finish(std::vector<uint8_t>& out, std::string& error) override {
        return encode_webp(pixels_.data(), width_, height_, channels_, quality_, out, error);
    }

private:
    uint32_t width_, height_, channels_;
    int quality_;
    std::vector<uint8_t> pixels_;
};

// Owns the stream and destroys it on return. A null stream means that its factory failed and has
// set the error, so the chain of && stops there and keeps that message.
bool encode_whole(std::unique_ptr<TileStream> stream, const uint8_t* pixels, size_t stride, uint32_t height,
                  std::vector<uint8_t>& out, std::string& error) {
    return stream && stream->rows(pixels, stride, height, error) && stream->finish(out, error);
}

// Here keep_rgb tells the two uses apart: tile_stream passes false for ordinary YCbCr pictures,
// encode_rgb_jpeg true.
std::unique_ptr<TileStream> jpeg_stream(uint32_t width, uint32_t height, uint32_t channels, int quality,
                                        bool keep_rgb, std::string& error) {
    auto s = std::make_unique<JpegStream>();
    if (!s->start(width, height, channels, quality, keep_rgb, error)) return nullptr;
    return s;
}

}  // namespace

std::unique_ptr<TileStream> tile_stream(TileFormat format, uint32_t width, uint32_t height, uint32_t channels,
                                        int quality, std::string& error) {
    switch (format) {
        case TileFormat::jpeg: return jpeg_stream(width, height, channels, quality, false, error);
        case TileFormat::png: {
            // Indexed by channels, which must be 1 to 4; entry 0 only fills the place. 3 gives RGB
            // and 4 gives RGBA.
            const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                  PNG_COLOR_TYPE_RGBA};
            auto s = std::make_unique<PngStream>();
            if (!s->start(width, height, types[channels], nullptr, nullptr, 0, error)) return nullptr;
            return s;
        }
        // Has no start step, as libwebp is not called until finish.
        case TileFormat::webp: return std::make_unique<WebpStream>(width, height, channels, quality);
    }
    return nullptr;
}

// Rows given to this stream hold one palette index a byte, each below entries.
std::unique_ptr<TileStream> indexed_png_stream(uint32_t width, uint32_t height, const uint8_t* colours,
                                               const uint8_t* alphas, int entries, std::string& error) {
    auto s = std::make_unique<PngStream>();
    if (!s->start(width, height, PNG_COLOR_TYPE_PALETTE, colours, alphas, entries, error)) return nullptr;
    return s;
}

// The stride is width * channels, so the pixels must be packed.
bool encode_tile(TileFormat format, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                 int quality, std::vector<uint8_t>& out, std::string& error) {
    return encode_whole(tile_stream(format, width, height, channels, quality, error), pixels,
                        size_t(width) * channels, height, out, error);
}

bool encode_rgb_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels, int quality,
                     std::vector<uint8_t>& out, std::string& error) {
    return encode_whole(jpeg_stream(width, height, channels, quality, true, error), pixels, size_t(width) * channels,
                        height, out, error);
}

bool encode_indexed_png(const uint8_t* indices, uint32_t width, uint32_t height, const uint8_t* colours,
                        const uint8_t* alphas, int entries, std::vector<uint8_t>& out, std::string& error) {
    // The second width is the stride, at one byte a pixel.
    return encode_whole(indexed_png_stream(width, height, colours, alphas, entries, error), indices, width, height,
                        out, error);
}

namespace {

// Lets the unique_ptr below free a thread's compressor when the level changes or the thread ends.
struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool deflate_tile(const uint8_t* bytes, size_t n, int level, std::vector<uint8_t>& out, std::string& error) {
    // One compressor a thread, kept: it costs its tables to make, and the pool's threads stay.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    thread_local int compressor_level = -1;
    // A compressor is tied to its level, so another level means a new one. If the allocation fails
    // the pointer stays null, and the next call tries again.
    if (!compressor || compressor_level != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressor_level = level;
    }
    if (!compressor) {
        error = "cannot compress a tile: not enough memory";
        return false;
    }
    // Sized for the worst case, so that data which does not shrink still fits; libdeflate returns
    // 0 when the output has no room. The vector is then cut to the real size.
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
        // Goes from right to left, so that the left neighbour is still the original value: gray
        // 10, 12, 15 becomes 10, 2, 3. Differences wrap at 256: 5 after 250 gives 11, and a reader
        // gets 250 + 11 - 256 = 5 back. The loop stops at index channels, so the first pixel of a
        // row stays as it is and a row of one pixel is unchanged.
        for (size_t i = row; i-- > channels;) r[i] = uint8_t(r[i] - r[i - channels]);
    }
}
