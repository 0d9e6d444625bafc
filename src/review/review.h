// One review picture: a picture and its centres in, the picture with centremark's markers painted
// in colour out (or in gray at centremark's mark value), written band by band so that memory
// follows a band and not the picture.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "imageio/eightbit.h"
#include "imageio/image.h"
#include "pyramid/tiff_pyramid.h"
#include "pyramid/zoom.h"
#include "review/truth.h"
#include "review/view.h"
#include "detections/detections.h"
#include "table/table.h"

// Outcomes of one picture, and exit statuses of `mark`.
constexpr int kReviewMarked = 0;   // every centre marked
constexpr int kReviewFailed = 1;   // nothing written: the output path is as it was
constexpr int kReviewUsage = 2;    // nothing written: the inputs cannot be reviewed so (the error says why)
constexpr int kReviewOutside = 3;  // written; some centres lie outside the picture

struct ReviewSettings {
    int32_t half_length = 12;
    Palette palette;
    bool centre_pixel = false;  // paint the centre pixel in palette.centre
    bool gray = false;          // the gray picture with the marks at 127 (always so for .arr, .pgm)
    uint32_t thickness = 1;
    uint32_t max_size = 0;      // 0: full size
    bool flip_y = false;        // y measured upwards: y becomes height - y after every other convention
    bool mark_outline = false;  // a ring of palette.outline around every mark
    EightBitOptions image;      // range and page; `rgb` is set per picture
    DetectionOptions detections;  // how the detections are read; `outlines` is set per picture
    bool colour_by_class = false;  // bars (and outlines) in their class's colour
    bool colour_by_track = false;  // frames: each track's bars in a colour of its own
    bool palette_given = false;    // classes take palette.shared even where the file gives them a colour
    bool outlines = false;         // the detections' own outlines, in colour outputs
    WriteOptions write;
    unsigned encode_threads = 1;  // a PNG's bands compressed at once
    ZoomSettings zoom;            // a .zoom output's tiles
    bool pyramid = false;         // a .tif output as a generic tiled pyramid (.ome.tif always is one)
    // A stack's one frame as the picture (--frames K:K to a one-picture output): its page of
    // `channel`, slice 0, in place of image.page; -1: the page asked for. Either way, where the
    // table has a frame column, the rows of that page's frame alone are marked.
    int64_t frame = -1;
    uint32_t channel = 0;
    PyramidSettings tiff_pyramid;
    TruthSettings truth;          // with ReviewJob::truth
};

struct ReviewJob {
    std::string image;    // "-": standard input
    std::string centres;  // "-": standard input
    std::string output;   // "-": standard output, in `format`
    std::string report;   // a CSV of every centre; empty for none
    std::string format = "png";  // of an output to standard output: png, ppm, pgm, jpg ...
    bool centres_beside = false; // the table's path was made from the picture's (a folder)
    std::string labels = {};  // a label image in place of the centres: its objects are the detections
    std::string truth = {};    // a ground truth to compare with: detections, or a picture read as labels
    std::string metrics = {};  // with a truth: the comparison's figures as JSON; empty for none
};

constexpr size_t kOutsideListed = 10;

struct ReviewOutcome {
    int status = kReviewFailed;
    std::string error;                  // one line naming the file, on failure
    std::vector<std::string> warnings;  // lines naming the file
    uint64_t centres = 0;
    uint64_t marked = 0;
    std::vector<OutsideCentre> outside;  // the first kOutsideListed
    uint64_t invalid = 0;                // rows skipped as invalid
    std::vector<uint64_t> invalid_lines; // the table lines of the first kOutsideListed
    std::string hints;                   // when many lie outside: the table's extent and what would fit
    std::string comparison;              // with a truth: match_summary
    Matching counts;                     // with a truth: its counts and sums (its vectors empty)
};

// When at least 3 valid centres and 10% of them lie outside: the table's extent against the
// picture's, and each simple cause that would put every centre inside (x and y swapped, a scale of
// the picture's pixel size or 2, 4, 8 either way). Empty otherwise.
std::string outside_hints(const std::vector<Detection>& centres, uint32_t width, uint32_t height,
                          const std::optional<Calibration>& calibration);

ReviewOutcome review_picture(const ReviewJob& job, const ReviewSettings& settings);

// "marked 5 of 6 centres; 1 outside the image: record 5 at (140, 40)", at most kOutsideListed
// listed, then how many more; then the invalid rows skipped and the hints.
std::string summary_line(const ReviewOutcome& outcome);

// The columns of --report, only ever extended at the end; the file reads back as a table.
constexpr const char* kReportHeader =
    "index,x,y,angle,pixel_column,pixel_row,status,table_x,table_y,table_angle,class";

// An angle as the report gives it: the same axis, in (-180, 180].
float report_angle(float angle);

// What a comparison appends to kReportHeader.
constexpr const char* kReportTruthColumns = ",truth_index,iou,distance";

// One row of the report, in the columns of kReportHeader.
struct ReportRow {
    uint64_t index = 0;
    float x = 0, y = 0, angle = 0;  // as reported: a slide's in level-0 pixels
    Marker marker;                  // its pixel, where it is not invalid
    bool invalid = false;
    const char* status = "";
    double table_x = NAN, table_y = NAN, table_angle = NAN;  // as its table gave them
    const std::string* class_name = nullptr;
};

// The row appended to `text`, without its line end.
void append_report_row(std::string& text, const ReportRow& row);

// The cells of kReportTruthColumns: the truth object's index (none below 0), the IoU and the
// distance (none where NaN).
std::string report_truth_cells(int64_t truth, double iou, double distance);

// The picture's own calibration, when its file gives one (pixel sizes and a unit).
std::optional<Calibration> calibration_of(const ImageInfo& info);

// "marked", "outside" or "invalid": what became of a centre on a picture of that size.
const char* centre_status(const Detection& centre, uint32_t width, uint32_t height);
