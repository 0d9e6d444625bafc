// Netpbm gray and colour maps by hand: P5 and P6 (binary; maxval above 255 means 16-bit
// big-endian samples) and P2 and P3 (ASCII), read row by row; P5 and P6 written.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/formats.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and '#' comments that run to the end of the line.
void skip_space(ByteSource& src) {
    for (;;) {
        int c = src.get();
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = src.get();
        } else if (!is_space(c)) {
            if (c >= 0) src.seek(src.tell() - 1);
            return;
        }
    }
}

// A decimal number; values past 2^40 stop growing, to be refused by their reader.
bool read_number(ByteSource& src, uint64_t& v) {
    int c = src.get();
    if (c < '0' || c > '9') {
        if (c >= 0) src.seek(src.tell() - 1);
        return false;
    }
    v = 0;
    for (; c >= '0' && c <= '9'; c = src.get())
        if (v < (uint64_t(1) << 40)) v = v * 10 + uint64_t(c - '0');
    if (c >= 0) src.seek(src.tell() - 1);
    return true;
}

inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

class PnmReader final : public ImageReader {
public:
    explicit PnmReader(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}

    bool start(std::string& error) {
        uint8_t magic[2] = {};
        src_->read(magic, 2);
        char kind = char(magic[1]);
        if (kind != '2' && kind != '3' && kind != '5' && kind != '6') {
            error = std::string("a Netpbm P") + kind + " file; only P2, P3 (ASCII) and P5, P6 (binary) are read";
            return false;
        }
        ascii_ = kind == '2' || kind == '3';
        info_.format = ImageFormat::pnm;
        info_.channels = kind == '3' || kind == '6' ? kRgb : kGray;
        info_.details = std::string("P") + kind + (ascii_ ? " (ASCII)" : "");
        static const char* const kNames[3] = {"width", "height", "maxval"};
        uint64_t fields[3];
        for (int i = 0; i < 3; ++i) {
            skip_space(*src_);
            if (!read_number(*src_, fields[i])) {
                error = std::string("the header has no ") + kNames[i];
                return false;
            }
        }
        const uint64_t width = fields[0], height = fields[1], maxval = fields[2];
        if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) {
            error = "the header gives " + size_text(width, height) + " pixels";
            return false;
        }
        if (maxval == 0 || maxval > 65535) {
            error = "maxval " + std::to_string(maxval) + " is outside 1..65535";
            return false;
        }
        if (!ascii_) {
            // Exactly one white space character ends the header; the pixels follow it.
            int c = src_->get();
            if (!is_space(c)) {
                error = "the header does not end with a white space character";
                return false;
            }
        }
        info_.width = uint32_t(width);
        info_.height = uint32_t(height);
        info_.max_value = uint32_t(maxval);
        info_.sample = maxval > 255 ? SampleType::u16 : SampleType::u8;
        // Binary: every sample's bytes. ASCII: a digit a sample and a separator between two.
        const uint64_t samples = product(product(width, height), info_.channels);
        const uint64_t need = ascii_ ? product(samples, 2) - 1 : product(samples, sample_bytes(info_.sample));
        if (src_->left() < need) {
            error = "the file holds " + std::to_string(src_->left()) + " bytes of pixels, too few for " +
                    size_text(width, height) + (ascii_ ? " in ASCII" : "") + " (truncated)";
            return false;
        }
        return true;
    }

    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t samples = size_t(info_.width) * info_.channels * count;
        return ascii_ ? read_ascii(rows, samples, error) : read_binary(rows, samples, error);
    }

private:
    bool too_large(uint64_t v, std::string& error) const {
        if (v <= info_.max_value) return false;
        error = "a sample value " + std::to_string(v) + " is above maxval " + std::to_string(info_.max_value);
        return true;
    }

    bool read_binary(uint8_t* rows, size_t samples, std::string& error) {
        const bool wide = info_.sample == SampleType::u16;
        const size_t bytes = samples * (wide ? 2 : 1);
        if (src_->read(rows, bytes) != bytes) {
            error = "the file ends early (truncated)";
            return false;
        }
        if (wide) {
            for (size_t i = 0; i < samples; ++i) {
                uint16_t v = uint16_t(rows[2 * i] << 8 | rows[2 * i + 1]);
                if (too_large(v, error)) return false;
                store_u16(rows + 2 * i, v);
            }
        } else if (info_.max_value < 255) {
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
                error = src_->left() == 0 ? "the file ends early (truncated)" : "a sample is not a decimal number";
                return false;
            }
            if (too_large(v, error)) return false;
            if (wide) store_u16(rows + 2 * i, uint16_t(v));
            else rows[i] = uint8_t(v);
        }
        return true;
    }

    std::unique_ptr<ByteSource> src_;
    bool ascii_ = false;
};

class PnmWriter final : public ImageWriter {
public:
    PnmWriter(OutputFile& out, const ImageInfo& shape, bool colour) : out_(out), shape_(shape), colour_(colour) {}

    bool start(std::string& error) {
        char head[64];
        int n = std::snprintf(head, sizeof head, "P%c\n%u %u\n%u\n", colour_ ? '6' : '5', unsigned(shape_.width),
                              unsigned(shape_.height), shape_.sample == SampleType::u16 ? 65535u : 255u);
        return put_bytes(out_, reinterpret_cast<const uint8_t*>(head), size_t(n), error);
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t samples = size_t(shape_.width) * shape_.channels * count;
        const bool wide = shape_.sample == SampleType::u16;
        const bool replicate = colour_ && shape_.channels == kGray;
        if (!wide && !replicate) return put_bytes(out_, rows, samples, error);
        try {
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
                b[0] = uint8_t(v >> 8);
                b[1] = uint8_t(v);
                n = 2;
            } else {
                b[0] = rows[i];
            }
            for (int k = 0; k < (replicate ? 3 : 1); ++k, o += n) std::memcpy(o, b, n);
        }
        return put_bytes(out_, band_.data(), band_.size(), error);
    }

    bool finish(std::string&) override { return true; }

private:
    OutputFile& out_;
    ImageInfo shape_;
    bool colour_;
    std::vector<uint8_t> band_;
};

}  // namespace

std::unique_ptr<ImageReader> open_pnm(std::unique_ptr<ByteSource> src, std::string& error) {
    auto reader = std::make_unique<PnmReader>(std::move(src));
    if (!reader->start(error)) return nullptr;
    return reader;
}

std::unique_ptr<ImageWriter> pnm_writer(OutputFile& out, const ImageInfo& shape, bool colour, std::string& error) {
    auto writer = std::make_unique<PnmWriter>(out, shape, colour);
    if (!writer->start(error)) return nullptr;
    return writer;
}
