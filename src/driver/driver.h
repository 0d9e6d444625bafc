#pragma once

#include <cstdint>

#include "annotate/settings.h"

// Leading white space, an optional sign, then decimal digits up to the first other character; no
// digits gives 0. Beyond the signed 32-bit range the value saturates.
int32_t parse_decimal(const char* text);

// Fills the three paths: the directory with every '*' turned into a space, followed directly by
// each name.
void compose_paths(RunSettings& settings);

// The whole process: argument checks (20 when rejected), the run, the prompt and the wait.
int run_driver(int argc, char** argv);
