// The detections' own outlines in the mask, under the marks: polygon rings drawn segment by
// segment by the axis lines' rule, or the boundaries of a label image (an object's pixels with a
// 4-neighbour of another value), both a band of rows at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detections/detections.h"
#include "detections/labels.h"
#include "marks/mark.h"

struct OutlinePlan {
    // Rings: the detections' vertices, and per object its rings, rows and mark.
    Detections rings;
    std::vector<uint32_t> order;      // objects with rings, by their top row
    std::vector<int32_t> top, bottom; // an object's first and last vertex row
    std::vector<Mark> value;          // an object's mark
    // Objects that started above the band and may still reach a later one.
    size_t next = 0;
    std::vector<uint32_t> active;

    // Labels: the image's rows kept from `kept_from` on, read as far as asked.
    bool labels = false;
    std::string label_path;
    uint32_t label_page = 0;  // of a stack
    LabelRows label_rows;
    std::vector<uint32_t> window;  // rows [kept_from, read_to), width values a row
    uint32_t kept_from = 0, read_to = 0;
    uint32_t keep_back = 1;  // rows above a band that a later band may still ask for (thickness, reduction)
    Mark label_value;
    std::vector<uint32_t> only;  // sorted label values whose boundaries are drawn; empty: every one
    // Flipped (--flip-y: the label image's rows run upwards): its boundary pixels, found in one
    // pass and kept, 4 bytes each: label row r's columns are [boundary_start[r], boundary_start[r + 1]).
    bool flipped = false;
    std::vector<uint32_t> boundary_columns;
    std::vector<uint64_t> boundary_start;
    std::string error;             // a label image that could not be read again
};

// The rings of `detections` (moved in), detection k's in mark values[k] (unmarked: none). Objects whose
// centre is outside the picture still draw the part inside. `keep_back`: as for labels.
std::shared_ptr<OutlinePlan> ring_outlines(Detections&& detections, const std::vector<Mark>& values, uint32_t keep_back);
// The boundaries of the label image at `path` in mark `value`; `keep_back` rows above each
// band stay in memory for a view's thickness and reduction. `flip`: its row 0 is the picture's
// last, as --flip-y reads the detections. With `only` (sorted), just those labels' boundaries. Of a
// stack, page `page`.
std::shared_ptr<OutlinePlan> label_outlines(const std::string& path, Mark value, uint32_t keep_back, bool flip,
                                            std::string& error, uint32_t page = 0);

// Into rows [first, end) of `mask` (width marks a row, the band's first row at mask[0]). Bands
// must not go back above an earlier band's first row minus keep_back.
void draw_outlines(OutlinePlan& plan, std::vector<Mark>& mask, uint32_t width, int64_t first, int64_t end);
