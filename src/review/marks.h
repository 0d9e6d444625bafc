// The marks of a review picture: centremark's markers drawn by its own drawing code into a mask of
// the picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "annotate/draw.h"
#include "arrayfile/arrayfile.h"

// What a mask pixel holds: its kind, a layer, in the top 3 bits, and a colour index in the low 5.
// Layers are drawn bottom first, so where kinds meet the highest shows; with the kind on top, the
// larger byte is the higher layer, which is what reducing and widening the mask keep.
enum MarkKind : uint8_t {
    kUnmarked = 0,
    kObjectOutline = 1 << 5,  // a detection's own outline (polygon rings, label boundaries)
    kMarkOutline = 2 << 5,    // a ring around a mark
    kCrossPixel = 3 << 5,     // the bars
    kAxisPixel = 4 << 5,
    kCentrePixel = 5 << 5,
};
constexpr uint8_t kKindBits = 0xe0;
// The colour index: 0 the kind's own colour (Palette), k in 1..kMaskColours the k-th entry of
// Palette::classes (a class, or a track). Set by the drawing of bars and object outlines only.
constexpr uint8_t kColourBits = 0x1f;
constexpr uint32_t kMaskColours = 31;
constexpr uint8_t mark_byte(uint8_t kind, uint8_t colour) { return uint8_t(kind | (colour & kColourBits)); }

struct OutlinePlan;

struct MarkPlan {
    uint32_t width = 0;   // of the picture the centres refer to
    uint32_t height = 0;
    int32_t half_length = 12;
    bool centre_pixel = false;    // the centre pixel itself as kCentrePixel
    std::vector<Marker> markers;  // the centres inside the picture, sorted by row
    // Empty, or one a marker: the colour index of its bars (0: the bars' own colour).
    std::vector<uint8_t> colours = {};
    // The detections' own outlines, drawn under everything else; null for none. Rows are asked
    // for from the top down (see review/outlines.h).
    std::shared_ptr<OutlinePlan> outlines = {};
};

// Takes the markers of the centres inside the picture, as centremark does, and sorts them once.
MarkPlan plan_marks(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel);
// The same with a colour index a centre (none: `colours` empty).
MarkPlan plan_marks(const std::vector<CentreRecord>& centres, const std::vector<uint8_t>& colours, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask);
