// PNG writing through libpng: row by row, or an 8-bit PNG compressed in bands on several threads,
// libpng then writing only the chunks.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/png_glue.h"
#include "platform/pool.h"

namespace {

// Bands of rows for several threads: each is filtered and deflated on its own (zlib level 1),
// ending on a byte boundary with a sync flush, so the bands joined in order are one valid zlib
// stream. Rows of about this many bytes make a band; 2 * threads of them are in memory at most.
// Every choice follows from the band's own rows, so the bytes do not depend on the number of threads.
constexpr uint64_t kBandBytes = 256 << 10;

struct Compressed {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    uint64_t raw = 0;  // filtered bytes that went in
    bool ok = false;
};

// Whether nearly every pixel of RGB rows is gray (R = G = B): a gray picture with colour marks.
bool mostly_gray(const std::vector<uint8_t>& rows, uint32_t channels) {
    if (channels != 3) return false;
    const size_t pixels = rows.size() / 3;
    size_t gray = 0;
    for (size_t p = 0; p < pixels; ++p) gray += rows[3 * p] == rows[3 * p + 1] && rows[3 * p] == rows[3 * p + 2];
    return gray >= pixels - pixels / 16;
}

// Filtered, then raw deflate; the last band ends the stream, every other one is flushed to a byte
// boundary, so the next band's own stream continues it. Colour rows: Sub (each byte less the one a
// pixel before it) and run-length matching, the fastest and, on photographs, the smallest at
// level 1. Gray rows in RGB repeat each difference three times, which runs cannot take but
// deflate's ordinary matching can: Up (each byte less the one above; `above` is the row before
// the band, empty at the top) and the default strategy, about 40 % smaller for the same time.
Compressed compress_band(const std::vector<uint8_t>& rows, const std::vector<uint8_t>& above, uint64_t row_bytes,
                         uint32_t channels, bool last) {
    Compressed c;
    uint32_t count = uint32_t(rows.size() / row_bytes);
    const bool up = mostly_gray(rows, channels);
    std::vector<uint8_t> filtered(size_t(count) * (row_bytes + 1));
    for (uint32_t y = 0; y < count; ++y) {
        const uint8_t* in = rows.data() + size_t(y) * row_bytes;
        uint8_t* out = filtered.data() + size_t(y) * (row_bytes + 1);
        const uint8_t* prior = y > 0 ? in - row_bytes : above.empty() ? nullptr : above.data();
        if (up) {
            out[0] = 2;
            if (prior)
                for (uint64_t i = 0; i < row_bytes; ++i) out[1 + i] = uint8_t(in[i] - prior[i]);
            else
                std::memcpy(out + 1, in, row_bytes);
            continue;
        }
        out[0] = 1;
        std::memcpy(out + 1, in, std::min<uint64_t>(channels, row_bytes));
        for (uint64_t i = channels; i < row_bytes; ++i) out[1 + i] = uint8_t(in[i] - in[i - channels]);
    }
    c.raw = filtered.size();
    c.adler = adler32_z(1, filtered.data(), filtered.size());
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, up ? Z_DEFAULT_STRATEGY : Z_RLE) != Z_OK) return c;
    c.bytes.resize(deflateBound(&z, filtered.size()) + 16);
    z.next_in = filtered.data();
    z.avail_in = uInt(filtered.size());
    z.next_out = c.bytes.data();
    z.avail_out = uInt(c.bytes.size());
    int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    c.ok = last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0;
    c.bytes.resize(c.bytes.size() - z.avail_out);
    deflateEnd(&z);
    return c;
}

// threads 0: libpng compresses the rows as they come. 1 or more (8-bit only): bands, that many at
// once (1: in the caller's thread); libpng then writes only the chunks.
class PngWriter final : public ImageWriter {
public:
    PngWriter(OutputFile& out, const ImageInfo& shape, unsigned threads)
        : shape_(shape), threads_(shape.sample == SampleType::u8 ? threads : 0) {
        context_.out = &out;
        row_bytes_ = row_bytes(shape);
        band_rows_ = uint32_t(std::clamp<uint64_t>(kBandBytes / std::max<uint64_t>(row_bytes_, 1), 1,
                                                   std::max<uint32_t>(shape.height, 1)));
    }
    // Bands still being compressed are waited for by their groups.
    ~PngWriter() override { png_destroy_write_struct(&png_, pinfo_ ? &pinfo_ : nullptr); }

    bool start(std::string& error) {
        // One band is deflated in one call, whose sizes zlib counts in 32 bits. (A width or height of
        // 0 never gets here: the layer refuses it first.)
        if (threads_ > 0 && row_bytes_ > (uint64_t(1) << 30)) {
            error = "a PNG of " + std::to_string(shape_.width) + " x " + std::to_string(shape_.height) +
                    " pixels is not written here";
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context_, on_png_error, on_png_warning);
        pinfo_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!pinfo_) {
            error = "not enough memory";
            return false;
        }
        return done(write_header(), error);
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        if (threads_ == 0) return done(write_some(rows, count, size_t(row_bytes_)), error);
        while (count > 0) {
            uint32_t take = std::min(count, band_rows_ - uint32_t(band_.size() / row_bytes_));
            band_.insert(band_.end(), rows, rows + size_t(take) * row_bytes_);
            rows += size_t(take) * row_bytes_;
            count -= take;
            rows_in_ += take;
            if (band_.size() == size_t(band_rows_) * row_bytes_ || rows_in_ == shape_.height)
                if (!send_band(error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        if (threads_ == 0) return done(write_end(), error);
        if (rows_in_ != shape_.height) {
            error = "the picture ended after " + std::to_string(rows_in_) + " of its rows";
            return false;
        }
        while (!pending_.empty())
            if (!write_next(error)) return false;
        uint8_t tail[4] = {uint8_t(adler_ >> 24), uint8_t(adler_ >> 16), uint8_t(adler_ >> 8), uint8_t(adler_)};
        return done(write_chunk("IDAT", tail, 4) && write_chunk("IEND", nullptr, 0), error);
    }

private:
    bool done(bool ok, std::string& error) {
        if (!ok) error = context_.message;
        return ok;
    }

    bool write_header() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &context_, write_png_output, flush_png_nothing);
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        int type = shape_.channels == kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        int depth = shape_.sample == SampleType::u16 ? 16 : 8;
        png_set_IHDR(png_, pinfo_, shape_.width, shape_.height, depth, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (threads_ > 0) {
            png_write_info(png_, pinfo_);
            // The zlib header: deflate with a 32 KiB window, fastest compression (FLEVEL 0), no
            // dictionary; 0x7801 is a multiple of 31 as the check requires.
            static const uint8_t kZlibHeader[2] = {0x78, 0x01};
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>("IDAT"), kZlibHeader, 2);
            return true;
        }
        // Fast and still compact: what each row differs from its left neighbour, in runs. Every
        // reader opens it; the defaults (level 6, every filter tried on each row) took four times as long.
        png_set_compression_level(png_, 1);
        png_set_compression_strategy(png_, Z_RLE);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_compression_buffer_size(png_, 256 << 10);
        png_write_info(png_, pinfo_);
        if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png_);
        return true;
    }

    bool write_some(const uint8_t* rows, uint32_t count, size_t row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        // libpng takes a non-const row but only reads it.
        for (uint32_t k = 0; k < count; ++k) png_write_row(png_, const_cast<uint8_t*>(rows + row * k));
        return true;
    }

    bool write_end() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_end(png_, nullptr);
        return true;
    }

    bool write_chunk(const char* name, const uint8_t* data, size_t n) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>(name), data, n);
        return true;
    }

    bool send_band(std::string& error) {
        bool last = rows_in_ == shape_.height;
        auto band = std::make_unique<PendingBand>();
        PendingBand* b = band.get();
        b->rows = std::move(band_);
        b->above = std::move(last_row_);
        last_row_.assign(b->rows.end() - long(row_bytes_), b->rows.end());
        auto compress = [b, row_bytes = row_bytes_, channels = shape_.channels, last] {
            b->result = compress_band(b->rows, b->above, row_bytes, channels, last);
        };
        if (threads_ == 1)
            compress();
        else
            b->group.add(compress);  // the pool's workers, or write_next's own thread
        pending_.push_back(std::move(band));
        band_ = std::move(spare_);  // a band written before: fresh memory costs the zeroing of its pages
        band_.clear();
        band_.reserve(size_t(band_rows_) * row_bytes_);
        while (pending_.size() >= threads_)
            if (!write_next(error)) return false;
        return true;
    }

    // Writes the oldest band as an IDAT chunk once it is compressed.
    bool write_next(std::string& error) {
        std::unique_ptr<PendingBand> band = std::move(pending_.front());
        pending_.pop_front();
        if (!band->group.wait(error)) return false;
        const Compressed& c = band->result;
        if (!c.ok) {
            error = "the compression failed";
            return false;
        }
        adler_ = adler32_combine64(adler_, c.adler, z_off64_t(c.raw));
        spare_ = std::move(band->rows);
        return done(write_chunk("IDAT", c.bytes.data(), c.bytes.size()), error);
    }

    ImageInfo shape_;
    unsigned threads_;
    uint64_t row_bytes_ = 0;
    uint32_t band_rows_ = 1;
    uint32_t rows_in_ = 0;
    std::vector<uint8_t> band_, spare_;
    std::vector<uint8_t> last_row_;  // of the band before, for the Up filter
    struct PendingBand {
        std::vector<uint8_t> rows, above;
        Compressed result;
        TaskGroup group;  // last: gone first, once its task has finished with the rest
    };
    std::deque<std::unique_ptr<PendingBand>> pending_;
    uLong adler_ = 1;
    PngContext context_;
    png_structp png_ = nullptr;
    png_infop pinfo_ = nullptr;
};

}  // namespace

std::unique_ptr<ImageWriter> png_writer(OutputFile& out, const ImageInfo& shape, unsigned threads,
                                       std::string& error) {
    auto writer = std::make_unique<PngWriter>(out, shape, threads);
    if (!writer->start(error)) return nullptr;
    return writer;
}
