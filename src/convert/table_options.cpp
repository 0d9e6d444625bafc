/*
 * Registers the table-reading options on a CLI11 command and holds the footer text that explains
 * them. During the parse, CLI11 sets the plain flags directly, while each callback checks its
 * text, throws CLI::ValidationError on bad input and otherwise stores the value in the shared
 * TableOptions. The callbacks capture that object by reference, so registering and parsing work on
 * the same one. Nothing here applies a convention to a coordinate: the footer only describes their
 * order, and its wording has to be kept in step with the callbacks by hand.
 */
#include "convert/table_options.h"

#include <charconv>
#include <cmath>

namespace {

// CLI11 puts options with equal group text under one heading, so a different string on one option
// would split the help.
const char kGroup[] = "Reading the table";

// Takes the text whole or not at all: "0.5um", " 0.5" and an empty string fail, because from_chars
// must succeed and stop at the very end. It does parse "inf" and "nan"; v > 0 turns away nan, zero
// and negatives, isfinite the infinity. Use v only when the result is true.
bool positive_number(std::string_view s, double& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && v > 0 && std::isfinite(v);
}

}  // namespace

// A const array at namespace scope is local to its source file by default; the extern declaration
// in the included header is what lets other files link to this one.
const char kTableOptionsFooter[] =
    "\n"
    "Columns are found by name (x: x cx col column center_x centre_x centroid_x xc;\n"
    "y: y cy row center_y centre_y centroid_y yc; angle: angle theta orientation phi\n"
    "direction), or are the columns of a headerless table of three numbers (more\n"
    "need --columns). The result: x a column, y a row, the angle in degrees\n"
    "counter-clockwise, 90 towards smaller row numbers. Conventions apply in this order: --radians, --clockwise,\n"
    "--angle-offset, --pixel-size, --origin; an option given with --from replaces\n"
    "the preset's value. Units in the header (nm, um, mm, cm, m, inch) are converted\n"
    "with the picture's calibration (an ImageJ or OME TIFF) unless --pixel-size is\n"
    "given; --pixel-size 1 keeps pixels. A header with an angle beside width and\n"
    "height columns that fits no preset is refused: give --from or --columns.\n"
    "  --from imagej     X, Y, Angle (degrees counter-clockwise); corner origin;\n"
    "                    on a calibrated picture, in its unit\n"
    "  --from trackmate  POSITION_X, POSITION_Y, no angle; centre origin\n"
    "  --from skimage    x = centroid-1, y = centroid-0,\n"
    "                    angle = degrees(orientation) + 90; centre origin\n"
    "  --from opencv     cx/x/center_x, cy/y/center_y, angle clockwise of the w\n"
    "                    (or width) side, +90 where h > w; centre origin\n"
    "  --from napari     x = axis-1, y = axis-0, no angle; centre origin\n"
    "  --from qupath     Centroid X, Centroid Y in the header's unit, no angle;\n"
    "                    corner origin; its Class is the detection's class\n"
    "These tables are recognised by their headers without --from.\n";

void add_table_options(CLI::App& cmd, TableOptions& options) {
    cmd.add_option_function<std::string>(
           "--columns",
           [&options](const std::string& choice) {
               options.columns.clear();
               std::string_view rest = choice;
               for (;;) {
                   // Without a comma left, find gives npos and substr(0, npos) takes all that
                   // remains, so "x,y,angle" ends on its third turn.
                   size_t comma = rest.find(',');
                   options.columns.emplace_back(rest.substr(0, comma));
                   // Catches "x,,y", a trailing comma as in "x,y," and an empty argument, since
                   // each of them yields an empty piece.
                   if (options.columns.back().empty()) throw CLI::ValidationError("--columns", "an empty column in " + choice);
                   if (comma == std::string_view::npos) break;
                   rest.remove_prefix(comma + 1);
               }
               if (options.columns.size() < 2 || options.columns.size() > 3)
                   throw CLI::ValidationError("--columns", "takes X,Y or X,Y,ANGLE, not " + choice);
           },
           "X,Y[,ANGLE]: the columns, by header name or 1-based number (two: no angle)")
        ->type_name("X,Y,ANGLE")
        ->group(kGroup);
    cmd.add_flag("--no-angle", options.no_angle, "no angle column: the cross alone at every centre")->group(kGroup);
    cmd.add_flag("--radians", options.radians, "the angle is in radians")->group(kGroup);
    cmd.add_flag("--clockwise", options.clockwise,
                 "the angle turns clockwise on screen (OpenCV), not counter-clockwise")
        ->group(kGroup);
    // The callback has no range check, so negative offsets and those beyond 360 are stored as
    // given.
    cmd.add_option_function<double>(
           "--angle-offset", [&options](double deg) { options.angle_offset = deg; },
           "degrees added after the two above (90: an angle from the rows axis)")
        ->type_name("DEG")
        ->group(kGroup);
    cmd.add_option_function<std::string>(
           "--pixel-size",
           [&options](const std::string& choice) {
               size_t comma = choice.find(',');
               double sx, sy;
               // substr stops at the comma or takes everything when there is none. "0.5" sets both
               // axes to 0.5; "0.5,0.25" sets 0.5 and 0.25; "1,2,3" fails because "2,3" is not one
               // number.
               bool ok = positive_number(std::string_view(choice).substr(0, comma), sx);
               sy = sx;
               if (comma != std::string::npos) ok = ok && positive_number(std::string_view(choice).substr(comma + 1), sy);
               if (!ok) throw CLI::ValidationError("--pixel-size", "wants S or SX,SY, positive numbers, not " + choice);
               // Stored only after both numbers have passed, so a bad second one leaves the
               // options untouched.
               options.pixel_size_x = sx;
               options.pixel_size_y = sy;
           },
           "S or SX,SY: x and y are in physical units, S of them a pixel (x / SX, y / SY)")
        ->type_name("S|SX,SY")
        ->group(kGroup);
    cmd.add_option_function<std::string>(
           "--origin",
           [&options](const std::string& origin) {
               if (origin != "centre" && origin != "center" && origin != "corner")
                   throw CLI::ValidationError("--origin", "is centre or corner, not " + origin);
               // Both spellings of centre end up here as the same value; after the check above,
               // corner is the one other possibility.
               options.origin = origin == "corner" ? PixelOrigin::corner : PixelOrigin::centre;
           },
           "centre: the table puts pixel (i, j)'s centre at i, j, so 0.5 is added (scikit-image, OpenCV, "
           "napari, TrackMate); corner: nothing is added (ImageJ, centres files)")
        ->type_name("centre|corner")
        ->group(kGroup);
    cmd.add_option_function<std::string>(
           "--from",
           [&options](const std::string& name) {
               // The lookup writes into options.from, and the second test reads that result, so
               // the order of the two matters. A name that resolves to automatic is refused as a
               // choice.
               if (!preset_from_name(name, options.from) || options.from == TablePreset::automatic)
                   throw CLI::ValidationError("--from", "is one of imagej, trackmate, skimage, opencv, napari, qupath, none; not " + name);
           },
           "the tool that wrote the table: its columns and conventions (below); none: columns by their names alone")
        ->type_name("TOOL")
        ->group(kGroup);
}
