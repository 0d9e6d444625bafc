#include "review/truth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "annotate/draw.h"
#include "platform/numbers.h"
#include "detections/labels.h"
#include "review/outlines.h"
#include "imageio/image.h"

bool is_picture_path(const std::string& path) {
    if (path == "-") return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[16];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n > 0 && sniff_format(head, size_t(n)) != ImageFormat::unknown;
}

bool read_truth(const std::string& path, const DetectionOptions& read, const TruthSettings& settings, uint32_t width,
                uint32_t height, Comparison& out, std::string& note, std::string& error) {
    std::shared_ptr<SourceValues> source = read.source_values ? std::make_shared<SourceValues>() : nullptr;
    if (is_picture_path(path)) {
        out.truth_labels = path;
        out.truth.source = source;
        return read_label_image(path, width, height, out.truth, error);
    }
    DetectionOptions t = read;
    t.where = settings.where;
    t.class_key = settings.class_key;
    t.outlines = false;
    t.positions = true;
    // Matching takes no angle: a truth table needs none (an expert's points seldom have one).
    t.table.no_angle = true;
    if (t.table.columns.size() == 3) t.table.columns.pop_back();
    if (!settings.from.empty()) {
        preset_from_name(settings.from, t.table.from);
        t.cellpose = t.table.from == TablePreset::cellpose;
    }
    return read_detections(path, t, out.truth, note, error);
}

namespace {

// A label image's rows, read again from its file for the walk.
LabelReader label_file_rows(const std::string& path, std::string& error) {
    auto rows = std::make_shared<LabelRows>();
    if (!rows->open(path, error)) return nullptr;
    return [rows, path](std::vector<uint32_t>& values, uint32_t count, std::string& why) {
        if (rows->read(values, count, why)) return true;
        why = path + ": " + why;
        return false;
    };
}

}  // namespace

int compare_with_truth(const Detections& predictions, const std::string& prediction_labels, Comparison& c,
                       uint32_t width, uint32_t height, const TruthSettings& settings, std::string& error) {
    auto side = [&](const Detections& found, const std::string& labels, CompareSide& s) {
        if (labels.empty()) {
            s = detection_side(found, width, height);
            return true;
        }
        LabelReader read = label_file_rows(labels, error);
        if (!read) {
            error = labels + ": " + error;
            return false;
        }
        s = label_side(found, std::move(read), width, height);
        return true;
    };
    CompareSide p, t;
    if (!side(predictions, prediction_labels, p) || !side(c.truth, c.truth_labels, t)) return 1;
    if (std::isnan(settings.match.distance) && needs_distance(p, t)) {
        error = "both the predictions and the truth hold points, which pair by distance alone: give --match-distance D, "
                "the farthest in pixels that a point may lie from its match";
        return kCompareUsage;
    }
    return match_sides(p, t, height, settings.match, c.matching, error) ? 0 : 1;
}

MarkPlan plan_compared(const Detections& predictions, const Comparison& c, uint32_t width, uint32_t height,
                       int32_t half_length, bool centre_pixel, const TruthSettings& settings, Palette& palette) {
    palette.classes = {settings.tp, settings.fp, settings.fn};
    std::vector<Mark> bars(predictions.items.size());
    for (size_t k = 0; k < bars.size(); ++k) bars[k] = Mark(MarkKind::bar, compared_colour(c, k));
    MarkPlan plan = plan_marks_each(predictions.items, bars, width, height, half_length, centre_pixel);
    plan.glyph_radius = glyph_radius(half_length);
    for (size_t k = 0; k < bars.size(); ++k)
        if (c.matching.truth_of[k] == kUnmatched) {
            const Detection& d = predictions.items[k];
            Marker m = marker_of(d.x, d.y, d.angle);
            plan.glyphs.push_back({m.x, m.y, false, Mark(MarkKind::glyph, kFpColour)});
        }
    for (size_t t = 0; t < c.truth.items.size(); ++t)
        if (c.matching.prediction_of[t] == kUnmatched) {
            const Detection& d = c.truth.items[t];
            Marker m = marker_of(d.x, d.y, d.angle);
            plan.glyphs.push_back({m.x, m.y, true, Mark(MarkKind::glyph, kFnColour)});
        }
    std::stable_sort(plan.glyphs.begin(), plan.glyphs.end(), [](const Glyph& a, const Glyph& b) { return a.y < b.y; });
    return plan;
}

std::shared_ptr<OutlinePlan> fn_outlines(const Comparison& c, uint32_t keep_back, std::string& error) {
    const Detections& truth = c.truth;
    const Mark fn(MarkKind::object_outline, kFnColour);
    if (!c.truth_labels.empty()) {
        std::shared_ptr<OutlinePlan> plan = label_outlines(c.truth_labels, fn, keep_back, false, error);
        if (!plan) return nullptr;
        for (size_t t = 0; t < truth.items.size(); ++t)
            if (c.matching.prediction_of[t] == kUnmatched) plan->only.push_back(uint32_t(truth.items[t].line));
        std::sort(plan->only.begin(), plan->only.end());
        if (plan->only.empty()) return {};
        return plan;
    }
    if (truth.ring_of.empty() || truth.positions.empty()) return {};
    // The missed objects' rings alone, at the pixels the outlines truncate to.
    Detections rings;
    rings.ring_of.push_back(0);
    std::vector<Mark> values;
    for (size_t t = 0; t + 1 < truth.ring_of.size(); ++t) {
        if (c.matching.prediction_of[t] == kUnmatched)
            for (uint64_t r = truth.ring_of[t]; r < truth.ring_of[t + 1]; ++r) {
                for (uint64_t v = r ? truth.ring_end[r - 1] : 0; v < truth.ring_end[r]; ++v)
                    rings.vertices.push_back({truncate_to_int32(truth.positions[v].x), truncate_to_int32(truth.positions[v].y)});
                rings.ring_end.push_back(uint32_t(rings.vertices.size()));
            }
        rings.ring_of.push_back(uint32_t(rings.ring_end.size()));
        values.push_back(fn);
    }
    if (rings.vertices.empty()) return {};
    return ring_outlines(std::move(rings), values, keep_back);
}
