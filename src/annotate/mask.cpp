#include "annotate/mask.h"

#include <algorithm>

void paint_markers(Pixels image, int32_t half_length, const Marker* markers, size_t count, const MarkLabels& labels) {
    image.cross_value = labels.bar;
    image.axis_value = labels.axis;
    draw_markers_in_band(image, half_length, markers, count);
    if (labels.centre == 0) return;
    auto by_row = [](const Marker& m, int64_t row) { return m.y < row; };
    const Marker* end = markers + count;
    for (const Marker* m = std::lower_bound(markers, end, image.first_row, by_row); m != end && m->y < image.end_row; ++m)
        set_mark(image, m->x, m->y, labels.centre);
}
