// The marks of a review picture: centremark's markers drawn by its own drawing code into a mask of
// the picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <vector>

#include "annotate/draw.h"
#include "table/table.h"

// What a mask pixel holds: layers, the highest shows where they meet. Every cross is drawn first,
// then every axis line, then the centre pixels: an axis over any cross, a centre over both. An
// object's outline and the ring around a mark lie beneath every mark, in colour outputs only.
enum MarkKind : uint8_t {
    kUnmarked = 0,
    kObjectOutline = 1,
    kOutlinePixel = 2,  // the mark outline
    kCrossPixel = 3,
    kAxisPixel = 4,
    kCentrePixel = 5,
};
constexpr int kMarkKinds = 6;

struct MarkPlan {
    uint32_t width = 0;   // of the picture the centres refer to
    uint32_t height = 0;
    int32_t half_length = 12;
    bool centre_pixel = false;    // the centre pixel itself as kCentrePixel
    std::vector<Marker> markers;  // the centres inside the picture, sorted by row
    // Beside `markers`, each one's own half-length; empty when all take `half_length`.
    std::vector<int32_t> half_lengths;
    int32_t longest = 12;  // the largest half-length of any marker
    bool mark_outline = false;  // view_marks rings every mark with kOutlinePixel
};

// Takes the markers of the valid centres inside the picture, as centremark does, and sorts them
// once. A centre's own half_length, when set, replaces `half_length`.
MarkPlan plan_marks(const std::vector<TableCentre>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask);
