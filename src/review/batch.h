// Many review pictures: the jobs of a folder or a manifest, run a few at a time, each failure
// reported with its picture's name while the rest go on.
#pragma once

#include <string>
#include <vector>

#include "review/review.h"

struct FolderLayout {
    std::string out_dir;                  // each output: out_dir/STEM.format
    std::string centres_dir;              // empty: each table beside its picture
    std::string centres_suffix = ".csv";  // the table of STEM.png is STEM + suffix
    std::string format = "png";           // extension of the outputs, without the dot
    std::string labels_suffix;            // not empty: the label image STEM + suffix, in place of a table
    std::string truth_suffix;             // not empty: each picture compared with its truth STEM + suffix
};

// Where a batch writes the metrics of a picture compared with its truth: beside its output, the
// output's ending replaced by .metrics.json (out/a.png: out/a.metrics.json).
std::string metrics_beside(const std::string& output);

// One job a picture. False with `error` when two pictures would write the same output name
// (outputs_overlap, same_files.h, finds the rest).
bool folder_jobs(const std::vector<std::string>& images, const FolderLayout& layout, std::vector<ReviewJob>& jobs,
                 std::string& error);

// The jobs of a CSV whose header names the columns image, centres and output, and where a row has
// one, its `truth` to compare with (others ignored); relative paths are taken from the current
// directory, as on the command line.
bool manifest_jobs(const std::string& manifest, std::vector<ReviewJob>& jobs, std::string& error);

struct BatchSettings {
    unsigned parallel = 1;  // pictures at once
    bool quiet = false;     // no progress and no line a picture; failures are still reported
    bool terminal = false;  // standard error is a terminal: a progress line redrawn in place
    std::string metrics;    // with truths: the comparisons' figures over the batch, and each picture's
};

// Runs every job; returns 1 if any failed, else 3 if any had centres outside its picture, else 0.
// Where the jobs have truths, the counts over the batch follow on standard error and in
// BatchSettings::metrics.
int run_batch(const std::vector<ReviewJob>& jobs, const ReviewSettings& settings, const BatchSettings& batch);
