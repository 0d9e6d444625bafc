/*
 * Paints row-sorted markers in layers, passing bar and axis values to the draw functions inside
 * the image, then setting centre pixels itself.
 */
#include "annotate/mask.h"

#include <algorithm>

void paint_markers(Pixels image, int32_t half_length, const Marker* markers, size_t count, const MarkLabels& labels,
                   const int32_t* half_lengths) {
    image.cross_value = labels.bar;
    image.axis_value = labels.axis;
    auto by_row = [](const Marker& m, int64_t row) { return m.y < row; };
    const Marker* end = markers + count;
    if (!half_lengths) {
        draw_markers_in_band(image, half_length, markers, count);
    } else {
        // A marker reaches its L rows above its centre and below; the longest bounds the search.
        int64_t reach = std::max<int64_t>(half_length, 0);
        // Step -L of an axis line can land L rows below its centre: with reach 3 and first_row 10,
        // a marker on row 7 still counts.
        const Marker* from = std::lower_bound(markers, end, image.first_row - reach, by_row);
        const Marker* to = std::lower_bound(from, end, image.end_row + reach, by_row);
        // Lengths are indexed from the array's start, not from the band's first marker.
        for (const Marker* m = from; m != to; ++m) draw_cross(image, half_lengths[m - markers], m->x, m->y);
        for (const Marker* m = from; m != to; ++m)
            draw_axis_line(image, half_lengths[m - markers], m->x, m->y, m->angle);
    }
    if (labels.centre == 0) return;
    // A centre is one pixel, so the search needs no reach.
    for (const Marker* m = std::lower_bound(markers, end, image.first_row, by_row); m != end && m->y < image.end_row; ++m)
        set_mark(image, m->x, m->y, labels.centre);
}
