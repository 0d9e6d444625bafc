// PNG reading. libpng reads the signature and every chunk up to the pixels; the pixels of a
// non-interlaced PNG then come from png_idat.h (ISA-L's inflate beside the unfiltering), those of
// an interlaced one from libpng, row by row. Where the fast path meets anything but a plain
// stream, libpng reads the picture again from its start, passes over the rows already handed
// out and takes over: whatever is refused, libpng with its defaults refuses, with its message.
#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/png_glue.h"
#include "imageio/png_idat.h"

namespace {

// Deflate's largest expansion: 258 bytes from two bits.
constexpr uint64_t kDeflateRatio = 1032;

class PngReader final : public ImageReader {
public:
    explicit PngReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) { context_.src = src_.get(); }
    ~PngReader() override {
        fast_.reset();
        png_destroy_read_struct(&png_, pinfo_ ? &pinfo_ : nullptr, nullptr);
    }

    bool start(std::string& error) {
        if (!create(error)) return false;
        if (!read_header()) {
            error = context_.message;
            return false;
        }
        choose_fast_path();
        return true;
    }

    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        if (fast_) {
            if (fast_rows(rows, count)) return true;
            if (context_.message[0]) {  // a palette index past the palette, refused on either path
                error = context_.message;
                return false;
            }
            if (!restart(error)) return false;
        }
        const size_t row = size_t(row_bytes(info_));
        bool ok;
        if (!colours_.empty()) {
            ok = decode_indices(rows, count, row);
        } else if (passes_ == 1) {
            ok = decode_rows(rows, count, row);
        } else {
            ok = !whole_.empty() || decode_whole(row);
            if (ok) std::memcpy(rows, whole_.data() + row * next_row_, row * count);
        }
        if (!ok) error = context_.message;
        return ok;
    }

private:
    bool create(std::string& error) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context_, on_png_error, on_png_warning);
        pinfo_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!pinfo_) {
            error = "not enough memory";
            return false;
        }
        return true;
    }

    bool read_header() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_read_fn(png_, &context_, read_png_source);
        // libpng's own limit (a million pixels a side) would refuse pictures this layer can stream.
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kPassedOver, kPassedOverCount);
        png_read_info(png_, pinfo_);
        png_uint_32 width = png_get_image_width(png_, pinfo_);
        png_uint_32 height = png_get_image_height(png_, pinfo_);
        int type = png_get_color_type(png_, pinfo_);
        int depth = png_get_bit_depth(png_, pinfo_);
        bool interlaced = png_get_interlace_type(png_, pinfo_) != PNG_INTERLACE_NONE;
        uint32_t stored_channels = png_get_channels(png_, pinfo_);
        stored_ = {.width = width, .height = height, .channels = stored_channels, .depth = uint32_t(depth)};
        ImageInfo& i = info_;
        i.format = ImageFormat::png;
        i.width = width;
        i.height = height;
        i.sample = depth == 16 ? SampleType::u16 : SampleType::u8;
        i.max_value = depth == 16 ? 65535 : 255;
        std::snprintf(context_.message, sizeof context_.message, "%d-bit%s%s", depth,
                      type == PNG_COLOR_TYPE_PALETTE ? " palette" : "", interlaced ? ", interlaced" : "");
        i.details = context_.message;
        context_.message[0] = '\0';
        // The row buffers libpng allocates next follow the width; the whole image, for an
        // interlaced file, the height too. Both must be what the data present can really give.
        uint64_t stored_row = (uint64_t(width) * stored_channels * depth + 7) / 8 + 1;
        if (!can_hold(src_->left(), kDeflateRatio, product(stored_row, height))) {
            std::snprintf(context_.message, sizeof context_.message,
                          "%llu bytes of data cannot hold %u x %u pixels at any compression (truncated or corrupt)",
                          (unsigned long long)src_->left(), unsigned(width), unsigned(height));
            return false;
        }
        if (type == PNG_COLOR_TYPE_PALETTE) {
            png_set_packing(png_);  // one index a byte
            read_palette();
        }
        if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
        if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png_);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, pinfo_);
        i.channels = colours_.empty() ? png_get_channels(png_, pinfo_) : channels_;
        const uint64_t decoded_row = colours_.empty() ? row_bytes(i) : width;
        if (png_get_rowbytes(png_, pinfo_) != decoded_row) {
            std::snprintf(context_.message, sizeof context_.message, "unexpected row layout");
            return false;
        }
        return true;
    }

    // libpng stops after the first IDAT chunk's header: its length lies in the 8 bytes before.
    void choose_fast_path() {
        if (passes_ != 1 || src_->tell() < 8) return;
        uint8_t header[8];
        if (src_->read_at(src_->tell() - 8, header, 8) != 8 || std::memcmp(header + 4, "IDAT", 4) != 0) return;
        const uint32_t length = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
        try {
            fast_ = IdatRows::open(*src_, stored_, length);
        } catch (const std::bad_alloc&) {
            fast_.reset();
        }
    }

    // Rows from the fast path, turned into what libpng hands out here: samples of fewer bits
    // widened to bytes (gray scaled to 0..255, palette indices kept), 16-bit ones in the host's
    // order, a palette's indices as colours. False with context_.message empty: libpng decides.
    bool fast_rows(uint8_t* rows, uint32_t count) {
        const size_t out_row = size_t(row_bytes(info_));
        if (stored_.depth == 8 && colours_.empty()) return fast_->rows(rows, count);
        const size_t stored_row = size_t(fast_->row_bytes());
        const uint32_t band = std::min(count, rows_per_band(stored_row));
        try {
            scratch_.resize(stored_row * band);
            if (!colours_.empty()) indices_.resize(info_.width);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (uint32_t k = 0; k < count; k += band) {
            const uint32_t n = std::min(band, count - k);
            if (!fast_->rows(scratch_.data(), n)) return false;
            for (uint32_t j = 0; j < n; ++j) {
                const uint8_t* in = scratch_.data() + stored_row * j;
                uint8_t* out = rows + out_row * (k + j);
                if (colours_.empty()) {
                    widen(in, out);
                    continue;
                }
                if (stored_.depth < 8) widen(in, indices_.data());
                if (!expand(stored_.depth < 8 ? indices_.data() : in, out, next_row_ + k + j)) return false;
            }
        }
        return true;
    }

    // One stored row of 1, 2, 4 or 16-bit samples as libpng's transforms above give it.
    void widen(const uint8_t* in, uint8_t* out) const {
        const size_t samples = size_t(info_.width) * stored_.channels;
        if (stored_.depth == 16) {
            if (std::endian::native == std::endian::big) {
                std::memcpy(out, in, 2 * samples);
                return;
            }
            for (size_t i = 0; i < samples; ++i) {
                out[2 * i] = in[2 * i + 1];
                out[2 * i + 1] = in[2 * i];
            }
            return;
        }
        const unsigned bits = stored_.depth, per_byte = 8 / bits, mask = (1u << bits) - 1;
        const unsigned scale = colours_.empty() ? 255 / mask : 1;
        for (size_t x = 0; x < samples; ++x) {
            const unsigned shift = 8 - bits * (1 + unsigned(x % per_byte));
            out[x] = uint8_t(((in[x / per_byte] >> shift) & mask) * scale);
        }
    }

    // From the fast path to libpng: the picture read again from the start, the rows handed out
    // passed over.
    bool restart(std::string& error) {
        fast_.reset();
        png_destroy_read_struct(&png_, &pinfo_, nullptr);
        png_ = nullptr;
        pinfo_ = nullptr;
        colours_.clear();
        src_->seek(0);
        if (!create(error)) return false;
        if (!read_header()) {
            error = context_.message;
            return false;
        }
        std::vector<uint8_t> row;
        try {
            row.resize(colours_.empty() ? size_t(row_bytes(info_)) : info_.width);
        } catch (const std::bad_alloc&) {
            error = "not enough memory";
            return false;
        }
        for (uint32_t y = 0; y < next_row_; ++y)
            if (!decode_rows(row.data(), 1, row.size())) {
                error = context_.message;
                return false;
            }
        return true;
    }

    // A palette is expanded here, not by libpng, which gives an index past the palette's end the
    // colour black without a word; here such an index ends the read. With transparency: RGBA.
    void read_palette() {
        png_colorp palette = nullptr;
        int entries = 0;
        png_get_PLTE(png_, pinfo_, &palette, &entries);
        png_bytep alpha = nullptr;
        int transparent = 0;
        if (!png_get_tRNS(png_, pinfo_, &alpha, &transparent, nullptr)) transparent = 0;
        channels_ = transparent > 0 ? kRgba : kRgb;
        colours_.assign(size_t(entries), {0, 0, 0, 255});
        for (int k = 0; k < entries; ++k) {
            colours_[size_t(k)] = {palette[k].red, palette[k].green, palette[k].blue, 255};
            if (k < transparent) colours_[size_t(k)][3] = alpha[k];
        }
    }

    // Rows of indices, from the file or (interlaced) from the whole image of indices, as colours.
    bool decode_indices(uint8_t* rows, uint32_t count, size_t row) {
        const size_t width = info_.width;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* indices;
            if (passes_ == 1) {
                // The indices go at the end of the row they expand into, which they never overtake.
                uint8_t* at = rows + row * (k + 1) - width;
                if (!decode_rows(at, 1, width)) return false;
                indices = at;
            } else {
                if (whole_.empty() && !decode_whole(width)) return false;
                indices = whole_.data() + width * (next_row_ + k);
            }
            if (!expand(indices, rows + row * k, next_row_ + k)) return false;
        }
        return true;
    }

    bool expand(const uint8_t* indices, uint8_t* out, uint32_t y) {
        const size_t width = info_.width, n = channels_, entries = colours_.size();
        for (size_t x = 0; x < width; ++x) {
            const size_t index = indices[x];
            if (index >= entries) {
                std::snprintf(context_.message, sizeof context_.message,
                              "the pixel at column %zu, row %u has palette index %zu, past the palette's %zu colours (corrupt)",
                              x, unsigned(y), index, entries);
                return false;
            }
            std::memcpy(out + n * x, colours_[index].data(), n);
        }
        return true;
    }

    bool decode_rows(uint8_t* rows, uint32_t count, size_t row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        for (uint32_t k = 0; k < count; ++k) png_read_row(png_, rows + row * k, nullptr);
        return true;
    }

    // Adam7 fills every row on each pass: the whole image first, then bands from it.
    bool decode_whole(size_t row) {
        try {
            whole_.resize(row * info_.height);
        } catch (const std::bad_alloc&) {
            std::snprintf(context_.message, sizeof context_.message, "not enough memory for %s interlaced pixels",
                          size_text(info_.width, info_.height).c_str());
            return false;
        }
        return decode_passes(row);
    }

    bool decode_passes(size_t row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        for (int pass = 0; pass < passes_; ++pass)
            for (uint32_t y = 0; y < info_.height; ++y) png_read_row(png_, whole_.data() + row * y, nullptr);
        return true;
    }

    std::unique_ptr<ByteSource> src_;
    PngContext context_;
    png_structp png_ = nullptr;
    png_infop pinfo_ = nullptr;
    PngLayout stored_;
    int passes_ = 1;
    std::vector<uint8_t> whole_;
    std::vector<std::array<uint8_t, 4>> colours_;  // a palette's RGBA; empty for other PNGs
    uint32_t channels_ = kRgb;                      // what the palette expands to
    std::unique_ptr<IdatRows> fast_;                // null once libpng reads the pixels
    std::vector<uint8_t> scratch_, indices_;        // the fast path's stored rows, a row's indices
};

}  // namespace

std::unique_ptr<ImageReader> open_png(std::unique_ptr<ByteSource> src, std::string& error) {
    auto reader = std::make_unique<PngReader>(std::move(src));
    if (!reader->start(error)) return nullptr;
    return reader;
}
