#include "annotate/draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/numbers.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kOneOver180 = 0.005555555555555556;

// Markers are drawn in sub-bands of about this many bytes, so that the rows a sub-band's marks land
// on stay in the core's own cache (with room for the lines' state) while all its markers are drawn.
constexpr int64_t kSubBandBytes = 128 << 10;

int64_t first_row(const Pixels& image) { return std::max<int64_t>(0, image.first_row); }
int64_t end_row(const Pixels& image) { return std::min<int64_t>(image.height, image.end_row); }

// One past the last row the data holds a byte of.
int64_t end_of_data(const Pixels& image) {
    uint64_t rows = (uint64_t(image.data.size()) + image.width - 1) / image.width;
    return image.first_row + int64_t(rows);
}

// Where (column, row) of the band lies in its data.
uint64_t offset_of(const Pixels& image, int64_t column, int64_t row) {
    return uint64_t(row - image.first_row) * image.width + uint64_t(column);
}

// n pixels `step` bytes apart from `offset`, cut where the data ends.
void mark_run(Pixels image, uint64_t offset, uint64_t step, int64_t n, uint8_t value) {
    if (n <= 0 || offset >= image.data.size()) return;
    uint64_t fit = (image.data.size() - offset + step - 1) / step;
    uint64_t count = std::min<uint64_t>(uint64_t(n), fit);
    if (step == 1) {
        std::memset(image.data.data() + offset, value, count);
        return;
    }
    for (uint8_t* p = image.data.data() + offset; count > 0; --count, p += step) *p = value;
}

// The bytes of `row` that the data holds: a whole row, or less at the end of the data.
std::span<uint8_t> row_bytes(const Pixels& image, int64_t row) {
    uint64_t offset = offset_of(image, 0, row);
    if (offset >= image.data.size()) return {};
    return image.data.subspan(offset, std::min<uint64_t>(image.width, image.data.size() - offset));
}

}  // namespace

void set_mark(Pixels image, int64_t column, int64_t row, uint8_t value) {
    if (column < 0 || column >= image.width || row < first_row(image) || row >= end_row(image)) return;
    uint64_t offset = offset_of(image, column, row);
    if (offset < image.data.size()) image.data[offset] = value;
}

namespace {

void draw_horizontal_bar(Pixels image, int64_t half_length, int64_t x, int64_t y) {
    int64_t first = std::max<int64_t>(0, x - half_length);
    mark_run(image, offset_of(image, first, y), 1, std::min<int64_t>(x + half_length, image.width) - first,
             image.cross_value);
}

}  // namespace

// All in 64 bits: x + L overflows 32 bits for large half-lengths.
void draw_cross(Pixels image, int32_t half_length, int32_t x, int32_t y) {
    int64_t L = half_length;
    int64_t W = image.width;
    if (y >= first_row(image) && y < end_row(image)) draw_horizontal_bar(image, L, x, y);
    if (x >= 0 && x < W) {
        int64_t first = std::max(first_row(image), y - L);
        mark_run(image, offset_of(image, x, first), uint64_t(W), std::min(y + L, end_row(image)) - first,
                 image.cross_value);
    }
}

AxisLine axis_line(int32_t x, int32_t y, float angle) {
    // Multiplied by the double nearest 1/180, not divided by 180: the last bit decides some pixels.
    double radians = (double(angle) * kPi) * kOneOver180;
    return {std::cos(radians), std::sin(radians), x, y};
}

namespace {

// The first j of [lo, hi) where `reached` holds, or hi; `reached` turns from false to true once.
// The search widens from `guess` in doubling steps, so a guess a few steps off costs a few
// evaluations and a wrong one no more than a plain bisection twice over.
template <class Reached>
int64_t first_step(int64_t lo, int64_t hi, double guess, Reached reached) {
    if (lo >= hi) return lo;
    // Clamped as a double: the guess may be huge, infinite or NaN (which goes to lo).
    int64_t g = guess > double(lo) ? (guess < double(hi - 1) ? int64_t(guess) : hi - 1) : lo;
    if (reached(g)) {
        hi = g;  // the answer lies in [lo, g]
        for (int64_t step = 1; hi - lo > step; step *= 2) {
            if (!reached(hi - step)) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        lo = g + 1;  // the answer lies in [g + 1, hi]
        for (int64_t step = 1; hi - lo > step; step *= 2) {
            if (reached(lo + step - 1)) {
                hi = lo + step - 1;
                break;
            }
            lo += step;
        }
    }
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (reached(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Narrows [r.first, r.end) to the steps where at(j) lies in [low, high). at(j) is monotone along
// j: rising when `rising`, else falling (a constant is both). near(v) is about the step where at
// reaches v, to start the search from.
template <class At, class Near>
void clip_to(StepRange& r, At at, bool rising, int64_t low, int64_t high, Near near) {
    if (rising) {
        r.first = first_step(r.first, r.end, near(low), [&](int64_t j) { return at(j) >= low; });
        r.end = first_step(r.first, r.end, near(high), [&](int64_t j) { return at(j) >= high; });
    } else {
        r.first = first_step(r.first, r.end, near(high), [&](int64_t j) { return at(j) < high; });
        r.end = first_step(r.first, r.end, near(low), [&](int64_t j) { return at(j) < low; });
    }
}

}  // namespace

StepRange axis_steps_inside(const AxisLine& line, int32_t half_length, int64_t width, int64_t first_row,
                            int64_t end_row) {
    return line_steps_inside(line, {-int64_t(half_length), int64_t(half_length)}, width, first_row, end_row);
}

StepRange line_steps_inside(const AxisLine& line, StepRange r, int64_t width, int64_t first_row, int64_t end_row) {
    if (r.end <= r.first) return r;
    // The column grows with j when c >= 0; the row, which subtracts, falls when s >= 0. A zero of
    // either sign gives a constant, which fits both.
    clip_to(r, [&](int64_t j) { return line.column(j); }, line.c >= 0, 0, width,
            [&](int64_t v) { return double(v - line.x) / line.c; });
    clip_to(r, [&](int64_t j) { return line.row(j); }, !(line.s >= 0), first_row, end_row,
            [&](int64_t v) { return double(line.y - v) / line.s; });
    return r;
}

void draw_axis_line(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    if (!std::isfinite(angle)) return;
    AxisLine line = axis_line(x, y, angle);
    StepRange r = axis_steps_inside(line, half_length, image.width, first_row(image), end_row(image));
    for (int64_t j = r.first; j < r.end; ++j) set_mark(image, line.column(j), line.row(j), image.axis_value);
}

void draw_segment(Pixels image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t value) {
    int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
    int64_t n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
    if (n == 0) {
        set_mark(image, x0, y0, value);
        return;
    }
    AxisLine line{double(dx) / double(n), double(-dy) / double(n), x0, y0};
    StepRange r = line_steps_inside(line, {0, n}, image.width, first_row(image), end_row(image));
    for (int64_t j = r.first; j < r.end; ++j) set_mark(image, line.column(j), line.row(j), value);
}

void draw_marker(Pixels image, int32_t half_length, int32_t x, int32_t y, float angle) {
    Marker marker{x, y, angle};
    draw_markers_in_band(image, half_length, &marker, 1);
}

Marker marker_of(float x, float y, float angle) { return {truncate_to_int32(x), truncate_to_int32(y), angle}; }

bool marker_inside(const Marker& m, uint32_t width, uint32_t height) {
    return uint32_t(m.x) < width && uint32_t(m.y) < height;
}

void sort_markers(Marker* markers, size_t count) {
    std::sort(markers, markers + count, [](const Marker& a, const Marker& b) { return a.y < b.y; });
}

namespace {

// The rows of a band that the horizontal bars on them cover from end to end, between them: with
// the bars' value on every pixel, nothing else of that value needs drawing there. Long markers
// cover most rows of an image this way.
struct FullRows {
    int64_t first = 0;
    std::vector<uint32_t> to_open;  // per row from `first`: how many rows on the next one not full

    bool full(int64_t row) const { return !to_open.empty() && to_open[size_t(row - first)] != 0; }
};

// Whether the horizontal bars of [m, end), all on one row, cover its columns [0, width) together.
bool bars_fill_row(const Marker* m, const Marker* end, int64_t half_length, int64_t width,
                   std::vector<std::pair<int64_t, int64_t>>& spans) {
    if (uint64_t(end - m) < uint64_t((width - 1) / (2 * half_length) + 1)) return false;  // too few to fill it
    spans.clear();
    for (; m != end; ++m) {
        if (m->x - half_length <= 0 && m->x + half_length >= width) return true;
        spans.push_back({m->x - half_length, m->x + half_length});
    }
    std::sort(spans.begin(), spans.end());
    int64_t reached = 0;
    for (auto [first, end] : spans) {
        if (first > reached) return false;
        reached = std::max(reached, end);
    }
    return reached >= width;
}

// The full rows of [first, end) under the bars of `markers`, sorted by row.
FullRows find_full_rows(int64_t first, int64_t end, int64_t half_length, int64_t width, const Marker* markers,
                        const Marker* markers_end) {
    FullRows rows;
    rows.first = first;
    std::vector<std::pair<int64_t, int64_t>> spans;
    auto below = [](const Marker& m, int64_t row) { return m.y < row; };
    for (const Marker* m = std::lower_bound(markers, markers_end, first, below); m != markers_end && m->y < end;) {
        const Marker* row_end = m;
        while (row_end != markers_end && row_end->y == m->y) ++row_end;
        if (bars_fill_row(m, row_end, half_length, width, spans)) {
            if (rows.to_open.empty()) rows.to_open.assign(size_t(end - first) + 1, 0);
            rows.to_open[size_t(m->y - first)] = 1;
        }
        m = row_end;
    }
    for (size_t i = rows.to_open.size(); i-- > 1;)
        if (rows.to_open[i - 1]) rows.to_open[i - 1] = rows.to_open[i] + 1;
    return rows;
}

// Columns to set on every row of some rows: a few as a list, many through a mask of the row.
struct ColumnSet {
    std::vector<uint32_t> list;
    // When the list is long: 0xff at each of its columns, and the pieces of the row that hold any,
    // so that the rest of the row is not written (it may be a hole of a sparse file).
    std::vector<uint8_t> mask;
    std::vector<uint32_t> pieces;  // first columns of kPieceBytes-wide pieces, in order
    bool masked = false;
};

constexpr uint32_t kPieceBytes = 64;

void make_mask(ColumnSet& set, uint32_t width) {
    set.masked = set.list.size() * 16 >= width;
    if (!set.masked) return;
    set.mask.assign(width, 0);
    for (uint32_t column : set.list) set.mask[column] = 0xff;
    set.pieces.clear();
    for (uint64_t piece = 0; piece < width; piece += kPieceBytes)
        if (std::memchr(set.mask.data() + piece, 0xff, std::min<uint64_t>(kPieceBytes, width - piece)))
            set.pieces.push_back(uint32_t(piece));
}

// Sets the columns of `set` on the rows of [first, end) that are not full: vertical bars that
// cross those rows whole, stored along the rows rather than down the columns.
void mark_columns(Pixels image, int64_t first, int64_t end, const FullRows& full, const ColumnSet& set) {
    if (set.list.empty()) return;
    uint8_t value = image.cross_value;
    for (int64_t row = first; row < end; ++row) {
        if (full.full(row)) continue;
        std::span<uint8_t> bytes = row_bytes(image, row);
        if (!set.masked) {
            for (uint32_t column : set.list)
                if (column < bytes.size()) bytes[column] = value;
            continue;
        }
        for (uint32_t piece : set.pieces) {
            if (piece >= bytes.size()) break;
            uint8_t* p = bytes.data() + piece;
            const uint8_t* m = set.mask.data() + piece;
            for (size_t i = 0, n = std::min<size_t>(kPieceBytes, bytes.size() - piece); i < n; ++i)
                p[i] = uint8_t((p[i] & ~m[i]) | (value & m[i]));
        }
    }
}

// The steps of an axis line in the rows being drawn that are not drawn yet.
struct PendingSteps {
    AxisLine line;
    StepRange steps;
    double steps_per_row = 0;  // 1 / s: how far j moves for one row, about
    // How many full rows in a row are worth a search to pass over rather than a walk: a search costs
    // about as much as a few dozen steps, and a row holds about 1 / |s| of them.
    int64_t rows_worth_a_search = 0;
};

constexpr int64_t kNoRow = INT64_MAX;

// Marks the pending steps of `p` that land above row `end`, takes them off, and returns the row of
// the next pending step (kNoRow when none is left). Sub-bands are drawn top to bottom and the rows
// along the line are monotone, so those steps are at one end of the range; their columns lie in the
// image, the range was clipped to it. A long run of rows of `skip` is passed over by a search.
template <bool kSkip>
int64_t draw_steps_above(Pixels image, PendingSteps& p, int64_t end, const FullRows& skip) {
    // All in locals: a store through a byte pointer could alias any field, which the compiler would
    // then reload at every step.
    uint8_t* const data = image.data.data();
    const uint64_t size = image.data.size(), width = image.width;
    const int64_t data_row = image.first_row, skip_row = skip.first;
    const uint32_t* const to_open = skip.to_open.data();
    const uint8_t value = image.axis_value;
    const AxisLine line = p.line;
    const double steps_per_row = p.steps_per_row;
    const int64_t worth = p.rows_worth_a_search;
    auto mark = [&](int64_t j, int64_t row) {
        uint64_t offset = uint64_t(row - data_row) * width + uint64_t(line.column(j));
        if (offset < size) data[offset] = value;
    };
    auto near = [&](int64_t row) { return double(line.y - row) * steps_per_row; };
    // The walk goes down the rows: from the end of the range down when the row falls as j grows.
    const bool down = line.s >= 0;
    const int64_t stop = down ? p.steps.first - 1 : p.steps.end, step = down ? -1 : 1;
    int64_t j = down ? p.steps.end - 1 : p.steps.first, next = kNoRow;
    while (j != stop) {
        int64_t row = line.row(j);
        if (row >= end) {
            next = row;
            break;
        }
        // A full row already holds the value, so a short run of them is walked like any other.
        if (kSkip && int64_t(to_open[row - skip_row]) > worth) {
            int64_t open = row + to_open[row - skip_row];
            j = down ? first_step(p.steps.first, j + 1, near(open), [&](int64_t k) { return line.row(k) < open; }) - 1
                     : first_step(j, p.steps.end, near(open), [&](int64_t k) { return line.row(k) >= open; });
            continue;
        }
        mark(j, row);
        j += step;
    }
    if (down)
        p.steps.end = j + 1;
    else
        p.steps.first = j;
    return next;
}

// Sets up the pending steps of the axis line of `m` in rows [first, end); false when it has none.
bool start_steps(PendingSteps& p, const Marker& m, int32_t half_length, int64_t width, int64_t first, int64_t end) {
    if (!std::isfinite(m.angle)) return false;
    p.line = axis_line(m.x, m.y, m.angle);
    p.steps = axis_steps_inside(p.line, half_length, width, first, end);
    p.steps_per_row = 1 / p.line.s;
    p.rows_worth_a_search = int64_t(32 * std::fabs(p.line.s));
    return p.steps.first < p.steps.end;
}

// Draws the horizontal bars of the markers from `m` on, sorted by row, that lie above row `end`,
// a full row with one fill; returns the first marker left.
const Marker* draw_horizontal_bars(Pixels image, int64_t half_length, const FullRows& full, const Marker* m,
                                   const Marker* markers_end, int64_t end) {
    while (m != markers_end && m->y < end) {
        if (!full.full(m->y)) {
            draw_horizontal_bar(image, half_length, m->x, m->y);
            ++m;
            continue;
        }
        std::span<uint8_t> row = row_bytes(image, m->y);
        std::memset(row.data(), image.cross_value, row.size());
        for (int64_t y = m->y; m != markers_end && m->y == y;) ++m;
    }
    return m;
}

}  // namespace

void draw_markers_in_band(Pixels image, int32_t half_length, const Marker* markers, size_t count) {
    int64_t L = half_length;
    int64_t W = image.width;
    if (L <= 0 || W == 0) return;
    int64_t first = first_row(image);
    int64_t end = std::min(end_row(image), end_of_data(image));
    if (first >= end) return;

    // A marker reaches rows y - L (the vertical bar) to y + L (the axis line at 90 degrees), so
    // only centres within L rows of the rows drawn can touch them.
    auto below = [](const Marker& m, int64_t row) { return m.y < row; };
    const Marker* from = std::lower_bound(markers, markers + count, first - L, below);
    const Marker* to = std::lower_bound(from, markers + count, end + L, below);

    FullRows full = find_full_rows(first, end, L, W, from, to);
    // Where the axis lines carry a value of their own they are drawn over the full rows too.
    const FullRows none;
    const FullRows& skip = image.axis_value == image.cross_value ? full : none;

    // The vertical bars that run through every row drawn: centres in [end - L, first + L].
    const Marker* through = std::lower_bound(from, to, end - L, below);
    const Marker* through_end = std::lower_bound(through, to, first + L + 1, below);
    ColumnSet through_columns, columns;
    for (const Marker* m = through; m != through_end; ++m)
        if (m->x >= 0 && m->x < W) through_columns.list.push_back(uint32_t(m->x));
    make_mask(through_columns, image.width);

    // Each axis line's steps in the rows drawn, found once, then handed out sub-band by sub-band.
    std::vector<PendingSteps> pending(size_t(to - from));
    std::vector<int64_t> next_row(pending.size(), kNoRow);  // of each line's next pending step
    for (size_t k = 0; k < pending.size(); ++k)
        if (start_steps(pending[k], from[k], half_length, W, first, end)) next_row[k] = first;

    int64_t sub_rows = std::max<int64_t>(1, kSubBandBytes / W);
    const Marker* near = from;     // the first marker within L rows of the sub-band
    const Marker* on_rows = from;  // the first marker on or below the sub-band's first row
    for (int64_t top = first; top < end; top += sub_rows) {
        int64_t bottom = std::min(end, top + sub_rows);
        while (near != to && near->y < top - L) ++near;
        while (on_rows != to && on_rows->y < top) ++on_rows;
        const Marker* far = std::lower_bound(near, to, bottom + L, below);

        on_rows = draw_horizontal_bars(image, L, full, on_rows, to, bottom);

        // The vertical bars that cross the sub-band whole go along its rows, the others down their
        // columns; [through, through_end) are set by through_columns.
        columns.list.clear();
        for (const Marker* m = near; m != far; ++m) {
            if (m == through) m = through_end;
            if (m == far) break;
            if (m->x < 0 || m->x >= W) continue;
            int64_t bar_first = std::max(top, m->y - L), bar_end = std::min(bottom, m->y + L);
            if (bar_first == top && bar_end == bottom)
                columns.list.push_back(uint32_t(m->x));
            else if (bar_first < bar_end)
                mark_run(image, offset_of(image, m->x, bar_first), uint64_t(W), bar_end - bar_first, image.cross_value);
        }
        make_mask(columns, image.width);
        mark_columns(image, top, bottom, full, through_columns);
        mark_columns(image, top, bottom, full, columns);

        for (size_t k = size_t(near - from); k < size_t(far - from); ++k) {
            if (next_row[k] >= bottom) continue;
            next_row[k] = skip.to_open.empty() ? draw_steps_above<false>(image, pending[k], bottom, skip)
                                               : draw_steps_above<true>(image, pending[k], bottom, skip);
        }
    }
}
