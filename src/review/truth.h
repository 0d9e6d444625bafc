// A review against a ground truth: the truth read as the predictions are (or as a label image),
// both sides matched, and what the review needs of the result.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "compare/match.h"
#include "detections/detections.h"
#include "marks/colour.h"
#include "marks/palette.h"
#include "review/marks.h"

struct TruthSettings {
    std::string from;        // --truth-from: a preset's name; empty: the predictions' --from
    std::vector<std::pair<std::string, std::string>> where;  // --truth-where
    std::string class_key;   // --truth-class
    MatchSettings match;
    // Okabe and Ito's bluish green, vermillion and sky blue: apart for every colour vision.
    Rgb tp{0, 158, 115};
    Rgb fp{213, 94, 0};
    Rgb fn{86, 180, 233};
    std::string version;     // the metrics file's `version`
};

struct Comparison {
    Detections truth;
    std::string truth_labels;  // the truth's label image, when it is one
    Matching matching;
    std::string metrics;  // the metrics file's text, made while both sides are at hand
};

// Whether `path` is a picture file (PNG, JPEG, TIFF, PNM), which --truth reads as labels.
bool is_picture_path(const std::string& path);

// The options a truth's detections are read with: the predictions' `read` under the truth's own
// filters and --truth-from.
DetectionOptions truth_options(const DetectionOptions& read, const TruthSettings& settings);

// Reads the truth named `path` for a width x height picture: a picture file as labels, anything
// else with `read` (the predictions' options) under the truth's own filters. False with `error`
// naming the file.
bool read_truth(const std::string& path, const DetectionOptions& read, const TruthSettings& settings, uint32_t width,
                uint32_t height, Comparison& out, std::string& note, std::string& error);

// The outcome of matching: 0, or kUsage with `error` saying why (points on both sides and no
// distance), or a failure with `error` naming the file.
constexpr int kCompareUsage = 2;
int compare_with_truth(const Detections& predictions, const std::string& prediction_labels, Comparison& c,
                       uint32_t width, uint32_t height, const TruthSettings& settings, std::string& error);

// The colour indices a comparison's marks take in Palette::classes (its colours replace the
// classes': in a comparison they win).
constexpr uint32_t kTpColour = 1, kFpColour = 2, kFnColour = 3;
// Each prediction's status in the comparison: 0 took no part, else its colour index.
inline uint32_t compared_colour(const Comparison& c, size_t k) {
    int64_t t = c.matching.truth_of[k];
    return t == kNoPart ? 0 : t >= 0 ? kTpColour : kFpColour;
}

// The marks of a comparison: every prediction's cross with its bars in its TP or FP colour, a
// square around each FP's, a diamond at each FN's centre; `palette` takes the three colours.
MarkPlan plan_compared(const Detections& predictions, const Comparison& c, uint32_t width, uint32_t height,
                       int32_t half_length, bool centre_pixel, const TruthSettings& settings, Palette& palette);

// The boundaries of the objects `missed` (sorted label values) of a label image's page, in the FN
// colour; null where none is missed, or with `error` where the image cannot be read.
std::shared_ptr<OutlinePlan> missed_label_outlines(const std::string& path, uint32_t page, std::vector<uint32_t> missed,
                                                  uint32_t keep_back, std::string& error);

// The outlines of the missed truth objects in the FN colour (its polygons' rings, or its label
// image's boundaries); null where the truth has none. `keep_back` as for outlines.
std::shared_ptr<OutlinePlan> fn_outlines(const Comparison& c, uint32_t keep_back, std::string& error);

// A stack's comparison, frame by frame: the truth's objects with their frames (a table's rows, or
// a label stack's objects page by page), and what became of every prediction row and truth object.
struct FramesTruth {
    std::string labels;        // the truth's label image, when it is one
    uint32_t label_pages = 0;  // its pages: 1 (every frame's) or one a frame
    std::vector<TableCentre> rows;  // the truth's objects; a frame of -1: on every frame
    std::vector<DetectionClass> classes;  // of the truth's rows, by name
    std::vector<DetectionClass> prediction_classes;  // of the predictions' rows, by name
    std::vector<size_t> by_frame;  // the rows in frame order
    bool has_frames = false;
    // Per prediction row: kNoPart, kUnmatched or its truth row, and the pair's IoU and distance.
    std::vector<int64_t> truth_of;
    std::vector<double> iou, distance;
    struct Missed {
        uint64_t row;
        int64_t frame;
    };
    std::vector<Missed> missed;  // the FNs, in frame order
    Matching total;              // the counts over every frame (its vectors empty)
    std::vector<PartCounts> frames;
    ClassPairs class_pairs;
    bool classes_on_both = false;
};

// Ready to compare `predictions` rows (their classes in prediction_classes) frame by frame: the truth's rows ordered by
// their frames. For a label truth, `frames` frames need one page each, or one for all: false
// with `error` otherwise.
bool start_frames_truth(FramesTruth& ft, const std::vector<TableCentre>& predictions, uint64_t frames,
                        std::string& error);

// Frame t's comparison: the prediction rows `mine` against the truth's of that frame, and the plan
// that shows it (as plan_compared; `palette` takes the three colours), and of a label truth the
// values of the objects missed, by growing value, whose outlines the frame shows. 0, kCompareUsage, or a
// failure, with `error`.
int compare_frame(FramesTruth& ft, const std::vector<TableCentre>& predictions, std::span<const size_t> mine, int64_t t,
                  uint32_t width, uint32_t height, int32_t half_length, bool centre_pixel,
                  const TruthSettings& settings, Palette& palette, MarkPlan& plan, std::vector<uint32_t>& missed_labels,
                  std::string& error);

// The metrics file's text of a stack's comparison.
std::string frames_metrics(const FramesTruth& ft, const TruthSettings& settings);
