#include "review/view.h"

#include <algorithm>

View make_view(uint32_t width, uint32_t height, uint32_t max_size, uint32_t thickness) {
    View v{width, height, width, height, thickness};
    uint32_t longer = std::max(width, height);
    if (max_size == 0 || longer <= max_size) return v;
    auto scaled = [&](uint32_t side) {
        uint64_t s = (uint64_t(side) * max_size + longer / 2) / longer;
        return uint32_t(std::clamp<uint64_t>(s, 1, side));
    };
    v.width = scaled(width);
    v.height = scaled(height);
    return v;
}

namespace {

// Each pixel of `row` becomes the highest of itself, the `on` pixels before it and the `back`
// pixels after it: a mark then reaches `back` pixels toward the start and `on` toward the end.
void widen_row(Mark* row, uint32_t n, uint32_t on, uint32_t back, std::vector<Mark>& scratch) {
    scratch.assign(row, row + n);
    for (uint32_t k = 1; k <= on; ++k)
        for (uint32_t i = k; i < n; ++i) row[i] = higher_mark(row[i], scratch[i - k]);
    for (uint32_t k = 1; k <= back; ++k)
        for (uint32_t i = 0; i + k < n; ++i) row[i] = higher_mark(row[i], scratch[i + k]);
}

}  // namespace

namespace {

void widened_marks(const MarkPlan& plan, const View& view, uint32_t first, uint32_t end, std::vector<Mark>& marks) {
    // A mark reaches `back` pixels toward smaller rows and columns and `on` toward larger ones, so
    // rows [first, end) take the marks of rows [first - on, end + back).
    uint32_t back = (view.thickness - 1) / 2, on = view.thickness / 2;
    uint32_t lo = first >= on ? first - on : 0;
    uint32_t hi = uint32_t(std::min<uint64_t>(uint64_t(end) + back, view.height));
    size_t w = view.width;
    std::vector<Mark> rows;
    if (!view.reduced()) {
        draw_mask(plan, lo, hi, rows);
    } else {
        rows.assign((hi - lo) * w, Mark());
        std::vector<Mark> source;
        for (uint32_t j = lo; j < hi; ++j) {
            draw_mask(plan, view.source_row(j), view.source_row(j + 1), source);
            Mark* out = rows.data() + (j - lo) * w;
            for (size_t at = 0; at < source.size(); at += view.source_width)
                for (uint32_t i = 0; i < view.width; ++i)
                    for (uint32_t c = view.source_column(i); c < view.source_column(i + 1); ++c)
                        out[i] = higher_mark(out[i], source[at + c]);
        }
    }
    std::vector<Mark> scratch;
    if (view.thickness > 1)
        for (uint32_t j = lo; j < hi; ++j) widen_row(rows.data() + (j - lo) * w, view.width, on, back, scratch);
    marks.assign((end - first) * w, Mark());
    for (uint32_t j = first; j < end; ++j) {
        Mark* out = marks.data() + (j - first) * w;
        uint32_t from = std::max(lo, j >= on ? j - on : 0);
        uint32_t to = uint32_t(std::min<uint64_t>(hi - 1, uint64_t(j) + back));
        for (uint32_t r = from; r <= to; ++r) {
            const Mark* in = rows.data() + (r - lo) * w;
            for (size_t i = 0; i < w; ++i) out[i] = higher_mark(out[i], in[i]);
        }
    }
}

}  // namespace

void view_marks(const MarkPlan& plan, const View& view, uint32_t first, uint32_t end, std::vector<Mark>& marks) {
    if (!plan.mark_outline) return widened_marks(plan, view, first, end, marks);
    // The rows above and below the band too, for the ring at its edges.
    uint32_t lo = first > 0 ? first - 1 : 0, hi = std::min(end + 1, view.height);
    std::vector<Mark> around;
    widened_marks(plan, view, lo, hi, around);
    const size_t w = view.width;
    marks.assign((end - first) * w, Mark());
    for (uint32_t j = first; j < end; ++j) {
        const Mark* row = around.data() + (j - lo) * w;
        Mark* out = marks.data() + (j - first) * w;
        for (size_t i = 0; i < w; ++i) {
            out[i] = row[i];
            if (row[i].of_marker()) continue;
            bool touches = false;
            for (uint32_t r = std::max(j, lo + 1) - 1; r <= std::min(j + 1, hi - 1) && !touches; ++r) {
                const Mark* near = around.data() + (r - lo) * w;
                for (size_t c = i > 0 ? i - 1 : 0; c <= std::min(i + 1, w - 1); ++c) touches |= near[c].of_marker();
            }
            if (touches) out[i] = higher_mark(out[i], Mark(MarkKind::mark_outline));
        }
    }
}

RowAverage start_average(const View& view, uint32_t channels) {
    return {view, channels, 0, 0, std::vector<uint64_t>(size_t(view.width) * channels, 0)};
}

bool add_source_row(RowAverage& a, const uint8_t* row, uint8_t* out) {
    const View& v = a.view;
    uint32_t ch = a.channels;
    for (uint32_t i = 0; i < v.width; ++i) {
        uint64_t* sum = a.sums.data() + size_t(i) * ch;
        for (uint32_t c = v.source_column(i); c < v.source_column(i + 1); ++c)
            for (uint32_t k = 0; k < ch; ++k) sum[k] += row[size_t(c) * ch + k];
    }
    if (++a.next_source_row != v.source_row(a.row + 1)) return false;
    uint64_t rows = v.source_row(a.row + 1) - v.source_row(a.row);
    for (uint32_t i = 0; i < v.width; ++i) {
        uint64_t count = rows * (v.source_column(i + 1) - v.source_column(i));
        for (uint32_t k = 0; k < ch; ++k) {
            uint64_t& sum = a.sums[size_t(i) * ch + k];
            out[size_t(i) * ch + k] = uint8_t((sum + count / 2) / count);
            sum = 0;
        }
    }
    ++a.row;
    return true;
}
