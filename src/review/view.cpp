/*
 * Reduces a picture and its marks to the size asked. make_view fixes the geometry once, and both
 * view_marks and the pair start_average and add_source_row follow it, so marks and pixels cover
 * the same source area. Marks can be asked for in any range of rows, while the averages need every
 * source row in order from the top.
 */
#include "review/view.h"

#include <algorithm>

View make_view(uint32_t width, uint32_t height, uint32_t max_size, uint32_t thickness, bool ring) {
    View v{width, height, width, height, 0, {thickness, ring}};
    uint32_t longer = std::max(width, height);
    if (max_size == 0 || longer <= max_size) return v;
    // Looks for a level whose longer side is exactly max_size: 4096 to 1024 gives two halvings,
    // while 4096 to 1000 finds none and is scaled below.
    for (uint32_t k = 1; k < 32 && level_side(longer, k) >= max_size; ++k)
        if (level_side(longer, k) == max_size) {
            v.halvings = k;
            v.width = level_side(width, k);
            v.height = level_side(height, k);
            return v;
        }
    auto scaled = [&](uint32_t side) {
        // Rounds to nearest: 3000 beside 4096 at max_size 1000 gives 732. A side of 3 beside 10000
        // would round to 0, so the clamp keeps 1 pixel.
        uint64_t s = (uint64_t(side) * max_size + longer / 2) / longer;
        return uint32_t(std::clamp<uint64_t>(s, 1, side));
    };
    v.width = scaled(width);
    v.height = scaled(height);
    return v;
}

namespace {

// Rows [lo, hi) of the view's marks before the display: drawn, and where the view is reduced, each
// pixel the highest of the source pixels it covers.
void unwidened_marks(const MarkPlan& plan, const View& view, uint32_t lo, uint32_t hi, std::vector<Mark>& rows) {
    if (!view.reduced()) return draw_mask(plan, lo, hi, rows);
    const size_t w = view.width;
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

}  // namespace

void view_marks(const MarkPlan& plan, const View& view, uint32_t first, uint32_t end, std::vector<Mark>& marks) {
    const MarkDisplay& d = view.display;
    // A mark just outside the range can widen into it, so rows above and below are drawn too, cut
    // at the picture's edges. The comparison keeps the unsigned subtraction from wrapping.
    const uint32_t lo = first >= d.before() ? first - d.before() : 0;
    const uint32_t hi = uint32_t(std::min<uint64_t>(uint64_t(end) + d.after(), view.height));
    if (d.plain()) return unwidened_marks(plan, view, first, end, marks);
    std::vector<Mark> raw;
    unwidened_marks(plan, view, lo, hi, raw);
    display_marks(d, raw.data(), view.width, view.height, lo, hi, first, end, marks);
}

RowAverage start_average(const View& view, uint32_t channels) {
    RowAverage a{view, channels, 0, 0, {}};
    if (!view.halvings) {
        a.sums.assign(size_t(view.width) * channels, 0);
        return a;
    }
    // Shared, because the sink keeps writing to this row after `a` has been returned.
    a.made = std::make_shared<std::vector<uint8_t>>();
    LevelPlan plan{view.source_width, view.source_height, channels, view.halvings + 1, 1, view.halvings, false, {}};
    a.chain = std::make_shared<LevelChain>(plan, [made = a.made](const LevelBatch& b, std::string&) {
        made->assign(b.pixels, b.pixels + size_t(b.width) * b.channels);
        return true;
    });
    return a;
}

bool add_source_row(RowAverage& a, const uint8_t* row, uint8_t* out) {
    const View& v = a.view;
    if (a.chain) {
        // Cleared first, so that a filled `made` means this very row completed one of the level's.
        a.made->clear();
        std::string unused;  // the chain fails only where its sink does
        a.chain->add_rows(row, nullptr, 1, unused);
        if (a.made->empty()) return false;
        std::copy(a.made->begin(), a.made->end(), out);
        return true;
    }
    uint32_t ch = a.channels;
    for (uint32_t i = 0; i < v.width; ++i) {
        uint64_t* sum = a.sums.data() + size_t(i) * ch;
        for (uint32_t c = v.source_column(i); c < v.source_column(i + 1); ++c)
            for (uint32_t k = 0; k < ch; ++k) sum[k] += row[size_t(c) * ch + k];
    }
    // View rows may cover unequal counts: 5 source rows reduced to 2 give the first 2 rows and the
    // second 3. Until the last of them `out` is untouched.
    if (++a.next_source_row != v.source_row(a.row + 1)) return false;
    uint64_t rows = v.source_row(a.row + 1) - v.source_row(a.row);
    for (uint32_t i = 0; i < v.width; ++i) {
        uint64_t count = rows * (v.source_column(i + 1) - v.source_column(i));
        for (uint32_t k = 0; k < ch; ++k) {
            uint64_t& sum = a.sums[size_t(i) * ch + k];
            // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4. The sum
            // is then zeroed for the next view row.
            out[size_t(i) * ch + k] = uint8_t((sum + count / 2) / count);
            sum = 0;
        }
    }
    ++a.row;
    return true;
}
