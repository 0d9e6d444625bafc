// Marker drawing: pure functions on the pixel bytes of an image, W pixels a row, H rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kMarkValue = 127;

struct Pixels {
    std::span<uint8_t> data;  // may be shorter than W * H: pixels beyond it are skipped
    uint16_t width = 0;
    uint16_t height = 0;
    // Only rows in [first_row, end_row) are marked: a band of the image that is at hand while the
    // rest is not. Offsets stay those of the whole image.
    int64_t first_row = 0;
    int64_t end_row = INT64_MAX;
};

// Marks (column, row) when it lies inside the image, its row band and the data.
void set_mark(Pixels image, int64_t column, int64_t row);

// Horizontal bar on row y over columns [x - L, x + L), vertical bar on column x over rows
// [y - L, y + L), both clipped to the image.
void draw_cross(Pixels image, int32_t half_length, int32_t x, int32_t y);

// The steps of an axis line: for j in [-L, L), column x + trunc(j c) and row y - trunc(j s), with
// c and s the cosine and sine of the angle.
struct AxisLine {
    double c = 0;
    double s = 0;
    int64_t x = 0;
    int64_t y = 0;
    // |j * c| <= 2^31, so the truncations always fit in 64 bits.
    int64_t column(int64_t j) const { return x + int64_t(double(j) * c); }
    int64_t row(int64_t j) const { return y - int64_t(double(j) * s); }
};

AxisLine axis_line(int32_t x, int32_t y, float angle);

struct StepRange {
    int64_t first = 0;
    int64_t end = 0;  // one past the last step; end <= first when no step lands in the image
};

// The steps j of [-L, L) whose pixel lies in columns [0, width) and rows [first_row, end_row),
// found without walking the line: for a fixed c, j -> trunc(j c) is monotone, so the steps inside
// form one interval.
StepRange axis_steps_inside(const AxisLine& line, int32_t half_length, int64_t width, int64_t first_row,
                            int64_t end_row);

// For j in [-L, L): (x + trunc(j cos r), y - trunc(j sin r)), r the angle in radians. Only the steps
// inside the image are taken, so the cost is bounded by the image, not by L. An angle that is not
// finite has no direction and draws nothing.
void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle);

// The cross, then the axis line.
void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle);

struct Marker {
    int32_t x = 0;
    int32_t y = 0;
    float angle = 0;
};

// Markers sorted by row, for draw_markers_in_band.
void sort_markers(Marker* markers, size_t count);

// Draws, of markers sorted by row, the parts that fall in the band of rows of `image`.
void draw_markers_in_band(Pixels image, int32_t half_length, const Marker* markers, size_t count);
