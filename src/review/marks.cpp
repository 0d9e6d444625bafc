#include "review/marks.h"

#include <algorithm>

#include "review/outlines.h"

MarkPlan plan_marks(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    CentreSplit split = split_centres(centres, width, height);
    MarkPlan plan{width, height, half_length, centre_pixel, std::move(split.inside), std::move(split.outside)};
    sort_markers(plan.markers.data(), plan.markers.size());
    return plan;
}

MarkPlan plan_marks(const std::vector<CentreRecord>& centres, const std::vector<uint8_t>& colours, uint32_t width,
                    uint32_t height, int32_t half_length, bool centre_pixel) {
    if (colours.empty()) return plan_marks(centres, width, height, half_length, centre_pixel);
    CentreSplit split = split_centres(centres, width, height);
    MarkPlan plan{width, height, half_length, centre_pixel, {}, std::move(split.outside)};
    // The markers inside with their colours, in the centres' order, then sorted together.
    std::vector<std::pair<Marker, uint8_t>> coloured;
    for (size_t k = 0, inside = 0, outside = 0; k < centres.size(); ++k) {
        if (outside < plan.outside.size() && plan.outside[outside].index == k)
            ++outside;
        else
            coloured.push_back({split.inside[inside++], colours[k]});
    }
    std::stable_sort(coloured.begin(), coloured.end(), [](const auto& a, const auto& b) { return a.first.y < b.first.y; });
    for (const auto& [m, colour] : coloured) {
        plan.markers.push_back(m);
        plan.colours.push_back(mark_byte(kCrossPixel, colour));
    }
    return plan;
}

void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask) {
    mask.assign(size_t(end - first) * plan.width, kUnmarked);
    Pixels band{mask, plan.width, plan.height, first, end};
    if (plan.outlines) draw_outlines(*plan.outlines, mask, plan.width, first, end);
    MarkLabels labels{kCrossPixel, kAxisPixel, plan.centre_pixel ? kCentrePixel : kUnmarked};
    if (!plan.colours.empty()) labels.bars = plan.colours.data();
    paint_markers(band, plan.half_length, plan.markers.data(), plan.markers.size(), labels);
}
