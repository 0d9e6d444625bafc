// Netpbm by hand, read row by row: P5 and P6 (binary; maxval above 255 means 16-bit big-endian
// samples), P2 and P3 (ASCII), the bilevel P4 (packed bits) and P1 (ASCII digits), where 1 is black
// and which are read as 0 and 255, and P7 (PAM: GRAYSCALE, RGB, BLACKANDWHITE, where 0 is black, and
// their _ALPHA forms); P5 and P6 written.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/formats.h"

namespace {

// Reading and writing each begin with a factory that builds an object and runs its start; a failed
// start gives null and an error text. On input, start parses the header, checks the dimensions,
// maxval and bytes left, and leaves the source at the first pixel, so decode_rows can continue
// from there without tracking a row number. Rows are therefore taken once, from top to bottom. On
// output, start puts the header and each write_rows puts its band, converted first where the
// file's layout differs from memory. 16-bit samples are in native byte order in memory and are
// swapped as needed on the way.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and '#' comments that run to the end of the line.
void skip_space(ByteSource& src) {
    // Each turn takes one white space character or one whole comment, so comments and blanks may
    // alternate freely before a value.
    for (;;) {
        int c = src.get();
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = src.get();
        } else if (!is_space(c)) {
            // The first byte that belongs to the next value is given back; at the end of the data
            // there is none to give back.
            if (c >= 0) src.seek(src.tell() - 1);
            return;
        }
    }
}

// A decimal number; values past 2^40 stop growing, to be refused by their reader.
bool read_number(ByteSource& src, uint64_t& v) {
    // A failure on the first byte consumes nothing, so the caller can still tell a wrong character
    // from the end of the file.
    int c = src.get();
    if (c < '0' || c > '9') {
        if (c >= 0) src.seek(src.tell() - 1);
        return false;
    }
    // The limit is tested before each multiplication, so v stays below about 1.1 * 10^13 and
    // cannot wrap, while the remaining digits are still consumed. For "255" v goes 2, 25, 255.
    v = 0;
    for (; c >= '0' && c <= '9'; c = src.get())
        if (v < (uint64_t(1) << 40)) v = v * 10 + uint64_t(c - '0');
    // The separator stays unread. The binary kinds depend on this: start checks that very
    // character as the end of the header.
    if (c >= 0) src.seek(src.tell() - 1);
    return true;
}

// Stores in native byte order; memcpy because p points into a byte buffer that need not be aligned
// for uint16_t.
inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Needs a successful start before decode_rows, since kind_, info_ and packed_ decide how rows are
// read. It owns its source.
class PnmReader final : public ImageReader {
public:
    explicit PnmReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}

    bool start(std::string& error) {
        // Zeroed so that a source with fewer than two bytes leaves a kind outside '1' to '7' and
        // is refused.
        uint8_t magic[2] = {};
        src_->read(magic, 2);
        kind_ = char(magic[1]);
        if (kind_ < '1' || kind_ > '7') {
            error = std::string("a Netpbm P") + kind_ + " file; P1 to P7 are read";
            return false;
        }
        ascii_ = kind_ == '1' || kind_ == '2' || kind_ == '3';
        bilevel_ = kind_ == '1' || kind_ == '4';
        info_.format = ImageFormat::pnm;
        info_.channels = kind_ == '3' || kind_ == '6' ? kRgb : kGray;
        info_.details = std::string("P") + kind_ + (ascii_ ? " (ASCII)" : "");
        // P1 and P4 have no maxval field; the 1 left here passes the range check below and selects
        // 8-bit samples.
        uint64_t width = 0, height = 0, maxval = 1;
        if (kind_ == '7') {
            if (!read_pam_header(width, height, maxval, error)) return false;
        } else {
            static const char* const kNames[3] = {"width", "height", "maxval"};
            uint64_t* fields[3] = {&width, &height, &maxval};
            for (int i = 0; i < (bilevel_ ? 2 : 3); ++i) {
                skip_space(*src_);
                if (!read_number(*src_, *fields[i])) {
                    error = std::string("the header has no ") + kNames[i];
                    return false;
                }
            }
        }
        // This makes the casts to 32 bits below exact. A number that read_number stopped growing
        // is at least 2^40, so it is refused here too.
        if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) {
            error = "the header gives " + size_text(width, height) + " pixels";
            return false;
        }
        if (maxval == 0 || maxval > 65535) {
            error = "maxval " + std::to_string(maxval) + " is outside 1..65535";
            return false;
        }
        // One and no more, because a first pixel byte of 10 or 32 looks like white space. ASCII
        // samples skip their own white space, and the PAM header has already consumed the end of
        // its ENDHDR line.
        if (!ascii_ && kind_ != '7') {
            // Exactly one white space character ends the header; the pixels follow it.
            int c = src_->get();
            if (!is_space(c)) {
                error = "the header does not end with a white space character";
                return false;
            }
        }
        info_.width = uint32_t(width);
        info_.height = uint32_t(height);
        // The bilevel kinds are expanded to 0 and 255, hence 255. A BLACKANDWHITE PAM is not
        // bilevel_: its samples stay 0 and 1 with a max_value of 1.
        info_.max_value = bilevel_ ? 255 : uint32_t(maxval);
        info_.sample = maxval > 255 ? SampleType::u16 : SampleType::u8;
        // Binary: every sample's bytes (P4: a bit each, rows whole bytes). ASCII: a digit a sample
        // and a separator between two (P1: none needed).
        const uint64_t samples = product(product(width, height), info_.channels);
        // A lower bound in ASCII, as samples may have several digits: 2 x 1 pixels of P3 are 6
        // samples, at least 11 bytes. With no dimension 0 and at least one channel, the
        // subtraction cannot wrap.
        uint64_t need = ascii_ ? product(samples, 2) - 1 : product(samples, sample_bytes(info_.sample));
        if (kind_ == '1') need = samples;
        if (kind_ == '4') need = product((width + 7) / 8, height);
        // Comes before packed_ is allocated, so a header with a huge width cannot ask for a row
        // larger than the data present.
        if (src_->left() < need) {
            error = "the file holds " + std::to_string(src_->left()) + " bytes of pixels, too few for " +
                    size_text(width, height) + (ascii_ ? " in ASCII" : "") + " (truncated)";
            return false;
        }
        if (kind_ == '4') {
            try {
                packed_.resize(size_t((width + 7) / 8));
            } catch (const std::bad_alloc&) {
                error = "not enough memory for a row";
                return false;
            }
        }
        return true;
    }

    // rows must have room for count full rows, at two bytes a sample for u16. count is not
    // compared with the height here; the caller keeps the total within it.
    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t samples = size_t(info_.width) * info_.channels * count;
        if (kind_ == '1') return read_ascii_bits(rows, samples, error);
        if (kind_ == '4') return read_packed_bits(rows, count, error);
        return ascii_ ? read_ascii(rows, samples, error) : read_binary(rows, samples, error);
    }

private:
    // PAM: lines of KEYWORD VALUE up to ENDHDR, in any order; comments as in the other kinds.
    bool read_pam_header(uint64_t& width, uint64_t& height, uint64_t& maxval, std::string& error) {
        uint64_t depth = 0;
        // Which keywords were seen. The values cannot tell: maxval arrives as 1, so a header
        // without MAXVAL would otherwise pass.
        bool have[4] = {};
        std::string tuple;
        for (;;) {
            skip_space(*src_);
            std::string word;
            int end = src_->get();
            // Long words are consumed whole but kept to 32 characters, more than any keyword has,
            // so a cut word matches none. The character that ended the word stays in end.
            for (; end >= 0 && !is_space(end); end = src_->get())
                if (word.size() < 32) word += char(end);
            // skip_space stops only at a byte that is not white space or at the end of the data,
            // so an empty word means the data ran out.
            if (word.empty()) {
                error = "the PAM header has no ENDHDR";
                return false;
            }
            // After "\r\n" both characters are consumed; after a lone "\r" the next byte is
            // already a pixel and is given back.
            if (word == "ENDHDR") {
                // ENDHDR ends its line (read with the word); the pixels follow.
                if (end == '\r' && src_->get() != '\n') src_->seek(src_->tell() - 1);
                break;
            }
            if (word == "TUPLTYPE") {
                // If the keyword itself ended the line, the value is empty and the next line must
                // stay unread.
                int c = end == '\n' || end == '\r' ? end : src_->get();
                while (c == ' ' || c == '\t') c = src_->get();
                for (; c >= 0 && c != '\n' && c != '\r'; c = src_->get())
                    if (tuple.size() < 64) tuple += char(c);
                while (!tuple.empty() && is_space(tuple.back())) tuple.pop_back();
                continue;
            }
            static const char* const kKeys[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
            uint64_t* values[4] = {&width, &height, &depth, &maxval};
            int key = -1;
            for (int i = 0; i < 4; ++i)
                if (word == kKeys[i]) key = i;
            skip_space(*src_);
            // The test of key comes first, so values is never indexed with -1. A repeated keyword
            // replaces the earlier value.
            if (key < 0 || !read_number(*src_, *values[key])) {
                error = "the PAM header line " + word + (key < 0 ? " is not known" : " has no number");
                return false;
            }
            have[key] = true;
        }
        for (int i = 0; i < 4; ++i)
            if (!have[i]) {
                error = std::string("the PAM header has no ") + (i == 0 ? "WIDTH" : i == 1 ? "HEIGHT" : i == 2 ? "DEPTH" : "MAXVAL");
                return false;
            }
        // The tuple type names what the depth holds; without one, the depth alone.
        static const struct {
            const char* name;
            uint32_t depth;
        } kTuples[] = {{"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"RGB", 3}, {"BLACKANDWHITE_ALPHA", 2},
                       {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4}};
        // Without a tuple type, depths 1 to 4 are accepted as they are. With one, this starts
        // false and only a table entry of the same name and depth makes it true: RGB with DEPTH 4
        // gets the specific error, an unlisted name the general one below.
        bool known = tuple.empty() && depth >= 1 && depth <= 4;
        for (const auto& t : kTuples)
            if (tuple == t.name) {
                known = depth == t.depth;
                if (!known) {
                    error = "a PAM of TUPLTYPE " + tuple + " has DEPTH " + std::to_string(depth) + ", not " +
                            std::to_string(t.depth);
                    return false;
                }
            }
        if (!known) {
            error = "PAM TUPLTYPE \"" + tuple + "\" of DEPTH " + std::to_string(depth) +
                    " is not read (GRAYSCALE, RGB, BLACKANDWHITE and their _ALPHA forms are)";
            return false;
        }
        // rfind from position 0 is a prefix test, so BLACKANDWHITE_ALPHA is held to MAXVAL 1 as
        // well.
        if (tuple.rfind("BLACKANDWHITE", 0) == 0 && maxval != 1) {
            error = "a BLACKANDWHITE PAM has MAXVAL " + std::to_string(maxval) + ", not 1";
            return false;
        }
        // Replaces the gray that start assumed; start computes the bytes needed from this value
        // afterwards.
        info_.channels = uint32_t(depth);
        info_.details = "P7 (PAM" + (tuple.empty() ? std::string() : ", " + tuple) + ")";
        return true;
    }

    // P1: a digit a pixel, white space between them optional; 1 is black.
    bool read_ascii_bits(uint8_t* rows, size_t samples, std::string& error) {
        // One byte a pixel rather than read_number, which would take "1011" as a single number;
        // here it gives 0, 255, 0, 0.
        for (size_t i = 0; i < samples; ++i) {
            skip_space(*src_);
            int c = src_->get();
            if (c != '0' && c != '1') {
                error = c < 0 ? "the file ends early (truncated)" : "a P1 pixel is not 0 or 1";
                return false;
            }
            rows[i] = c == '1' ? 0 : 255;
        }
        return true;
    }

    // P4: each row whole bytes, the first pixel in the high bit; 1 is black.
    bool read_packed_bits(uint8_t* rows, uint32_t count, std::string& error) {
        const uint32_t width = info_.width;
        for (uint32_t r = 0; r < count; ++r) {
            if (src_->read(packed_.data(), packed_.size()) != packed_.size()) {
                error = "the file ends early (truncated)";
                return false;
            }
            uint8_t* out = rows + size_t(width) * r;
            // In a row 10 pixels wide, x = 9 is bit 6 of the second byte; the six low bits after
            // it are padding and are ignored.
            for (uint32_t x = 0; x < width; ++x) out[x] = (packed_[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
        return true;
    }

    // True means refused, with error already set, so callers return false at once.
    bool too_large(uint64_t v, std::string& error) const {
        if (v <= info_.max_value) return false;
        error = "a sample value " + std::to_string(v) + " is above maxval " + std::to_string(info_.max_value);
        return true;
    }

    // Reads straight into the caller's buffer and converts in place, without a second one. After a
    // failure, rows may hold a mixture of converted and raw samples.
    bool read_binary(uint8_t* rows, size_t samples, std::string& error) {
        const bool wide = info_.sample == SampleType::u16;
        const size_t bytes = samples * (wide ? 2 : 1);
        if (src_->read(rows, bytes) != bytes) {
            error = "the file ends early (truncated)";
            return false;
        }
        if (wide) {
            for (size_t i = 0; i < samples; ++i) {
                // Both bytes are combined before the store overwrites them: 1 and 2 become 258 on
                // any machine.
                uint16_t v = uint16_t(rows[2 * i] << 8 | rows[2 * i + 1]);
                if (too_large(v, error)) return false;
                store_u16(rows + 2 * i, v);
            }
        } else if (info_.max_value < 255) {
            // Skipped for a maxval of 255, which no byte can exceed.
            for (size_t i = 0; i < samples; ++i)
                if (too_large(rows[i], error)) return false;
        }
        return true;
    }

    bool read_ascii(uint8_t* rows, size_t samples, std::string& error) {
        const bool wide = info_.sample == SampleType::u16;
        for (size_t i = 0; i < samples; ++i) {
            uint64_t v = 0;
            skip_space(*src_);
            if (!read_number(*src_, v)) {
                // read_number gives a wrong character back, so nothing left really means the end
                // of the data.
                error = src_->left() == 0 ? "the file ends early (truncated)" : "a sample is not a decimal number";
                return false;
            }
            // Must precede the narrowing below: max_value is at most 255 for u8 and 65535 for u16,
            // so a value that passes fits its type.
            if (too_large(v, error)) return false;
            if (wide) store_u16(rows + 2 * i, uint16_t(v));
            else rows[i] = uint8_t(v);
        }
        return true;
    }

    std::unique_ptr<ByteSource> src_;
    char kind_ = '5';
    bool ascii_ = false;
    bool bilevel_ = false;  // P1 and P4
    // One packed P4 row, sized by start and reused for every row.
    std::vector<uint8_t> packed_;
};

// Keeps a reference to the output, which must outlive it. colour chooses P6; without it the shape
// must be gray, since P5 has one sample a pixel.
class PnmWriter final : public ImageWriter {
public:
    PnmWriter(OutputFile& out, const ImageInfo& shape, bool colour) : out_(out), shape_(shape), colour_(colour) {}

    bool start(std::string& error) {
        // The longest header, with two ten-digit dimensions and 65535, is 31 characters. Maxval
        // follows the sample type, not the shape's max_value, and samples are written unscaled.
        char head[64];
        int n = std::snprintf(head, sizeof head, "P%c\n%u %u\n%u\n", colour_ ? '6' : '5', unsigned(shape_.width),
                              unsigned(shape_.height), shape_.sample == SampleType::u16 ? 65535u : 255u);
        return put_bytes(out_, reinterpret_cast<const uint8_t*>(head), size_t(n), error);
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t samples = size_t(shape_.width) * shape_.channels * count;
        const bool wide = shape_.sample == SampleType::u16;
        const bool replicate = colour_ && shape_.channels == kGray;
        // 8-bit samples with the file's own channel count are already in its layout and go out
        // without a copy.
        if (!wide && !replicate) return put_bytes(out_, rows, samples, error);
        try {
            // 100 gray 16-bit samples written as P6 take 100 * 2 * 3 = 600 bytes. The buffer is
            // kept between calls.
            band_.resize(samples * (wide ? 2 : 1) * (replicate ? 3 : 1));
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a band of rows";
            return false;
        }
        uint8_t* o = band_.data();
        for (size_t i = 0; i < samples; ++i) {
            uint8_t b[2];
            size_t n = 1;
            if (wide) {
                uint16_t v;
                std::memcpy(&v, rows + 2 * i, 2);
                // Shifts give the high byte first whatever the machine's byte order.
                b[0] = uint8_t(v >> 8);
                b[1] = uint8_t(v);
                n = 2;
            } else {
                b[0] = rows[i];
            }
            // A gray sample is repeated whole, not byte by byte: 0x0102 becomes 01 02 01 02 01 02.
            for (int k = 0; k < (replicate ? 3 : 1); ++k, o += n) std::memcpy(o, b, n);
        }
        return put_bytes(out_, band_.data(), band_.size(), error);
    }

    // Nothing is held back between calls, so there is nothing left to write.
    bool finish(std::string&) override { return true; }

private:
    OutputFile& out_;
    ImageInfo shape_;
    bool colour_;
    std::vector<uint8_t> band_;
};

}  // namespace

// Takes over the source; if start fails, the source is destroyed with the reader.
std::unique_ptr<ImageReader> open_pnm(std::unique_ptr<ByteSource> src, std::string& error) {
    auto reader = std::make_unique<PnmReader>(std::move(src));
    if (!reader->start(error)) return nullptr;
    return reader;
}

// On success the header has already been handed to out, so the next bytes written there must be
// the rows.
std::unique_ptr<ImageWriter> pnm_writer(OutputFile& out, const ImageInfo& shape, bool colour, std::string& error) {
    auto writer = std::make_unique<PnmWriter>(out, shape, colour);
    if (!writer->start(error)) return nullptr;
    return writer;
}
