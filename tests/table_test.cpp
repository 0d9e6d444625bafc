/*
 * Checks how table text becomes centres, refusals and notes, both from a string through
 * `read_table` and from a file descriptor through `read_table_file`. Small tables sit in one
 * constant array; each row becomes a test of its own, which reads the text in memory, reads it
 * again from a file in many window sizes, demands that the two agree, and then holds the in-memory
 * result against the row. Large tables are generated row by row together with the centres they
 * must give, so that line counting and refusals are checked far into the text. The tests share
 * only constants, so they run in any order.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "table/table.h"

namespace {

// Stands for an angle that the table does not give. The small tables compare angles by their bits,
// so a reader must return this very pattern and not just some NaN. That is also what an angle of
// `nan(0x0)` must give, since a NaN cannot have a payload of zero: those bits would be an
// infinity.
constexpr float kNaN = NAN;

// One layout a row: the table's text, the options, and what the reader must make of it.
struct Layout {
    // Becomes the test's name once each character other than a letter or digit is turned into '_'.
    // GoogleTest wants the names of a suite to be unique, so two rows must still differ after
    // that: "a b" and "a,b" would clash.
    const char* name;
    // A string and not a C string, because some tables hold NUL bytes. Such a row must give the
    // length itself, as in `std::string("\x07\0\x01\0", 4)`; built from the literal alone, the
    // text would end before the first NUL.
    std::string text;
    // Conventions apply in a fixed order, which the rows pin down. For the angle it is radians,
    // then clockwise, then the offset: 1.5707963 rad is 90, turned to -90, plus 100 gives 10. For
    // a position it is the pixel size, then the origin: x = 5 at 2 a pixel is 2.5, and with the
    // origin at the pixel's centre 3. In the other order it would be 2.75.
    TableOptions options = {};
    // A `line` of 0 stands for the centre's place in the list plus one, which suits tables without
    // a header and with a centre on each line. Leave the list empty when `error` is set: its size
    // is compared after a refusal too, so `read_table` must then hand back no centres.
    std::vector<TableCentre> centres = {};  // x, y, angle, line; NaN angle: the cross alone
    // Empty means that the table must be accepted, since the expected return value is derived from
    // this string. A refusal is compared as a whole, including the quoted line at its end, in
    // which a tab shows as \t and a no-break space as <U+00A0>.
    std::string error = {};                 // when refused: the whole message
    // Compared for each row, so an empty string demands that the reader says nothing. Several
    // notes come as one string with a line break between them and none after the last, as for an
    // ImageJ table on a calibrated picture: first how the table was recognised, then what its X
    // and Y were divided by.
    std::string note = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Layout`. Without it a failing test would print the raw bytes of the struct as its parameter.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

// Gives an empty string for `n` = 0. `line` has to bring its own line end, since nothing is put
// between the copies.
std::string repeat(const std::string& line, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += line;
    return s;
}

const std::string kTrackMate =
    "LABEL,ID,TRACK_ID,QUALITY,POSITION_X,POSITION_Y,POSITION_Z,POSITION_T,FRAME,RADIUS,VISIBILITY\r\n"
    "Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame,Radius,Visibility\r\n"
    "Label,Spot ID,Track ID,Quality,X,Y,Z,T,Frame,R,Visibility\r\n"
    ",,,(quality),(micron),(micron),(micron),(sec),,(micron),\r\n"
    "ID0,0,0,12.5,5.25,10.75,0.0,0.0,0,1.5,1\r\n"
    "ID1,1,,9.0,0.5,0.25,0.0,0.0,0,1.5,1\r\n";

// Designated initialisers must follow the order of the fields in `Layout` and `TableOptions`.
// Expected values are worked out by hand, with inputs mostly chosen to come out exact. For OpenCV,
// w = 10, h = 30 and angle 30 give -(30 + 90) = -120, as h > w. Measured upwards in a height of
// 10, y = 2.5 becomes 7.5, but 10 - 1 - 2.5 = 6.5 for ImageJ. A half-length of 30 at 0.5 a pixel,
// times a factor of 0.5, stays 30.
const Layout kLayouts[] = {
    // What today's text already was.
    {.name = "empty file", .text = ""},
    {.name = "only comments and blanks", .text = "# x y angle\n\n  \t\n"},
    {.name = "blanks, headerless", .text = "1 2 3\n  4\t5   6  \n", .centres = {{1, 2, 3, 1}, {4, 5, 6, 2}}},
    {.name = "x,y,angle header", .text = "x,y,angle\n30,25,0\n", .centres = {{30, 25, 0, 2}}},
    {.name = "header in capitals, commas with blanks", .text = "X, Y, Angle\n1,2,3\n 4 , 5 ,6\n",
     .centres = {{1, 2, 3, 2}, {4, 5, 6, 3}}},
    {.name = "floats read back exactly", .text = "0.1 2.5 -45\n1e-45 -0 3.4028235e38\n+7 123456.789 359.999\n",
     .centres = {{0.1f, 2.5f, -45, 1}, {1e-45f, -0.0f, FLT_MAX, 2}, {7, 123456.789f, 359.999f, 3}}},
    {.name = "21844 centres, the most a centres file holds", .text = repeat("1 2 3\n", 21844),
     .centres = std::vector<TableCentre>(21844, {1, 2, 3, 0})},
    {.name = "more centres than a centres file holds", .text = repeat("1 2 3\n", 30000),
     .centres = std::vector<TableCentre>(30000, {1, 2, 3, 0})},

    // Delimiters, quotes, line ends.
    {.name = "tabs", .text = "x\ty\tangle\n1.5\t2\t3\n", .centres = {{1.5f, 2, 3, 2}}},
    {.name = "tabs, names with blanks", .text = "Spot ID\tx\ty\tangle\n7\t1\t2\t3\n", .centres = {{1, 2, 3, 2}}},
    {.name = "a tab among blank-separated numbers", .text = "1 2\t3\n4 5 6\n", .centres = {{1, 2, 3, 1}, {4, 5, 6, 2}}},
    {.name = "semicolons with decimal commas", .text = "x;y;angle\n12,5;30,25;45\n1;2;-0,5\n",
     .centres = {{12.5f, 30.25f, 45, 2}, {1, 2, -0.5f, 3}}},
    {.name = "semicolons, headerless", .text = "12,5;30,25;45\n", .centres = {{12.5f, 30.25f, 45, 1}}},
    {.name = "semicolons, a spreadsheet's empty rows", .text = "x;y;angle\n1;2;3\n;;\n ; ; \n",
     .centres = {{1, 2, 3, 2}}},
    {.name = "quoted fields", .text = "\"x\",\"y\",\"angle\"\n\"1.5\",\"2\",\" 30 \"\n", .centres = {{1.5f, 2, 30, 2}}},
    {.name = "quotes around delimiters and quotes",
     .text = "label,x,y,angle\n\"a,b\",1,2,3\n\"say \"\"hi\"\"\",4,5,6\n",
     .centres = {{1, 2, 3, 2}, {4, 5, 6, 3}}},
    {.name = "a line break inside quotes", .text = "label,x,y,angle\n\"two\nlines\",1,2,3\nz,4,5,6\n",
     .centres = {{1, 2, 3, 2}, {4, 5, 6, 4}}},
    {.name = "CRLF", .text = "x,y,angle\r\n1,2,3\r\n\r\n4,5,6\r\n", .centres = {{1, 2, 3, 2}, {4, 5, 6, 4}}},
    {.name = "CR alone", .text = "x,y,angle\r1,2,3\r4,5,6", .centres = {{1, 2, 3, 2}, {4, 5, 6, 3}}},
    {.name = "byte-order mark", .text = "\xEF\xBB\xBFx,y,angle\n1,2,3\n", .centres = {{1, 2, 3, 2}}},
    {.name = "Excel's sep= line", .text = "sep=;\r\nx;y;angle\r\n1,5;2;3\r\n", .centres = {{1.5f, 2, 3, 3}}},
    {.name = "trailing delimiter", .text = "1,2,3,\n", .centres = {{1, 2, 3, 1}}},
    {.name = "comments between rows", .text = "x,y,angle\n# a comment\n  # another\n1,2,3\n",
     .centres = {{1, 2, 3, 4}}},

    // Columns by name.
    {.name = "extra columns", .text = "id,x,y,score,angle\n1,10,20,0.9,45\n", .centres = {{10, 20, 45, 2}}},
    {.name = "cx,cy,theta", .text = "cx,cy,theta\n1,2,3\n", .centres = {{1, 2, 3, 2}}},
    {.name = "names with units, blanks and capitals", .text = " Center X (px) ;Center-Y [px];Orientation [deg]\n1;2;3\n",
     .centres = {{1, 2, 3, 2}}},
    {.name = "col, row, direction", .text = "row,col,direction\n1,2,3\n", .centres = {{2, 1, 3, 2}}},
    {.name = "pandas index column", .text = ",x,y,angle\n0,1.5,2.5,30\n1,3,4,-45\n",
     .centres = {{1.5f, 2.5f, 30, 2}, {3, 4, -45, 3}}},
    {.name = "pandas frame of an array, with its index", .text = ",0,1,2\n0,1.5,2.5,30\n1,3,4,5\n",
     .centres = {{1.5f, 2.5f, 30, 2}, {3, 4, 5, 3}}},
    {.name = "pandas frame of an array of 4 columns", .text = "0,1,2,3\n1.5,2.5,30,0.9\n",
     .error = "t.csv:1: the header numbers 4 columns and names none: which are x, y and the angle? give --columns "
              "X,Y,ANGLE by number: \"0,1,2,3\""},
    {.name = "pandas frame of an array of 4 columns, --columns", .text = "0,1,2,3\n1.5,2.5,30,0.9\n",
     .options = {.columns = {"1", "2", "3"}}, .centres = {{1.5f, 2.5f, 30, 2}}},
    {.name = "pandas frame of an array, --columns by number", .text = ",0,1,2\n0,1.5,2.5,30\n",
     .options = {.columns = {"3", "2", "4"}}, .centres = {{2.5f, 1.5f, 30, 2}}},
    {.name = "pandas frame of an array, tabs", .text = "\t0\t1\t2\n0\t1.5\t2.5\t30\n",
     .centres = {{1.5f, 2.5f, 30, 2}}},
    // pandas never writes blanks: a numbered first line split at blanks is a centre.
    {.name = "a numbered first line of blanks is a centre", .text = "0 1 2\n5 6 7\n",
     .centres = {{0, 1, 2, 1}, {5, 6, 7, 2}}},
    {.name = "a numbered first line of blanks and a tab is a centre", .text = "0 1\t2\n5 6 7\n",
     .centres = {{0, 1, 2, 1}, {5, 6, 7, 2}}},
    {.name = "pandas frame of two columns", .text = ",0,1\n0,1.5,2.5\n",
     .error = "t.csv:1: the header numbers 2 columns; x, y and angle need 3, --no-angle reads x and y alone: \",0,1\""},
    {.name = "pandas frame of two columns, --no-angle", .text = ",0,1\n0,1.5,2.5\n", .options = {.no_angle = true},
     .centres = {{1.5f, 2.5f, kNaN, 2}}},
    {.name = "headerless, --columns by number past a text column", .text = "cell1 1 2 3\ncell2 4 5 6\n",
     .options = {.columns = {"2", "3", "4"}}, .centres = {{1, 2, 3, 1}, {4, 5, 6, 2}}},
    {.name = "missing angles", .text = "x,y,angle\n1,2,\n3,4,nan\n5,6,NaN\n7,8,NA\n",
     .centres = {{1, 2, kNaN, 2}, {3, 4, kNaN, 3}, {5, 6, kNaN, 4}, {7, 8, kNaN, 5}}},
    {.name = "--no-angle", .text = "x,y\n1,2\n", .options = {.no_angle = true}, .centres = {{1, 2, kNaN, 2}}},
    {.name = "--no-angle, headerless", .text = "1 2\n", .options = {.no_angle = true}, .centres = {{1, 2, kNaN, 1}}},
    {.name = "--columns by number", .text = "9 1 2 8 3\n", .options = {.columns = {"2", "3", "5"}},
     .centres = {{1, 2, 3, 1}}},
    {.name = "--columns by name", .text = "id,px,py,rot\n1,2,3,4\n", .options = {.columns = {"px", "py", "rot"}},
     .centres = {{2, 3, 4, 2}}},
    {.name = "--columns by name, case and units aside", .text = "id,PX (um),py,rot\n1,2,3,4\n",
     .options = {.columns = {"px", "PY", "4"}}, .centres = {{2, 3, 4, 2}},
     .note = "t.csv: x and y are in um, by the header; without --pixel-size they are read as pixels"},
    {.name = "units that need no options", .text = "x (pixels),y [px],angle (deg)\n1,2,3\n", .centres = {{1, 2, 3, 2}}},
    {.name = "an angle in radians by its header", .text = "x,y,theta [rad]\n1,2,0.5\n", .centres = {{1, 2, 0.5f, 2}},
     .note = "t.csv: the angle is in radians, by the header; without --radians it is read as degrees"},
    {.name = "an angle in degrees by its header, with --radians", .text = "x,y,angle [deg]\n1,2,0\n",
     .options = {.radians = true}, .centres = {{1, 2, 0, 2}},
     .note = "t.csv: the angle is in degrees, by the header, but --radians reads it as radians"},
    {.name = "--columns X,Y: no angle", .text = "id,px,py\n1,2,3\n", .options = {.columns = {"px", "py"}},
     .centres = {{2, 3, kNaN, 2}}},

    // Conventions, in their order.
    {.name = "--radians", .text = "x,y,angle\n0,0,3.14159265358979\n", .options = {.radians = true},
     .centres = {{0, 0, 180, 2}}},
    {.name = "--clockwise", .text = "x,y,angle\n0,0,30\n", .options = {.clockwise = true}, .centres = {{0, 0, -30, 2}}},
    {.name = "--angle-offset after --clockwise", .text = "x,y,angle\n0,0,30\n",
     .options = {.clockwise = true, .angle_offset = 90}, .centres = {{0, 0, 60, 2}}},
    {.name = "--radians, --clockwise, --angle-offset", .text = "x,y,angle\n0,0,1.5707963267949\n",
     .options = {.radians = true, .clockwise = true, .angle_offset = 100}, .centres = {{0, 0, 10, 2}}},
    {.name = "--pixel-size", .text = "x,y,angle\n5,3,0\n", .options = {.pixel_size_x = 0.5, .pixel_size_y = 0.5},
     .centres = {{10, 6, 0, 2}}},
    {.name = "--pixel-size SX,SY", .text = "x,y,angle\n5,3,0\n", .options = {.pixel_size_x = 2, .pixel_size_y = 0.25},
     .centres = {{2.5f, 12, 0, 2}}},
    {.name = "--origin centre after --pixel-size", .text = "x,y,angle\n5,3,0\n",
     .options = {.pixel_size_x = 2, .pixel_size_y = 2, .origin = PixelOrigin::centre}, .centres = {{3, 2, 0, 2}}},
    {.name = "--origin corner", .text = "x,y,angle\n5,3,0\n", .options = {.origin = PixelOrigin::corner},
     .centres = {{5, 3, 0, 2}}},
    {.name = "NaN angle through every convention", .text = "x,y,angle\n1,2,\n",
     .options = {.radians = true, .clockwise = true, .angle_offset = 90}, .centres = {{1, 2, kNaN, 2}}},

    // Tables that tools write, recognised by their headers.
    {.name = "ImageJ Results", .text = " ,Area,Mean,X,Y,Major,Minor,Angle\n1,120,255,10.5,20.5,14,6,30\n",
     .centres = {{10.5f, 20.5f, 30, 2}},
     .note = "t.csv: read as an ImageJ Results table: x = X, y = Y, angle = Angle; --from to choose another"},
    {.name = "TrackMate, four header rows", .text = kTrackMate, .options = {.pixel_size_x = 0.25, .pixel_size_y = 0.25},
     .centres = {{21.5f, 43.5f, kNaN, 5}, {2.5f, 1.5f, kNaN, 6}},
     .note = "t.csv: read as a TrackMate spots table: x = POSITION_X, y = POSITION_Y, no angle (the cross alone); "
             "--from to choose another"},
    {.name = "TrackMate in microns without --pixel-size", .text = kTrackMate, .options = {.from = TablePreset::trackmate},
     .centres = {{5.75f, 11.25f, kNaN, 5}, {1, 0.75f, kNaN, 6}},
     .note = "t.csv: x and y are in micron, by the header; without --pixel-size they are read as pixels"},
    {.name = "scikit-image through pandas", .text = ",centroid-0,centroid-1,orientation\n0,10,20,0\n",
     .centres = {{20.5f, 10.5f, 90, 2}},
     .note = "t.csv: read as a scikit-image regionprops table: x = centroid-1, y = centroid-0, angle = "
             "degrees(orientation) + 90; --from to choose another"},
    {.name = "OpenCV RotatedRect rows", .text = "cx,cy,w,h,angle\n10,20,30,10,30\n10,20,10,30,30\n",
     .centres = {{10.5f, 20.5f, -30, 2}, {10.5f, 20.5f, -120, 3}},
     .note = "t.csv: read as an OpenCV RotatedRect table (fitEllipse, minAreaRect): x = cx, y = cy, angle = -angle, "
             "or -(angle + 90) where h > w; --from to choose another"},
    {.name = "napari points", .text = "index,axis-0,axis-1\n0,10,20\n", .centres = {{20.5f, 10.5f, kNaN, 2}},
     .note = "t.csv: read as a napari points table: x = axis-1, y = axis-0, no angle (the cross alone); --from to "
             "choose another"},
    {.name = "napari points in 3-D", .text = "index,axis-0,axis-1,axis-2\n0,5,10,20\n",
     .centres = {{20.5f, 10.5f, kNaN, 2}},
     .note = "t.csv: read as a napari points table: x = axis-2, y = axis-1, no angle (the cross alone); --from to "
             "choose another"},
    {.name = "--from none: by names alone", .text = "cx,cy,w,h,angle\n10,20,30,10,30\n",
     .options = {.from = TablePreset::none}, .centres = {{10, 20, 30, 2}}},
    {.name = "--columns: by names alone", .text = "cx,cy,w,h,angle\n10,20,30,10,30\n",
     .options = {.columns = {"cx", "cy", "angle"}}, .centres = {{10, 20, 30, 2}}},
    {.name = "--from with --columns", .text = "cx,cy,rot\n10,20,30\n",
     .options = {.columns = {"cx", "cy", "rot"}, .from = TablePreset::opencv}, .centres = {{10.5f, 20.5f, -30, 2}}},
    {.name = "--from with an option that replaces the preset's", .text = ",centroid-0,centroid-1,orientation\n0,10,20,0\n",
     .options = {.angle_offset = 0, .origin = PixelOrigin::corner, .from = TablePreset::skimage},
     .centres = {{20, 10, 0, 2}}},
    {.name = "--from skimage on another table", .text = "x,y,angle\n1,2,3\n", .options = {.from = TablePreset::skimage},
     .error = "t.csv:1: no \"centroid-1\" column (x of a scikit-image regionprops table) in the header; its fields "
              "are \"x\", \"y\", \"angle\"; use --columns X,Y,ANGLE (names or numbers) or --from TOOL: \"x,y,angle\""},
    {.name = "--from without a header", .text = "1 2 3\n", .options = {.from = TablePreset::imagej},
     .error = "t.csv:1: --from imagej reads an ImageJ Results table by its header, but the first line holds "
              "numbers: \"1 2 3\""},

    // The picture's calibration, the header's units, presets that guess no angle, and rows that cannot be read.
    {.name = "ImageJ Results on a calibrated picture", .text = " ,Area,X,Y,Angle\n1,120,10.5,20.25,30\n",
     .options = {.picture = Calibration{0.5, 0.25, "micron"}}, .centres = {{21, 81, 30, 2}},
     .note = "t.csv: read as an ImageJ Results table: x = X, y = Y, angle = Angle; --from to choose another\n"
             "t.csv: an ImageJ table on a picture calibrated at 0.5 micron a pixel: X and Y divided by it "
             "(--pixel-size 1 keeps them as pixels)"},
    {.name = "ImageJ Results on a calibrated picture, --pixel-size 1", .text = " ,Area,X,Y,Angle\n1,120,10.5,20.25,30\n",
     .options = {.pixel_size_x = 1, .pixel_size_y = 1, .picture = Calibration{0.5, 0.5, "micron"}},
     .centres = {{10.5f, 20.25f, 30, 2}},
     .note = "t.csv: read as an ImageJ Results table: x = X, y = Y, angle = Angle; --from to choose another"},
    {.name = "ImageJ Results without the row-number column", .text = "Area,X,Y,Major,Minor,Angle\n120,10.5,20.5,14,6,30\n",
     .centres = {{10.5f, 20.5f, 30, 2}},
     .note = "t.csv: read as an ImageJ Results table: x = X, y = Y, angle = Angle; --from to choose another"},
    {.name = "a header in nm on a picture calibrated in um", .text = "x (nm),y (nm),angle\n500,1000,0\n",
     .options = {.picture = Calibration{0.25, 0.25, "um"}}, .centres = {{2, 4, 0, 2}},
     .note = "t.csv: x and y are in nm, by the header: divided by the picture's pixel size, 250 nm (--pixel-size 1 "
             "keeps them as pixels)"},
    {.name = "a pixel table on a calibrated picture is not converted", .text = "x,y,angle\n5,10,0\n",
     .options = {.picture = Calibration{0.5, 0.5, "micron"}}, .centres = {{5, 10, 0, 2}}},
    {.name = "QuPath's export: units by a last word, the Class kept", .text = "Class\tCentroid X \xC2\xB5m\tCentroid Y \xC2\xB5m\n"
                                                                         "Tumor\t5\t10.5\n",
     .options = {.picture = Calibration{0.5, 0.5, "\xC2\xB5m"}},
     .centres = {{.x = 10, .y = 21, .angle = kNaN, .line = 2, .class_name = "Tumor"}},
     .note = "t.csv: read as a QuPath measurement table: x = Centroid X \xC2\xB5m, y = Centroid Y \xC2\xB5m, no angle (the cross "
             "alone); --from to choose another\n"
             "t.csv: x and y are in \xC2\xB5m, by the header: divided by the picture's pixel size, 0.5 \xC2\xB5m (--pixel-size 1 "
             "keeps them as pixels)"},
    {.name = "OpenCV spelled x, y, width, height, angle", .text = "x,y,width,height,angle\n10,20,10,30,30\n",
     .centres = {{10.5f, 20.5f, -120, 2}},
     .note = "t.csv: read as an OpenCV RotatedRect table (fitEllipse, minAreaRect): x = x, y = y, angle = -angle, or "
             "-(angle + 90) where h > w; --from to choose another"},
    {.name = "an angle beside w and h that fits no preset", .text = "xc,yc,w,h,angle\n1,2,3,4,5\n",
     .error = "t.csv:1: an angle (\"angle\") beside width and height columns (\"w\", \"h\") fits no tool's table that is "
              "recognised, and tools measure such angles differently; say how: --from opencv (clockwise, of the w side), "
              "--from imagej (counter-clockwise, of the major axis) or --columns X,Y,ANGLE for an angle counter-clockwise "
              "on screen: \"xc,yc,w,h,angle\""},
    {.name = "the same table with --from none", .text = "xc,yc,w,h,angle\n1,2,3,4,5\n", .options = {.from = TablePreset::none},
     .centres = {{1, 2, 5, 2}}},
    {.name = "headerless, more than three numbers", .text = "12.5 30 4 8 30\n",
     .error = "t.csv:1: a table without a header, of 5 numeric columns: which are x, y and the angle? give --columns "
              "X,Y,ANGLE by number (its first row by column: 1: 12.5, 2: 30, 3: 4, 4: 8, 5: 30): \"12.5 30 4 8 30\""},
    {.name = "headerless, more than three numbers, --columns", .text = "12.5 30 4 8 30\n",
     .options = {.columns = {"1", "2", "5"}}, .centres = {{12.5f, 30, 30, 1}}},
    {.name = "a half-length column times a factor, in pixels", .text = "x,y,major\n1,2,30\n1,2,1\n",
     .options = {.no_angle = true, .pixel_size_x = 0.5, .pixel_size_y = 0.5, .half_length_column = "major",
                 .half_length_factor = 0.5},
     .centres = {{.x = 2, .y = 4, .angle = kNaN, .line = 2, .half_length = 30},
                 {.x = 2, .y = 4, .angle = kNaN, .line = 3, .half_length = 1}}},
    {.name = "a half-length that is not positive", .text = "x,y,major\n1,2,-3\n",
     .options = {.no_angle = true, .half_length_column = "3"},
     .error = "t.csv:2: half-length (column 3, \"major\") \"-3\" is not a positive length: \"1,2,-3\""},
    {.name = "--skip-invalid keeps the rows that cannot be read as invalid",
     .text = "x,y,major\n1,2,4\ninf,2,4\n1,,4\n1,2,0\n3,4,5\n",
     .options = {.no_angle = true, .skip_invalid = true, .half_length_column = "major"},
     .centres = {{.x = 1, .y = 2, .angle = kNaN, .line = 2, .half_length = 4}, {.line = 3, .invalid = true},
                 {.line = 4, .invalid = true}, {.line = 5, .invalid = true},
                 {.x = 3, .y = 4, .angle = kNaN, .line = 6, .half_length = 5}}},
    {.name = "y measured upwards", .text = "x,y,angle\n1,2.5,30\n", .options = {.flip_height = 10},
     .centres = {{1, 7.5f, 30, 2}}},
    {.name = "ImageJ's Invert Y: height - 1 - y", .text = " ,X,Y,Angle\n1,1,2.5,30\n", .options = {.flip_height = 10},
     .centres = {{1, 6.5f, 30, 2}},
     .note = "t.csv: read as an ImageJ Results table: x = X, y = Y, angle = Angle; --from to choose another"},

    // Malformed lines: where, what, and the line with its invisible characters shown.
    {.name = "not a number", .text = "x,y,angle\n1,2,abc\n",
     .error = "t.csv:2: angle (column 3, \"angle\") \"abc\" is not a number: \"1,2,abc\""},
    {.name = "header after a centre", .text = "1 2 3\nx y angle\n",
     .error = "t.csv:2: x (column 1) \"x\" is not a number: \"x y angle\""},
    {.name = "empty x", .text = "x,y,angle\n,2,3\n",
     .error = "t.csv:2: x (column 1, \"x\") is empty: every centre needs a number there: \",2,3\""},
    {.name = "nan y", .text = "x,y,angle\n1,nan,3\n",
     .error = "t.csv:2: y (column 2, \"y\") is \"nan\": every centre needs a number there: \"1,nan,3\""},
    {.name = "infinite x", .text = "1 2 3\ninf 2 3\n",
     .error = "t.csv:2: x (column 1) \"inf\" is not finite: a centre nowhere cannot be marked: \"inf 2 3\""},
    {.name = "x a NaN with a payload", .text = "nan(0x412345) 2 3\n",
     .error = "t.csv:1: x (column 1) is \"nan(0x412345)\": every centre needs a number there: \"nan(0x412345) 2 3\""},
    // Angles carry every bit: infinities, NaNs with their sign and payload.
    {.name = "infinite angles", .text = "1 2 -inf\n3 4 inf\n5 6 Infinity\n",
     .centres = {{1, 2, -INFINITY, 1}, {3, 4, INFINITY, 2}, {5, 6, INFINITY, 3}}},
    {.name = "an infinite angle through the conventions", .text = "1 2 inf\n", .options = {.clockwise = true, .angle_offset = 90},
     .centres = {{1, 2, -INFINITY, 1}}},
    {.name = "NaN angles with their bits", .text = "1 2 nan(0x412345)\n3 4 -nan(0x1)\n5 6 -nan\n7 8 NaN\n9 10 nan(4)\n"
                                                    "11 12 nan(0x0)\n13 14 nan(zz)\n",
     .centres = {{1, 2, std::bit_cast<float>(0x7FC12345u), 1}, {3, 4, std::bit_cast<float>(0xFF800001u), 2},
                 {5, 6, std::bit_cast<float>(0xFFC00000u), 3}, {7, 8, kNaN, 4}, {9, 10, std::bit_cast<float>(0x7F800004u), 5},
                 {11, 12, kNaN, 6}, {13, 14, kNaN, 7}}},
    {.name = "beyond float", .text = "1e39 2 3\n", .error = "t.csv:1: x (column 1) \"1e39\" is beyond float range: \"1e39 2 3\""},
    {.name = "beyond double", .text = "1 2 1e999\n",
     .error = "t.csv:1: angle (column 3) \"1e999\" is beyond float range: \"1 2 1e999\""},
    {.name = "a short line", .text = "x,y,angle\n1,2\n",
     .error = "t.csv:2: angle (column 3, \"angle\") is missing: the line has 2 fields, split at commas: \"1,2\""},
    {.name = "a line with another delimiter", .text = "x,y,angle\n1 2 3\n",
     .error = "t.csv:2: x (column 1, \"x\") \"1 2 3\" is not a number (the table is split at commas, as its first "
              "line): \"1 2 3\""},
    {.name = "a text column makes a header", .text = "cell1 1 2 3\n",
     .error = "t.csv:1: no x column in the header; its fields are \"cell1\", \"1\", \"2\", \"3\"; use --columns X,Y,ANGLE "
              "(names or numbers) or --from TOOL: \"cell1 1 2 3\""},
    {.name = "two numbers, headerless", .text = "1 2\n",
     .error = "t.csv:1: expected 3 numbers (x y angle), found 2; --no-angle reads x and y alone: \"1 2\""},
    {.name = "decimal comma without semicolons", .text = "x\ty\tangle\n12,5\t3\t4\n",
     .error = "t.csv:2: x (column 1, \"x\") \"12,5\" is not a number (a decimal comma is read only in a table "
              "separated by semicolons): \"12,5\\t3\\t4\""},
    {.name = "no-break space", .text = "x,y,angle\n1\xC2\xA0" "2,3,4\n",
     .error = "t.csv:2: x (column 1, \"x\") \"1<U+00A0>2\" is not a number; it holds a no-break space (U+00A0), "
              "which looks like a blank: \"1<U+00A0>2,3,4\""},
    {.name = "byte-order mark inside a line", .text = "x,y,angle\n1,\xEF\xBB\xBF" "2,3\n",
     .error = "t.csv:2: y (column 2, \"y\") \"<U+FEFF>2\" is not a number; it holds a byte-order mark (U+FEFF), "
              "which is invisible: \"1,<U+FEFF>2,3\""},
    {.name = "tab inside a quoted field", .text = "x,y,angle\n\"1\t\",2,3\n",
     .error = "t.csv:2: x (column 1, \"x\") \"1\\t\" is not a number; it holds a tab: \"\"1\\t\",2,3\""},
    {.name = "unicode minus", .text = "x,y,angle\n1,2,\xE2\x88\x92" "5\n",
     .error = "t.csv:2: angle (column 3, \"angle\") \"<U+2212>5\" is not a number; it holds a minus sign (U+2212), "
              "which looks like '-' but is not read as one: \"1,2,<U+2212>5\""},
    {.name = "unclosed quote", .text = "x,y,angle\n1,\"2,3\n4,5,6\n",
     .error = "t.csv:2: the quote that opens field 2 is never closed: \"1,\"2,3\\n4,5,6\\n\""},
    {.name = "text after a closing quote", .text = "x,y,angle\n\"1\"2,3,4\n",
     .error = "t.csv:2: text follows the closing quote of field 1: \"\"1\"2,3,4\""},

    // Headers that name no column, or two.
    {.name = "no x column", .text = "id,px,py\n1,2,3\n",
     .error = "t.csv:1: no x column in the header; its fields are \"id\", \"px\", \"py\"; use --columns X,Y,ANGLE "
              "(names or numbers) or --from TOOL: \"id,px,py\""},
    {.name = "no angle column", .text = "x,y,score\n1,2,3\n",
     .error = "t.csv:1: no angle column in the header; its fields are \"x\", \"y\", \"score\"; use --no-angle for the "
              "cross alone, or --columns X,Y,ANGLE (names or numbers) or --from TOOL: \"x,y,score\""},
    {.name = "two x columns", .text = "x,y,angle,cx\n1,2,3,4\n",
     .error = "t.csv:1: both \"x\" (column 1) and \"cx\" (column 4) could be x; use --columns X,Y,ANGLE (names or "
              "numbers) or --from TOOL: \"x,y,angle,cx\""},
    {.name = "--columns names a missing column", .text = "id,px,py\n1,2,3\n", .options = {.columns = {"px", "py", "theta"}},
     .error = "t.csv:1: --columns angle \"theta\": no such column; the header's fields are \"id\", \"px\", \"py\": "
              "\"id,px,py\""},
    {.name = "--columns number beyond the line", .text = "1 2 3\n", .options = {.columns = {"1", "2", "4"}},
     .error = "t.csv:1: --columns angle \"4\": the first line has 3 columns, numbered from 1: \"1 2 3\""},
    {.name = "--columns name without a header", .text = "1 2 3\n", .options = {.columns = {"x", "y", "angle"}},
     .error = "t.csv:1: --columns x \"x\" is a name, but the table has no header line (its first line holds "
              "numbers); give the column by number: \"1 2 3\""},
    {.name = "--columns names two columns", .text = "a,A,b\n1,2,3\n", .options = {.columns = {"a ", "b"}},
     .error = "t.csv:1: --columns x \"a \": columns 1 and 2 are both named \"a \"; give the column by number: "
              "\"a,A,b\""},
    {.name = "--no-angle with an angle column", .text = "1 2 3\n",
     .options = {.columns = {"1", "2", "3"}, .no_angle = true},
     .error = "t.csv: --no-angle and an angle column in --columns contradict each other"},

    // Files that are not text tables.
    {.name = "UTF-16", .text = std::string("\xFF\xFEx\0,\0", 6),
     .error = "t.csv: the table is UTF-16 text, as Excel's \"Unicode Text\" saves it; save it as \"CSV UTF-8\" or "
              "convert it with iconv -f UTF-16 -t UTF-8"},
    {.name = "UTF-16 XML, big-endian", .text = std::string("\xFE\xFF\0<\0?\0x\0m\0l", 12),
     .error = "t.csv: the file is UTF-16 XML (a TrackMate export saved as UTF-16?), which is read in UTF-8: convert "
              "it with iconv -f UTF-16 -t UTF-8"},
    {.name = "xlsx", .text = "PK\x03\x04rest",
     .error = "t.csv: this is a zip file, such as an Excel workbook (.xlsx), not a text table; save it as CSV"},
    {.name = "binary", .text = std::string("\x07\0\x01\0", 4),
     .error = "t.csv: holds a NUL byte at offset 1: a binary file, not a text table"},
    {.name = "NUL after TrackMate's four header lines",
     .text = std::string("LABEL,ID,POSITION_X,POSITION_Y\nLabel,Spot ID,X,Y\nLabel,Spot ID,X,Y\n,,(micron),(micron)\n"
                         "ID0,0,5.2\x01\0" "10.75\n", 104),
     .options = {.pixel_size_x = 0.5, .pixel_size_y = 0.5},
     .error = "t.csv: holds a NUL byte at offset 97: a binary file, not a text table"},
};

// Carries no state of its own: whatever a test needs is in its parameter, and each row of
// `kLayouts` runs in a fresh instance.
class Layouts : public ::testing::TestWithParam<Layout> {};

// The text in a file of its own, read from its start.
int file_of(const std::string& text) {
    // An anonymous file in memory, Linux only. It has no path to clean up and disappears when its
    // last descriptor is closed, which is the caller's duty.
    int fd = memfd_create("table", 0);
    // Writing leaves the offset at the end of the file, so without the seek back a reader would
    // find nothing. A short write counts as a failure as well. An empty text passes: writing 0
    // bytes returns 0, which equals its size.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0)
        ADD_FAILURE() << "cannot make a file of the table";
    // Also reached after a failure, since `ADD_FAILURE` records it and goes on; the descriptor may
    // then be -1.
    return fd;
}

// The in-memory result serves as the reference for the reads from a file and is itself checked
// against the row only at the end. A failure therefore tells the two cases apart: one under a
// "from a file" trace means that the two readers disagree, one without it that the table is
// misread in memory.
TEST_P(Layouts, ReadAsExpected) {
    const Layout& l = GetParam();
    std::vector<TableCentre> centres;
    std::string error, note;
    // The text is passed directly, and "t.csv" is the name that the expected errors and notes
    // begin with. Changing it here means changing it in those strings and in the call of
    // `read_table_file` below.
    bool ok = read_table(l.text, "t.csv", l.options, centres, error, note);
    // Read from a file as it goes, the window's edges falling anywhere, and after the first bytes
    // read by a caller: the same centres, error and notes.
    for (size_t chunk : {1, 2, 3, 7, 64, 1 << 20})
        for (size_t already : {0, 1, 8}) {
            // Six window sizes times three lengths already read make 18 passes for each row; the
            // trace tells which of them failed. With 1 byte a read, window edges fall inside CRLF
            // pairs, doubled quotes and multi-byte characters.
            SCOPED_TRACE("from a file, " + std::to_string(chunk) + " bytes a read, " + std::to_string(already) +
                         " read before");
            // A new file for each pass, because reading moves the offset of the descriptor.
            int fd = file_of(l.text);
            // Plays the caller who has already read the start of the file to see what it is. The
            // seek below must match the length of `first`, or bytes would be read twice or lost.
            // After 1 byte, the byte-order mark of one table is split: its first byte is here and
            // the other two are still in the file. A text shorter than 8 bytes ends up here whole,
            // with the file at its end.
            std::string first = l.text.substr(0, std::min(already, l.text.size()));
            ::lseek(fd, off_t(first.size()), SEEK_SET);
            // Filled by the callback, which gets one centre at a time and copies it, as the
            // reference is only complete as a list.
            std::vector<TableCentre> streamed;
            std::string streamed_error, streamed_note;
            // The last argument sets how many bytes are asked for at a time. It must change
            // nothing in the outcome, which is why the comparisons below make no allowance for it.
            bool streamed_ok = read_table_file(fd, first, "t.csv", l.options,
                                               [&](const TableCentre& c) { streamed.push_back(c); }, streamed_error,
                                               streamed_note, chunk);
            ::close(fd);
            // Result, error and note have to agree for refused tables as well, so these checks
            // come before the pass is cut short.
            EXPECT_EQ(streamed_ok, ok);
            EXPECT_EQ(streamed_error, error);
            EXPECT_EQ(streamed_note, note);
            // The callback may have received centres before the reader came to the row it refuses,
            // so their number means nothing after a refusal.
            if (!ok) continue;
            // Ends the whole test when the sizes differ, since the loop would otherwise index past
            // the shorter list. The descriptor is closed by now, so leaving here leaks nothing.
            ASSERT_EQ(streamed.size(), centres.size());
            for (size_t k = 0; k < centres.size(); ++k) {
                const TableCentre &a = streamed[k], &b = centres[k];
                // Compares the bits of the floats: with == a missing angle would never match,
                // because a NaN is unequal to itself, and 0 would pass for -0. The two readers
                // have to agree on NaN payloads too.
                EXPECT_TRUE(std::memcmp(&a.x, &b.x, 4) == 0 && std::memcmp(&a.y, &b.y, 4) == 0 &&
                            std::memcmp(&a.angle, &b.angle, 4) == 0 && a.line == b.line)
                    << "centre " << k;
            }
        }
    // From here on the in-memory result is held against what the row expects. Error and note are
    // compared as whole strings, so changing the wording of a message in the reader means changing
    // it in `kLayouts`.
    EXPECT_EQ(error, l.error);
    EXPECT_EQ(ok, l.error.empty());
    EXPECT_EQ(note, l.note);
    // For a refused table both sizes must be 0. For an accepted one this keeps the loop below
    // within both lists.
    ASSERT_EQ(centres.size(), l.centres.size());
    for (size_t k = 0; k < centres.size(); ++k) {
        SCOPED_TRACE("centre " + std::to_string(k));
        const TableCentre& want = l.centres[k];
        // Flag, half-length, class and line are compared for invalid rows too: with
        // `skip_invalid`, a row that cannot be read keeps its place in the list and its line
        // number, so a caller can still tell which row it was.
        EXPECT_EQ(centres[k].invalid, want.invalid);
        EXPECT_EQ(centres[k].half_length, want.half_length);
        EXPECT_EQ(centres[k].class_name, want.class_name);
        EXPECT_EQ(centres[k].line, want.line ? want.line : k + 1);
        // A row expected to be invalid gives no coordinates in `kLayouts`, only its line and the
        // flag, so there is nothing to hold them against.
        if (want.invalid) continue;
        // Exact equality, without a tolerance: "0.1" has to come back as 0.1f, and a conversion
        // has to give the float written in the row.
        EXPECT_EQ(centres[k].x, want.x);
        EXPECT_EQ(centres[k].y, want.y);
        // Bits again, to tell NaNs apart. For `nan(0x412345)` the payload is set into the exponent
        // bits: 0x7F800000 | 0x412345 = 0x7FC12345. `-nan(0x1)` also has the sign, 0xFF800001. The
        // float printed on failure is only a hint, as different NaNs can look alike in print.
        EXPECT_EQ(std::bit_cast<uint32_t>(centres[k].angle), std::bit_cast<uint32_t>(want.angle)) << centres[k].angle;
        EXPECT_EQ(centres[k].line, want.line ? want.line : k + 1);
    }
}

// Tables large enough to be read in parts at once, the lines around the parts' edges as a small
// table has them: every centre with its own values and line, and a refused row named by its line
// and text, as one by one.
struct LargeTable {
    const char* name;
    // Ends each line of the table and is also the break inside the quoted labels, so a case never
    // mixes two kinds of line end.
    const char* line_end = "\n";
    // First before row 500, then before row 1497 and so on. These lines give no centre but do
    // count in the line numbers.
    bool blank_lines = false;   // a blank line, a comment and a row of empty fields every 997 rows
    // Rows 3, 70,004 and 140,005 get a label with a comma in it, row 100,000 one with a line
    // break.
    bool quotes = false;        // a quoted label now and then, one holding a line break
    bool broken_labels = false; // every label quoted, holding a line break
    // Counted from 0 over the data rows. The default is beyond the last row, so it stands for
    // "none".
    size_t refused = SIZE_MAX;  // this row's x is not a number
    // Copied into the options. The refused row then becomes an invalid centre in its place instead
    // of ending the read.
    bool skip_invalid = false;
};

// Text and expected centres are built in one loop, and each way of reading is compared with them
// directly, not with another way of reading. A mistake that both readers shared would therefore
// still show.
TEST(LargeTables, ReadInPartsAsOneByOne) {
    const LargeTable cases[] = {
        {.name = "LF"},
        {.name = "CRLF", .line_end = "\r\n"},
        {.name = "CR alone", .line_end = "\r"},
        {.name = "blank and comment lines", .blank_lines = true},
        {.name = "quotes, one holding a line break", .quotes = true},
        {.name = "every label holding a line break", .broken_labels = true},
        {.name = "a row refused far in", .refused = 150'001},
        {.name = "a row refused far in, CRLF and blank lines", .line_end = "\r\n", .blank_lines = true,
         .refused = 150'001},
        {.name = "the last row refused", .refused = 199'999},
        {.name = "a row skipped as invalid", .refused = 150'001, .skip_invalid = true},
    };
    // Has to stay above the largest `refused` in the cases; 199,999 is meant to be the last row,
    // so the two change together.
    constexpr size_t kRows = 200'000;  // about 4.4 MB
    for (const LargeTable& c : cases) {
        SCOPED_TRACE(c.name);
        // A `std::string`, because the concatenations below start with it or join it to literals,
        // and two C strings cannot be added.
        const std::string end = c.line_end;
        // The label comes first, which makes x column 2, as the expected error below says.
        std::string text = "label,x,y,angle" + end;
        std::vector<TableCentre> want;
        std::string refused_line;
        uint64_t line = 2, refused_at = 0;
        for (size_t i = 0; i < kRows; ++i) {
            if (c.blank_lines && i % 997 == 500) {
                text += end + "# a comment" + end + ",,," + end;
                line += 3;
            }
            // The row's own number is in its label, so the line quoted in an error can belong to
            // one row only.
            std::string label = "s" + std::to_string(i);
            uint64_t lines = 1;
            // Without respect for the quotes, the comma would split the label in two and move x
            // into the third field.
            if (c.quotes && i % 70'001 == 3) label = "\"a, " + label + "\"";
            if ((c.quotes && i == 100'000) || c.broken_labels) label = "\"two" + end + "lines\"", lines = 2;
            // Whole numbers and quarters of this size are exact in a float and survive the six
            // decimals of `std::to_string`, so the comparison can use ==. Together x and y
            // identify the row: x = 1.25 and y = 150 can only be row 150,001. A row lost, doubled
            // or out of place is therefore noticed.
            const float x = float(i % 1000) + 0.25f, y = float(i / 1000), angle = float(i % 360);
            std::string row = label + "," + (i == c.refused ? std::string("abc") : std::to_string(x)) + "," +
                              std::to_string(y) + "," + std::to_string(angle);
            // Kept without its line end, as the error quotes it, and with the line number from
            // before this row is counted.
            if (i == c.refused) refused_line = row, refused_at = line;
            text += row + end;
            // The skipped row stays in the list, so the centres after it keep their index. Its
            // coordinates are not compared, only its line and the flag.
            if (i == c.refused && c.skip_invalid)
                want.push_back({.x = kNaN, .y = kNaN, .angle = kNaN, .line = line, .invalid = true});
            else if (i != c.refused) want.push_back({x, y, angle, line});
            // Advanced only after the centre is stored: a centre carries the line on which its
            // record starts, even if the label runs on to the next.
            line += lines;
        }
        TableOptions options;
        options.skip_invalid = c.skip_invalid;
        // A bad row refuses the table only when it is not skipped as invalid.
        const bool ok = c.refused == SIZE_MAX || c.skip_invalid;
        if (!ok) want.clear();
        // For row 150,001 with plain LF this gives t.csv:150003 and quotes the line as
        // s150001,abc,150.000000,241.000000. With CRLF the quoted line must not contain the CR.
        const std::string error = ok ? "" : "t.csv:" + std::to_string(refused_at) + ": x (column 2, \"x\") \"abc\" is not a "
                                                 "number: \"" + refused_line + "\"";
        // A chunk of 0 stands for the text in memory. The other two read it from a file, in many
        // small windows or a few large ones, so that the edges fall on different rows.
        for (size_t chunk : {size_t(0), size_t(4096), size_t(1) << 20}) {
            SCOPED_TRACE(chunk ? "from a file, " + std::to_string(chunk) + " bytes a read" : "in memory");
            std::vector<TableCentre> got;
            std::string got_error, note;
            bool got_ok;
            if (chunk == 0) {
                got_ok = read_table(text, "t.csv", options, got, got_error, note);
            } else {
                // Nothing has been read beforehand here, so the second argument is empty and the
                // file is read from its start.
                int fd = file_of(text);
                got_ok = read_table_file(fd, "", "t.csv", options, [&](const TableCentre& t) { got.push_back(t); },
                                         got_error, note, chunk);
                ::close(fd);
            }
            EXPECT_EQ(got_ok, ok);
            EXPECT_EQ(got_error, error);
            // As with the small tables, centres from before the refused row may have arrived, so
            // after a refusal only the result and the message count.
            if (!ok) continue;
            ASSERT_EQ(got.size(), want.size());
            size_t wrong = 0;
            for (size_t k = 0; k < want.size(); ++k) {
                const TableCentre &a = got[k], &b = want[k];
                // The values of an invalid centre are left out: they are NaN in `want`, and a NaN
                // equals nothing.
                bool same = a.line == b.line && a.invalid == b.invalid &&
                            (b.invalid || (a.x == b.x && a.y == b.y && a.angle == b.angle));
                // `wrong` is raised only for a centre that differs, and only the first five are
                // printed. One miscounted line would shift all the centres after it and could
                // otherwise print a message for each of up to 200,000 rows.
                if (!same && wrong++ < 5)
                    ADD_FAILURE() << "centre " << k << ": line " << a.line << " (want " << b.line << "), " << a.x << ","
                                  << a.y << "," << a.angle << " (want " << b.x << "," << b.y << "," << b.angle << ")";
            }
            // Reports the full number of differing centres, beyond the five shown.
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// `ValuesIn` copies the rows, and the lambda names each test after its row, since GoogleTest
// accepts only letters, digits and underscores there. "x,y,angle header" runs as
// Table/Layouts.ReadAsExpected/x_y_angle_header, which can be given to --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Table, Layouts, ::testing::ValuesIn(kLayouts), [](const auto& info) {
    std::string name;
    // The cast is needed because `std::isalnum` is undefined for negative values, which a plain
    // `char` can hold for bytes outside ASCII.
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

}  // namespace
