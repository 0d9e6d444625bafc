// An independent step-by-step marker drawer, to check centremark's output against: plain stdio,
// its own decoding, no code shared with the tool. It handles well-formed inputs only.
//   plain_reference L IMAGE CENTRES OUTPUT
//
// Every step j of [-L, L) is tested pixel by pixel as the definition says. For half-lengths too
// long to walk (over 2^24 here) the axis walk is narrowed to the steps that can land inside: of c
// and s the larger in size, k, is at least 1/sqrt(2), and its offset trunc(j k) must lie in a range
// of at most max(W, H) values, so j lies within (range +- 1) / k; a margin of 8 steps covers the
// rounding. The bars are walked whole after clipping their ends to the image.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static uint32_t u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

static float f32(const uint8_t* p) {
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float f;
    static_assert(sizeof f == sizeof bits);
    __builtin_memcpy(&f, &bits, sizeof f);
    return f;
}

static std::vector<uint8_t> slurp(const char* path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path, "rb");
    if (!f) return bytes;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    int64_t L = std::atoll(argv[1]);
    std::vector<uint8_t> image = slurp(argv[2]), centres = slurp(argv[3]);
    if (image.size() < 8 || centres.size() < 12) return 1;
    int64_t W = u16(&image[0]), H = u16(&image[2]);
    uint64_t count = uint64_t(W) * uint64_t(H) * u16(&image[4]) * u16(&image[6]);
    if (image.size() < 8 + count) return 1;
    image.resize(8 + count);
    uint8_t* data = image.data() + 8;
    auto mark = [&](int64_t px, int64_t py) {
        if (px >= 0 && px < W && py >= 0 && py < H && uint64_t(py * W + px) < count) data[py * W + px] = 127;
    };
    int64_t n = int64_t(std::trunc(f32(&centres[8])));
    for (int64_t k = 0; k < n && 12 + 12 * (k + 1) <= int64_t(centres.size()); ++k) {
        const uint8_t* r = &centres[12 + 12 * k];
        double fx = f32(r), fy = f32(r + 4);
        float angle = f32(r + 8);
        if (!(fx > -1 && fx < double(W) && fy > -1 && fy < double(H))) continue;  // outside: no marker
        int64_t x = int64_t(fx), y = int64_t(fy);
        for (int64_t j = std::max(-L, -x - 1); j < std::min(L, W - x + 1); ++j) mark(x + j, y);
        for (int64_t j = std::max(-L, -y - 1); j < std::min(L, H - y + 1); ++j) mark(x, y + j);
        if (!std::isfinite(angle)) continue;
        double rad = (double(angle) * 3.141592653589793) * 0.005555555555555556;
        double c = std::cos(rad), s = std::sin(rad);
        int64_t from = -L, to = L;
        if (L > (1 << 24)) {
            bool by_column = std::fabs(c) >= std::fabs(s);
            double kk = by_column ? c : s;
            double low = by_column ? double(-x) : double(y - H + 1);
            double high = by_column ? double(W - x - 1) : double(y);
            double a = (low - 1) / kk, b = (high + 1) / kk;
            if (a > b) std::swap(a, b);
            from = std::max(from, int64_t(std::floor(a)) - 8);
            to = std::min(to, int64_t(std::ceil(b)) + 9);
        }
        for (int64_t j = from; j < to; ++j) mark(x + int64_t(double(j) * c), y - int64_t(double(j) * s));
    }
    FILE* out = std::fopen(argv[4], "wb");
    if (!out) return 1;
    bool ok = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
