// The marks of a review picture: centremark's markers drawn by its own painter into a mask of the
// picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <vector>

#include "annotate/mask.h"
#include "table/table.h"

// What a mask pixel holds: layers, where kinds meet the highest shows (an axis over any bar, a
// centre over both, every mark over an outline).
enum MarkKind : uint8_t {
    kUnmarked = 0,
    kObjectOutlinePixel = 1,  // an object's own outline
    kMarkOutlinePixel = 2,    // the ring around a mark
    kCrossPixel = 3,          // a bar of the cross
    kAxisPixel = 4,
    kCentrePixel = 5,
    kMarkKinds = 6,
};

struct MarkPlan {
    uint32_t width = 0;   // of the picture the centres refer to
    uint32_t height = 0;
    int32_t half_length = 12;
    bool centre_pixel = false;    // the centre pixel itself as kCentrePixel
    std::vector<Marker> markers;  // the centres inside the picture, sorted by row
    std::vector<OutsideCentre> outside;  // the valid others, in the centres' order
    // Beside `markers`, each one's own half-length; empty when all take `half_length`.
    std::vector<int32_t> half_lengths;
    int32_t longest = 12;       // the largest half-length of any marker
    bool mark_outline = false;  // view_marks rings every mark with kMarkOutlinePixel
};

// Splits the valid centres as centremark does (marker_of, marker_inside) and sorts the markers
// once; invalid rows are neither. A centre's own half_length, when set, replaces `half_length`.
MarkPlan plan_marks(const std::vector<TableCentre>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask);
