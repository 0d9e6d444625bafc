// What the readers of each format share.
#pragma once

#include <string>
#include <unordered_map>

#include "detections/detections.h"
#include "detections/byte_stream.h"

// Class names to indices of Detections::classes, in order of first appearance.
struct ClassBook {
    Detections& out;
    std::unordered_map<std::string, int32_t> index = {};
    // The index of `name` (-1 for an empty name); the first colour given for it stays.
    int32_t add(const std::string& name, const uint8_t* rgb = nullptr);
};

// GeoJSON from `in`; false with `error` (without the file's name); `note`: what was left out.
bool read_geojson(PeekedSource& in, const DetectionOptions& options, Detections& out, ClassBook& classes,
                  std::string& note, std::string& error);
