// The marks of a review picture: centremark's markers drawn by its own painter into a mask of the
// picture, one band of rows at a time. Only masked pixels change; nothing is decided from the
// pixel values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "annotate/paint.h"
#include "detections/detections.h"
#include "marks/mark.h"
#include "marks/palette.h"
#include "table/table.h"

struct OutlinePlan;

// A comparison's shape beside the markers: a square ring (an FP's, around its cross) or a diamond
// ring (an FN's, at the truth object's centre), `radius` pixels from the centre pixel.
struct Glyph {
    int32_t x = 0;
    int32_t y = 0;
    bool diamond = false;
    Mark mark;
};

struct MarkPlan {
    uint32_t width = 0;   // of the picture the centres refer to
    uint32_t height = 0;
    // The picture's pixels in the table's: a slide's reduced level read in place of level 0 (the
    // report and the page give the table's level-0 coordinates).
    double to_level0 = 1;
    int32_t half_length = 12;
    bool centre_pixel = false;    // the centre pixel itself as MarkKind::centre
    std::vector<Marker> markers;  // the centres inside the picture, sorted by row
    std::vector<OutsideCentre> outside;  // the valid others, in the centres' order
    // Beside `markers`, each one's own half-length; empty when all take `half_length`.
    std::vector<int32_t> half_lengths;
    int32_t longest = 12;       // the largest half-length of any marker
    // Empty, or beside `markers` the mark of each one's bars, with its colour index.
    std::vector<Mark> colours = {};
    // The detections' own outlines, drawn under everything else; null for none. Rows are asked
    // for from the top down (see review/outlines.h).
    std::shared_ptr<OutlinePlan> outlines = {};
    // A comparison's missed truth objects' outlines, over the detections' own; null for none.
    std::shared_ptr<OutlinePlan> truth_outlines = {};
    // A comparison's glyphs, sorted by row, all `glyph_radius` pixels from their centre.
    std::vector<Glyph> glyphs = {};
    int32_t glyph_radius = 0;
};

// The radius of a comparison's glyphs for markers of half-length L: half of it, at least 3.
int32_t glyph_radius(int32_t half_length);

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
// The same for detections: those --where dropped are left out too. With `class_bars` (a mark a
// class), each marker's bars take its class's mark.
MarkPlan plan_marks(const std::vector<Detection>& detections, const std::vector<Mark>& class_bars, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel);

// The same with each detection's bars given: bars[k] is detection k's.
MarkPlan plan_marks_each(const std::vector<Detection>& detections, const std::vector<Mark>& bars, uint32_t width,
                         uint32_t height, int32_t half_length, bool centre_pixel);

// The same with each track's bars in a colour of its own: track k takes colour index
// k % colours + 1 (Palette::classes holds the `colours` shared colours); rows without a track keep the
// bars' own.
MarkPlan plan_marks_by_track(const ChosenRows& centres, uint32_t width, uint32_t height, int32_t half_length,
                             bool centre_pixel, uint32_t colours);

// With colour_by_class, the colour index of each class (its own colour where the file gave one and
// `own_colours`, else the next of palette.shared), their colours added to `palette`, and the legend
// (the classes drawn) among `lines`; empty otherwise.
std::vector<uint32_t> class_colours(const std::vector<DetectionClass>& classes, bool colour_by_class, bool own_colours,
                                    Palette& palette, std::vector<std::string>& lines);

// A class's bars by its name, for rows that carry their class as text.
using ClassBars = std::unordered_map<std::string, Mark>;
// The same with each row's bars in its class's mark (bars); rows of no class there keep the bars' own.
MarkPlan plan_marks_by_class(const ChosenRows& centres, const ClassBars& bars, uint32_t width, uint32_t height,
                             int32_t half_length, bool centre_pixel);

// Rows [first, end) of the mask, `width` bytes a row.
void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<Mark>& mask);
