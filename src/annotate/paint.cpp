#include "annotate/paint.h"

#include <algorithm>

void paint_markers(Pixels image, int32_t half_length, const Marker* markers, size_t count, const MarkLabels& labels,
                   const int32_t* half_lengths) {
    image.cross_value = labels.bar;
    image.axis_value = labels.axis;
    auto by_row = [](const Marker& m, int64_t row) { return m.y < row; };
    const Marker* end = markers + count;
    if (!half_lengths && !labels.bars) {
        draw_markers_in_band(image, half_length, markers, count);
    } else {
        // Each marker with its own half-length or bars' label: its bars, then every axis line over
        // them, the pixels of draw_markers_in_band. A marker reaches its L rows above its centre and
        // below; the longest bounds the search.
        int64_t reach = std::max<int64_t>(half_length, 0);
        const Marker* from = std::lower_bound(markers, end, image.first_row - reach, by_row);
        const Marker* to = std::lower_bound(from, end, image.end_row > INT64_MAX - reach ? INT64_MAX : image.end_row + reach, by_row);
        auto length = [&](const Marker* m) { return half_lengths ? half_lengths[m - markers] : half_length; };
        for (const Marker* m = from; m != to; ++m) {
            if (labels.bars) image.cross_value = labels.bars[m - markers];
            draw_cross(image, length(m), m->x, m->y);
        }
        for (const Marker* m = from; m != to; ++m) draw_axis_line(image, length(m), m->x, m->y, m->angle);
    }
    if (labels.centre == 0) return;
    for (const Marker* m = std::lower_bound(markers, end, image.first_row, by_row); m != end && m->y < image.end_row; ++m)
        set_mark(image, m->x, m->y, labels.centre);
}
