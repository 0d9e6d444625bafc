// The tables that image tools write: their columns, their conventions, and how their headers are
// recognised.
#pragma once

#include <string>
#include <vector>

#include "table/table.h"

struct PresetInfo {
    TablePreset preset;
    const char* name;         // as --from takes it
    const char* table;        // "a scikit-image regionprops table", for messages
    const char* x;            // header names; the angle may be absent (nullptr: the tool writes none)
    const char* y;
    const char* angle;
    bool radians;
    bool clockwise;
    double angle_offset;      // degrees
    PixelOrigin origin;
    bool major_from_wh;       // OpenCV: the angle is that of the w side; the major axis is h's when h > w
    const char* angle_rule;   // how the note shows the angle, "degrees(orientation) + 90"
};

// The spellings of OpenCV's RotatedRect fields, in the order x, y, angle, w, h (nullptr: none more).
extern const char* const kOpenCVNames[5][3];

// nullptr for automatic and none.
const PresetInfo* preset_info(TablePreset preset);

// What a header name means once case, surrounding blanks and a units suffix in brackets or
// parentheses (or a last word that is a unit, "Centroid X µm") are set aside, with blanks and '-'
// read as '_': " POSITION_X (micron)" is "position_x". The unit, when there is one, goes to `unit`.
std::string normal_name(const std::string& name, std::string* unit = nullptr);

// The preset whose table `header` is, or none.
TablePreset recognise_header(const std::vector<std::string>& header);

// napari writes one column axis-k a dimension; its last two are y and x. Sets the names of those
// (its tracks layer writes track_id,t,y,x: then x and y).
void napari_axes(const std::vector<std::string>& header, std::string& x, std::string& y);
