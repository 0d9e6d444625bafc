// Predictions against a ground truth: each object matched one to one with at most one of the
// other side, as the segmentation field counts them.
//
// - Two regions (polygons, label objects, outlines): the IoU of their pixel sets (a pixel belongs
//   to a polygon when its centre lies inside it, by the even-odd rule over its rings; label pixels
//   as they are). Among the pairs with IoU >= the threshold, the assignment with the largest summed
//   IoU, solved optimally within each group of objects that overlap one another. The overlaps are
//   found a row at a time, top to bottom, so memory follows the objects, not the picture.
// - A point and a region: a point matches a region whose pixels hold the point's pixel; a point in
//   two regions takes the one whose centroid is nearer, and of several points in one region the
//   one nearest its centroid matches, the others stay unmatched.
// - Two points: within the distance (inclusive), the assignment with the most pairs and, among
//   those, the least summed distance, solved within each group of points near one another.
// Where a side mixes regions and points, the regions are paired first, then points with the
// regions left over, then points with points.
//
// Objects that are filtered, invalid or whose centre lies outside the picture take no part.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detections/detections.h"

// Columns [x0, x1) of one object in one row.
struct Span {
    int32_t x0 = 0;
    int32_t x1 = 0;
    uint32_t object = 0;
};

// The regions of one side, a row at a time from the top.
class RegionRows {
public:
    virtual ~RegionRows() = default;
    // The spans of the next row, in any order; false with `error` when it cannot be read.
    virtual bool next_row(std::vector<Span>& spans, std::string& error) = 0;
};

// Rows of a label image's values, `width` a row: `count` rows into `values`, from the top.
using LabelReader = std::function<bool(std::vector<uint32_t>& values, uint32_t count, std::string& error)>;

// Which objects take part: neither filtered nor invalid, their centre inside width x height.
std::vector<uint8_t> taking_part(const Detections& found, uint32_t width, uint32_t height);

// The rows of a label image whose objects are `found` (read_label_image's, by growing value, each
// detection's `line` its value); objects not taking part are left out.
std::unique_ptr<RegionRows> label_regions(LabelReader read, const Detections& found, const std::vector<uint8_t>& part,
                                          uint32_t width, uint32_t height);
// The rows of the polygons of `found` (its rings' `positions`); other objects are points.
std::unique_ptr<RegionRows> polygon_regions(const Detections& found, const std::vector<uint8_t>& part, uint32_t width,
                                            uint32_t height);

struct CompareSide {
    const Detections* found = nullptr;
    std::vector<uint8_t> part;            // taking_part
    std::vector<uint8_t> region;          // per object: a region (else a point)
    std::unique_ptr<RegionRows> regions;  // null where the side has none
};

// A side of label objects, or of a detections file's (polygons where it has rings with positions).
CompareSide label_side(const Detections& found, LabelReader read, uint32_t width, uint32_t height);
CompareSide detection_side(const Detections& found, uint32_t width, uint32_t height);

struct MatchSettings {
    double iou = 0.5;       // in (0, 1]
    double distance = NAN;  // pixels; NaN: none given
};

constexpr int64_t kNoPart = -2;     // takes no part
constexpr int64_t kUnmatched = -1;  // an FP, or an FN

struct Matching {
    std::vector<int64_t> truth_of;       // per prediction: its truth object, kUnmatched or kNoPart
    std::vector<int64_t> prediction_of;  // per truth object: its prediction, kUnmatched or kNoPart
    std::vector<double> iou;             // per prediction: NaN but for a matched pair of regions
    std::vector<double> distance;        // per prediction: between the matched centres, NaN without a match
    uint64_t tp = 0, fp = 0, fn = 0;
    double iou_sum = 0, distance_sum = 0;
    uint64_t iou_pairs = 0;  // matched pairs of regions
    bool regions = false;  // both sides hold regions: a mean IoU means something
};

// True when both sides hold points that take part: the distance must be given.
bool needs_distance(const CompareSide& predictions, const CompareSide& truth);

// Matches the two sides of a picture `height` rows high (the sides know its width); false with
// `error` when a side's rows cannot be read.
bool match_sides(CompareSide& predictions, CompareSide& truth, uint32_t height,
                 const MatchSettings& settings, Matching& out, std::string& error);

// Precision, recall and F1; NaN where they are 0 / 0.
struct Scores {
    double precision = NAN, recall = NAN, f1 = NAN;
};
Scores scores_of(const Matching& m);

// "tp 3, fp 1, fn 0: precision 0.750, recall 1.000, F1 0.857" (n/a for 0 / 0), with the mean
// matched IoU where both sides hold regions.
std::string match_summary(const Matching& m);

// The matched pairs' classes, {truth_class: {predicted_class: n}}, counted where both sides carry
// classes.
using ClassPairs = std::map<std::string, std::map<std::string, uint64_t>>;
void count_class_pairs(const Matching& m, const Detections& predictions, const Detections& truth, ClassPairs& pairs);

// Adds the counts and sums of `part` (a frame's) to `total`.
void add_counts(Matching& total, const Matching& part);

// A part's counts (a frame's, a picture's), for the metrics file's list of its parts.
struct PartCounts {
    std::string field;  // what names the part, as a JSON member: "frame": 3
    Matching counts;    // its vectors empty
};

// The metrics file's JSON text: counts, scores, means, thresholds, `version`, `classes` where given
// (both sides carry classes), and with `parts` a list of each part's counts, scores and means
// under the name `parts_name`.
std::string metrics_json(const Matching& m, const ClassPairs* classes, const MatchSettings& settings,
                         const std::string& version, const char* parts_name = nullptr,
                         const std::vector<PartCounts>* parts = nullptr);

// `s` as a JSON string.
std::string json_string(const std::string& s);
