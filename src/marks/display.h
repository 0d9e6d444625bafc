// Marks as they are shown: each one widened to a square of `thickness` pixels and, with `ring`,
// ringed one pixel wide. Applied at the size shown, after any reduction, so that a reduced review
// and a pyramid's level of the same size show the same marks.
#pragma once

#include <cstdint>
#include <vector>

#include "marks/mark.h"

constexpr uint32_t kMaxThickness = 64;

struct MarkDisplay {
    uint32_t thickness = 1;
    // Last, every pixel that is no marker's and touches one (8-neighbourhood) becomes
    // MarkKind::mark_outline.
    bool ring = false;
    // A mark covers from (t - 1) / 2 pixels before it to t / 2 after it, both ways: shown row j
    // takes the unwidened rows [j - before(), j + after()].
    uint32_t before() const { return thickness / 2 + (ring ? 1 : 0); }
    uint32_t after() const { return (thickness - 1) / 2 + (ring ? 1 : 0); }
    bool plain() const { return thickness <= 1 && !ring; }
};

// Rows [first, end) of the marks shown, `width` marks a row, into `shown`, from the unwidened
// marks `raw` of rows [lo, hi) of a picture whose rows end at `height`: lo no later than
// first - before() and hi no earlier than end + after(), cut at the picture's edges.
void display_marks(const MarkDisplay& display, const Mark* raw, uint32_t width, uint32_t height, uint32_t lo,
                   uint32_t hi, uint32_t first, uint32_t end, std::vector<Mark>& shown);
