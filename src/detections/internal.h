// What the readers of each format share.
#pragma once

#include <string>
#include <unordered_map>

#include "detections/detections.h"
#include "detections/byte_stream.h"
#include "platform/numbers.h"

// Class names to indices of Detections::classes, in order of first appearance.
struct ClassBook {
    Detections& out;
    std::unordered_map<std::string, int32_t> index = {};
    // The index of `name` (-1 for an empty name); the first colour given for it stays.
    int32_t add(const std::string& name, const uint8_t* rgb = nullptr);
};

// An outline's vertex at a file's position, truncated to its pixel as a centre is, after --flip-y
// (which read_detections applies to the centres and positions once they are read).
inline Vertex outline_vertex(double x, double y, const DetectionOptions& options) {
    const std::optional<double>& height = options.table.flip_height;
    return {truncate_to_int32(x), truncate_to_int32(height ? *height - y : y)};
}

// GeoJSON from `in`; false with `error` (without the file's name); `note`: what was left out.
bool read_geojson(PeekedSource& in, const DetectionOptions& options, Detections& out, ClassBook& classes,
                  std::string& note, std::string& error);
