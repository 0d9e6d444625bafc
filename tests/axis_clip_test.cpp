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
                          float angle, int64_t from, int64_t to, uint8_t value = 127) {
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
        if (offset < data.size()) data[offset] = value;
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

    // The same steps, each once: the range holds exactly the steps that land inside; and so for a
    // band of rows, as drawing band by band asks.
    const int64_t bands[][2] = {{0, k.height}, {k.height / 3, k.height / 3 + 1}, {k.height / 4, k.height - 2}};
    for (const auto& band : bands) {
        if (band[1] <= band[0]) continue;
        // The band's rows, counted from its first: the same steps with the centre moved up.
        PlainWalk in_band = walk;
        if (band[0] != 0 || band[1] != k.height) {
            std::vector<uint8_t> scratch(size_t(k.width) * size_t(band[1] - band[0]));
            in_band = plain_axis_line(scratch, k.width, int(band[1] - band[0]), k.L, k.x, k.y - band[0], k.angle, from, to);
        }
        StepRange r = axis_steps_inside(axis_line(k.x, k.y, k.angle), k.L, k.width, band[0], band[1]);
        SCOPED_TRACE(::testing::Message() << "rows " << band[0] << " to " << band[1]);
        if (in_band.inside == 0) {
            EXPECT_LE(r.end, r.first);
        } else {
            EXPECT_EQ(r.first, in_band.first);
            EXPECT_EQ(r.end, in_band.last + 1);
            EXPECT_EQ(r.end - r.first, in_band.inside);
        }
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

// Many markers, drawn band by band, against the definition walked marker by marker: the bars of
// every marker, then the axis lines over them.
void plain_markers(std::vector<uint8_t>& data, int width, int height, int64_t L, const std::vector<Marker>& markers,
                   uint8_t cross, uint8_t axis) {
    auto mark = [&](int64_t px, int64_t py) {
        uint64_t offset = uint64_t(py) * uint64_t(width) + uint64_t(px);
        if (px >= 0 && px < width && py >= 0 && py < height && offset < data.size()) data[offset] = cross;
    };
    for (const Marker& m : markers) {
        // The bars' steps outside the image are left out of the walk: there are up to 2^32 of them.
        for (int64_t j = std::max(-L, -int64_t(m.x) - 1); j < std::min(L, width - int64_t(m.x) + 1); ++j) mark(m.x + j, m.y);
        for (int64_t j = std::max(-L, -int64_t(m.y) - 1); j < std::min(L, height - int64_t(m.y) + 1); ++j) mark(m.x, m.y + j);
    }
    for (const Marker& m : markers) {
        if (!std::isfinite(m.angle)) continue;
        int64_t from = INT64_MIN, to = INT64_MAX;
        if (L > 2'000'000) walk_window(width, height, m.x, m.y, m.angle, from, to);
        plain_axis_line(data, width, height, L, m.x, m.y, m.angle, from, to, axis);
    }
}

struct Scene {
    const char* what;
    int width, height;
    int count;
    int32_t L;
    int spread;  // centres fall within this many rows of each other's cluster; 0: all over the image
    uint8_t cross = 127, axis = 127;
};

TEST(MarkersInBands, MatchTheDefinitionWalkedMarkerByMarker) {
    // 4096 columns make sub-bands of 32 rows, so 300 rows take ten of them.
    const Scene scenes[] = {
        {.what = "short markers over many sub-bands", .width = 4096, .height = 300, .count = 400, .L = 20, .spread = 0},
        {.what = "markers taller than a sub-band", .width = 4096, .height = 300, .count = 150, .L = 100, .spread = 0},
        {.what = "markers longer than the image: every marked row full", .width = 4096, .height = 300, .count = 300,
         .L = INT32_MAX, .spread = 0},
        {.what = "clusters of long markers: long and short runs of full rows", .width = 4096, .height = 300,
         .count = 120, .L = 5000, .spread = 40},
        {.what = "bars that fill rows only together", .width = 1000, .height = 400, .count = 600, .L = 300, .spread = 0},
        {.what = "axis lines with a value of their own over full rows", .width = 4096, .height = 300, .count = 200,
         .L = INT32_MAX, .spread = 60, .cross = 1, .axis = 2},
        {.what = "a row wider than a sub-band", .width = 200000, .height = 4, .count = 30, .L = 150000, .spread = 0},
        {.what = "a single column", .width = 1, .height = 5000, .count = 50, .L = 3000, .spread = 0, .cross = 1, .axis = 2},
    };
    std::mt19937_64 random(20261222);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        const int W = scene.width, H = scene.height;
        std::vector<Marker> markers;
        int64_t cluster = pick(0, H - 1);
        for (int n = 0; n < scene.count; ++n) {
            if (scene.spread > 0 && n % 10 == 0) cluster = pick(0, H - 1);
            int64_t y = scene.spread > 0 ? std::clamp<int64_t>(cluster + pick(0, scene.spread), 0, H - 1) : pick(0, H - 1);
            float angle = pick(0, 2) == 0 ? kAngles[pick(0, std::size(kAngles) - 1)]
                                          : std::uniform_real_distribution<float>(-360, 360)(random);
            if (pick(0, 30) == 0) angle = std::nanf("");
            // A few centres outside the image: their bars and axis lines still reach in.
            int64_t x = pick(0, 20) == 0 ? pick(-50, W + 50) : pick(0, W - 1);
            if (pick(0, 40) == 0) y = pick(-50, H + 50);
            markers.push_back({int32_t(x), int32_t(y), angle});
        }
        sort_markers(markers.data(), markers.size());
        const size_t full = size_t(W) * size_t(H);
        std::vector<uint8_t> expected(full, 0);
        plain_markers(expected, W, H, scene.L, markers, scene.cross, scene.axis);

        auto pixels = [&](std::vector<uint8_t>& data, int64_t first_row, int64_t end_row) {
            Pixels p{data, uint32_t(W), uint32_t(H), first_row, end_row};
            p.cross_value = scene.cross;
            p.axis_value = scene.axis;
            return p;
        };
        std::vector<uint8_t> whole(full, 0);
        draw_markers_in_band(pixels(whole, 0, INT64_MAX), scene.L, markers.data(), markers.size());
        EXPECT_TRUE(whole == expected) << "the whole image at once";

        for (int64_t band_rows : {int64_t(1), int64_t(7), int64_t(100), int64_t(H)}) {
            // Each band in a buffer of its own, as a band read from a file is.
            std::vector<uint8_t> banded;
            for (int64_t row = 0; row < H; row += band_rows) {
                std::vector<uint8_t> band(size_t(W) * size_t(std::min<int64_t>(band_rows, H - row)), 0);
                draw_markers_in_band(pixels(band, row, row + band_rows), scene.L, markers.data(), markers.size());
                banded.insert(banded.end(), band.begin(), band.end());
            }
            EXPECT_TRUE(banded == expected) << "bands of " << band_rows << " rows";
        }

        // Data that ends inside a row: the pixels it holds, nothing beyond.
        size_t cut = size_t(pick(0, int64_t(full)));
        std::vector<uint8_t> short_data(cut, 0), expected_cut(expected.begin(), expected.begin() + cut);
        draw_markers_in_band(pixels(short_data, 0, INT64_MAX), scene.L, markers.data(), markers.size());
        EXPECT_TRUE(short_data == expected_cut) << "data cut after " << cut << " bytes";
    }
}

}  // namespace
