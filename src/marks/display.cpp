#include "marks/display.h"

#include <algorithm>

namespace {

// Each mark of `row` becomes the highest of itself, the `on` marks before it and the `back` marks
// after it: a mark then reaches `back` pixels toward the start and `on` toward the end.
void widen_row(Mark* row, uint32_t n, uint32_t on, uint32_t back, std::vector<Mark>& scratch) {
    scratch.assign(row, row + n);
    for (uint32_t k = 1; k <= on; ++k)
        for (uint32_t i = k; i < n; ++i) row[i] = higher_mark(row[i], scratch[i - k]);
    for (uint32_t k = 1; k <= back; ++k)
        for (uint32_t i = 0; i + k < n; ++i) row[i] = higher_mark(row[i], scratch[i + k]);
}

// Rows [first, end) widened, from rows [lo, hi).
void widened(const Mark* raw, uint32_t thickness, uint32_t w, uint32_t lo, uint32_t hi, uint32_t first, uint32_t end,
             std::vector<Mark>& marks) {
    const uint32_t back = (thickness - 1) / 2, on = thickness / 2;
    marks.assign(size_t(end - first) * w, Mark());
    std::vector<Mark> rows, scratch;
    // The rows that reach [first, end), widened along.
    const uint32_t from = std::max(lo, first >= on ? first - on : 0), to = std::min<uint32_t>(hi, end + back);
    rows.assign(raw + size_t(from - lo) * w, raw + size_t(to - lo) * w);
    if (thickness > 1)
        for (uint32_t r = from; r < to; ++r) widen_row(rows.data() + size_t(r - from) * w, w, on, back, scratch);
    for (uint32_t j = first; j < end; ++j) {
        Mark* out = marks.data() + size_t(j - first) * w;
        const uint32_t a = std::max(from, j >= on ? j - on : 0), b = std::min<uint32_t>(to, j + back + 1);
        for (uint32_t r = a; r < b; ++r) {
            const Mark* in = rows.data() + size_t(r - from) * w;
            for (size_t i = 0; i < w; ++i) out[i] = higher_mark(out[i], in[i]);
        }
    }
}

}  // namespace

void display_marks(const MarkDisplay& d, const Mark* raw, uint32_t w, uint32_t height, uint32_t lo, uint32_t hi,
                   uint32_t first, uint32_t end, std::vector<Mark>& shown) {
    if (d.plain()) {
        shown.assign(raw + size_t(first - lo) * w, raw + size_t(end - lo) * w);
        return;
    }
    if (!d.ring) return widened(raw, d.thickness, w, lo, hi, first, end, shown);
    // The rows above and below too, for the ring at the edges.
    const uint32_t a = first > 0 ? first - 1 : 0, b = std::min(end + 1, height);
    std::vector<Mark> around;
    widened(raw, d.thickness, w, lo, hi, a, b, around);
    shown.assign(size_t(end - first) * w, Mark());
    for (uint32_t j = first; j < end; ++j) {
        const Mark* row = around.data() + size_t(j - a) * w;
        Mark* out = shown.data() + size_t(j - first) * w;
        for (size_t i = 0; i < w; ++i) {
            out[i] = row[i];
            if (row[i].of_marker()) continue;
            bool touches = false;
            for (uint32_t r = std::max(j, a + 1) - 1; r <= std::min(j + 1, b - 1) && !touches; ++r) {
                const Mark* near = around.data() + size_t(r - a) * w;
                for (size_t c = i > 0 ? i - 1 : 0; c <= std::min<size_t>(i + 1, w - 1); ++c) touches |= near[c].of_marker();
            }
            if (touches) out[i] = higher_mark(out[i], Mark(MarkKind::mark_outline));
        }
    }
}
