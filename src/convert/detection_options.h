// The options of the detections reader on a CLI11 command, beside the table reader's.
#pragma once

#include <CLI/CLI.hpp>

#include "detections/detections.h"

// Adds the table options and --geometry, --where, --max-inflate (and with `classes`, --class) to
// `cmd`; they fill `options`, which must outlive the parse.
void add_detection_options(CLI::App& cmd, DetectionOptions& options, bool classes);

extern const char kDetectionOptionsFooter[];
