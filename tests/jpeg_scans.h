// A valid gray progressive JPEG of one flat colour whose script refines every AC coefficient on
// its own, bit by bit: one DC scan, then for each of the 63 AC coefficients a first scan at
// `bits` bits down and `bits` refinements (at bits 13: 883 scans). Every AC scan is a few runs of
// empty blocks (EOB runs), so the file stays small while every scan visits every block. Written
// by hand, since libjpeg's encoder allows 10 bits at most and takes a minute on 8192 x 8192.
// `bits` -1: the DC scan alone, a flat picture of the fewest bytes its blocks can take.
#pragma once

#include <cstdint>
#include <vector>

namespace pictures {

class JpegBits {
public:
    explicit JpegBits(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = uint8_t(byte_ << 1 | ((value >> i) & 1));
            if (++filled_ == 8) emit();
        }
    }
    // Pads the last byte with ones, as the format asks.
    void flush() {
        while (filled_ != 0) put(1, 1);
    }

private:
    void emit() {
        out_.push_back(byte_);
        if (byte_ == 0xff) out_.push_back(0);  // stuffed
        byte_ = 0;
        filled_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t byte_ = 0;
    int filled_ = 0;
};

inline void jpeg_segment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& body) {
    out.insert(out.end(), {0xff, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)});
    out.insert(out.end(), body.begin(), body.end());
}

inline std::vector<uint8_t> jpeg_of_many_scans(uint16_t width, uint16_t height, int bits = 13) {
    std::vector<uint8_t> f = {0xff, 0xd8};
    std::vector<uint8_t> dqt = {0};
    dqt.resize(65, 1);
    jpeg_segment(f, 0xdb, dqt);
    jpeg_segment(f, 0xc2, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), 1, 1, 0x11, 0});
    // DC table 0: one code, "0", for a difference of category 0. AC table 0: the 15 EOB-run
    // symbols (run of 2^r blocks and r more bits), 4 bits each, code r for symbol r << 4.
    std::vector<uint8_t> dht = {0x00, 1};
    dht.resize(17, 0);
    dht.push_back(0);
    std::vector<uint8_t> ac = {0x10, 0, 0, 0, 15};
    ac.resize(17, 0);
    for (uint8_t r = 0; r < 15; ++r) ac.push_back(uint8_t(r << 4));
    dht.insert(dht.end(), ac.begin(), ac.end());
    jpeg_segment(f, 0xc4, dht);
    const uint64_t blocks = uint64_t((width + 7) / 8) * ((height + 7) / 8);
    auto scan = [&](uint8_t first, uint8_t last, uint8_t high, uint8_t low) {
        jpeg_segment(f, 0xda, {1, 1, 0x00, first, last, uint8_t(high << 4 | low)});
        JpegBits b(f);
        if (first == 0) {
            for (uint64_t i = 0; i < blocks; ++i) b.put(0, 1);
        } else {
            for (uint64_t left = blocks; left > 0;) {
                const uint64_t run = left < 32767 ? left : 32767;
                int r = 0;
                while ((run >> (r + 1)) != 0) ++r;
                b.put(uint32_t(r), 4);
                b.put(uint32_t(run - (uint64_t(1) << r)), r);
                left -= run;
            }
        }
        b.flush();
    };
    scan(0, 0, 0, 0);
    for (uint8_t k = 1; bits >= 0 && k < 64; ++k) {
        scan(k, k, 0, uint8_t(bits));
        for (int a = bits; a > 0; --a) scan(k, k, uint8_t(a), uint8_t(a - 1));
    }
    f.insert(f.end(), {0xff, 0xd9});
    return f;
}

}  // namespace pictures
