#include "review/marks.h"

#include <algorithm>
#include <numeric>

MarkPlan plan_marks(const std::vector<TableCentre>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    MarkPlan plan{width, height, half_length, centre_pixel, {}, {}, {}, half_length};
    bool own = false;
    for (const TableCentre& c : centres) {
        if (c.invalid) continue;
        Marker m = marker_of(c.x, c.y, c.angle);
        if (!marker_inside(m, width, height)) {
            plan.outside.push_back({uint64_t(&c - centres.data()), m.x, m.y});
            continue;
        }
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
    Pixels band{mask, plan.width, plan.height, first, end};
    MarkLabels labels{kCrossPixel, kAxisPixel, plan.centre_pixel ? kCentrePixel : kUnmarked};
    paint_markers(band, plan.longest, plan.markers.data(), plan.markers.size(), labels,
                  plan.half_lengths.empty() ? nullptr : plan.half_lengths.data());
}
