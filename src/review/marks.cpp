#include "review/marks.h"

MarkPlan plan_marks(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height, int32_t half_length,
                    bool centre_pixel) {
    CentreSplit split = split_centres(centres, width, height);
    MarkPlan plan{width, height, half_length, centre_pixel, std::move(split.inside), std::move(split.outside)};
    sort_markers(plan.markers.data(), plan.markers.size());
    return plan;
}

void draw_mask(const MarkPlan& plan, int64_t first, int64_t end, std::vector<uint8_t>& mask) {
    mask.assign(size_t(end - first) * plan.width, kUnmarked);
    Pixels band{mask, plan.width, plan.height, first, end};
    MarkLabels labels{kCrossPixel, kAxisPixel, plan.centre_pixel ? kCentrePixel : kUnmarked};
    paint_markers(band, plan.half_length, plan.markers.data(), plan.markers.size(), labels);
}
