/*
 * Draws object outlines into a band of the mask, either from polygon rings or from the boundaries
 * in a label image. One of the two builders prepares an OutlinePlan, and draw_outlines is then
 * called for band after band, going down the picture. The plan carries the progress between calls:
 * for rings a cursor and a list of active objects, for labels a sliding window of image rows. A
 * flipped label image has its boundaries collected beforehand instead. A failed read while drawing
 * is left in the plan's error.
 */
#include "review/outlines.h"

#include <algorithm>

#include "annotate/draw.h"
#include "platform/release.h"

std::shared_ptr<OutlinePlan> ring_outlines(Detections&& detections, const std::vector<Mark>& values, uint32_t keep_back) {
    auto plan = std::make_shared<OutlinePlan>();
    plan->keep_back = keep_back + 1;
    plan->rings = std::move(detections);
    Detections& d = plan->rings;
    // The items are not needed from here on: drawing uses just ring_of, ring_end and vertices.
    release(d.items);
    // ring_of holds one entry more than there are objects. With ring_of {0, 2, 3} and ring_end {5,
    // 9, 14}, object 0 owns rings 0 and 1 with vertices 0 to 8, and object 1 owns ring 2 with
    // vertices 9 to 13.
    size_t objects = d.ring_of.empty() ? 0 : d.ring_of.size() - 1;
    plan->top.assign(objects, 0);
    plan->bottom.assign(objects, 0);
    plan->value.assign(objects, Mark(MarkKind::object_outline));
    plan->order.reserve(objects);
    for (size_t k = 0; k < objects; ++k) {
        // Objects left out here never enter order, so their placeholder rows are not used. An
        // object past the end of values keeps the default outline mark.
        if (d.ring_of[k] == d.ring_of[k + 1] || (k < values.size() && !values[k].marked())) continue;
        uint64_t from = d.ring_of[k] ? d.ring_end[d.ring_of[k] - 1] : 0, to = d.ring_end[d.ring_of[k + 1] - 1];
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (uint64_t v = from; v < to; ++v) lo = std::min(lo, d.vertices[v].y), hi = std::max(hi, d.vertices[v].y);
        plan->top[k] = lo;
        plan->bottom[k] = hi;
        if (k < values.size()) plan->value[k] = values[k];
        plan->order.push_back(uint32_t(k));
    }
    // draw_rings walks this order with a cursor that only moves forward, so an object out of place
    // would be picked up late.
    std::stable_sort(plan->order.begin(), plan->order.end(), [&](uint32_t a, uint32_t b) { return plan->top[a] < plan->top[b]; });
    return plan;
}

namespace {

// Whether pixel i of row `here` (between rows `up` and `down`, null at the image's edges) is a
// boundary: an object's pixel with a 4-neighbour of another value.
bool on_boundary(const uint32_t* up, const uint32_t* here, const uint32_t* down, uint32_t i, uint32_t width) {
    uint32_t v = here[i];
    // In a row 0 5 5 5 7 with equal rows above and below, columns 1, 3 and 4 are boundaries: both
    // of two touching objects are marked, the background is not, and the image's edge does not
    // count as a neighbour.
    return v && ((i > 0 && here[i - 1] != v) || (i + 1 < width && here[i + 1] != v) || (up && up[i] != v) ||
                 (down && down[i] != v));
}

// Every boundary pixel of the label image, in one pass from its top; false with p.error.
bool find_boundaries(OutlinePlan& p) {
    const uint32_t w = p.label_rows.width(), h = p.label_rows.height();
    std::vector<uint32_t> up, here, down;
    p.boundary_start.assign(1, 0);
    if (h > 0 && !p.label_rows.read(here, 1, p.error)) return false;
    for (uint32_t j = 0; j < h; ++j) {
        // Row j can be judged only once row j + 1 is in memory. After the swaps at the end, down
        // holds the oldest row, which the next read replaces; on the last row it is stale and null
        // is passed instead.
        if (j + 1 < h && !p.label_rows.read(down, 1, p.error)) return false;
        for (uint32_t i = 0; i < w; ++i)
            if (on_boundary(j > 0 ? up.data() : nullptr, here.data(), j + 1 < h ? down.data() : nullptr, i, w))
                p.boundary_columns.push_back(i);
        p.boundary_start.push_back(p.boundary_columns.size());
        std::swap(up, here);
        std::swap(here, down);
    }
    return true;
}

}  // namespace

std::shared_ptr<OutlinePlan> label_outlines(const std::string& path, Mark value, uint32_t keep_back, bool flip,
                                            std::string& error, uint32_t page) {
    auto plan = std::make_shared<OutlinePlan>();
    plan->labels = true;
    plan->label_path = path;
    plan->label_value = value;
    // The extra row is the one above a band, which the boundary test of the band's first row looks
    // at.
    plan->keep_back = keep_back + 1;
    plan->flipped = flip;
    plan->label_page = page;
    if (!plan->label_rows.open(path, error, page)) return nullptr;
    try {
        // Rows are read from the top, but a flipped picture needs the last ones first, so one pass
        // keeps all the boundaries.
        if (flip && !find_boundaries(*plan)) {
            error = plan->error;
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the boundaries of its objects, which --flip-y keeps";
        return nullptr;
    }
    return plan;
}

namespace {

void draw_rings(OutlinePlan& p, std::vector<Mark>& mask, uint32_t width, int64_t first, int64_t end) {
    // Takes in the objects whose top row lies above the band's end. They stay active until a band
    // has passed them.
    const Detections& d = p.rings;
    while (p.next < p.order.size() && p.top[p.order[p.next]] < end) p.active.push_back(p.order[p.next++]);
    // The picture's height is not known here, so the band's end stands in for it, raised to 0
    // before the unsigned conversion.
    Pixels band{{reinterpret_cast<uint8_t*>(mask.data()), mask.size()}, width, uint32_t(std::max<int64_t>(end, 0)), first, end};
    size_t kept = 0;
    for (uint32_t k : p.active) {
        // With p.keep_back = 1 and a band from row 100, an object ending at row 98 is dropped and
        // one ending at 99 stays.
        if (p.bottom[k] < first - int64_t(p.keep_back)) continue;  // passed: no later band reaches it
        p.active[kept++] = k;
        // Possible when a band steps back: an earlier, lower band activated the object.
        if (p.top[k] >= end) continue;
        for (uint64_t r = d.ring_of[k]; r < d.ring_of[k + 1]; ++r) {
            uint64_t from = r ? d.ring_end[r - 1] : 0, to = d.ring_end[r];
            // Joins consecutive vertices only, so a ring closes only if its last vertex repeats
            // its first.
            for (uint64_t v = from; v + 1 < to; ++v) {
                const Vertex& a = d.vertices[v];
                const Vertex& b = d.vertices[v + 1];
                if (std::max(a.y, b.y) < first || std::min(a.y, b.y) >= end) continue;
                draw_segment(band, a.x, a.y, b.x, b.y, p.value[k].code());
            }
        }
    }
    p.active.resize(kept);
}

// Rows [from, to) of the label image in the window, read where needed; false when they cannot be.
bool label_window(OutlinePlan& p, uint32_t from, uint32_t to) {
    size_t w = p.label_rows.width();
    if (from < p.kept_from) {
        // Further back than kept: the image is read again from the top.
        if (!p.label_rows.open(p.label_path, p.error, p.label_page)) return false;
        p.window.clear();
        p.kept_from = p.read_to = 0;
    }
    uint32_t keep = from > p.keep_back ? from - p.keep_back : 0;  // rows above it are done with
    // With rows [90, 120) held, from = 110 and keep_back = 3, keep is 107 and 17 rows go. If keep
    // lies past read_to, the whole window goes and the loop below reads on to keep.
    uint32_t drop = std::min(std::max(keep, p.kept_from), p.read_to) - p.kept_from;
    p.window.erase(p.window.begin(), p.window.begin() + ptrdiff_t(drop * w));
    p.kept_from += drop;
    std::vector<uint32_t> rows;
    while (p.read_to < to) {
        // Reads about 262144 values at a time and at least one row: 256 rows at width 1024.
        uint32_t n = std::min<uint32_t>(to - p.read_to, uint32_t(std::max<size_t>(1, (size_t(1) << 18) / std::max<size_t>(1, w))));
        if (!p.label_rows.read(rows, n, p.error)) return false;
        for (uint32_t r = 0; r < n; ++r) {
            // These rows are read only to get past them; kept_from moves along so that it still
            // names the window's first row.
            if (p.read_to + r < keep) {
                p.kept_from = p.read_to + r + 1;  // the window is empty here
                continue;
            }
            p.window.insert(p.window.end(), rows.begin() + ptrdiff_t(r * w), rows.begin() + ptrdiff_t((r + 1) * w));
        }
        p.read_to += n;
    }
    return true;
}

void draw_label_boundaries(OutlinePlan& p, std::vector<Mark>& mask, uint32_t width, int64_t first, int64_t end) {
    uint32_t h = p.label_rows.height();
    // After a failed read, later bands draw no label boundaries.
    if (first >= h || end <= 0 || !p.error.empty()) return;
    uint32_t lo = uint32_t(std::max<int64_t>(first, 0)), hi = uint32_t(std::min<int64_t>(end, h));
    if (p.flipped) {
        for (uint32_t j = lo; j < hi; ++j) {
            const uint32_t r = h - 1 - j;  // the label image's row shown at row j
            Mark* out = mask.data() + size_t(j - first) * width;
            for (uint64_t b = p.boundary_start[r]; b < p.boundary_start[r + 1]; ++b) out[p.boundary_columns[b]] = p.label_value;
        }
        return;
    }
    // Asks for one row more on each side, within the image, for the neighbours above and below.
    if (!label_window(p, lo ? lo - 1 : 0, std::min(hi + 1, h))) return;
    // The window's rows are as long as the label image is wide, so width must equal that.
    auto row = [&](uint32_t j) { return p.window.data() + size_t(j - p.kept_from) * width; };
    for (uint32_t j = lo; j < hi; ++j) {
        const uint32_t* here = row(j);
        const uint32_t* up = j > 0 ? row(j - 1) : nullptr;
        const uint32_t* down = j + 1 < h ? row(j + 1) : nullptr;
        Mark* out = mask.data() + size_t(j - first) * width;
        // Remembers the last label looked up, so a run of one object costs a single search. Label
        // 0 is skipped before the comparison, so the first object met is always looked up.
        uint32_t last = 0;
        bool drawn = true;
        for (uint32_t i = 0; i < width; ++i) {
            uint32_t v = here[i];
            if (!v) continue;
            if (!p.only.empty() && v != last) {
                last = v;
                drawn = std::binary_search(p.only.begin(), p.only.end(), v);
            }
            if (drawn && on_boundary(up, here, down, i, width)) out[i] = p.label_value;
        }
    }
}

}  // namespace

void draw_outlines(OutlinePlan& plan, std::vector<Mark>& mask, uint32_t width, int64_t first, int64_t end) {
    if (plan.labels)
        draw_label_boundaries(plan, mask, width, first, end);
    else
        draw_rings(plan, mask, width, first, end);
}
