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

void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    if (!std::isfinite(angle)) return;
    // Multiplied by the double nearest 1/180, not divided by 180: the last bit decides some pixels.
    double radians = (double(angle) * kPi) * kOneOver180;
    double c = std::cos(radians);
    double s = std::sin(radians);
    int64_t L = half_length;
    for (int64_t j = -L; j < L; ++j) {
        // |j * c| <= 2^31, so the truncation always fits in 64 bits.
        int64_t column = x + int64_t(double(j) * c);
        int64_t row = y - int64_t(double(j) * s);
        set_mark(image, column, row);
    }
}

void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    draw_cross(image, half_length, x, y);
    draw_axis_line(image, half_length, x, y, angle);
}
