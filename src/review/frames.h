// Stacks and time-lapse: every frame of a multi-page TIFF, an ImageJ hyperstack or a numbered series
// marked with the detections of its own frame, written as a multi-page TIFF, a folder of frames, a
// movie or an animated WebP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "review/review.h"

struct FrameSettings {
    std::string series;           // a numbered series, "frame_%04d.png": the picture is not read
    uint32_t channel = 0;
    bool channel_given = false;   // --channel: a TIFF output holds that channel's pages alone
    int64_t first = 0;            // --frames A:B, inclusive
    int64_t last = INT64_MAX;
    double fps = 10;
    uint32_t tails = 0;           // each track's positions of the last N frames as a line
};

// "A:B", "A:", ":B" or "A", from 0, inclusive. False with `error`.
bool parse_frame_range(const std::string& text, int64_t& first, int64_t& last, std::string& error);

// Whether the output's name asks for frames: a folder (ending in '/'), .mp4, .webm, .webp.
bool frames_output(const std::string& name);

// Whether the picture at `path` has more than one page (a multi-page TIFF). False for anything
// unreadable: the review itself then says why.
bool is_stack(const std::string& path);

struct FrameOutside {
    int64_t frame = 0;
    uint64_t count = 0;
};

struct FramesOutcome {
    ReviewOutcome review;              // status, error, warnings, centres, marked
    uint64_t frames = 0;               // frames written
    uint64_t frames_marked = 0;        // of those, with a mark
    uint64_t lacking = 0;              // rows of frames the stack lacks
    uint64_t filtered = 0;             // rows of frames outside --frames
    std::vector<FrameOutside> outside; // rows outside their frame's picture, the first kOutsideListed frames
    uint64_t frames_with_outside = 0;
};

FramesOutcome review_frames(const ReviewJob& job, const ReviewSettings& settings, const FrameSettings& frames);

// "marked 95 of 100 detections on 30 frames (29 with marks); 5 outside: frame 2: 1, frame 7: 4".
std::string frames_summary(const FramesOutcome& outcome);
