// Marker drawing: pure functions on the pixel bytes of an image, W pixels a row, H rows.
#pragma once

#include <cstdint>
#include <span>

constexpr uint8_t kMarkValue = 127;

struct Pixels {
    std::span<uint8_t> data;  // may be shorter than W * H: pixels beyond it are skipped
    uint16_t width = 0;
    uint16_t height = 0;
};

// Marks (column, row) when it lies inside the image and inside the data.
void set_mark(Pixels image, int64_t column, int64_t row);

// Horizontal bar on row y over columns [x - L, x + L), vertical bar on column x over rows
// [y - L, y + L), both clipped to the image.
void draw_cross(Pixels image, int32_t half_length, int32_t x, int32_t y);

// For j in [-L, L): (x + trunc(j cos r), y - trunc(j sin r)), r the angle in radians. An angle that
// is not finite has no direction and draws nothing.
void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle);

// The cross, then the axis line.
void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle);
