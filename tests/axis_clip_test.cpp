// The clipped axis line against the plain step-by-step loop, on random and extreme cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "annotate/draw.h"

namespace {

// The definition, written out on its own: every j of [-L, L), each pixel tested on its own.
// `from` and `to` narrow the walk for half-lengths too large to walk; `walk_window` below says why
// that loses no pixel.
struct PlainWalk {
    int64_t inside = 0;  // steps that landed in the image
    int64_t first = INT64_MAX;
    int64_t last = INT64_MIN;
};

PlainWalk plain_axis_line(std::vector<uint8_t>& data, int width, int height, int64_t L, int64_t x, int64_t y,
                          float angle, int64_t from, int64_t to) {
    PlainWalk walk;
    double r = (double(angle) * 3.141592653589793) * 0.005555555555555556;
    double c = std::cos(r), s = std::sin(r);
    for (int64_t j = std::max(-L, from); j < std::min(L, to); ++j) {
        int64_t px = x + int64_t(double(j) * c);
        int64_t py = y - int64_t(double(j) * s);
        if (px < 0 || px >= width || py < 0 || py >= height) continue;
        ++walk.inside;
        walk.first = std::min(walk.first, j);
        walk.last = std::max(walk.last, j);
        uint64_t offset = uint64_t(py) * uint64_t(width) + uint64_t(px);
        if (offset < data.size()) data[offset] = 127;
    }
    return walk;
}

// The steps that can land inside, widened by a margin, for half-lengths too long to walk whole. Of
// c and s the larger in size, k, is at least 1/sqrt(2); its offset trunc(j k) must lie in a range of
// at most max(W, H) values, so j lies within (range +- 1) / k, give or take the rounding of j k.
void walk_window(int width, int height, int64_t x, int64_t y, float angle, int64_t& from, int64_t& to) {
    double r = (double(angle) * 3.141592653589793) * 0.005555555555555556;
    double c = std::cos(r), s = std::sin(r);
    bool by_column = std::fabs(c) >= std::fabs(s);
    double k = by_column ? c : s;
    double low = by_column ? double(-x) : double(y - height + 1);
    double high = by_column ? double(width - x - 1) : double(y);
    double a = (low - 1) / k, b = (high + 1) / k;
    if (a > b) std::swap(a, b);
    from = int64_t(std::floor(std::max(a, -4e9))) - 8;
    to = int64_t(std::ceil(std::min(b, 4e9))) + 9;
}

struct Case {
    int width, height;
    int32_t L, x, y;
    float angle;
    size_t data_size;
};

void check(const Case& k) {
    SCOPED_TRACE(::testing::Message() << k.width << "x" << k.height << " L=" << k.L << " centre (" << k.x << ","
                                      << k.y << ") angle " << k.angle << " data " << k.data_size);
    std::vector<uint8_t> expected(k.data_size, 0), got(k.data_size, 0);
    int64_t from = INT64_MIN, to = INT64_MAX;
    if (k.L > 2'000'000) walk_window(k.width, k.height, k.x, k.y, k.angle, from, to);
    PlainWalk walk = plain_axis_line(expected, k.width, k.height, k.L, k.x, k.y, k.angle, from, to);

    Pixels pixels{got, uint32_t(k.width), uint32_t(k.height)};
    draw_axis_line(pixels, k.L, k.x, k.y, k.angle);
    ASSERT_EQ(got, expected);

    // The same steps, each once: the range holds exactly the steps that land inside.
    StepRange r = axis_steps_inside(axis_line(k.x, k.y, k.angle), k.L, k.width, 0, k.height);
    if (walk.inside == 0) {
        EXPECT_LE(r.end, r.first);
    } else {
        EXPECT_EQ(r.first, walk.first);
        EXPECT_EQ(r.end, walk.last + 1);
        EXPECT_EQ(r.end - r.first, walk.inside);
    }
}

const float kAngles[] = {0, 30, 45, 90, 135, 180, 225, 270, 360, -90, -0.0f, 1e-30f, 89.99999f, 1e7f, -123.456f};

TEST(AxisLineClipped, MatchesThePlainLoopOnRandomCases) {
    std::mt19937_64 random(20240601);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    for (int n = 0; n < 4000; ++n) {
        Case k;
        k.width = int(pick(0, 40));
        k.height = int(pick(0, 40));
        int64_t reach = std::max(k.width, k.height) + 5;
        k.x = int32_t(pick(-reach, reach));
        k.y = int32_t(pick(-reach, reach));
        switch (pick(0, 9)) {
        case 0: k.L = int32_t(pick(100'000, 1'000'000)); break;
        case 1: k.L = int32_t(pick(-3, 0)); break;
        default: k.L = int32_t(pick(1, 80)); break;
        }
        k.angle = pick(0, 2) == 0 ? std::uniform_real_distribution<float>(-720, 720)(random)
                                  : kAngles[pick(0, std::size(kAngles) - 1)];
        size_t full = size_t(k.width) * size_t(k.height);
        k.data_size = pick(0, 4) == 0 ? size_t(pick(0, int64_t(full))) : full;
        check(k);
    }
}

TEST(AxisLineClipped, ExtremeHalfLengthsAndCentres) {
    const int32_t lengths[] = {INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 1, 1'000'000};
    const int32_t places[] = {0, 19, 39, -1, 40, INT32_MAX, INT32_MIN};
    for (int32_t L : lengths)
        for (float angle : kAngles)
            for (int32_t x : places)
                for (int32_t y : {0, 7, 29, INT32_MIN, INT32_MAX})
                    check({40, 30, L, x, y, angle, 40 * 30});
    // A single row and a single column image.
    for (float angle : kAngles) {
        check({1, 50, INT32_MAX, 0, 25, angle, 50});
        check({50, 1, INT32_MAX, 25, 0, angle, 50});
        check({50, 50, INT32_MAX, 25, 25, angle, 1000});  // data shorter than the image
    }
}

}  // namespace
