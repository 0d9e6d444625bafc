#include "review/marks.h"

#include <algorithm>
#include <numeric>

MarkPlan plan_marks(const std::vector<TableCentre>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    MarkPlan plan{width, height, half_length, centre_pixel, {}, {}, half_length};
    bool own = false;
    for (const TableCentre& c : centres) {
        if (c.invalid) continue;
        Marker m = marker_of(c.x, c.y, c.angle);
        if (!marker_inside(m, width, height)) continue;
        plan.markers.push_back(m);
        plan.half_lengths.push_back(c.half_length > 0 ? c.half_length : half_length);
        own |= c.half_length > 0;
    }
    if (!own) {
        plan.half_lengths.clear();
        sort_markers(plan.markers.data(), plan.markers.size());
        return plan;
    }
    std::vector<size_t> order(plan.markers.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return plan.markers[a].y < plan.markers[b].y; });
    std::vector<Marker> markers(order.size());
    std::vector<int32_t> lengths(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        markers[k] = plan.markers[order[k]];
        lengths[k] = plan.half_lengths[order[k]];
    }
    plan.markers = std::move(markers);
    plan.half_lengths = std::move(lengths);
    plan.longest = *std::max_element(plan.half_lengths.begin(), plan.half_lengths.end());
    return plan;
}

void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask) {
    mask.assign(size_t(end - first) * plan.width, kUnmarked);
    Pixels band{mask, plan.width, plan.height, first, end, kCrossPixel, kAxisPixel};
    // A marker reaches L rows above its centre (the vertical bar) and L below (the axis line at 90
    // degrees), as in draw_markers_in_band. Here every cross is drawn before every axis line, so an
    // axis shows even where a neighbour's cross passes over it.
    int64_t reach = std::max<int64_t>(plan.longest, 0);
    auto by_row = [](const Marker& m, int64_t row) { return m.y < row; };
    auto from = std::lower_bound(plan.markers.begin(), plan.markers.end(), first - reach, by_row);
    auto to = std::lower_bound(from, plan.markers.end(), end + reach, by_row);
    auto length = [&](auto m) {
        return plan.half_lengths.empty() ? plan.half_length : plan.half_lengths[size_t(m - plan.markers.begin())];
    };
    for (auto m = from; m != to; ++m) draw_cross(band, length(m), m->x, m->y);
    for (auto m = from; m != to; ++m) draw_axis_line(band, length(m), m->x, m->y, m->angle);
    if (!plan.centre_pixel) return;
    for (auto m = std::lower_bound(from, to, first, by_row); m != to && m->y < end; ++m)
        set_mark(band, m->x, m->y, kCentrePixel);
}
