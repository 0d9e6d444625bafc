// The picture that is written: the original, reduced when it is larger than asked, its marks
// widened for display and painted in their colours.
#pragma once

#include <cstdint>
#include <vector>

#include "marks/palette.h"
#include "review/marks.h"

constexpr uint32_t kMaxThickness = 64;

struct View {
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t width = 0;  // of the written picture
    uint32_t height = 0;
    uint32_t thickness = 1;
    bool reduced() const { return width != source_width || height != source_height; }
    // Pixel (i, j) of a reduced picture covers the source columns [source_column(i),
    // source_column(i + 1)) of the rows [source_row(j), source_row(j + 1)): at least one each.
    uint32_t source_column(uint32_t i) const { return uint32_t(uint64_t(i) * source_width / width); }
    uint32_t source_row(uint32_t j) const { return uint32_t(uint64_t(j) * source_height / height); }
};

// The longer side reduced to max_size (0: no reduction), the other in proportion, rounded, at
// least 1 pixel.
View make_view(uint32_t width, uint32_t height, uint32_t max_size, uint32_t thickness);

// The mark kinds of rows [first, end) of the written picture, `width` bytes a row. A reduced pixel
// takes the highest mark (higher_mark) among the source pixels it covers, so no mark disappears; then every mark
// covers a square of `thickness` pixels (from (t - 1) / 2 before it to t / 2 after it, both ways).
// With plan.mark_outline, last, every pixel that is no marker's and touches one (8-neighbourhood) becomes
// MarkKind::mark_outline: a ring one pixel of the written picture wide, whatever the reduction.
void view_marks(const MarkPlan& plan, const View& view, uint32_t first, uint32_t end, std::vector<Mark>& marks);

// Averages the source rows into the rows of a reduced picture, `channels` bytes a pixel.
struct RowAverage {
    View view;
    uint32_t channels = 1;
    uint32_t next_source_row = 0;  // the row that add_source_row takes next
    uint32_t row = 0;              // the view row being filled
    std::vector<uint64_t> sums;    // of the view row being filled, one a sample
};

RowAverage start_average(const View& view, uint32_t channels);
// Adds the next source row; when that completes a row of the view, writes its rounded averages
// to `out` (width x channels bytes) and returns true.
bool add_source_row(RowAverage& average, const uint8_t* row, uint8_t* out);
