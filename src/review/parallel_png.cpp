/*
 * Splits a picture into bands, compresses them concurrently and writes them in order as the IDAT
 * chunks of one PNG. write_rows fills a band, send_band hands it to compress_band through a
 * future, and write_next takes the oldest result, so output order never depends on which band
 * finishes first. start must succeed before any rows arrive, since it writes the header and the
 * first bytes of the zlib stream; finish drains the queue and closes the stream. libpng is called
 * from the caller's thread only.
 */
#include "review/parallel_png.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <vector>

namespace {

// Rows of about this many bytes make a band: 2 * threads of them are in memory at most.
constexpr uint64_t kBandBytes = 256 << 10;

// One band's result. The checksum and the raw length are both needed to join it to the bands
// before it.
struct Compressed {
    std::vector<uint8_t> bytes;
    uLong adler = 1;
    uint64_t raw = 0;  // filtered bytes that went in
    bool ok = false;
};

// Sub filter, then raw deflate; the last band ends the stream, every other one is flushed to a
// byte boundary, so the next band's own stream continues it.
Compressed compress_band(std::vector<uint8_t> rows, uint64_t row_bytes, uint32_t channels, bool last) {
    Compressed c;
    uint32_t count = uint32_t(rows.size() / row_bytes);
    std::vector<uint8_t> filtered(size_t(count) * (row_bytes + 1));
    for (uint32_t y = 0; y < count; ++y) {
        const uint8_t* in = rows.data() + size_t(y) * row_bytes;
        uint8_t* out = filtered.data() + size_t(y) * (row_bytes + 1);
        out[0] = 1;  // Sub: each byte less the one a pixel before it
        std::memcpy(out + 1, in, std::min<uint64_t>(channels, row_bytes));
        // The first pixel has no left neighbour and is copied as it is. RGB bytes 10 20 30, 12 20
        // 29 become 10 20 30, 2 0 255, the last wrapping modulo 256. Sub looks at its own row
        // only, so a band needs nothing from the one before.
        for (uint64_t i = channels; i < row_bytes; ++i) out[1 + i] = uint8_t(in[i] - in[i - channels]);
    }
    // Frees the unfiltered rows before deflate allocates its own memory.
    rows = {};
    c.raw = filtered.size();
    c.adler = adler32_z(1, filtered.data(), filtered.size());
    z_stream z{};
    // Negative window bits give raw deflate, with no header or checksum per band: the writer adds
    // one of each for the whole stream.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return c;
    c.bytes.resize(deflateBound(&z, filtered.size()) + 16);
    z.next_in = filtered.data();
    z.avail_in = uInt(filtered.size());
    z.next_out = c.bytes.data();
    z.avail_out = uInt(c.bytes.size());
    int r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A finished stream reports Z_STREAM_END, while a flushed one reports Z_OK and must also have
    // consumed all its input.
    c.ok = last ? r == Z_STREAM_END : r == Z_OK && z.avail_in == 0;
    c.bytes.resize(c.bytes.size() - z.avail_out);
    deflateEnd(&z);
    return c;
}

struct PngContext {
    OutputFile* out = nullptr;
    char message[200] = "";
};

// libpng does not expect its error handler to return, so this jumps to the setjmp of whichever
// member made the call, which then returns false.
void on_error(png_structp png, png_const_charp text) {
    auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(c->message, sizeof c->message, "%s", text);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The message is stored before the jump, since the setjmp side learns only that something failed.
void write_output(png_structp png, png_bytep data, size_t n) {
    auto* c = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!output_write(*c->out, data, n)) {
        std::snprintf(c->message, sizeof c->message, "cannot write the output: %s",
                      errno ? std::strerror(errno) : "write failed");
        png_longjmp(png, 1);
    }
}

// Given explicitly because libpng's default flush would treat the context pointer as a FILE.
void flush_nothing(png_structp) {}

class ParallelPngWriter final : public ImageWriter {
public:
    ParallelPngWriter(OutputFile& out, const ImageInfo& shape, unsigned threads)
        : shape_(shape), threads_(std::max(1u, threads)) {
        context_.out = &out;
        row_bytes_ = uint64_t(shape.width) * shape.channels;
        // A row of 1000 RGB pixels is 3000 bytes, giving 87 rows a band. The inner limits of 1
        // keep the division and the clamp valid for empty shapes, which start refuses only later.
        band_rows_ = uint32_t(std::clamp<uint64_t>(kBandBytes / std::max<uint64_t>(row_bytes_, 1), 1,
                                                   std::max<uint32_t>(shape.height, 1)));
    }
    // Bands still being compressed are waited for by their futures.
    ~ParallelPngWriter() override { png_destroy_write_struct(&png_, pinfo_ ? &pinfo_ : nullptr); }

    bool start(std::string& error) {
        // One band is deflated in one call, whose sizes zlib counts in 32 bits.
        if (shape_.height == 0 || row_bytes_ == 0 || row_bytes_ > (uint64_t(1) << 30)) {
            error = "a PNG of " + std::to_string(shape_.width) + " x " + std::to_string(shape_.height) +
                    " pixels is not written here";
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context_, on_error, on_warning);
        pinfo_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!pinfo_) {
            error = "not enough memory";
            return false;
        }
        return done(write_header(), error);
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        while (count > 0) {
            // A full band is sent at once, so there is room here for at least one row.
            uint32_t take = std::min(count, band_rows_ - uint32_t(band_.size() / row_bytes_));
            band_.insert(band_.end(), rows, rows + size_t(take) * row_bytes_);
            rows += size_t(take) * row_bytes_;
            count -= take;
            rows_in_ += take;
            // The last band is usually short and goes out when the row count reaches the height.
            if (band_.size() == size_t(band_rows_) * row_bytes_ || rows_in_ == shape_.height)
                if (!send_band(error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        if (rows_in_ != shape_.height) {
            error = "the picture ended after " + std::to_string(rows_in_) + " of its rows";
            return false;
        }
        // The checksum is complete only once every pending band has been written.
        while (!pending_.empty())
            if (!write_next(error)) return false;
        // The zlib stream ends with the Adler-32 of all filtered bytes, high byte first. It can
        // have an IDAT chunk of its own because readers join their contents.
        uint8_t tail[4] = {uint8_t(adler_ >> 24), uint8_t(adler_ >> 16), uint8_t(adler_ >> 8), uint8_t(adler_)};
        return done(write_chunk("IDAT", tail, 4) && write_chunk("IEND", nullptr, 0), error);
    }

private:
    bool done(bool ok, std::string& error) {
        if (!ok) error = context_.message;
        return ok;
    }

    bool write_header() {
        // Set again in each member that calls libpng, since a jump into a function that has
        // returned is undefined.
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &context_, write_output, flush_nothing);
        // libpng's default limits would refuse pictures over a million pixels a side.
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        int type = shape_.channels == kRgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, pinfo_, shape_.width, shape_.height, 8, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png_, pinfo_);
        // The zlib header: deflate with a 32 KiB window, fastest compression (FLEVEL 0), no
        // dictionary; 0x7801 is a multiple of 31 as the check requires.
        static const uint8_t kZlibHeader[2] = {0x78, 0x01};
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>("IDAT"), kZlibHeader, 2);
        return true;
    }

    bool write_chunk(const char* name, const uint8_t* data, size_t n) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>(name), data, n);
        return true;
    }

    bool send_band(std::string& error) {
        bool last = rows_in_ == shape_.height;
        if (threads_ == 1) {
            // A deferred task runs inside get(), so with one thread the loop below compresses the
            // band here, in the caller's thread.
            pending_.push_back(std::async(std::launch::deferred, compress_band, std::move(band_), row_bytes_,
                                          shape_.channels, last));
        } else {
            pending_.push_back(std::async(std::launch::async, compress_band, std::move(band_), row_bytes_,
                                          shape_.channels, last));
        }
        // A moved-from vector has unspecified contents, and write_rows relies on the band's size
        // starting at 0.
        band_ = {};
        band_.reserve(size_t(band_rows_) * row_bytes_);
        // With 4 threads, the fourth pending band makes this wait for the oldest, leaving three.
        while (pending_.size() >= threads_)
            if (!write_next(error)) return false;
        return true;
    }

    // Writes the oldest band as an IDAT chunk once it is compressed.
    bool write_next(std::string& error) {
        // Blocks until the band is ready, and rethrows anything compress_band threw, such as a
        // failed allocation.
        Compressed c = pending_.front().get();
        pending_.pop_front();
        if (!c.ok) {
            error = "the compression failed";
            return false;
        }
        // Gives the checksum of the joined data from both parts and the second one's length, so
        // bands must be combined in picture order.
        adler_ = adler32_combine64(adler_, c.adler, z_off64_t(c.raw));
        return done(write_chunk("IDAT", c.bytes.data(), c.bytes.size()), error);
    }

    ImageInfo shape_;
    unsigned threads_;
    uint64_t row_bytes_ = 0;
    uint32_t band_rows_ = 1;
    // Rows accepted so far, not rows written.
    uint32_t rows_in_ = 0;
    std::vector<uint8_t> band_;
    std::deque<std::future<Compressed>> pending_;
    // 1 is the Adler-32 of no data, the right start for combining.
    uLong adler_ = 1;
    // libpng keeps this member's address, so the writer must not move once started.
    PngContext context_;
    png_structp png_ = nullptr;
    png_infop pinfo_ = nullptr;
};

}  // namespace

// The writer keeps a pointer to `out`, which must outlive it. Null means `error` says why.
std::unique_ptr<ImageWriter> parallel_png_writer(OutputFile& out, const ImageInfo& shape, unsigned threads,
                                                 std::string& error) {
    auto writer = std::make_unique<ParallelPngWriter>(out, shape, threads);
    if (!writer->start(error)) return nullptr;
    return writer;
}
