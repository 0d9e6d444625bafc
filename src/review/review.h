// One review picture: a picture and its centres in, the picture with centremark's markers painted
// in colour out (or in gray at centremark's mark value), written band by band so that memory
// follows a band and not the picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/eightbit.h"
#include "imageio/image.h"
#include "review/view.h"
#include "table/table.h"

// Outcomes of one picture, and exit statuses of `mark`.
constexpr int kReviewMarked = 0;   // every centre marked
constexpr int kReviewFailed = 1;   // nothing written: the output path is as it was
constexpr int kReviewOutside = 3;  // written; some centres lie outside the picture

struct ReviewSettings {
    int32_t half_length = 12;
    Palette palette;
    bool centre_pixel = false;  // paint the centre pixel in palette.centre
    bool gray = false;          // the gray picture with the marks at 127 (always so for .arr, .pgm)
    uint32_t thickness = 1;
    uint32_t max_size = 0;      // 0: full size
    EightBitOptions image;      // range and page; `rgb` is set per picture
    TableOptions table;
    WriteOptions write;
    unsigned encode_threads = 1;  // a PNG's bands compressed at once
};

struct ReviewJob {
    std::string image;    // "-": standard input
    std::string centres;  // "-": standard input
    std::string output;
    std::string report;   // a CSV of every centre; empty for none
};

constexpr size_t kOutsideListed = 10;

struct ReviewOutcome {
    int status = kReviewFailed;
    std::string error;                  // one line naming the file, on failure
    std::vector<std::string> warnings;  // lines naming the file
    uint64_t centres = 0;
    uint64_t marked = 0;
    std::vector<OutsideCentre> outside;  // the first kOutsideListed
};

ReviewOutcome review_picture(const ReviewJob& job, const ReviewSettings& settings);

// "marked 5 of 6 centres; 1 outside the image: record 5 at (140, 40)", at most kOutsideListed
// listed, then how many more.
std::string summary_line(const ReviewOutcome& outcome);
