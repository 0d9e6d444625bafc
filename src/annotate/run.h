#pragma once

#include <cstdint>
#include <vector>

#include "arrayfile/arrayfile.h"
#include "annotate/settings.h"

struct ImageBuffer {
    ArrayHeader header;
    std::vector<uint8_t> data;  // data byte count bytes
};

// Writes `value` widened to double as printf's "%f" does (six decimals, rounded half to even),
// without printf's cost for the line of every centre; returns the end of what was written. Needs
// 64 bytes of room.
char* format_fixed6(char* out, float value);

// One annotation run over the three files of `settings`; prints its report on standard output and
// returns 0, or 1 when a file problem stopped it or a centre was rejected. The image stays in
// `image` for the caller to release.
int annotation_run(const RunSettings& settings, ImageBuffer& image);
