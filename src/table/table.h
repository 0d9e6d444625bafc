// Detection tables: one centre a row, with its orientation, as spreadsheets, pandas and image tools
// write them. The reader finds the delimiter, the header and the columns, applies the conventions of
// the tool that wrote the table, and hands back centres in the conventions of a centres file.
//
// Reading, in short:
// - Delimiter: the first of tab, semicolon and comma found outside quotes in the first line that is
//   neither blank nor a comment, else runs of blanks; fixed for the whole file. RFC 4180 quotes
//   ("a,b", doubled quotes, line breaks inside quotes), LF, CRLF or CR line ends, a UTF-8 byte-order
//   mark at the start, '#' comment lines and blank lines (also lines of empty fields) skipped. With
//   semicolons a decimal comma is read ("12,5").
// - Header: the first line is one when a field is neither empty nor a number. Columns are then taken
//   by name: case-insensitive, surrounding blanks and a units suffix in brackets or parentheses
//   ignored, blanks and '-' read as '_'. Up to three more header lines follow it when their x and y
//   fields are words, as in TrackMate's CSV. Without a header, x, y and angle are the first three
//   columns of the first line that hold numbers (or are empty).
// - An angle that is empty, nan or NA is NaN (the cross alone); x and y must be finite numbers.
//
// Conventions, applied in this order: radians to degrees, the OpenCV width/height rule of the
// opencv preset, clockwise to counter-clockwise, the angle offset; then x / pixel_size_x and
// y / pixel_size_y, then + 0.5 to both for a centre origin.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/records.h"

// The tools whose tables --from names. `automatic` recognises their headers (and says so in the
// note); `none` reads columns by their names alone.
// cellpose is no table: the detections reader takes Cellpose's outlines by it.
enum class TablePreset { automatic, none, imagej, trackmate, skimage, opencv, napari, qupath, cellprofiler, cellpose };

// Where a table puts pixel (i, j): `corner` when the pixel covers [i, i + 1) x [j, j + 1), as in a
// centres file and ImageJ; `centre` when its centre is at (i, j), as in scikit-image, OpenCV, napari
// and TrackMate.
enum class PixelOrigin { corner, centre };

// The size of a picture's pixel in physical units, as the picture's file records it.
struct Calibration {
    double x = 1;
    double y = 1;
    std::string unit;  // as the file spells it: "micron", "µm", "nm" ...
    // Only a printer's resolution (x dots per inch in `x`, unit "inch"): never applied, but named
    // for an ImageJ table, since ImageJ measures in inches on such a picture.
    bool bare_dpi = false;
    bool operator==(const Calibration&) const = default;
};

// How to read a table. A field left at its default takes the preset's value; one given replaces it.
struct TableOptions {
    // x, y and optionally angle, each a header name or a 1-based column number; empty: by the
    // header's names, the preset, or the first numeric columns. Two entries: no angle column.
    std::vector<std::string> columns = {};
    bool no_angle = false;  // the table has no angle column: every angle is NaN
    bool radians = false;   // the angle column is in radians
    bool clockwise = false; // the angle turns clockwise on screen (towards greater row numbers)
    std::optional<double> angle_offset = {};  // degrees, added after the conversions above
    std::optional<double> pixel_size_x = {};  // x is in physical units: x / pixel_size_x
    std::optional<double> pixel_size_y = {};
    std::optional<PixelOrigin> origin = {};  // corner unless the preset says otherwise
    TablePreset from = TablePreset::automatic;
    // A row whose x, y (or half-length) cannot be read is kept as an `invalid` centre rather than
    // refusing the table.
    bool skip_invalid = false;
    // Each centre's half-length from this column (name or 1-based number), times the factor, in
    // the units of x; empty: none.
    std::string half_length_column = {};
    double half_length_factor = 1;
    // The picture's own calibration, when the command has a picture: a table in physical units
    // (by its header, or an ImageJ table) is converted with it unless pixel_size_x is given.
    std::optional<Calibration> picture = {};
    // y measured upwards in a picture of this height: y becomes height - y after every other
    // convention (an ImageJ table, whose "Invert Y coordinates" writes height - 1 - y, height - 1 - y).
    std::optional<double> flip_height = {};
    // Stacks and time-lapse: read each row's frame and track. The frame column is `frame_column`
    // (NAME, NAME+OFFSET or NAME-OFFSET; a name or a 1-based number) or found by name: FRAME, frame
    // and t from 0, ImageJ's Frame and Slice from 1, napari's leading axis-0, POSITION_T divided by
    // `frame_interval`; the track column is TRACK_ID, track_id or particle.
    bool read_frames = false;
    std::string frame_column = {};
    std::optional<double> frame_interval = {};
    // Columns whose text each centre carries in TableCentre::texts, in this order: a header name
    // (compared as x and y are) or a 1-based number. A name the header lacks refuses the table.
    std::vector<std::string> text_columns = {};
};

// One centre after every conversion, in the conventions of a centres file: x a column and y a row,
// pixel (i, j) covering [i, i + 1) x [j, j + 1); the angle in degrees counter-clockwise on screen
// from the direction of growing columns (90 points to smaller row numbers), NaN when the table gives
// none. Each value is rounded once to float, the precision of a centres file, so that every user of
// the reader truncates the same value to the same pixel.
struct TableCentre {
    float x = 0;
    float y = 0;
    float angle = 0;
    uint64_t line = 0;  // the 1-based line of the table on which the centre's row starts
    // The row's own x, y and angle as the table writes them, before any convention (NaN where the
    // field is empty or cannot be read).
    double table_x = NAN;
    double table_y = NAN;
    double table_angle = NAN;
    int32_t half_length = 0;  // from TableOptions::half_length_column, at least 1; 0: the command's
    bool invalid = false;     // with skip_invalid: a row that could not be read (x and y are NaN)
    std::string class_name = {};  // the detection's class as text (QuPath's Class), or empty
    int64_t frame = -1; // with read_frames and a frame column: from 0, rounded to the nearest
    int64_t track = -1; // with read_frames and a track column; -1: in no track
    std::vector<std::string> texts = {};  // the fields of TableOptions::text_columns ("" where short)
};

// Reads every centre of `text`; no limit on their number. `source` names the table in messages
// ("in.csv", "(standard input)"). On failure `error` is one line, "SOURCE:LINE: what is wrong: "the
// line"" with what to do, and `centres` is empty. `note` is empty or holds lines (joined by '\n',
// each starting with SOURCE) for standard error: how a recognised table was read, and warnings such
// as a header that gives positions in microns without pixel_size.
bool read_table(std::string_view text, const std::string& source, const TableOptions& options,
                std::vector<TableCentre>& centres, std::string& error, std::string& note);

// The same, read from `fd` as it goes (after `already`, bytes of it read before), each centre
// handed to `take` in order: memory holds a chunk of the text (a megabyte; smaller in the tests of
// its edges) and its longest record, not the file (a gzipped table is inflated before it comes here,
// by the detections reader). On failure the centres taken so far are to be dropped.
bool read_table_file(int fd, std::string_view already, const std::string& source, const TableOptions& options,
                     const std::function<void(const TableCentre&)>& take, std::string& error, std::string& note,
                     size_t chunk = kChunkBytes);

// `csv`: the header "x,y,angle" and one line "x,y,angle" a centre; `text`: lines "x y angle". Each
// value as value_text writes it, so that it reads back as the same float, bit for bit.
enum class TableFormat { csv, text };
std::string format_table(const std::vector<TableCentre>& centres, TableFormat format);
// A float in 9 significant digits, inf or -inf, a NaN with its sign and payload: "nan" (the quiet
// NaN of arithmetic), "-nan", "nan(0x412345)". The reader takes each back exactly for an angle.
std::string value_text(float v);
// A field of a CSV as RFC 4180 writes it: quoted, its quotes doubled, where it holds a comma, a
// quote or a line break; as it is otherwise.
std::string csv_field(const std::string& s);

// "Major*0.5" or "Major" to half_length_column and half_length_factor; false with `error`.
bool parse_length_column(const std::string& text, TableOptions& options, std::string& error);

// The name --from takes for `preset` ("imagej", ...), and the preset of a name; false when unknown.
const char* preset_name(TablePreset preset);
bool preset_from_name(std::string_view name, TablePreset& preset);
