// Marker drawing: pure functions on the pixel bytes of an image, W pixels a row, H rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kMarkValue = 127;

// The pixels at hand: the whole image, or a band of its rows while the rest is not in memory.
struct Pixels {
    // Row first_row onwards, W bytes a row: pixel (x, y) is data[(y - first_row) * W + x]. May be
    // shorter than the band: pixels beyond it are skipped.
    std::span<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    // Only rows in [first_row, end_row) are marked.
    int64_t first_row = 0;
    int64_t end_row = INT64_MAX;
    // What the bars and the axis line set: centremark's mark value, or labels for a mask.
    uint8_t cross_value = kMarkValue;
    uint8_t axis_value = kMarkValue;
};

// Sets (column, row) to `value` when it lies inside the image, its row band and the data.
void set_mark(Pixels image, int64_t column, int64_t row, uint8_t value);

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
// The same for any range of steps.
StepRange line_steps_inside(const AxisLine& line, StepRange steps, int64_t width, int64_t first_row, int64_t end_row);

// A segment from (x0, y0) towards (x1, y1) by the axis lines' rule: n = max(|x1 - x0|, |y1 - y0|)
// steps j of [0, n), at column x0 + trunc(j c) and row y0 - trunc(j s) with c = (x1 - x0) / n and
// s = (y0 - y1) / n. The end point is the next segment's first step, so a ring of segments is
// closed and no pixel is set twice at a vertex. Only the steps inside the band are taken.
void draw_segment(Pixels image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t value);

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

// The marker of a centre: its x and y truncated toward zero, its angle as given.
Marker marker_of(float x, float y, float angle);

// Whether a marker's centre lies in the image: its column and row, compared as unsigned 32-bit
// values, below the width and the height (so any negative one is outside).
bool marker_inside(const Marker& marker, uint32_t width, uint32_t height);

// Markers sorted by row, for draw_markers_in_band.
void sort_markers(Marker* markers, size_t count);

// Draws, of markers sorted by row, the parts that fall in the band of rows of `image`: the bars of
// every marker, then the axis lines over them (where bars and axis lines carry different values, an
// axis line shows wherever it crosses a bar). The pixels are the same whether the rows come in one
// band or several, and the cost of a band grows with the markers that reach it, not with `count`.
void draw_markers_in_band(Pixels image, int32_t half_length, const Marker* markers, size_t count);
