/*
 * Turns lists of centres or detections into drawing plans, then paints a plan into a mask one band
 * of rows at a time. The planners differ in the rows they leave out and in how they pick a bar
 * mark; they hand both choices to split, which sorts the markers and keeps the arrays beside them
 * in step. draw_mask layers outlines, glyphs and markers in that order, so the markers end on top.
 * class_colours works ahead of this path, giving classes their colour indices and filling the
 * palette and the legend.
 */
#include "review/marks.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "marks/palette.h"
#include "platform/text.h"
#include "review/outlines.h"

namespace {

// The valid centres split as centremark does (marker_of, marker_inside), those `skip` names left
// out, the markers sorted by row with their half-lengths and, where `bar` is given, the mark of
// their bars.
template <class Centres, class Skip, class Bar>
MarkPlan split(const Centres& centres, Skip skip, Bar bar, bool coloured, uint32_t width, uint32_t height,
               int32_t half_length, bool centre_pixel) {
    MarkPlan plan;
    plan.width = width;
    plan.height = height;
    plan.half_length = plan.longest = half_length;
    plan.centre_pixel = centre_pixel;
    bool own = false;
    for (size_t k = 0; k < centres.size(); ++k) {
        const auto& c = centres[k];
        if (c.invalid || skip(k)) continue;
        Marker m = marker_of(c.x, c.y, c.angle);
        if (!marker_inside(m, width, height)) {
            plan.outside.push_back({uint64_t(k), m.x, m.y});
            continue;
        }
        // The arrays grow together, so entry i of each describes the same marker. skip and bar
        // take k, the position in the input, which differs from the marker's position once a row
        // has been left out.
        plan.markers.push_back(m);
        plan.half_lengths.push_back(c.half_length > 0 ? c.half_length : half_length);
        if (coloured) plan.colours.push_back(bar(k));
        own |= c.half_length > 0;
    }
    // A centre outside the picture never sets own, so a length given only there leaves the markers
    // on the shared one.
    if (!own) plan.half_lengths.clear();
    // sort_markers moves the markers alone, which is enough only when no other array runs beside
    // them.
    if (!own && !coloured) {
        sort_markers(plan.markers.data(), plan.markers.size());
        return plan;
    }
    // Sorting positions lets one order serve all the arrays. Rows 9, 4, 7 give the order 1, 2, 0,
    // and colours A, B, C become B, C, A. Being stable, the sort keeps the input order within a
    // row.
    std::vector<size_t> order(plan.markers.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return plan.markers[a].y < plan.markers[b].y; });
    auto permute = [&](auto& v) {
        // half_lengths or colours can be empty while order is not, and indexing them would read
        // past their end.
        if (v.empty()) return;
        std::remove_reference_t<decltype(v)> sorted(v.size());
        for (size_t k = 0; k < order.size(); ++k) sorted[k] = v[order[k]];
        v = std::move(sorted);
    };
    permute(plan.markers);
    permute(plan.half_lengths);
    permute(plan.colours);
    // own means at least one marker was kept, so there is an element to dereference.
    if (own) plan.longest = *std::max_element(plan.half_lengths.begin(), plan.half_lengths.end());
    return plan;
}

}  // namespace

// With coloured false, split never calls the bar function passed here.
MarkPlan plan_marks(const ChosenRows& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    return split(centres, [](size_t) { return false; }, [](size_t) { return Mark(); }, false, width, height,
                 half_length, centre_pixel);
}

MarkPlan plan_marks(const std::vector<Detection>& detections, const std::vector<Mark>& class_bars, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel) {
    // A class index that is negative or past the end of class_bars falls back to the plain bar
    // mark.
    auto bar = [&](size_t k) {
        int32_t c = detections[k].class_index;
        return c >= 0 && size_t(c) < class_bars.size() ? class_bars[size_t(c)] : Mark(MarkKind::bar);
    };
    return split(detections, [&](size_t k) { return detections[k].filtered; }, bar, !class_bars.empty(), width,
                 height, half_length, centre_pixel);
}

// bars is indexed unchecked: it needs an entry at the position of every detection that is
// unfiltered and inside the picture.
MarkPlan plan_marks_each(const std::vector<Detection>& detections, const std::vector<Mark>& bars, uint32_t width,
                         uint32_t height, int32_t half_length, bool centre_pixel) {
    return split(detections, [&](size_t k) { return detections[k].filtered; }, [&](size_t k) { return bars[k]; }, true,
                 width, height, half_length, centre_pixel);
}

MarkPlan plan_marks_by_track(const ChosenRows& centres, uint32_t width, uint32_t height, int32_t half_length,
                             bool centre_pixel, uint32_t colours) {
    auto bar = [&](size_t k) {
        int64_t track = centres[k].track;
        // With 5 colours, tracks 2 and 7 both take index 3 (7 % 5 + 1). Testing colours first also
        // prevents a division by zero.
        return track >= 0 && colours ? Mark(MarkKind::bar, uint32_t(track % colours + 1)) : Mark(MarkKind::bar);
    };
    return split(centres, [](size_t) { return false; }, bar, true, width, height, half_length, centre_pixel);
}

// 12 gives 6 and 9 gives 4; from 7 down the result is 3.
int32_t glyph_radius(int32_t half_length) { return std::max(3, half_length / 2); }

namespace {

// The glyphs that reach rows [first, end), under the markers: the markers' painter sets its own
// codes over them, which are higher kinds.
void draw_glyphs(const MarkPlan& plan, int64_t first, int64_t end, std::vector<Mark>& mask) {
    // The search relies on the glyphs being sorted by row. With r = 6 and the band [100, 200), it
    // starts at the first glyph in row 94 or later, and the loop stops at row 206, whose top edge
    // is already row 200.
    const int64_t r = plan.glyph_radius;
    auto from = std::lower_bound(plan.glyphs.begin(), plan.glyphs.end(), first - r,
                                 [](const Glyph& g, int64_t row) { return g.y < row; });
    auto set = [&](int64_t x, int64_t y, Mark m) {
        if (x < 0 || x >= int64_t(plan.width) || y < first || y >= end) return;
        Mark& at = mask[size_t(y - first) * plan.width + size_t(x)];
        at = higher_mark(at, m);
    };
    for (auto g = from; g != plan.glyphs.end() && g->y - r < end; ++g)
        for (int64_t d = -r; d <= r; ++d) {
            if (g->diamond) {
                // With r = 6, d = 2 gives w = 4; at d = -6 and d = 6, w is 0 and both calls set
                // the same tip pixel.
                int64_t w = r - (d < 0 ? -d : d);  // |dx| + |dy| = r
                set(g->x - w, g->y + d, g->mark);
                set(g->x + w, g->y + d, g->mark);
            } else {
                set(g->x + d, g->y - r, g->mark);
                set(g->x + d, g->y + r, g->mark);
                set(g->x - r, g->y + d, g->mark);
                set(g->x + r, g->y + d, g->mark);
            }
        }
}

}  // namespace

void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<Mark>& mask) {
    // The band starts blank whatever the vector held. The cast below passes the count of marks as
    // a count of bytes, so a Mark must stay one byte.
    mask.assign(size_t(end - first) * plan.width, Mark());
    // The painter sets the marks' codes, as it sets centremark's value in a picture.
    Pixels band{{reinterpret_cast<uint8_t*>(mask.data()), mask.size()}, plan.width, plan.height, first, end};
    // The plan is const, but the outline plans behind its pointers advance with each call, so two
    // calls must not share them at the same time.
    if (plan.outlines) draw_outlines(*plan.outlines, mask, plan.width, first, end);
    if (plan.truth_outlines) draw_outlines(*plan.truth_outlines, mask, plan.width, first, end);
    if (!plan.glyphs.empty()) draw_glyphs(plan, first, end, mask);
    // Without centre_pixel, the centre's label is the code of a default Mark, the value the mask
    // was just filled with.
    MarkLabels labels{Mark(MarkKind::bar).code(), Mark(MarkKind::axis).code(),
                      plan.centre_pixel ? Mark(MarkKind::centre).code() : Mark().code()};
    if (!plan.colours.empty()) labels.bars = reinterpret_cast<const uint8_t*>(plan.colours.data());
    paint_markers(band, plan.longest, plan.markers.data(), plan.markers.size(), labels,
                  plan.half_lengths.empty() ? nullptr : plan.half_lengths.data());
}

namespace {

std::string hex(const Rgb& c) {
    // Seven characters and the closing null fill this exactly.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

}  // namespace

// palette.classes is appended to and then read back by class position, so it must be empty on
// entry.
std::vector<uint32_t> class_colours(const std::vector<DetectionClass>& classes, bool colour_by_class, bool own_colours,
                                    Palette& palette, std::vector<std::string>& lines) {
    std::vector<uint32_t> index;
    if (!colour_by_class || classes.empty()) return index;
    const std::vector<Rgb>& shared = palette.shared;
    // Counts the classes that drew on the shared colours. With 3 shared colours, the fourth such
    // class gets the first colour again and the count of 4 brings the second warning below.
    size_t unnamed = 0;
    for (size_t k = 0; k < classes.size(); ++k) {
        const DetectionClass& c = classes[k];
        Rgb colour = c.has_colour && own_colours ? Rgb{c.r, c.g, c.b}
                     : shared.empty()            ? palette.cross
                                                 : shared[unnamed++ % shared.size()];
        if (k < kMarkColours) palette.classes.push_back(colour);
        // Indices start at 1 and wrap, so class number kMarkColours, counted from 0, shares index
        // 1 with class 0.
        index.push_back(uint32_t(k % kMarkColours + 1));
        Rgb shown = palette.classes[k % kMarkColours];
        // The legend names the classes that have colours to themselves; the others are counted once.
        if (c.count && k < kMarkColours)
            lines.push_back("class " + shown_text(c.name) + ": " + std::to_string(c.count) +
                            (c.count == 1 ? " detection, " : " detections, ") + hex(shown));
    }
    if (classes.size() > kMarkColours)
        lines.push_back("warning: " + std::to_string(classes.size()) + " classes share " +
                        std::to_string(kMarkColours) + " colours; the first " + std::to_string(kMarkColours) +
                        " are listed");
    else if (unnamed > shared.size())
        lines.push_back("warning: " + std::to_string(unnamed) + " classes without a colour of their own share " +
                        std::to_string(shared.size()) + " colours");
    return index;
}

MarkPlan plan_marks_by_class(const ChosenRows& centres, const ClassBars& bars, uint32_t width, uint32_t height,
                             int32_t half_length, bool centre_pixel) {
    // A name must match a key of bars exactly to get its mark. An empty map turns colouring off
    // altogether.
    auto bar = [&](size_t k) {
        auto at = bars.find(centres[k].class_name);
        return at != bars.end() ? at->second : Mark(MarkKind::bar);
    };
    return split(centres, [](size_t) { return false; }, bar, !bars.empty(), width, height, half_length, centre_pixel);
}
