// The marks of a review picture: centremark's markers drawn by its own drawing code into a mask of
// the picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <vector>

#include "annotate/draw.h"
#include "arrayfile/arrayfile.h"

// What a mask pixel holds. Every cross is drawn first, then every axis line, then the centre
// pixels, so where kinds meet the highest shows: an axis over any cross, a centre over both.
enum MarkKind : uint8_t { kUnmarked = 0, kCrossPixel = 1, kAxisPixel = 2, kCentrePixel = 3 };

struct MarkPlan {
    uint32_t width = 0;   // of the picture the centres refer to
    uint32_t height = 0;
    int32_t half_length = 12;
    bool centre_pixel = false;    // the centre pixel itself as kCentrePixel
    std::vector<Marker> markers;  // the centres inside the picture, sorted by row
};

// Takes the markers of the centres inside the picture, as centremark does, and sorts them once.
MarkPlan plan_marks(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask);
