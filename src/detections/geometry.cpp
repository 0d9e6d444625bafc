#include <algorithm>
#include <cmath>

#include "detections/detections.h"
#include "platform/release.h"

bool centre_of(const Moments& m, double ox, double oy, double& x, double& y, double& angle) {
    // The negated test also turns away a NaN area. x, y and angle stay untouched on false, which
    // read_cellpose relies on for its fallback.
    if (!(m.a != 0) || !std::isfinite(m.a)) return false;
    double cx = m.sx / m.a, cy = m.sy / m.a;
    x = ox + cx;
    y = oy + cy;
    double mu20 = m.sxx / m.a - cx * cx, mu02 = m.syy / m.a - cy * cy, mu11 = m.sxy / m.a - cx * cy;
    double half = (mu20 - mu02) / 2, root = std::sqrt(half * half + mu11 * mu11);
    // The variances along the major and minor axes. Three pixels in a row give mu20 = 2/3 and mu02
    // = 0, so l1 = 2/3 and l2 = 0.
    double l1 = (mu20 + mu02) / 2 + root, l2 = (mu20 + mu02) / 2 - root;
    // A single pixel or a round shape has no major axis: the centre still counts, the angle is
    // NaN.
    if (!(l1 + l2 > 0) || (l1 - l2) / (l1 + l2) < 1e-6) {
        angle = std::nan("");
        return true;
    }
    // Rows grow downwards, so the major axis' angle from the columns, measured towards growing
    // rows, is the negative of the angle on screen.
    angle = -0.5 * std::atan2(2 * mu11, mu20 - mu02) * (180 / 3.14159265358979323846);
    // Keeps the angle above -90 and up to 90: an upright line comes out as -90 and becomes 90.
    if (angle <= -90) angle += 180;
    return true;
}

void add_ring(const double* xy, size_t n, double ox, double oy, bool hole, Moments& m) {
    Moments r;
    // The sums of the terms, each divided by its constant once at the end: a division a term and
    // vertex was a tenth of the time of reading a GeoJSON file.
    for (size_t i = 0; i + 1 < n; ++i) {
        double xi = xy[2 * i] - ox, yi = xy[2 * i + 1] - oy, xj = xy[2 * i + 2] - ox, yj = xy[2 * i + 3] - oy;
        double cross = xi * yj - xj * yi;
        r.a += cross;
        r.sx += (xi + xj) * cross;
        r.sy += (yi + yj) * cross;
        r.sxx += (xi * xi + xi * xj + xj * xj) * cross;
        r.syy += (yi * yi + yi * yj + yj * yj) * cross;
        r.sxy += (xi * yj + 2 * xi * yi + 2 * xj * yj + xj * yi) * cross;
    }
    r.a /= 2, r.sx /= 6, r.sy /= 6, r.sxx /= 12, r.syy /= 12, r.sxy /= 24;
    // Whatever the winding, an outer ring adds its area and a hole takes its own away.
    double sign = (r.a < 0 ? -1 : 1) * (hole ? -1 : 1);
    m.a += sign * r.a;
    m.sx += sign * r.sx;
    m.sy += sign * r.sy;
    m.sxx += sign * r.sxx;
    m.syy += sign * r.syy;
    m.sxy += sign * r.sxy;
}

namespace {

// 2^32 slots at most: more than twice kMaxLabels.
uint32_t slot_of(uint32_t value, size_t mask) { return uint32_t((uint64_t(value) * 0x9E3779B97F4A7C15ull >> 32) & mask); }

}  // namespace

uint32_t LabelMoments::find(uint32_t value, uint32_t x, uint32_t y) {
    // At least half the slots stay free, so probing ends at an empty one. Sizes are powers of two,
    // as the mask needs: 512 records outgrow 1024 slots and get 2048.
    if (slots_.size() < 2 * records_.size() + 2) {
        std::vector<uint32_t> grown(std::max<size_t>(1024, slots_.size() * 2), 0);
        size_t mask = grown.size() - 1;
        for (uint32_t k = 0; k < records_.size(); ++k) {
            uint32_t s = slot_of(values_[k], mask);
            while (grown[s]) s = uint32_t((s + 1) & mask);
            // A slot holds the record's index plus one; 0 marks it empty.
            grown[s] = k + 1;
        }
        slots_.swap(grown);
    }
    size_t mask = slots_.size() - 1;
    uint32_t s = slot_of(value, mask);
    for (; slots_[s]; s = uint32_t((s + 1) & mask))
        if (values_[slots_[s] - 1] == value) return slots_[s] - 1;
    // Tested after the lookup, so values already known are still found when the table is full.
    if (records_.size() == kMaxLabels) return kFull;
    records_.push_back({x, y});
    values_.push_back(value);
    slots_[s] = uint32_t(records_.size());
    return uint32_t(records_.size() - 1);
}

bool LabelMoments::add_row(const uint32_t* values, uint32_t width, uint32_t row) {
    // A run of one value at a time: the sums over a run have closed forms.
    for (uint32_t start = 0, end; start < width; start = end) {
        uint32_t v = values[start];
        for (end = start + 1; end < width && values[end] == v; ++end) {
        }
        if (v == 0) continue;
        uint32_t k = find(v, start, row);
        if (k == kFull) return false;
        Record& r = records_[k];
        double n = end - start, dx = double(start) - r.ox, dy = double(row) - r.oy;
        // For n = 3 and dx = 2 the pixels lie at 2, 3, 4: sum_x = 6 + 3 = 9 and sum_xx = 12 + 12 +
        // 5 = 29.
        double sum_x = n * dx + n * (n - 1) / 2;
        double sum_xx = n * dx * dx + dx * n * (n - 1) + (n - 1) * n * (2 * n - 1) / 6;
        r.n += n;
        r.sx += sum_x;
        r.sy += n * dy;
        r.sxx += sum_xx;
        r.syy += n * dy * dy;
        r.sxy += dy * sum_x;
    }
    return true;
}

void LabelMoments::finish(Detections& out) {
    release(slots_);
    std::vector<uint32_t> order(records_.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return values_[a] < values_[b]; });
    out.items.clear();
    out.items.reserve(order.size());
    for (uint32_t k : order) {
        const Record& r = records_[k];
        Moments m{r.n, r.sx, r.sy, r.sxx, r.syy, r.sxy};
        double x = 0, y = 0, angle = 0;
        centre_of(m, r.ox, r.oy, x, y, angle);
        Detection d;
        d.x = float(x + 0.5);
        d.y = float(y + 0.5);
        d.angle = float(angle);
        out.add_source(x, y, angle);  // as regionprops gives them
        d.line = values_[k];
        out.items.push_back(d);
        if (r.n >= 4) {
            // Each pixel a unit square: 1/12 on each axis of its own.
            double mx = r.sx / r.n, my = r.sy / r.n;
            double cxx = r.sxx / r.n - mx * mx + 1.0 / 12, cyy = r.syy / r.n - my * my + 1.0 / 12;
            double cxy = r.sxy / r.n - mx * my;
            double ellipse = 4 * M_PI * std::sqrt(std::max(0.0, cxx * cyy - cxy * cxy));
            ++out.sized_labels;
            if (ellipse > 10 * r.n) ++out.scattered_labels;
        }
    }
    out.labels = true;
    release(records_);
    release(values_);
}
