#include "review/marks.h"

#include <algorithm>

#include "review/outlines.h"

MarkPlan plan_marks(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    return plan_marks(centres, {}, width, height, half_length, centre_pixel);
}

MarkPlan plan_marks(const std::vector<CentreRecord>& centres, const std::vector<uint8_t>& colours, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel) {
    MarkPlan plan{width, height, half_length, centre_pixel, {}};
    std::vector<std::pair<Marker, uint8_t>> coloured;
    for (size_t k = 0; k < centres.size(); ++k) {
        const CentreRecord& c = centres[k];
        Marker m = marker_of(c.x, c.y, c.angle);
        if (!marker_inside(m, width, height)) continue;
        if (colours.empty())
            plan.markers.push_back(m);
        else
            coloured.push_back({m, colours[k]});
    }
    if (colours.empty()) {
        sort_markers(plan.markers.data(), plan.markers.size());
        return plan;
    }
    std::stable_sort(coloured.begin(), coloured.end(), [](const auto& a, const auto& b) { return a.first.y < b.first.y; });
    for (const auto& [m, colour] : coloured) {
        plan.markers.push_back(m);
        plan.colours.push_back(colour);
    }
    return plan;
}

void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask) {
    mask.assign(size_t(end - first) * plan.width, kUnmarked);
    Pixels band{mask, plan.width, plan.height, first, end, kCrossPixel, kAxisPixel};
    // A marker reaches L rows above its centre (the vertical bar) and L below (the axis line at 90
    // degrees), as in draw_markers_in_band. Here every cross is drawn before every axis line, so an
    // axis shows even where a neighbour's cross passes over it.
    int64_t reach = std::max<int64_t>(plan.half_length, 0);
    auto by_row = [](const Marker& m, int64_t row) { return m.y < row; };
    auto from = std::lower_bound(plan.markers.begin(), plan.markers.end(), first - reach, by_row);
    auto to = std::lower_bound(from, plan.markers.end(), end + reach, by_row);
    if (plan.outlines) draw_outlines(*plan.outlines, mask, plan.width, first, end);
    if (plan.colours.empty()) {
        for (auto m = from; m != to; ++m) draw_cross(band, plan.half_length, m->x, m->y);
    } else {
        for (auto m = from; m != to; ++m) {
            band.cross_value = mark_byte(kCrossPixel, plan.colours[size_t(m - plan.markers.begin())]);
            draw_cross(band, plan.half_length, m->x, m->y);
        }
    }
    for (auto m = from; m != to; ++m) draw_axis_line(band, plan.half_length, m->x, m->y, m->angle);
    if (!plan.centre_pixel) return;
    for (auto m = std::lower_bound(from, to, first, by_row); m != to && m->y < end; ++m)
        set_mark(band, m->x, m->y, kCentrePixel);
}
