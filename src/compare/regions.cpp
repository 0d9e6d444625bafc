// The regions of a side, a row at a time: label images by their runs of equal values, polygons by
// the pixel centres inside their rings.
#include <algorithm>
#include <cmath>

#include "annotate/draw.h"
#include "compare/match.h"

// The result keeps one flag for each item, in the items' order, so that an item's index means the
// same in both lists. An item is out when it is filtered, invalid, or its marker does not pass
// marker_inside.
std::vector<uint8_t> taking_part(const Detections& found, uint32_t width, uint32_t height) {
    std::vector<uint8_t> part(found.items.size(), 0);
    for (size_t k = 0; k < found.items.size(); ++k) {
        const Detection& d = found.items[k];
        part[k] = !d.filtered && !d.invalid && marker_inside(marker_of(d.x, d.y, d.angle), width, height);
    }
    return part;
}

namespace {

// Reads the label image in bands and hands it out one row at a time, from the top down. next_row
// may be called at most `height` times. An object can have several spans in a row, one for each
// run of its value.
class LabelRegions : public RegionRows {
public:
    LabelRegions(LabelReader read, const Detections& found, const std::vector<uint8_t>& part, uint32_t width,
                 uint32_t height)
        : read_(std::move(read)), part_(part), width_(width), height_(height) {
        values_of_.reserve(found.items.size());
        // An item's `line` serves as its label value here. The values must ascend, because
        // object_of searches them by halves.
        for (const Detection& d : found.items) values_of_.push_back(uint32_t(d.line));
        // A band holds about 262144 pixels and at least one row: a width of 1000 gives 262 rows, a
        // width of 300000 gives 1.
        band_ = std::max<uint32_t>(1, uint32_t((1u << 18) / std::max(1u, width)));
    }

    bool next_row(std::vector<Span>& spans, std::string& error) override {
        spans.clear();
        // Both counters start at 0, so the first call reads a band as well.
        if (at_ == held_) {
            uint32_t n = std::min(band_, height_ - row_);
            if (!read_(values_, n, error)) return false;
            held_ = n;
            at_ = 0;
        }
        const uint32_t* v = values_.data() + size_t(at_++) * width_;
        ++row_;
        // Spans exclude their end: a row 0 0 5 5 5 0 gives the span from 2 to 5 for the object of
        // value 5.
        for (uint32_t x = 0; x < width_;) {
            uint32_t value = v[x], start = x;
            while (x < width_ && v[x] == value) ++x;
            if (value == 0) continue;
            uint32_t k = object_of(value);
            // A value without an object, or whose object takes no part, leaves no span.
            if (k != UINT32_MAX && part_[k]) spans.push_back({int32_t(start), int32_t(x), k});
        }
        return true;
    }

private:
    // The object of a label value (the values grow with the objects); UINT32_MAX for none.
    uint32_t object_of(uint32_t value) {
        // Successive runs often belong to the same object, so the last one found is tried before
        // the search. The starting value UINT32_MAX fails the bounds test.
        if (last_ < values_of_.size() && values_of_[last_] == value) return last_;
        auto it = std::lower_bound(values_of_.begin(), values_of_.end(), value);
        if (it == values_of_.end() || *it != value) return UINT32_MAX;
        return last_ = uint32_t(it - values_of_.begin());
    }
    LabelReader read_;
    std::vector<uint8_t> part_;  // a copy: the side that holds this object moves
    uint32_t width_, height_, band_;
    std::vector<uint32_t> values_of_, values_;
    uint32_t row_ = 0, held_ = 0, at_ = 0, last_ = UINT32_MAX;
};

// A scanline fill. The constructor finds the rows each polygon covers and sorts the polygons by
// their first row; next_row then keeps a list of those that reach the current row, with their
// positions in memory. `found` is held by reference and must outlive this object, while `part` is
// used only during construction.
class PolygonRegions : public RegionRows {
public:
    PolygonRegions(const Detections& found, const std::vector<uint8_t>& part, uint32_t width, uint32_t height)
        : d_(found), width_(width), height_(height) {
        // ring_of has one entry more than there are objects: the rings of object k run from
        // ring_of[k] up to, not including, ring_of[k + 1].
        size_t objects = found.ring_of.empty() ? 0 : found.ring_of.size() - 1;
        top_.assign(objects, 0);
        bottom_.assign(objects, -1);
        // The rows of each polygon, its positions read in order a chunk at a time.
        std::vector<Position> chunk;
        uint64_t chunk_first = 0;
        for (size_t k = 0; k < objects; ++k) {
            if (!part[k] || found.ring_of[k] == found.ring_of[k + 1]) continue;
            const uint64_t first = first_vertex(k), end = end_vertex(k);
            if (first < chunk_first || end > chunk_first + chunk.size()) {
                chunk_first = first;
                // A polygon larger than a chunk is still read whole; otherwise a full chunk is
                // read, or whatever positions remain, so that the polygons after it need no read
                // of their own.
                uint64_t n = std::max(end - first, std::min<uint64_t>(kChunk, found.positions.size() - first));
                // A constructor cannot return the failure, so error_ keeps it and next_row reports
                // it.
                if (!found.positions.read(first, n, chunk, error_)) {
                    order_.clear();
                    return;
                }
            }
            float lo = INFINITY, hi = -INFINITY;
            for (uint64_t v = first; v < end; ++v)
                lo = std::min(lo, chunk[v - chunk_first].y), hi = std::max(hi, chunk[v - chunk_first].y);
            // Rows whose centre j + 0.5 lies within [lo, hi], cut to the picture.
            double top = std::max(0.0, std::ceil(double(lo) - 0.5)), bottom = std::min(double(height) - 1, std::floor(double(hi) - 0.5));
            // A polygon that lies between two row centres covers no row: lo 2.6 and hi 3.4 give
            // top 3, bottom 2. Testing before the casts also keeps out values beyond the picture
            // that might not fit an int32_t.
            if (!(top <= bottom)) continue;
            top_[k] = int32_t(top);
            bottom_[k] = int32_t(bottom);
            order_.push_back(uint32_t(k));
        }
        // next_row walks this list with a single cursor, which works only if the first rows
        // ascend.
        std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return top_[a] < top_[b]; });
    }

    bool next_row(std::vector<Span>& spans, std::string& error) override {
        spans.clear();
        if (!error_.empty()) {
            error = error_;
            return false;
        }
        const int32_t row = row_++;
        // A polygon's positions are read when the walk reaches it, and let go after its last row.
        for (; next_ < order_.size() && top_[order_[next_]] <= row; ++next_) {
            const uint32_t k = order_[next_];
            active_.push_back(k);
            held_.emplace_back();
            if (!d_.positions.read(first_vertex(k), end_vertex(k) - first_vertex(k), held_.back(), error)) return false;
        }
        // Polygons past their last row are dropped by moving the others forward. active_ and held_
        // must move together, as entry i of one belongs to entry i of the other; the swap moves
        // the buffers without copying positions.
        size_t kept = 0;
        const double y = row + 0.5;
        for (size_t i = 0; i < active_.size(); ++i) {
            const uint32_t k = active_[i];
            if (bottom_[k] < row) continue;
            active_[kept] = k;
            if (kept != i) std::swap(held_[kept], held_[i]);
            const std::vector<Position>& at = held_[kept++];
            // ring_end counts positions over all objects, but `at` starts at this polygon's first
            // one, hence the subtraction of base.
            const uint64_t base = first_vertex(k);
            crossings_.clear();
            for (uint64_t r = d_.ring_of[k]; r < d_.ring_of[k + 1]; ++r) {
                uint64_t from = r ? d_.ring_end[r - 1] : 0, to = d_.ring_end[r];
                // No edge is added from the last position back to the first, so a ring must repeat
                // its first position at its end to be closed.
                for (uint64_t v = from; v + 1 < to; ++v) {
                    const Position& a = at[v - base];
                    const Position& b = at[v + 1 - base];
                    // Counting only one end of an edge as above makes a vertex exactly on the
                    // row's centre count once where the outline passes through it. It also skips
                    // horizontal edges, so the division below never has a zero divisor.
                    if ((a.y > y) == (b.y > y)) continue;
                    crossings_.push_back(a.x + (y - a.y) * (double(b.x) - a.x) / (double(b.y) - a.y));
                }
            }
            // The crossings of all the rings are sorted together and taken in pairs, which is the
            // even-odd rule: a hole's crossings split the outer ring's span in two.
            std::sort(crossings_.begin(), crossings_.end());
            // Pixel i is inside where its centre i + 0.5 lies in [left, right).
            for (size_t c = 0; c + 1 < crossings_.size(); c += 2) {
                // Crossings at 2.5 and 6.2 give the span from 2 to 6, that is pixels 2 to 5. A
                // span between two pixel centres or outside the picture comes out empty and is
                // dropped.
                double x0 = std::clamp(std::ceil(crossings_[c] - 0.5), 0.0, double(width_));
                double x1 = std::clamp(std::ceil(crossings_[c + 1] - 0.5), 0.0, double(width_));
                if (x1 > x0) spans.push_back({int32_t(x0), int32_t(x1), k});
            }
        }
        active_.resize(kept);
        held_.resize(kept);
        return true;
    }

private:
    static constexpr uint64_t kChunk = uint64_t(1) << 16;  // positions read at once, 512 KiB
    uint64_t first_vertex(size_t k) const { return d_.ring_of[k] ? d_.ring_end[d_.ring_of[k] - 1] : 0; }
    // Valid only for an object with at least one ring; both loops that lead here have excluded the
    // others.
    uint64_t end_vertex(size_t k) const { return d_.ring_end[d_.ring_of[k + 1] - 1]; }
    const Detections& d_;
    uint32_t width_, height_;
    std::vector<int32_t> top_, bottom_;
    std::vector<uint32_t> order_, active_;
    std::vector<std::vector<Position>> held_;  // beside active_: each one's positions
    size_t next_ = 0;
    int32_t row_ = 0;
    std::vector<double> crossings_;
    std::string error_;  // the positions could not be read for the rows of the polygons
};

}  // namespace

std::unique_ptr<RegionRows> label_regions(LabelReader read, const Detections& found, const std::vector<uint8_t>& part,
                                          uint32_t width, uint32_t height) {
    return std::make_unique<LabelRegions>(std::move(read), found, part, width, height);
}

std::unique_ptr<RegionRows> polygon_regions(const Detections& found, const std::vector<uint8_t>& part, uint32_t width,
                                            uint32_t height) {
    return std::make_unique<PolygonRegions>(found, part, width, height);
}

// The side keeps a pointer to `found`, which must outlive it. `part` has to be filled before the
// regions are made, because they copy it.
CompareSide label_side(const Detections& found, LabelReader read, uint32_t width, uint32_t height) {
    CompareSide side;
    side.found = &found;
    side.part = taking_part(found, width, height);
    side.region.assign(found.items.size(), 1);
    side.regions = label_regions(std::move(read), found, side.part, width, height);
    return side;
}

// An object has a region when it has at least one ring, whether or not it takes part. If none has,
// no row reader is made and side.regions keeps its initial state.
CompareSide detection_side(const Detections& found, uint32_t width, uint32_t height) {
    CompareSide side;
    side.found = &found;
    side.part = taking_part(found, width, height);
    side.region.assign(found.items.size(), 0);
    bool any = false;
    if (!found.ring_of.empty() && !found.positions.empty())
        for (size_t k = 0; k + 1 < found.ring_of.size(); ++k)
            any |= side.region[k] = found.ring_of[k] < found.ring_of[k + 1];
    if (any) side.regions = polygon_regions(found, side.part, width, height);
    return side;
}
