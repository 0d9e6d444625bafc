#include "annotate/draw.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kOneOver180 = 0.005555555555555556;
}

void set_mark(Pixels image, int64_t column, int64_t row) {
    if (column < 0 || column >= image.width || row < 0 || row >= image.height) return;
    uint64_t offset = uint64_t(row) * image.width + uint64_t(column);
    if (offset < image.data.size()) image.data[offset] = kMarkValue;
}

// All in 64 bits: x + L overflows 32 bits for large half-lengths.
void draw_cross(Pixels image, int32_t half_length, int32_t x, int32_t y) {
    int64_t L = half_length;
    for (int64_t c = std::max<int64_t>(0, x - L), end = std::min<int64_t>(x + L, image.width); c < end; ++c)
        set_mark(image, c, y);
    for (int64_t r = std::max<int64_t>(0, y - L), end = std::min<int64_t>(y + L, image.height); r < end; ++r)
        set_mark(image, x, r);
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

// Narrows [r.first, r.end) to the steps where at(j) lies in [0, size). at(j) is monotone along j:
// rising when `rising`, else falling (a constant is both).
template <class At>
void clip_to(StepRange& r, At at, bool rising, int64_t size) {
    if (rising) {
        r.first = first_step(r.first, r.end, [&](int64_t j) { return at(j) >= 0; });
        r.end = first_step(r.first, r.end, [&](int64_t j) { return at(j) >= size; });
    } else {
        r.first = first_step(r.first, r.end, [&](int64_t j) { return at(j) < size; });
        r.end = first_step(r.first, r.end, [&](int64_t j) { return at(j) < 0; });
    }
}

}  // namespace

StepRange axis_steps_inside(const AxisLine& line, int32_t half_length, uint16_t width, uint16_t height) {
    StepRange r{-int64_t(half_length), int64_t(half_length)};
    if (r.end <= r.first) return r;
    // The column grows with j when c >= 0; the row, which subtracts, falls when s >= 0. A zero of
    // either sign gives a constant, which fits both.
    clip_to(r, [&](int64_t j) { return line.column(j); }, line.c >= 0, width);
    clip_to(r, [&](int64_t j) { return line.row(j); }, !(line.s >= 0), height);
    return r;
}

void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    if (!std::isfinite(angle)) return;
    AxisLine line = axis_line(x, y, angle);
    StepRange r = axis_steps_inside(line, half_length, image.width, image.height);
    for (int64_t j = r.first; j < r.end; ++j) set_mark(image, line.column(j), line.row(j));
}

void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    draw_cross(image, half_length, x, y);
    draw_axis_line(image, half_length, x, y, angle);
}

void draw_markers(Pixels image, int32_t half_length, const Marker* markers, size_t count) {
    for (size_t k = 0; k < count; ++k) draw_marker(image, half_length, markers[k].x, markers[k].y, markers[k].angle);
}
