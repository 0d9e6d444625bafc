// The marks of a review picture: centremark's markers drawn by its own painter into a mask of the
// picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "annotate/mask.h"
#include "detections/detections.h"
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

// A mask byte: its kind in the low 3 bits, and in the high 5 a colour index: 0 the kind's own
// colour (Palette), k in 1..kMaskColours the k-th of Palette::classes (a class, or a track).
// Only bars and object outlines carry one. Where two bytes meet, the higher kind shows
// (higher_mark); a byte without a colour is its kind's value.
constexpr uint8_t kKindBits = 0x07;
constexpr uint32_t kMaskColours = 31;
// The colours that classes without one of their own, and tracks, take in turn (kClassPalette).
constexpr uint32_t kSharedColours = 10;
constexpr uint8_t mark_byte(uint8_t kind, uint8_t colour) { return uint8_t(kind | (colour << 3)); }
constexpr uint8_t mark_kind(uint8_t byte) { return byte & kKindBits; }
constexpr uint8_t mark_colour(uint8_t byte) { return byte >> 3; }
constexpr uint8_t higher_mark(uint8_t a, uint8_t b) {
    return mark_kind(a) != mark_kind(b) ? (mark_kind(a) > mark_kind(b) ? a : b) : (a > b ? a : b);
}

struct OutlinePlan;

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
    // Empty, or beside `markers` the mask byte of each one's bars, with its colour index.
    std::vector<uint8_t> colours = {};
    // The detections' own outlines, drawn under everything else; null for none. Rows are asked
    // for from the top down (see review/outlines.h).
    std::shared_ptr<OutlinePlan> outlines = {};
};

// Some of a table's rows, by their indices (a frame's), as the planners read them: no copies.
struct ChosenRows {
    const std::vector<TableCentre>& rows;
    std::span<const size_t> chosen;
    size_t size() const { return chosen.size(); }
    const TableCentre& operator[](size_t k) const { return rows[chosen[k]]; }
};

// Splits the valid centres chosen as centremark does (marker_of, marker_inside) and sorts the
// markers once; invalid rows are neither. A centre's own half_length, when set, replaces
// `half_length`. The plan's `outside` counts the chosen rows from 0.
MarkPlan plan_marks(const ChosenRows& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel);
// The same for detections: those --where dropped are left out too. With `class_bars` (a mask byte a
// class), each marker's bars take its class's byte.
MarkPlan plan_marks(const std::vector<Detection>& detections, const std::vector<uint8_t>& class_bars, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel);

// The same with each track's bars in a colour of its own: track k takes colour index
// k % kSharedColours + 1 (Palette::classes holds kClassPalette); rows without a track keep the bars' own.
MarkPlan plan_marks_by_track(const ChosenRows& centres, uint32_t width, uint32_t height, int32_t half_length,
                             bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask);
