// The picture that is written: the original, reduced when it is larger than asked, its marks
// widened for display and painted in their colours.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "marks/display.h"
#include "marks/palette.h"
#include "pyramid/levels.h"
#include "review/marks.h"

struct View {
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t width = 0;  // of the written picture
    uint32_t height = 0;
    // Above 0, the picture is a pyramid's level: halved this many times (pyramid/levels.h).
    uint32_t halvings = 0;
    MarkDisplay display;  // applied at the written picture's size
    bool reduced() const { return width != source_width || height != source_height; }
    // Pixel (i, j) of a reduced picture covers the source columns [source_column(i),
    // source_column(i + 1)) of the rows [source_row(j), source_row(j + 1)): at least one each.
    uint32_t source_column(uint32_t i) const { return source_at(i, width, source_width); }
    uint32_t source_row(uint32_t j) const { return source_at(j, height, source_height); }
    // The pixel that covers source column x (row y); x, y inside the picture.
    int64_t column_of(int64_t x) const { return halvings ? x >> halvings : x * width / source_width; }
    int64_t row_of(int64_t y) const { return halvings ? y >> halvings : y * height / source_height; }

private:
    uint32_t source_at(uint32_t i, uint32_t side, uint32_t source) const {
        if (halvings) return uint32_t(std::min<uint64_t>(uint64_t(i) << halvings, source));
        return uint32_t(uint64_t(i) * source / side);
    }
};

// The longer side reduced to max_size (0: no reduction), the other in proportion, rounded, at
// least 1 pixel. Where max_size is the longer side of a pyramid's level (pyramid/levels.h), the
// picture is that level, both sides as the levels round them, reduced as the pyramids reduce
// theirs: one rule, so that --max-size N and a pyramid's level of that size are the same picture.
View make_view(uint32_t width, uint32_t height, uint32_t max_size, uint32_t thickness, bool ring = false);

// The marks of rows [first, end) of the written picture, `width` a row. A reduced pixel takes the
// highest mark (higher_mark) among the source pixels it covers, so no mark disappears; then the
// view's display widens and rings them (marks/display.h), at the written picture's size.
void view_marks(const MarkPlan& plan, const View& view, uint32_t first, uint32_t end, std::vector<Mark>& marks);

// Averages the source rows into the rows of a reduced picture, `channels` bytes a pixel; a
// pyramid's level through the pyramids' own chain of halvings.
struct RowAverage {
    View view;
    uint32_t channels = 1;
    uint32_t next_source_row = 0;  // the row that add_source_row takes next
    uint32_t row = 0;              // the view row being filled
    std::vector<uint64_t> sums;    // of the view row being filled, one a sample
    std::shared_ptr<LevelChain> chain = {};
    std::shared_ptr<std::vector<uint8_t>> made = {};  // the level's row the chain made last
};

RowAverage start_average(const View& view, uint32_t channels);
// Adds the next source row; when that completes a row of the view, writes its rounded averages
// to `out` (width x channels bytes) and returns true.
bool add_source_row(RowAverage& average, const uint8_t* row, uint8_t* out);
