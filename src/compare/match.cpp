#include "compare/match.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_map>

#include "annotate/draw.h"
#include "compare/assign.h"
#include "platform/release.h"

namespace {

// Objects of both sides in one numbering: predictions first, then the truth's.
class Groups {
public:
    explicit Groups(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0); }
    uint64_t root(uint64_t a) {
        while (parent_[a] != a) a = parent_[a] = parent_[parent_[a]];
        return a;
    }
    void join(uint64_t a, uint64_t b) {
        a = root(a), b = root(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<uint64_t> parent_;
};

struct Edge {
    uint32_t prediction = 0, truth = 0;
    double cost = 0;  // the lower the better
};

// Every group of edges joined through shared objects, assigned optimally on its own: a dense
// matrix of the group's predictions and truth objects, costs 0 where no edge joins them (such a
// pair is never kept). `take` receives each pair kept.
template <typename Take>
void assign_groups(std::vector<Edge>& edges, size_t predictions, Take take) {
    if (edges.empty()) return;
    // Truth objects join through their own numbers, offset past the predictions.
    uint32_t truths = 0;
    for (const Edge& e : edges) truths = std::max(truths, e.truth + 1);
    Groups all(predictions + truths);
    for (const Edge& e : edges) all.join(e.prediction, predictions + e.truth);
    std::vector<uint64_t> root(edges.size());
    for (size_t i = 0; i < edges.size(); ++i) root[i] = all.root(edges[i].prediction);
    std::vector<size_t> order(edges.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return root[a] < root[b]; });
    std::vector<uint32_t> rows, cols;
    std::vector<double> cost;
    for (size_t g = 0; g < order.size();) {
        size_t end = g;
        while (end < order.size() && root[order[end]] == root[order[g]]) ++end;
        if (end - g == 1) {
            const Edge& e = edges[order[g]];
            if (e.cost < 0) take(e);
            g = end;
            continue;
        }
        rows.clear(), cols.clear();
        for (size_t i = g; i < end; ++i) rows.push_back(edges[order[i]].prediction), cols.push_back(edges[order[i]].truth);
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        cost.assign(rows.size() * cols.size(), 0);
        auto at = [&](const Edge& e) {
            size_t r = size_t(std::lower_bound(rows.begin(), rows.end(), e.prediction) - rows.begin());
            size_t c = size_t(std::lower_bound(cols.begin(), cols.end(), e.truth) - cols.begin());
            return r * cols.size() + c;
        };
        std::unordered_map<size_t, size_t> edge_at;
        for (size_t i = g; i < end; ++i) {
            cost[at(edges[order[i]])] = edges[order[i]].cost;
            edge_at[at(edges[order[i]])] = order[i];
        }
        std::vector<int32_t> column = assign_least_cost(cost, rows.size(), cols.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            if (column[r] < 0) continue;
            auto it = edge_at.find(r * cols.size() + size_t(column[r]));
            if (it != edge_at.end() && edges[it->second].cost < 0) take(edges[it->second]);
        }
        g = end;
    }
}

double centre_distance(const Detection& a, const Detection& b) {
    return std::hypot(double(a.x) - double(b.x), double(a.y) - double(b.y));
}

// A point's region so far: the one holding its pixel whose centroid is nearest.
struct Holder {
    uint32_t region = UINT32_MAX;
    double distance = INFINITY;
};

// Points of one side, by their pixel row, and the regions of the other side that hold them; sized
// by the points alone, so that a side of regions costs nothing here.
struct PointsInRegions {
    std::vector<uint32_t> points;      // the point objects, sorted by row
    std::vector<int32_t> column, row;  // beside `points`
    std::vector<Holder> holder;        // beside `points`
    size_t next = 0;

    void start(const CompareSide& side) {
        for (size_t k = 0; k < side.part.size(); ++k)
            if (side.part[k] && !side.region[k]) points.push_back(uint32_t(k));
        auto pixel_row = [&](uint32_t k) {
            const Detection& d = side.found->items[k];
            return marker_of(d.x, d.y, d.angle).y;
        };
        std::stable_sort(points.begin(), points.end(), [&](uint32_t a, uint32_t b) { return pixel_row(a) < pixel_row(b); });
        for (uint32_t k : points) {
            const Detection& d = side.found->items[k];
            Marker m = marker_of(d.x, d.y, d.angle);
            column.push_back(m.x), row.push_back(m.y);
        }
        holder.assign(points.size(), {});
    }
    // The points of row `y` against the other side's spans of that row.
    void look(int32_t y, const std::vector<Span>& spans, const Detections& mine, const Detections& theirs) {
        for (; next < points.size() && row[next] <= y; ++next) {
            uint32_t k = points[next];
            for (const Span& s : spans)
                if (s.x0 <= column[next] && column[next] < s.x1) {
                    double d = centre_distance(mine.items[k], theirs.items[s.object]);
                    if (d < holder[next].distance) holder[next] = {s.object, d};
                }
        }
    }
};

// The overlaps of one row: every pair of a prediction's span and a truth's span that share columns.
void add_overlaps(std::vector<Span>& p, std::vector<Span>& t, std::unordered_map<uint64_t, uint64_t>& overlap) {
    if (p.empty() || t.empty()) return;
    auto by_start = [](const Span& a, const Span& b) { return a.x0 < b.x0; };
    std::sort(p.begin(), p.end(), by_start);
    std::sort(t.begin(), t.end(), by_start);
    // Spans of one side may overlap one another (polygons that overlap): each truth span is met by
    // every prediction span that starts before it ends and has not ended before it starts.
    size_t first = 0;
    for (const Span& b : t) {
        while (first < p.size() && p[first].x1 <= b.x0) ++first;  // ended before this and every later one
        for (size_t i = first; i < p.size() && p[i].x0 < b.x1; ++i) {
            int32_t from = std::max(p[i].x0, b.x0), to = std::min(p[i].x1, b.x1);
            if (to > from) overlap[(uint64_t(p[i].object) << 32) | b.object] += uint64_t(to - from);
        }
    }
}

// Prediction p and truth t matched.
void pair_up(Matching& out, const Detections& P, const Detections& T, uint32_t p, uint32_t t, double iou) {
    out.truth_of[p] = t;
    out.prediction_of[t] = p;
    out.iou[p] = iou;
    out.distance[p] = centre_distance(P.items[p], T.items[t]);
}

// Points with the regions left over: each point holds its nearest region, and each region takes
// the nearest of the points that hold it.
void points_to_regions(Matching& out, const Detections& P, const Detections& T, const PointsInRegions& points,
                       const std::vector<int64_t>& region_taken, bool predictions_are_points) {
    std::unordered_map<uint32_t, std::pair<uint32_t, double>> best;  // region: point, distance
    for (size_t i = 0; i < points.points.size(); ++i) {
        const uint32_t k = points.points[i];
        const Holder& h = points.holder[i];
        if (h.region == UINT32_MAX || region_taken[h.region] != kUnmatched) continue;
        auto [it, added] = best.try_emplace(h.region, k, h.distance);
        if (!added && (h.distance < it->second.second || (h.distance == it->second.second && k < it->second.first)))
            it->second = {k, h.distance};
    }
    for (const auto& [region, chosen] : best) {
        if (predictions_are_points) pair_up(out, P, T, chosen.first, region, NAN);
        else pair_up(out, P, T, region, chosen.first, NAN);
    }
}

// The walk down the rows: region areas and overlaps, and the regions that hold each point; then
// regions with regions by IoU, and points with the regions left over.
bool match_regions(CompareSide& pred, CompareSide& truth, uint32_t height, const MatchSettings& settings,
                   Matching& out, std::string& error) {
    const Detections& P = *pred.found;
    const Detections& T = *truth.found;
    const size_t np = P.items.size(), nt = T.items.size();
    PointsInRegions pred_points, truth_points;
    std::vector<uint64_t> area_p(np, 0), area_t(nt, 0);
    std::unordered_map<uint64_t, uint64_t> overlap;
    if (truth.regions) pred_points.start(pred);
    if (pred.regions) truth_points.start(truth);
    std::vector<Span> sp, st;
    for (uint32_t y = 0; y < height; ++y) {
        if (pred.regions && !pred.regions->next_row(sp, error)) return false;
        if (truth.regions && !truth.regions->next_row(st, error)) return false;
        for (const Span& s : sp) area_p[s.object] += uint64_t(s.x1 - s.x0);
        for (const Span& s : st) area_t[s.object] += uint64_t(s.x1 - s.x0);
        if (truth.regions) pred_points.look(int32_t(y), st, P, T);
        if (pred.regions) truth_points.look(int32_t(y), sp, T, P);
        add_overlaps(sp, st, overlap);
    }
    std::vector<Edge> edges;
    for (const auto& [key, shared] : overlap) {
        uint32_t p = uint32_t(key >> 32), t = uint32_t(key);
        double iou = double(shared) / double(area_p[p] + area_t[t] - shared);
        if (iou >= settings.iou) edges.push_back({p, t, -iou});
    }
    release(overlap);
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.prediction != b.prediction ? a.prediction < b.prediction : a.truth < b.truth;
    });
    assign_groups(edges, np, [&](const Edge& e) { pair_up(out, P, T, e.prediction, e.truth, -e.cost); });
    points_to_regions(out, P, T, pred_points, out.prediction_of, true);
    points_to_regions(out, P, T, truth_points, out.truth_of, false);
    return true;
}

// Points with points, within the distance.
void match_points(const CompareSide& pred, const CompareSide& truth, double D, Matching& out) {
    const Detections& P = *pred.found;
    const Detections& T = *truth.found;
    const size_t np = P.items.size(), nt = T.items.size();
    std::unordered_map<uint64_t, std::vector<uint32_t>> cells;  // truth points by cell of D
    const double cell = std::max(D, 1e-9);
    auto cell_of = [&](double v) { return int64_t(std::floor(v / cell)); };
    auto key = [](int64_t cx, int64_t cy) { return (uint64_t(cx) << 32) ^ uint64_t(uint32_t(cy)); };
    for (size_t t = 0; t < nt; ++t)
        if (truth.part[t] && !truth.region[t] && out.prediction_of[t] == kUnmatched)
            cells[key(cell_of(T.items[t].x), cell_of(T.items[t].y))].push_back(uint32_t(t));
    std::vector<Edge> edges;
    const double bonus = D * double(std::min(np, nt) + 1) + 1;  // more pairs always outweigh distance
    for (size_t p = 0; p < np; ++p) {
        if (!pred.part[p] || pred.region[p] || out.truth_of[p] != kUnmatched) continue;
        const Detection& a = P.items[p];
        int64_t cx = cell_of(a.x), cy = cell_of(a.y);
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy) {
                auto it = cells.find(key(cx + dx, cy + dy));
                if (it == cells.end()) continue;
                for (uint32_t t : it->second) {
                    double d = centre_distance(a, T.items[t]);
                    if (d <= D) edges.push_back({uint32_t(p), t, d - bonus});
                }
            }
    }
    release(cells);
    assign_groups(edges, np, [&](const Edge& e) { pair_up(out, P, T, e.prediction, e.truth, NAN); });
}

// The counts and sums of the pairs made.
void count_matches(Matching& out) {
    for (size_t p = 0; p < out.truth_of.size(); ++p) {
        if (out.truth_of[p] == kNoPart) continue;
        if (out.truth_of[p] == kUnmatched) {
            ++out.fp;
            continue;
        }
        ++out.tp;
        out.distance_sum += out.distance[p];
        if (!std::isnan(out.iou[p])) out.iou_sum += out.iou[p], ++out.iou_pairs;
    }
    for (size_t t = 0; t < out.prediction_of.size(); ++t) out.fn += out.prediction_of[t] == kUnmatched;
}

}  // namespace

bool needs_distance(const CompareSide& predictions, const CompareSide& truth) {
    auto has_points = [](const CompareSide& s) {
        for (size_t k = 0; k < s.part.size(); ++k)
            if (s.part[k] && !s.region[k]) return true;
        return false;
    };
    return has_points(predictions) && has_points(truth);
}

bool match_sides(CompareSide& pred, CompareSide& truth, uint32_t height, const MatchSettings& settings,
                 Matching& out, std::string& error) {
    const size_t np = pred.found->items.size(), nt = truth.found->items.size();
    out = {};
    out.truth_of.assign(np, kUnmatched);
    out.prediction_of.assign(nt, kUnmatched);
    out.iou.assign(np, NAN);
    out.distance.assign(np, NAN);
    for (size_t k = 0; k < np; ++k)
        if (!pred.part[k]) out.truth_of[k] = kNoPart;
    for (size_t k = 0; k < nt; ++k)
        if (!truth.part[k]) out.prediction_of[k] = kNoPart;
    out.regions = pred.regions && truth.regions;
    if ((pred.regions || truth.regions) && !match_regions(pred, truth, height, settings, out, error)) return false;
    if (settings.distance >= 0) match_points(pred, truth, settings.distance, out);
    count_matches(out);
    return true;
}
