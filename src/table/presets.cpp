/*
 * Tells from a table's header which program wrote it, and which columns hold the position and
 * angle. Names are compared after normal_name has removed case, units and the difference between
 * blank, hyphen and underscore. recognise_header tries the programs in a fixed order and the first
 * match wins; preset_info then gives the columns of the preset found. For napari, whose axes vary
 * in number, napari_axes picks the columns from the header itself.
 */
#include "table/presets.h"

#include <algorithm>
#include <string_view>

namespace {

// ImageJ's Angle and OpenCV's RotatedRect angle are degrees; TrackMate and napari write no angle.
const PresetInfo kPresets[] = {
    {TablePreset::imagej, "imagej", "an ImageJ Results table", "X", "Y", "Angle", false, false, 0,
     PixelOrigin::corner, false, "Angle"},
    {TablePreset::trackmate, "trackmate", "a TrackMate spots table", "POSITION_X", "POSITION_Y", nullptr, false,
     false, 0, PixelOrigin::centre, false, nullptr},
    {TablePreset::skimage, "skimage", "a scikit-image regionprops table", "centroid-1", "centroid-0", "orientation",
     true, false, 90, PixelOrigin::centre, false, "degrees(orientation) + 90"},
    {TablePreset::opencv, "opencv", "an OpenCV RotatedRect table (fitEllipse, minAreaRect)", "cx", "cy", "angle",
     false, true, 0, PixelOrigin::centre, true, "-angle, or -(angle + 90) where h > w"},
    {TablePreset::napari, "napari", "a napari points table", "axis-1", "axis-0", nullptr, false, false, 0,
     PixelOrigin::centre, false, nullptr},
    // QuPath's measurement export: positions in the unit its header names (µm, or px uncalibrated),
    // from the image's top left corner; no angle.
    {TablePreset::qupath, "qupath", "a QuPath measurement table", "Centroid X", "Centroid Y", nullptr, false, false,
     0, PixelOrigin::corner, false, nullptr},
    // CellProfiler's orientation is left unread: no CellProfiler here to prove its convention on.
    {TablePreset::cellprofiler, "cellprofiler", "a CellProfiler objects table", "Location_Center_X",
     "Location_Center_Y", nullptr, false, false, 0, PixelOrigin::centre, false, nullptr},
};

// Units a header may put after a name without brackets, as QuPath writes "Centroid X µm".
const char* const kUnitWords[] = {"\xC2\xB5m", "\xCE\xBCm", "um", "nm", "mm", "cm", "px", "pixel", "pixels",
                                  "micron", "microns", "inch"};

// ImageJ's measurement names, which recognise its Results without the row-number column.
const char* const kImageJNames[] = {"Area", "Mean", "Major", "Minor", "XM", "YM", "Perim.", "Circ.", "Feret",
                                    "Slice", "IntDen", "RawIntDen", "Round", "Solidity", "AR", "StdDev", "Median"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `normal` must hold names already put through normal_name; `name` is normalised here, so callers
// can write it as the program does: "centroid-0" finds "centroid_0".
bool has(const std::vector<std::string>& normal, const char* name) {
    return std::find(normal.begin(), normal.end(), normal_name(name)) != normal.end();
}

}  // namespace

// The rows stand for centre x, centre y, angle, width and height, and recognise_header asks for
// them by index. Short rows are filled with nullptr, which the loops skip. The names are compared
// as they stand with normalised ones, so they must be in that form.
const char* const kOpenCVNames[5][3] = {
    {"cx", "x", "center_x"}, {"cy", "y", "center_y"}, {"angle", nullptr, nullptr}, {"w", "width", nullptr},
    {"h", "height", nullptr}};

// Null for automatic, none and cellpose, which have no row in kPresets: callers must check.
const PresetInfo* preset_info(TablePreset preset) {
    for (const PresetInfo& p : kPresets)
        if (p.preset == preset) return &p;
    return nullptr;
}

const char* preset_name(TablePreset preset) {
    if (const PresetInfo* p = preset_info(preset)) return p->name;
    if (preset == TablePreset::cellpose) return "cellpose";
    return preset == TablePreset::none ? "none" : "automatic";
}

// Goes through preset_name, so both directions agree. A new preset must be added to this list as
// well, or its name is not found. The match is exact, case included, and `preset` is left alone
// when there is none.
bool preset_from_name(std::string_view name, TablePreset& preset) {
    if (name == "scikit-image") name = "skimage";
    for (TablePreset p : {TablePreset::automatic, TablePreset::none, TablePreset::imagej, TablePreset::trackmate,
                          TablePreset::skimage, TablePreset::opencv, TablePreset::napari, TablePreset::qupath,
                          TablePreset::cellprofiler, TablePreset::cellpose})
        if (name == preset_name(p)) {
            preset = p;
            return true;
        }
    return false;
}

// "Centroid X µm" gives "centroid_x" with the unit "µm", and "Area (px)" gives "area" with "px".
// `unit` is written only when one is found, so the caller should start with it empty.
std::string normal_name(const std::string& name, std::string* unit) {
    std::string_view s = trim(name);
    if (s.size() > 2 && (s.back() == ')' || s.back() == ']')) {
        size_t open = s.find_last_of(s.back() == ')' ? '(' : '[');
        // A name that is nothing but a bracket, such as "(x)", is kept whole, as cutting it would
        // leave no name.
        if (open != std::string_view::npos && open > 0) {
            // The unit is taken before `s` is cut, since the cut drops the bracket it is read
            // from.
            if (unit) *unit = trim(s.substr(open + 1, s.size() - open - 2));
            s = trim(s.substr(0, open));
        }
    } else if (size_t blank = s.find_last_of(' '); blank != std::string_view::npos && blank > 0) {
        // The last word goes only if it is a known unit, so "Major Axis" keeps both words. The
        // comparison comes before lower-casing and minds capitals.
        std::string_view word = s.substr(blank + 1);
        for (const char* u : kUnitWords)
            if (word == u) {
                if (unit) *unit = word;
                s = trim(s.substr(0, blank));
                break;
            }
    }
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 32);
        else if (ch == ' ' || ch == '-') ch = '_';
    }
    return out;
}

// Pairs of names peculiar to one program are tested first; the looser tests for OpenCV and ImageJ
// come last, after those have had their chance.
TablePreset recognise_header(const std::vector<std::string>& header) {
    std::vector<std::string> normal;
    for (const std::string& name : header) normal.push_back(normal_name(name));
    if (has(normal, "POSITION_X") && has(normal, "POSITION_Y")) return TablePreset::trackmate;
    if (has(normal, "centroid-0") && has(normal, "centroid-1")) return TablePreset::skimage;
    if (has(normal, "axis-0") && has(normal, "axis-1")) return TablePreset::napari;
    if (has(normal, "track_id") && has(normal, "t") && has(normal, "y") && has(normal, "x")) return TablePreset::napari;
    if (has(normal, "Centroid X") && has(normal, "Centroid Y")) return TablePreset::qupath;
    if ((has(normal, "Location_Center_X") && has(normal, "Location_Center_Y")) ||
        (has(normal, "AreaShape_Center_X") && has(normal, "AreaShape_Center_Y")))
        return TablePreset::cellprofiler;
    // OpenCV's rows only by a header of a RotatedRect's fields alone, perhaps behind a pandas index:
    // a table of cx, cy and angle alone is read by its names, counter-clockwise.
    bool only_rect = true;
    for (const std::string& n : normal) {
        bool field = false;
        for (int r = 0; r < 5; ++r)
            for (const char* name : kOpenCVNames[r]) field |= name && n == name;
        // An empty name passes, as a pandas index column has none. The header ",cx,cy,w,h,angle"
        // stays a rectangle's; with "area" added it does not.
        only_rect &= n.empty() || field;
    }
    auto any = [&](int r) {
        for (const char* name : kOpenCVNames[r])
            if (name && has(normal, name)) return true;
        return false;
    };
    // All five parts must be there, each under one of its names, beside having no foreign column.
    if (only_rect && any(0) && any(1) && any(2) && any(3) && any(4)) return TablePreset::opencv;
    // ImageJ names its row-number column " " or nothing, and writes X and Y in capitals.
    auto named = [&](const char* want) {
        // Uses the header as written, not the normalised names, because the capitals are what
        // tells "X" from "x".
        return std::any_of(header.begin(), header.end(), [&](const std::string& h) { return trim(h) == want; });
    };
    if (named("X") && named("Y")) {
        // X and Y alone are too common to go by: an unnamed first column or one of ImageJ's
        // measurement names has to back them up.
        if (!header.empty() && trim(header[0]).empty()) return TablePreset::imagej;
        for (const char* name : kImageJNames)
            if (named(name)) return TablePreset::imagej;
    }
    return TablePreset::none;
}

// Chooses the two last axes for an image stack, where the earlier ones are such things as time or
// depth: with axis-0, axis-1 and axis-2, y is axis-1 and x is axis-2.
void napari_axes(const std::vector<std::string>& header, std::string& x, std::string& y) {
    // Its tracks layer writes track_id,t,y,x.
    std::vector<std::string> normal;
    for (const std::string& name : header) normal.push_back(normal_name(name));
    if (has(normal, "x") && has(normal, "y") && !has(normal, "axis-0")) {
        x = "x";
        y = "y";
        return;
    }
    // Starting at 1 keeps `last - 1` from going below 0, and gives axis-1 and axis-0 when the
    // header names no higher axis.
    int last = 1;
    for (const std::string& name : header) {
        std::string n = normal_name(name);
        // normal_name has turned the hyphen into an underscore, hence "axis_". One digit is read,
        // so axes 0 to 9 are seen, in whatever order the columns come.
        if (n.size() == 6 && n.compare(0, 5, "axis_") == 0 && n[5] >= '0' && n[5] <= '9') last = std::max(last, n[5] - '0');
    }
    x = "axis-" + std::to_string(last);
    y = "axis-" + std::to_string(last - 1);
}
