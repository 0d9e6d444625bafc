// Outputs that would land on an input or on each other, found before anything runs: every file is
// known by what the kernel would open, an existing one by its device and inode (through links,
// "./" and other names of it), a new one by its folder's device and inode and its name.
#pragma once

#include <string>
#include <vector>

#include "review/review.h"

// "" when no output of `jobs` (review or report) is one of their inputs (pictures, tables, the
// `manifest` unless empty) or another output; else why, naming both paths. A path "-" is standard
// input or output: two outputs "-" are one, and each is also the file it is redirected to. An
// output that is a folder now (a .zoom) may hold no input, and no output may lie inside a folder
// output, whether it exists yet or not.
std::string outputs_overlap(const std::vector<ReviewJob>& jobs, const std::string& manifest);
