#include "annotate/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kOneOver180 = 0.005555555555555556;

int64_t first_row(const Pixels& image) { return std::max<int64_t>(0, image.first_row); }
int64_t end_row(const Pixels& image) { return std::min<int64_t>(image.height, image.end_row); }

// Where (column, row) of the band lies in its data.
uint64_t offset_of(const Pixels& image, int64_t column, int64_t row) {
    return uint64_t(row - image.first_row) * image.width + uint64_t(column);
}

// n pixels `step` bytes apart from `offset`, cut where the data ends.
void mark_run(Pixels image, uint64_t offset, uint64_t step, int64_t n, uint8_t value) {
    if (n <= 0 || offset >= image.data.size()) return;
    uint64_t fit = (image.data.size() - offset + step - 1) / step;
    uint64_t count = std::min<uint64_t>(uint64_t(n), fit);
    if (step == 1) {
        std::memset(image.data.data() + offset, value, count);
        return;
    }
    for (uint8_t* p = image.data.data() + offset; count > 0; --count, p += step) *p = value;
}

}  // namespace

void set_mark(Pixels image, int64_t column, int64_t row, uint8_t value) {
    if (column < 0 || column >= image.width || row < first_row(image) || row >= end_row(image)) return;
    uint64_t offset = offset_of(image, column, row);
    if (offset < image.data.size()) image.data[offset] = value;
}

// All in 64 bits: x + L overflows 32 bits for large half-lengths.
void draw_cross(Pixels image, int32_t half_length, int32_t x, int32_t y) {
    int64_t L = half_length;
    int64_t W = image.width;
    if (y >= first_row(image) && y < end_row(image)) {
        int64_t first = std::max<int64_t>(0, x - L);
        mark_run(image, offset_of(image, first, y), 1, std::min(x + L, W) - first, image.cross_value);
    }
    if (x >= 0 && x < W) {
        int64_t first = std::max(first_row(image), y - L);
        mark_run(image, offset_of(image, x, first), uint64_t(W), std::min(y + L, end_row(image)) - first,
                 image.cross_value);
    }
}

AxisLine axis_line(int32_t x, int32_t y, float angle) {
    // Multiplied by the double nearest 1/180, not divided by 180: the last bit decides some pixels.
    double radians = (double(angle) * kPi) * kOneOver180;
    return {std::cos(radians), std::sin(radians), x, y};
}

namespace {

// The first j of [lo, hi) where `reached` holds, or hi; `reached` turns from false to true once.
template <class Reached>
int64_t first_step(int64_t lo, int64_t hi, Reached reached) {
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (reached(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Narrows [r.first, r.end) to the steps where at(j) lies in [low, high). at(j) is monotone along
// j: rising when `rising`, else falling (a constant is both).
template <class At>
void clip_to(StepRange& r, At at, bool rising, int64_t low, int64_t high) {
    if (rising) {
        r.first = first_step(r.first, r.end, [&](int64_t j) { return at(j) >= low; });
        r.end = first_step(r.first, r.end, [&](int64_t j) { return at(j) >= high; });
    } else {
        r.first = first_step(r.first, r.end, [&](int64_t j) { return at(j) < high; });
        r.end = first_step(r.first, r.end, [&](int64_t j) { return at(j) < low; });
    }
}

}  // namespace

StepRange axis_steps_inside(const AxisLine& line, int32_t half_length, int64_t width, int64_t first_row,
                            int64_t end_row) {
    StepRange r{-int64_t(half_length), int64_t(half_length)};
    if (r.end <= r.first) return r;
    // The column grows with j when c >= 0; the row, which subtracts, falls when s >= 0. A zero of
    // either sign gives a constant, which fits both.
    clip_to(r, [&](int64_t j) { return line.column(j); }, line.c >= 0, 0, width);
    clip_to(r, [&](int64_t j) { return line.row(j); }, !(line.s >= 0), first_row, end_row);
    return r;
}

void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    if (!std::isfinite(angle)) return;
    AxisLine line = axis_line(x, y, angle);
    StepRange r = axis_steps_inside(line, half_length, image.width, first_row(image), end_row(image));
    for (int64_t j = r.first; j < r.end; ++j) set_mark(image, line.column(j), line.row(j), image.axis_value);
}

void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    draw_cross(image, half_length, x, y);
    draw_axis_line(image, half_length, x, y, angle);
}

int32_t truncate_to_int32(double value) {
    // Range-checked first: converting an out-of-range double is undefined behaviour.
    if (std::isnan(value)) return INT32_MIN;
    if (value >= 2147483648.0) return INT32_MAX;
    if (value <= -2147483649.0) return INT32_MIN;
    return int32_t(value);
}

Marker marker_of(float x, float y, float angle) { return {truncate_to_int32(x), truncate_to_int32(y), angle}; }

bool marker_inside(const Marker& m, uint32_t width, uint32_t height) {
    return uint32_t(m.x) < width && uint32_t(m.y) < height;
}

void sort_markers(Marker* markers, size_t count) {
    std::sort(markers, markers + count, [](const Marker& a, const Marker& b) { return a.y < b.y; });
}

void draw_markers_in_band(Pixels image, int32_t half_length, const Marker* markers, size_t count) {
    // A marker reaches rows y - L (the vertical bar) to y + L (the axis line at 90 degrees), so
    // only centres within L rows of the band can touch it.
    int64_t reach = std::max<int64_t>(half_length, 0);
    const Marker* end = markers + count;
    const Marker* first = std::lower_bound(markers, end, first_row(image) - reach,
                                           [](const Marker& m, int64_t row) { return m.y < row; });
    for (const Marker* m = first; m != end && m->y < end_row(image) + reach; ++m)
        draw_marker(image, half_length, m->x, m->y, m->angle);
}
