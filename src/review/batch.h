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
};

// One job a picture. False with `error` when two pictures would write the same output name
// (outputs_overlap, same_files.h, finds the rest).
bool folder_jobs(const std::vector<std::string>& images, const FolderLayout& layout, std::vector<ReviewJob>& jobs,
                 std::string& error);

// The jobs of a CSV whose header names the columns image, centres and output (others ignored);
// relative paths are taken from the current directory, as on the command line.
bool manifest_jobs(const std::string& manifest, std::vector<ReviewJob>& jobs, std::string& error);

struct BatchSettings {
    unsigned parallel = 1;  // pictures at once
    bool quiet = false;     // no progress and no line a picture; failures are still reported
    bool terminal = false;  // standard error is a terminal: a progress line redrawn in place
};

// Runs every job; returns 1 if any failed, else 3 if any had centres outside its picture, else 0.
int run_batch(const std::vector<ReviewJob>& jobs, const ReviewSettings& settings, const BatchSettings& batch);
