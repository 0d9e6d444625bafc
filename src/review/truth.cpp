/*
 * Measures predictions against a ground truth, on one picture or on a stack frame by frame, and
 * turns the result into marks, outlines and metrics. For one picture read_truth fills a
 * Comparison, compare_with_truth adds its matching, and plan_compared and fn_outlines then read
 * both, so the calls need that order. For a stack start_frames_truth orders the truth's rows and
 * sizes the results kept per prediction, compare_frame fills them in for one frame a call and adds
 * to the totals, and frames_metrics comes last.
 */
#include "review/truth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "annotate/draw.h"
#include "platform/numbers.h"
#include "detections/labels.h"
#include "review/outlines.h"
#include "imageio/image.h"

// Decides by the first bytes, not by the file's extension. "-" is refused before the open, and a
// file that cannot be opened or is empty counts as no picture, so read_truth passes all of these
// to read_detections.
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
        // A path here is what later tells compare_with_truth and fn_outlines that the truth is a
        // label image, and which file to read again for its pixels.
        out.truth_labels = path;
        out.truth.source = source;
        return read_label_image(path, width, height, out.truth, error);
    }
    return read_detections(path, truth_options(read, settings), out.truth, note, error);
}

DetectionOptions truth_options(const DetectionOptions& read, const TruthSettings& settings) {
    DetectionOptions t = read;
    t.where = settings.where;
    t.class_key = settings.class_key;
    t.outlines = false;
    // fn_outlines takes the corners of missed polygons from these positions and draws nothing
    // without them.
    t.positions = true;
    // Matching takes no angle: a truth table needs none (an expert's points seldom have one).
    t.table.no_angle = true;
    // Exactly three columns become the first two; a list of another length is left as it is.
    if (t.table.columns.size() == 3) t.table.columns.pop_back();
    if (!settings.from.empty()) {
        preset_from_name(settings.from, t.table.from);
        t.cellpose = false;  // the reader takes --truth-from cellpose from the preset
    }
    return t;
}

namespace {

// A label image's rows, read again from its file for the walk.
LabelReader label_file_rows(const std::string& path, std::string& error, uint32_t page = 0) {
    auto rows = std::make_shared<LabelRows>();
    if (!rows->open(path, error, page)) return nullptr;
    // The lambda shares ownership of the open rows, so they live as long as the reader or a copy
    // of it. A failed read gets the path here; a failed open does not, and the callers put it in
    // front.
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
    // NaN means that no distance was given. Asked before match_sides, so that a missing option
    // returns kCompareUsage (2) and not the 1 of a failure.
    if (std::isnan(settings.match.distance) && needs_distance(p, t)) {
        error = "both the predictions and the truth hold points, which pair by distance alone: give --match-distance D, "
                "the farthest in pixels that a point may lie from its match";
        return kCompareUsage;
    }
    return match_sides(p, t, height, settings.match, c.matching, error) ? 0 : 1;
}

MarkPlan plan_compared(const Detections& predictions, const Comparison& c, uint32_t width, uint32_t height,
                       int32_t half_length, bool centre_pixel, const TruthSettings& settings, Palette& palette) {
    // The order is bound to the colour indices: kTpColour 1, kFpColour 2 and kFnColour 3 name
    // these entries in turn, and 0 marks a prediction that took no part.
    palette.classes = {settings.tp, settings.fp, settings.fn};
    std::vector<Mark> bars(predictions.items.size());
    for (size_t k = 0; k < bars.size(); ++k) bars[k] = Mark(MarkKind::bar, compared_colour(c, k));
    MarkPlan plan = plan_marks_each(predictions.items, bars, width, height, half_length, centre_pixel);
    plan.glyph_radius = glyph_radius(half_length);
    // Only kUnmatched earns a square: a prediction with kNoPart is no false positive and gets no
    // glyph.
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
    // Both kinds are merged by growing y; being stable, the sort keeps squares before diamonds at
    // an equal y.
    std::stable_sort(plan.glyphs.begin(), plan.glyphs.end(), [](const Glyph& a, const Glyph& b) { return a.y < b.y; });
    return plan;
}

std::shared_ptr<OutlinePlan> missed_label_outlines(const std::string& path, uint32_t page, std::vector<uint32_t> missed,
                                                  uint32_t keep_back, std::string& error) {
    // With nothing missed the image is not opened and `error` stays as it was, which tells this
    // null from a failure.
    if (missed.empty()) return {};
    std::shared_ptr<OutlinePlan> plan =
        label_outlines(path, Mark(MarkKind::object_outline, kFnColour), keep_back, false, error, page);
    if (plan) plan->only = std::move(missed);
    return plan;
}

std::shared_ptr<OutlinePlan> fn_outlines(const Comparison& c, uint32_t keep_back, std::string& error) {
    const Detections& truth = c.truth;
    const Mark fn(MarkKind::object_outline, kFnColour);
    if (!c.truth_labels.empty()) {
        std::vector<uint32_t> missed;
        // For a label image, an item's `line` holds its label value.
        for (size_t t = 0; t < truth.items.size(); ++t)
            if (c.matching.prediction_of[t] == kUnmatched) missed.push_back(uint32_t(truth.items[t].line));
        std::sort(missed.begin(), missed.end());
        return missed_label_outlines(c.truth_labels, 0, std::move(missed), keep_back, error);
    }
    if (truth.ring_of.empty() || truth.positions.empty()) return {};
    // The missed objects' rings alone, at the pixels the outlines truncate to.
    Detections rings;
    rings.ring_of.push_back(0);
    std::vector<Mark> values;
    std::vector<Position> at;
    // Object t owns the rings ring_of[t] up to ring_of[t + 1], and ring r ends before vertex
    // ring_end[r]. With ring_of {0, 1, 3} and ring_end {4, 7, 12}, object 1 has rings 1 and 2:
    // `first` is 4 and 8 positions are read, so vertex v of the truth is at[v - first].
    for (size_t t = 0; t + 1 < truth.ring_of.size(); ++t) {
        const uint64_t first = truth.ring_of[t] ? truth.ring_end[truth.ring_of[t] - 1] : 0;
        if (c.matching.prediction_of[t] == kUnmatched && truth.ring_of[t] < truth.ring_of[t + 1]) {
            if (!truth.positions.read(first, truth.ring_end[truth.ring_of[t + 1] - 1] - first, at, error)) return nullptr;
            for (uint64_t r = truth.ring_of[t]; r < truth.ring_of[t + 1]; ++r) {
                for (uint64_t v = r ? truth.ring_end[r - 1] : 0; v < truth.ring_end[r]; ++v)
                    rings.vertices.push_back({truncate_to_int32(at[v - first].x), truncate_to_int32(at[v - first].y)});
                rings.ring_end.push_back(uint32_t(rings.vertices.size()));
            }
        }
        // Done for matched objects too, which get an empty range of rings, so that ring_of and
        // `values` keep one entry per truth object.
        rings.ring_of.push_back(uint32_t(rings.ring_end.size()));
        values.push_back(fn);
    }
    if (rings.vertices.empty()) return {};
    return ring_outlines(std::move(rings), values, keep_back);
}

namespace {

// The detections of some rows, in their order, each class by its index in `classes`.
Detections rows_as_detections(const std::vector<TableCentre>& rows, std::span<const size_t> chosen,
                              const std::vector<DetectionClass>& classes) {
    Detections d;
    d.classes = classes;
    d.items.reserve(chosen.size());
    // Item i must stay row chosen[i]: compare_frame goes from a match back to its row by that
    // position.
    for (size_t k : chosen) {
        const TableCentre& c = rows[k];
        Detection item;
        item.x = c.x, item.y = c.y, item.angle = c.angle, item.line = c.line;
        item.half_length = c.half_length;
        item.invalid = c.invalid;
        // A name that `classes` lacks leaves the item's default class index, as does an empty
        // `classes`, which compare_frame passes unless both sides have classes.
        if (!c.class_name.empty())
            for (size_t i = 0; i < classes.size(); ++i)
                if (classes[i].name == c.class_name) {
                    item.class_index = int32_t(i);
                    break;
                }
        d.items.push_back(item);
    }
    return d;
}

}  // namespace

bool start_frames_truth(FramesTruth& ft, const std::vector<TableCentre>& predictions, uint64_t frames,
                        std::string& error) {
    if (!ft.labels.empty()) {
        std::unique_ptr<ImageReader> head = open_image(ft.labels, {}, error);
        if (!head) {
            error = ft.labels + ": " + error;
            return false;
        }
        ft.label_pages = head->info().pages;
        // For 10 frames, a label file of 1 or 10 pages passes and one of 3 is refused.
        if (ft.label_pages != 1 && ft.label_pages != frames) {
            error = ft.labels + ": a label stack of " + std::to_string(ft.label_pages) + " pages and a stack of " +
                    std::to_string(frames) + " frames: the truth gives each frame its own page, or one page for all";
            return false;
        }
        ft.has_frames = ft.label_pages > 1;
    }
    ft.classes_on_both = !ft.prediction_classes.empty() && !ft.classes.empty();
    // Indices are sorted, not the rows, because results refer to truth objects by row number.
    // compare_frame's binary search needs this order, and the stable sort keeps a frame's rows in
    // the order they were read.
    ft.by_frame.resize(ft.rows.size());
    std::iota(ft.by_frame.begin(), ft.by_frame.end(), size_t(0));
    std::stable_sort(ft.by_frame.begin(), ft.by_frame.end(),
                     [&](size_t a, size_t b) { return ft.rows[a].frame < ft.rows[b].frame; });
    // A prediction that no frame's `mine` lists keeps these values: no part, and no overlap or
    // distance.
    ft.truth_of.assign(predictions.size(), kNoPart);
    ft.iou.assign(predictions.size(), NAN);
    ft.distance.assign(predictions.size(), NAN);
    return true;
}

int compare_frame(FramesTruth& ft, const std::vector<TableCentre>& predictions, std::span<const size_t> mine, int64_t t,
                  uint32_t width, uint32_t height, int32_t half_length, bool centre_pixel,
                  const TruthSettings& settings, Palette& palette, MarkPlan& plan, std::vector<uint32_t>& missed_labels,
                  std::string& error) {
    static const std::vector<DetectionClass> no_classes;
    Detections found = rows_as_detections(predictions, mine, ft.classes_on_both ? ft.prediction_classes : no_classes);
    Comparison c;
    std::vector<size_t> truth_rows;  // of each truth object of the frame
    CompareSide truth;
    if (!ft.labels.empty()) {
        const uint32_t page = ft.label_pages == 1 ? 0 : uint32_t(t);
        if (!read_label_image(ft.labels, width, height, c.truth, error, page)) return 1;
        for (const Detection& d : c.truth.items) {
            // The size before the push is the new row's index. Where one page serves all frames,
            // each call adds that page's objects again under its own frame, so call this once per
            // frame.
            truth_rows.push_back(ft.rows.size());
            TableCentre row;
            row.x = d.x, row.y = d.y, row.line = d.line, row.frame = t;
            ft.rows.push_back(row);
        }
        LabelReader read = label_file_rows(ft.labels, error, page);
        if (!read) {
            error = ft.labels + ": " + error;
            return 1;
        }
        truth = label_side(c.truth, std::move(read), width, height);
    } else {
        auto frame_of = [&](size_t k) { return ft.rows[k].frame; };
        auto from = ft.by_frame.begin(), to = ft.by_frame.end();
        // Without frames every truth row counts on every frame. Otherwise the rows of frame t are
        // cut out: for frames 0, 0, 2, 2, 5 and t = 2, positions 2 and 3 of by_frame; for t = 1
        // the range is empty.
        if (ft.has_frames) {
            from = std::lower_bound(from, to, t, [&](size_t k, int64_t f) { return frame_of(k) < f; });
            to = std::upper_bound(from, to, t, [&](int64_t f, size_t k) { return f < frame_of(k); });
        }
        truth_rows.assign(from, to);
        c.truth = rows_as_detections(ft.rows, truth_rows, ft.classes_on_both ? ft.classes : no_classes);
        truth = detection_side(c.truth, width, height);
    }
    CompareSide side = detection_side(found, width, height);
    if (std::isnan(settings.match.distance) && needs_distance(side, truth)) {
        error = "both the predictions and the truth hold points, which pair by distance alone: give --match-distance D, "
                "the farthest in pixels that a point may lie from its match";
        return kCompareUsage;
    }
    if (!match_sides(side, truth, height, settings.match, c.matching, error)) return 1;
    plan = plan_compared(found, c, width, height, half_length, centre_pixel, settings, palette);
    const Matching& m = c.matching;
    // The caller's vector may still hold another frame's values; for a table truth it stays empty.
    missed_labels.clear();
    if (!ft.labels.empty())
        for (size_t i = 0; i < m.prediction_of.size(); ++i)
            if (m.prediction_of[i] == kUnmatched) missed_labels.push_back(uint32_t(c.truth.items[i].line));
    // Matching counts within the frame, the stack's results by row. With `mine` {4, 9}, truth_rows
    // {7, 8} and truth_of {1, kUnmatched}, prediction 4 gets truth row 8 and prediction 9 keeps
    // kUnmatched, as negative codes pass unchanged.
    for (size_t j = 0; j < mine.size(); ++j) {
        const int64_t k = m.truth_of[j];
        ft.truth_of[mine[j]] = k >= 0 ? int64_t(truth_rows[size_t(k)]) : k;
        ft.iou[mine[j]] = m.iou[j];
        ft.distance[mine[j]] = m.distance[j];
    }
    // The frame is stored beside the row, since a truth row that counts on every frame can be
    // missed on several.
    for (size_t i = 0; i < m.prediction_of.size(); ++i)
        if (m.prediction_of[i] == kUnmatched) ft.missed.push_back({truth_rows[i], t});
    if (ft.classes_on_both) count_class_pairs(m, found, c.truth, ft.class_pairs);
    PartCounts counts{"\"frame\": " + std::to_string(t), {}};
    // Just the numbers are copied, so the stack does not keep every frame's matching vectors. They
    // join the total before the move below empties `counts`.
    counts.counts.tp = m.tp, counts.counts.fp = m.fp, counts.counts.fn = m.fn;
    counts.counts.iou_sum = m.iou_sum, counts.counts.distance_sum = m.distance_sum;
    counts.counts.iou_pairs = m.iou_pairs, counts.counts.regions = m.regions;
    add_counts(ft.total, counts.counts);
    ft.frames.push_back(std::move(counts));
    return 0;
}

std::string frames_metrics(const FramesTruth& ft, const TruthSettings& settings) {
    return metrics_json(ft.total, ft.classes_on_both ? &ft.class_pairs : nullptr, settings.match, settings.version,
                        "frames", &ft.frames);
}
