#include "detections/labels.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_map>


bool LabelRows::open(const std::string& path, std::string& error, uint32_t page) {
    reader_ = open_image(path, {.page = page}, error);
    if (!reader_) return false;
    const ImageInfo& info = reader_->info();
    if (info.channels != kGray) {
        error = std::string("a label image has one channel of object numbers; this one is ") +
                channels_name(info.channels);
        return false;
    }
    if (info.sample != SampleType::u8 && info.sample != SampleType::u16 && info.sample != SampleType::u32 &&
        info.sample != SampleType::i8 && info.sample != SampleType::i16 && info.sample != SampleType::i32) {
        // 64-bit floats come out of the reader as 32-bit ones; its details name what the file holds.
        std::string kind = is_float(info.sample) && info.details.find("64-bit float") != std::string::npos
                               ? "64-bit float" : sample_name(info.sample);
        error = "a label image holds whole object numbers; this one holds " + kind + " samples";
        return false;
    }
    return true;
}

bool LabelRows::read(std::vector<uint32_t>& values, uint32_t count, std::string& error) {
    const ImageInfo& info = reader_->info();
    size_t n = size_t(info.width) * count;
    raw_.resize(row_bytes(info) * count);
    values.resize(n);
    if (!reader_->read_rows(raw_.data(), count, error)) return false;
    // Samples lie in the host's order, as the image layer hands them.
    auto each = [&](auto sample) {
        using T = decltype(sample);
        for (size_t i = 0; i < n; ++i) {
            T v;
            // Copied bytewise, since raw_ is a byte buffer and not an array of T.
            std::memcpy(&v, raw_.data() + sizeof(T) * i, sizeof(T));
            if (std::is_signed_v<T> && v < T(0)) {
                // rows_read already counts this band, so count is taken off again. At width 100,
                // with 20 rows read in a band of 10, i = 250 is pixel (50, 12).
                error = "a negative object number (" + std::to_string(v) + ") at pixel (" + std::to_string(i % info.width) +
                        ", " + std::to_string(reader_->rows_read() - count + i / info.width) + ")";
                return false;
            }
            values[i] = uint32_t(v);
        }
        return true;
    };
    switch (info.sample) {
    case SampleType::u8: return each(uint8_t());
    case SampleType::u16: return each(uint16_t());
    case SampleType::u32: return each(uint32_t());
    case SampleType::i8: return each(int8_t());
    case SampleType::i16: return each(int16_t());
    case SampleType::i32: return each(int32_t());
    default: break;
    }
    error = "a label image holds whole object numbers";
    return false;
}

bool read_label_image(const std::string& path, uint32_t width, uint32_t height, Detections& out, std::string& error,
                      uint32_t page) {
    std::shared_ptr<SourceValues> source = std::move(out.source);
    out = {};
    out.source = std::move(source);
    LabelRows rows;
    if (!rows.open(path, error, page)) {
        error = path + ": " + error;
        return false;
    }
    if (rows.width() != width || rows.height() != height) {
        error = path + ": the label image is " + std::to_string(rows.width()) + " x " + std::to_string(rows.height()) +
                " pixels and the picture " + std::to_string(width) + " x " + std::to_string(height) +
                ": a label image must have its picture's size";
        return false;
    }
    LabelMoments moments;
    std::vector<uint32_t> values;
    uint32_t band = std::max<uint32_t>(1, uint32_t((1u << 20) / std::max(1u, width)));
    try {
        for (uint32_t row = 0; row < height; row += band) {
            uint32_t n = std::min(band, height - row);
            if (!rows.read(values, n, error)) {
                error = path + ": " + error;
                return false;
            }
            for (uint32_t j = 0; j < n; ++j)
                if (!moments.add_row(values.data() + size_t(j) * width, width, row + j)) {
                    error = path + ": more than " + std::to_string(LabelMoments::kMaxLabels) + " objects, past what is read (" +
                            std::to_string(LabelMoments::kLabelBytes) + " bytes an object)";
                    return false;
                }
        }
        moments.finish(out);
    } catch (const std::bad_alloc&) {
        error = path + ": not enough memory for its " + std::to_string(moments.objects()) + " objects";
        return false;
    }
    return true;
}

namespace {

// A unit edge of an object's pixels, walked with the object on its right (clockwise on the screen,
// rows running down): from corner (x, y) one pixel in direction dir (0 right, 1 down, 2 left, 3 up).
// 12 bytes: an object's index is below 2^24 (LabelMoments::kMaxLabels).
struct PixelEdge {
    uint32_t object_dir;  // the object's index x 4 + dir
    int32_t x, y;
    uint32_t object() const { return object_dir >> 2; }
    int dir() const { return int(object_dir & 3); }
};
constexpr int kStepX[4] = {1, 0, -1, 0}, kStepY[4] = {0, 1, 0, -1};

struct Corner {
    int32_t x, y;
};

// Twice the area of a closed walk of corners (the last not repeated): positive for the outer
// boundary of a part, negative for a hole.
int64_t twice_area(const std::vector<Corner>& loop) {
    int64_t s = 0;
    for (size_t i = 0; i < loop.size(); ++i) {
        const Corner& a = loop[i];
        const Corner& b = loop[(i + 1) % loop.size()];
        s += int64_t(a.x) * b.y - int64_t(b.x) * a.y;
    }
    return s;
}

// Whether (x, y) lies inside the loop (even-odd; the point never lies on a corner's row).
bool inside_loop(const std::vector<Corner>& loop, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
        const Corner& a = loop[i];
        const Corner& b = loop[j];
        if ((a.y > y) != (b.y > y) && x < a.x + (y - a.y) * (b.x - a.x) / double(b.y - a.y)) in = !in;
    }
    return in;
}

// One object's n edges (sorted by corner) into its loops: each walk follows the edges out of each
// corner, turning right where two leave it (so that parts that touch at a corner stay apart), and
// is cut into a loop wherever it comes back to a corner it passed.
void object_loops(const PixelEdge* edges, size_t n, std::vector<std::vector<Corner>>& loops) {
    std::vector<bool> used(n, false);
    auto leaving = [&](int32_t x, int32_t y, int came) -> size_t {
        const PixelEdge* at = std::lower_bound(edges, edges + n, Corner{x, y}, [](const PixelEdge& e, const Corner& c) {
            return e.y != c.y ? e.y < c.y : e.x < c.x;
        });
        size_t found = n;
        for (size_t i = size_t(at - edges); i < n && edges[i].x == x && edges[i].y == y; ++i) {
            if (used[i]) continue;
            if (found == n || edges[i].dir() == (came + 1) % 4) found = i;
        }
        return found;
    };
    std::unordered_map<uint64_t, size_t> on_path;
    auto key = [](const Corner& c) { return uint64_t(uint32_t(c.x)) << 32 | uint32_t(c.y); };
    for (size_t first = 0; first < n; ++first) {
        if (used[first]) continue;
        std::vector<Corner> path = {{edges[first].x, edges[first].y}};
        on_path.clear();
        on_path[key(path[0])] = 0;
        for (size_t e = first; e < n;) {
            used[e] = true;
            const Corner next{edges[e].x + kStepX[edges[e].dir()], edges[e].y + kStepY[edges[e].dir()]};
            auto seen = on_path.find(key(next));
            if (seen != on_path.end()) {
                loops.emplace_back(path.begin() + std::ptrdiff_t(seen->second), path.end());
                for (size_t i = seen->second + 1; i < path.size(); ++i) on_path.erase(key(path[i]));
                path.resize(seen->second + 1);
            } else {
                on_path[key(next)] = path.size();
                path.push_back(next);
            }
            e = leaving(next.x, next.y, edges[e].dir());
        }
    }
}

// An object's loops as rings: each outer boundary, then the holes inside it (the smallest outer
// boundary around a hole is its own), corners where the walk goes straight on left out.
void add_object_rings(const std::vector<std::vector<Corner>>& loops, bool flip, uint32_t height, Detections& out) {
    std::vector<size_t> outer, holes;
    std::vector<int64_t> area(loops.size());
    for (size_t i = 0; i < loops.size(); ++i) {
        area[i] = twice_area(loops[i]);
        (area[i] > 0 ? outer : holes).push_back(i);
    }
    std::vector<size_t> owner(loops.size(), 0);
    for (size_t h : holes) {
        // The centre of the background pixel on the left of the hole's first edge.
        const Corner& a = loops[h][0];
        const Corner& b = loops[h][1 % loops[h].size()];
        const double x = (a.x + b.x) / 2.0 + (b.y - a.y) / 2.0, y = (a.y + b.y) / 2.0 - (b.x - a.x) / 2.0;
        bool found = false;
        for (size_t o : outer)
            if (outer.size() == 1 || (inside_loop(loops[o], x, y) && (!found || area[o] < area[owner[h]]))) {
                owner[h] = o;
                found = true;
            }
    }
    auto add_ring = [&](const std::vector<Corner>& loop, bool hole) {
        const size_t n = loop.size();
        size_t first = out.positions.size();
        for (size_t i = 0; i < n; ++i) {
            const Corner& p = loop[(i + n - 1) % n];
            const Corner& c = loop[i];
            const Corner& q = loop[(i + 1) % n];
            if ((c.x - p.x) * (q.y - c.y) == (c.y - p.y) * (q.x - c.x)) continue;  // straight on
            out.positions.push_back({float(c.x), flip ? float(height) - float(c.y) : float(c.y)});
        }
        const Position closing = out.positions[first];
        out.positions.push_back(closing);
        out.ring_end.push_back(uint32_t(out.positions.size()));
        out.holes.push_back(hole);
    };
    for (size_t o : outer) {
        add_ring(loops[o], false);
        for (size_t h : holes)
            if (owner[h] == o) add_ring(loops[h], true);
    }
}

}  // namespace

bool read_label_rings(const std::string& path, bool flip, Detections& out, std::string& error) {
    LabelRows rows;
    if (!rows.open(path, error)) {
        error = path + ": " + error;
        return false;
    }
    const uint32_t width = rows.width(), height = rows.height();
    std::vector<uint32_t> values_of(out.items.size());
    for (size_t k = 0; k < out.items.size(); ++k) values_of[k] = uint32_t(out.items[k].line);
    // Edge of object `value`'s pixels from (x, y) in direction `dir`.
    auto edge = [&](uint32_t value, int32_t x, int32_t y, uint32_t dir) {
        const uint32_t k = uint32_t(std::lower_bound(values_of.begin(), values_of.end(), value) - values_of.begin());
        return PixelEdge{k << 2 | dir, x, y};
    };
    try {
        // Every edge between two pixels of different values (the picture's border among them), for
        // the object on either side.
        std::vector<PixelEdge> edges;
        std::vector<uint32_t> above(width, 0), row;
        for (uint32_t r = 0; r <= height; ++r) {
            if (r < height && !rows.read(row, 1, error)) {
                error = path + ": " + error;
                return false;
            }
            if (r == height) row.assign(width, 0);
            for (uint32_t c = 0; c < width; ++c) {
                const uint32_t v = row[c], up = above[c], left = c ? row[c - 1] : 0;
                const int32_t x = int32_t(c), y = int32_t(r);
                if (v != up && v) edges.push_back(edge(v, x, y, 0));
                if (v != up && up) edges.push_back(edge(up, x + 1, y, 2));
                if (v != left && v) edges.push_back(edge(v, x, y + 1, 3));
                if (v != left && left) edges.push_back(edge(left, x, y, 1));
            }
            if (width && row[width - 1]) edges.push_back(edge(row[width - 1], int32_t(width), int32_t(r), 1));
            above.swap(row);
        }
        // By object and corner, in place (the edges are most of the memory); then each object's loops.
        std::sort(edges.begin(), edges.end(), [](const PixelEdge& a, const PixelEdge& b) {
            return a.object() != b.object() ? a.object() < b.object()
                   : a.y != b.y            ? a.y < b.y
                   : a.x != b.x            ? a.x < b.x
                                           : a.dir() < b.dir();
        });
        out.ring_of.assign(1, 0);
        out.ring_end.clear();
        out.positions = {};
        out.holes.clear();
        std::vector<std::vector<Corner>> loops;
        for (size_t k = 0, from = 0; k < out.items.size(); ++k) {
            size_t to = from;
            while (to < edges.size() && edges[to].object() == k) ++to;
            // An object's rings hold at most an edge a corner and a closing one a loop.
            if (out.positions.size() + 2 * (to - from) > kMaxVertices) {
                error = path + ": more than " + std::to_string(kMaxVertices) + " outline vertices; drop --outlines";
                return false;
            }
            loops.clear();
            object_loops(edges.data() + from, to - from, loops);
            from = to;
            add_object_rings(loops, flip, height, out);
            out.ring_of.push_back(uint32_t(out.ring_end.size()));
        }
    } catch (const std::bad_alloc&) {
        error = path + ": not enough memory for the outlines of its " + std::to_string(out.items.size()) + " objects";
        return false;
    }
    return true;
}
