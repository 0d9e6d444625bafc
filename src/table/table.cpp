#include "table/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <numbers>

#include "platform/fileio.h"
#include "platform/pool.h"
#include "platform/release.h"
#include "table/fields.h"
#include "table/presets.h"

namespace {

constexpr size_t kNone = SIZE_MAX;

enum Role { kX, kY, kAngle, kW, kH, kLength, kClass, kFrame, kTrack, kRoles };
const char* const kRoleNames[kRoles] = {"x", "y", "angle", "w", "h", "half-length", "class", "frame", "track"};

const char* const kColumnsHint = "use --columns X,Y,ANGLE (names or numbers) or --from TOOL";

// Header names that mean x, y and angle, as normal_name gives them.
const std::vector<std::string> kAliases[3] = {
    {"x", "cx", "col", "column", "center_x", "centre_x", "centroid_x", "xc"},
    {"y", "cy", "row", "center_y", "centre_y", "centroid_y", "yc"},
    {"angle", "theta", "orientation", "phi", "direction"},
};

// Everything the reader has decided about the table before its first centre.
struct Layout {
    Delimiter delimiter = Delimiter::blanks;
    std::vector<std::string> header;  // empty without a header line
    size_t column[kRoles] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
    double length_factor = 1;  // the half-length column's factor
    double frame_offset = 0;   // added to the frame column's value, after the divisor
    double frame_divisor = 1;  // POSITION_T: the frame interval
    bool radians = false;
    bool clockwise = false;
    bool major_from_wh = false;
    double angle_offset = 0;
    double pixel_size_x = 1;
    double pixel_size_y = 1;
    bool centre_origin = false;
    TablePreset preset = TablePreset::none;  // the tool whose conventions apply
    std::vector<size_t> texts;               // TableOptions::text_columns
};

std::string quoted(const std::string& s) {
    std::string q = "\"";
    q += visible(s);
    return q += '"';
}

std::string field_list(const std::vector<std::string>& header) {
    std::string list;
    for (const std::string& name : header) list += (list.empty() ? "" : ", ") + quoted(name);
    return list;
}

// "x (column 2, "cx")", or "x (column 2)" without a header.
std::string describe(const Layout& layout, Role role) {
    size_t i = layout.column[role];
    std::string s = std::string(kRoleNames[role]) + " (column " + std::to_string(i + 1);
    if (i < layout.header.size()) s += ", " + quoted(layout.header[i]);
    return s + ")";
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The column named `want`: the same text first, then the same normal name. "" or why not.
std::string find_column(const std::vector<std::string>& header, const std::string& want, size_t& index) {
    index = kNone;
    for (size_t i = 0; i < header.size() && index == kNone; ++i)
        if (header[i] == want) index = i;
    if (index != kNone) return "";
    std::string target = normal_name(want);
    for (size_t i = 0; i < header.size(); ++i) {
        if (normal_name(header[i]) != target) continue;
        if (index != kNone)
            return "columns " + std::to_string(index + 1) + " and " + std::to_string(i + 1) + " are both named " +
                   quoted(want) + "; give the column by number";
        index = i;
    }
    return "";
}

// One column of --columns: a 1-based number, or a header name. "" or why not.
std::string column_from_option(const std::string& choice, Role role, const std::vector<std::string>& header,
                               bool has_header, size_t field_count, size_t& index) {
    std::string what = (role == kLength ? "--half-length-column " : "--columns " + std::string(kRoleNames[role]) + " ") +
                       quoted(choice);
    if (all_digits(choice)) {
        unsigned long long n = choice.size() > 6 ? 0 : std::stoull(choice);
        if (n < 1 || n > field_count)
            return what + ": the first line has " + std::to_string(field_count) + " columns, numbered from 1";
        index = size_t(n - 1);
        return "";
    }
    if (!has_header)
        return what + " is a name, but the table has no header line (its first line holds numbers); give the "
                      "column by number";
    std::string why = find_column(header, choice, index);
    if (!why.empty()) return what + ": " + why;
    if (index == kNone) return what + ": no such column; the header's fields are " + field_list(header);
    return "";
}

// The column of `role` by the names in kAliases. "" or why not (two columns could be it).
std::string column_from_aliases(const std::vector<std::string>& header, Role role, size_t& index) {
    index = kNone;
    for (size_t i = 0; i < header.size(); ++i) {
        std::string n = normal_name(header[i]);
        for (const std::string& alias : kAliases[role]) {
            if (n != alias) continue;
            if (index != kNone)
                return "both " + quoted(header[index]) + " (column " + std::to_string(index + 1) + ") and " +
                       quoted(header[i]) + " (column " + std::to_string(i + 1) + ") could be " + kRoleNames[role] +
                       "; " + kColumnsHint;
            index = i;
        }
    }
    return "";
}

void set_conventions(const TableOptions& options, const PresetInfo* preset, Layout& layout) {
    layout.radians = options.radians || (preset && preset->radians);
    layout.clockwise = options.clockwise || (preset && preset->clockwise);
    layout.angle_offset = options.angle_offset.value_or(preset ? preset->angle_offset : 0);
    layout.pixel_size_x = options.pixel_size_x.value_or(1);
    layout.pixel_size_y = options.pixel_size_y.value_or(1);
    layout.centre_origin =
        options.origin.value_or(preset ? preset->origin : PixelOrigin::corner) == PixelOrigin::centre;
}

// pandas' header for a frame made from an array: its columns are numbered 0, 1, 2 ..., behind an
// empty index name or not. Its x, y and angle are the first numbered columns.
bool numbered_header(const std::vector<std::string>& fields, size_t& first) {
    first = !fields.empty() && fields[0].empty() ? 1 : 0;
    if (fields.size() < first + 2) return false;
    for (size_t i = first; i < fields.size(); ++i)
        if (fields[i] != std::to_string(i - first)) return false;
    return true;
}

// A header that gives a box's width and height beside an angle, yet is no tool's that this reader
// knows: the angle could be OpenCV's (clockwise, of the w side) or ImageJ's (counter-clockwise, of
// the major axis), 90 degrees and a mirror apart. "" or why it is refused.
std::string ambiguous_angle(const std::vector<std::string>& header, size_t angle) {
    if (angle == kNone) return "";
    std::string sizes;
    for (const std::string& name : header) {
        std::string n = normal_name(name);
        if (n == "w" || n == "h" || n == "width" || n == "height" || n == "major" || n == "minor")
            sizes += (sizes.empty() ? "" : ", ") + quoted(name);
    }
    if (sizes.empty()) return "";
    return "an angle (" + quoted(header[angle]) + ") beside width and height columns (" + sizes +
           ") fits no tool's table that is recognised, and tools measure such angles differently; say how: "
           "--from opencv (clockwise, of the w side), --from imagej (counter-clockwise, of the major axis) or "
           "--columns X,Y,ANGLE for an angle counter-clockwise on screen";
}

// The columns of a header that numbers them (pandas' frame of an array: ,0,1,2), from
// `numbered_from` on. "" or why not.
std::string numbered_columns(const TableOptions& options, size_t numbered_from, Layout& layout) {
    const std::vector<std::string>& header = layout.header;
    set_conventions(options, nullptr, layout);
    size_t wanted = options.no_angle ? 2 : 3;
    if (header.size() - numbered_from < wanted)
        return "the header numbers " + std::to_string(header.size() - numbered_from) +
               " columns; x, y and angle need 3, --no-angle reads x and y alone";
    // An array of more columns (cx, cy, w, h, angle) has no names to say which is the angle.
    if (header.size() - numbered_from > 3)
        return "the header numbers " + std::to_string(header.size() - numbered_from) +
               " columns and names none: which are x, y and the angle? give --columns X,Y,ANGLE by number";
    for (size_t r = 0; r < wanted; ++r) layout.column[r] = numbered_from + r;
    return "";
}

// x, y and the angle by the names a tool's table gives them. "" or why not.
std::string preset_columns(const PresetInfo* preset, TablePreset from, const std::vector<std::string>& header,
                           size_t* column) {
    std::string x = preset->x, y = preset->y;
    if (from == TablePreset::napari) napari_axes(header, x, y);
    const std::string* names[3] = {&x, &y, nullptr};
    std::string angle = preset->angle ? preset->angle : "";
    if (preset->angle) names[kAngle] = &angle;
    for (int r = 0; r < 3; ++r) {
        if (!names[r]) continue;
        std::string why = find_column(header, *names[r], column[r]);
        for (int k = 1; from == TablePreset::opencv && why.empty() && column[r] == kNone && k < 3; ++k)
            if (kOpenCVNames[r][k]) why = find_column(header, kOpenCVNames[r][k], column[r]);
        if (!why.empty()) return why;
        if (column[r] == kNone && r != kAngle)
            return std::string("no ") + quoted(*names[r]) + " column (" + kRoleNames[r] + " of " + preset->table +
                   ") in the header; its fields are " + field_list(header) + "; " + kColumnsHint;
    }
    return "";
}

// x, y and (without --no-angle) the angle by the names columns commonly have. "" or why not.
std::string alias_columns(const TableOptions& options, const std::vector<std::string>& header, size_t* column) {
    for (int r = 0; r < (options.no_angle ? 2 : 3); ++r) {
        std::string why = column_from_aliases(header, Role(r), column[r]);
        if (!why.empty()) return why;
        if (column[r] != kNone) continue;
        std::string hint = r == kAngle ? "use --no-angle for the cross alone, or --columns X,Y,ANGLE (names or "
                                         "numbers) or --from TOOL"
                                       : kColumnsHint;
        return std::string("no ") + kRoleNames[r] + " column in the header; its fields are " + field_list(header) +
               "; " + hint;
    }
    return "";
}

// Columns and conventions of a table with a header. "" or why not; a recognised table adds its
// line to `note`.
std::string resolve_header(const TableOptions& options, const std::string& source, Layout& layout,
                           std::string& note) {
    const std::vector<std::string>& header = layout.header;
    size_t numbered_from = 0;
    if (numbered_header(header, numbered_from) && options.columns.empty() && !preset_info(options.from))
        return numbered_columns(options, numbered_from, layout);
    TablePreset from = options.from;
    bool recognised = false;
    if (from == TablePreset::automatic) {
        from = options.columns.empty() ? recognise_header(header) : TablePreset::none;
        recognised = from != TablePreset::none;
    }
    const PresetInfo* preset = preset_info(from);
    set_conventions(options, preset, layout);
    layout.preset = from;
    size_t* column = layout.column;

    if (!options.columns.empty()) {
        for (size_t r = 0; r < options.columns.size(); ++r) {
            std::string why =
                column_from_option(options.columns[r], Role(r), header, true, header.size(), column[r]);
            if (!why.empty()) return why;
        }
    } else if (preset) {
        if (std::string why = preset_columns(preset, from, header, column); !why.empty()) return why;
    } else {
        if (std::string why = alias_columns(options, header, column); !why.empty()) return why;
    }
    if (options.no_angle) column[kAngle] = kNone;

    if (preset && preset->major_from_wh) {
        for (Role r : {kW, kH}) {
            std::string why = find_column(header, kRoleNames[r], column[r]);
            if (why.empty() && column[r] == kNone) why = find_column(header, kOpenCVNames[r][1], column[r]);
            if (!why.empty()) return why;
        }
        layout.major_from_wh = column[kW] != kNone && column[kH] != kNone;
    }

    if (from == TablePreset::qupath) {
        if (std::string why = find_column(header, "Class", column[kClass]); !why.empty()) return why;
    }
    if (!recognised && options.from == TablePreset::automatic && options.columns.empty()) {
        if (std::string why = ambiguous_angle(header, column[kAngle]); !why.empty()) return why;
    }

    if (recognised) {
        std::string angle = column[kAngle] == kNone ? std::string("no angle (the cross alone)")
                                                    : std::string("angle = ") + preset->angle_rule;
        note = source + ": read as " + preset->table + ": x = " + header[column[kX]] + ", y = " +
               header[column[kY]] + ", " + angle + "; --from to choose another";
    }
    return "";
}

// Columns of a table without a header, from its first line. "" or why not.
std::string resolve_headerless(const TableOptions& options, const std::vector<std::string>& fields,
                               Layout& layout) {
    if (const PresetInfo* preset = preset_info(options.from))
        return std::string("--from ") + preset->name + " reads " + preset->table +
               " by its header, but the first line holds numbers";
    set_conventions(options, nullptr, layout);
    size_t* column = layout.column;
    if (!options.columns.empty()) {
        for (size_t r = 0; r < options.columns.size(); ++r) {
            std::string why = column_from_option(options.columns[r], Role(r), {}, false, fields.size(), column[r]);
            if (!why.empty()) return why;
        }
        if (options.no_angle) column[kAngle] = kNone;
        return "";
    }
    size_t wanted = options.no_angle ? 2 : 3, found = 0, numeric = 0;
    double v;
    for (size_t i = 0; i < fields.size(); ++i)
        if (parse_value(fields[i], layout.delimiter == Delimiter::semicolon, v) != ValueKind::not_a_number) {
            if (found < wanted) column[found++] = i;
            numeric += !fields[i].empty();
        }
    // np.savetxt of cx, cy, w, h, angle: the third column is not the angle, and nothing says which is.
    if (numeric > 3) {
        std::string row;
        for (size_t i = 0; i < fields.size(); ++i)
            row += (i ? ", " : "") + std::to_string(i + 1) + ": " + visible(fields[i]);
        return "a table without a header, of " + std::to_string(numeric) +
               " numeric columns: which are x, y and the angle? give --columns X,Y,ANGLE by number (its first "
               "row by column: " + row + ")";
    }
    if (found == wanted) return "";
    std::string why = options.no_angle ? "expected 2 numbers (x y), found " + std::to_string(found)
                                       : "expected 3 numbers (x y angle), found " + std::to_string(found);
    if (!options.no_angle && found == 2) why += "; --no-angle reads x and y alone";
    return why;
}

// A value in double range to float, rounded once; false when it lies beyond float.
bool to_float(double v, float& out) {
    if (!(std::fabs(v) < 0x1.ffffffp+127)) return false;
    out = float(v);
    return true;
}

// The number in the field of `role`, or why there is none. `missing_ok`: an empty field is NaN.
std::string field_number(const std::vector<std::string>& fields, const Layout& layout, Role role, bool missing_ok,
                         double& value, const std::string** text, bool infinite_ok = false) {
    size_t i = layout.column[role];
    if (i >= fields.size())
        return describe(layout, role) + " is missing: the line has " + std::to_string(fields.size()) +
               (fields.size() == 1 ? " field" : " fields") + ", split at " + delimiter_name(layout.delimiter);
    const std::string& f = fields[i];
    *text = &f;
    bool decimal_comma = layout.delimiter == Delimiter::semicolon;
    switch (parse_value(f, decimal_comma, value)) {
    case ValueKind::number:
        if (std::isfinite(value) || infinite_ok) return "";
        return describe(layout, role) + " " + quoted(f) + " is not finite: a centre nowhere cannot be marked";
    case ValueKind::missing:
        if (missing_ok) return "";
        return describe(layout, role) + (f.empty() ? " is empty" : " is " + quoted(f)) +
               ": every centre needs a number there";
    case ValueKind::out_of_range: return describe(layout, role) + " " + quoted(f) + " is beyond float range";
    case ValueKind::not_a_number: break;
    }
    std::string why = describe(layout, role) + " " + quoted(f) + " is not a number";
    if (!decimal_comma && f.find(',') != std::string::npos)
        why += " (a decimal comma is read only in a table separated by semicolons)";
    else if (layout.delimiter != Delimiter::blanks && f.find(' ') != std::string::npos)
        why += std::string(" (the table is split at ") + delimiter_name(layout.delimiter) + ", as its first line)";
    return why + invisible_note(f);
}

// NAME+OFFSET or NAME-OFFSET of --frame-column: the name, and the offset where the text ends in
// one (an integer). "axis-0" is a name whose end reads as an offset; the caller tries the whole
// text as a column first.
bool split_offset(const std::string& text, std::string& name, double& offset) {
    size_t at = text.find_last_of("+-");
    if (at == std::string::npos || at == 0 || at + 1 == text.size()) return false;
    for (size_t i = at + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9' || i - at > 6) return false;
    name = text.substr(0, at);
    offset = double(std::stol(text.substr(at + 1))) * (text[at] == '-' ? -1 : 1);
    return true;
}

// The frame and track columns of a table read for its frames. "" or why not.
std::string resolve_frames(const TableOptions& options, const std::vector<std::string>& fields, bool has_header,
                           Layout& layout) {
    const std::vector<std::string>& header = layout.header;
    size_t* column = layout.column;
    if (!options.frame_column.empty()) {
        std::string name = options.frame_column;
        double offset = 0;
        size_t whole = kNone;
        if (has_header && !all_digits(name)) find_column(header, name, whole);
        if (whole == kNone) split_offset(options.frame_column, name, offset);
        std::string why = column_from_option(name, kFrame, header, has_header, fields.size(), column[kFrame]);
        if (!why.empty()) return "--frame-column: " + why.substr(why.find(':') + 2);
        layout.frame_offset = offset;
    } else if (has_header) {
        // By the exact names first, which tell where the tool counts from.
        struct Known {
            const char* name;
            double offset;
        };
        const Known known[] = {{"FRAME", 0}, {"frame", 0}, {"Frame", -1}, {"Slice", -1}, {"t", 0}};
        for (const Known& k : known)
            for (size_t i = 0; i < header.size() && column[kFrame] == kNone; ++i)
                if (header[i] == k.name) {
                    column[kFrame] = i;
                    layout.frame_offset = k.offset;
                }
        if (column[kFrame] == kNone) find_column(header, "frame", column[kFrame]);
        // napari's points of a time-lapse: axis-0 leads, before the y and x axes.
        if (column[kFrame] == kNone && column[kY] < header.size() && normal_name(header[column[kY]]) != "axis_0")
            find_column(header, "axis-0", column[kFrame]);
        if (column[kFrame] == kNone) {
            find_column(header, "POSITION_T", column[kFrame]);
            if (column[kFrame] != kNone) {
                if (!options.frame_interval)
                    return "the frames are in POSITION_T, in time units: give the frame interval with "
                           "--frame-interval T, or the frame column with --frame-column";
                layout.frame_divisor = *options.frame_interval;
            }
        }
    }
    if (has_header)
        for (const char* name : {"TRACK_ID", "particle"}) {
            if (column[kTrack] == kNone) find_column(header, name, column[kTrack]);
        }
    return "";
}

// The frame and track of one record, when the table has those columns. "" or why not.
std::string convert_frames(const std::vector<std::string>& fields, const Layout& layout, TableCentre& out) {
    const std::string* text = nullptr;
    double v;
    if (layout.column[kFrame] != kNone) {
        std::string why = field_number(fields, layout, kFrame, false, v, &text);
        if (!why.empty()) return why;
        v = v / layout.frame_divisor + layout.frame_offset;
        if (!(std::fabs(v) < 1e15)) return describe(layout, kFrame) + " " + quoted(*text) + " is too large a frame";
        out.frame = std::llround(v);
    }
    if (layout.column[kTrack] != kNone) {
        // Spots in no track: TrackMate writes "None", other tools leave the field empty.
        size_t i = layout.column[kTrack];
        if (i < fields.size() && parse_value(fields[i], false, v) == ValueKind::number && std::fabs(v) < 1e15)
            out.track = std::llround(v);
    }
    return "";
}

// One record to a centre, every convention applied. "" or why not.
std::string convert_record(const std::vector<std::string>& fields, const Layout& layout, TableCentre& out) {
    bool decimal_comma = layout.delimiter == Delimiter::semicolon;
    const std::string* text = nullptr;
    double x, y;
    // The table's own values first, so that a row refused later still reports them.
    for (auto [role, value] : {std::pair{kX, &out.table_x}, {kY, &out.table_y}, {kAngle, &out.table_angle}})
        if (layout.column[role] < fields.size())
            parse_value(fields[layout.column[role]], decimal_comma, *value);
    if (layout.column[kClass] < fields.size()) out.class_name = fields[layout.column[kClass]];
    for (size_t i : layout.texts) out.texts.push_back(i < fields.size() ? fields[i] : std::string());
    std::string why = field_number(fields, layout, kX, false, x, &text);
    if (!why.empty()) return why;
    const std::string* x_text = text;
    if (!(why = field_number(fields, layout, kY, false, y, &text)).empty()) return why;
    const std::string* y_text = text;

    if (layout.column[kLength] != kNone) {
        double length;
        if (!(why = field_number(fields, layout, kLength, false, length, &text)).empty()) return why;
        double pixels = length * layout.length_factor / layout.pixel_size_x;
        if (!(pixels > 0) || !std::isfinite(pixels))
            return describe(layout, kLength) + " " + quoted(*text) + " is not a positive length";
        // Truncated as centremark truncates a position; at least 1, and no more than any picture needs.
        out.half_length = int32_t(std::clamp(pixels, 1.0, double(1 << 30)));
    }

    double angle = NAN;
    const std::string* angle_text = nullptr;
    if (layout.column[kAngle] != kNone) {
        if (!(why = field_number(fields, layout, kAngle, true, angle, &angle_text, true)).empty()) return why;
        if (layout.major_from_wh && !std::isnan(angle)) {
            double w, h;
            if (!(why = field_number(fields, layout, kW, false, w, &text)).empty()) return why;
            if (!(why = field_number(fields, layout, kH, false, h, &text)).empty()) return why;
            if (layout.radians) angle *= 180 / std::numbers::pi;
            if (h > w) angle += 90;
        } else if (layout.radians) {
            angle *= 180 / std::numbers::pi;
        }
        if (layout.clockwise) angle = -angle;
        angle += layout.angle_offset;
    }

    // A value no convention touches is rounded from its decimal text, not through a double.
    bool plain_angle = !layout.radians && !layout.major_from_wh && !layout.clockwise && layout.angle_offset == 0;
    // A NaN keeps the bits its text names; an infinity stays one through every convention.
    if (std::isnan(angle)) {
        if (!angle_text || !parse_nan(*angle_text, out.angle)) out.angle = NAN;
    } else if (std::isinf(angle)) {
        out.angle = float(angle);
    } else if (plain_angle ? !parse_float(*angle_text, decimal_comma, out.angle) : !to_float(angle, out.angle))
        return describe(layout, kAngle) + " " + quoted(*angle_text) + " is beyond float range";

    const double offset = layout.centre_origin ? 0.5 : 0;
    struct {
        Role role;
        double value, size;
        const std::string* text;
        float* out;
    } axes[2] = {{kX, x, layout.pixel_size_x, x_text, &out.x}, {kY, y, layout.pixel_size_y, y_text, &out.y}};
    for (auto& a : axes) {
        bool plain = a.size == 1 && offset == 0;
        if (plain ? !parse_float(*a.text, decimal_comma, *a.out) : !to_float(a.value / a.size + offset, *a.out))
            return describe(layout, a.role) + " " + quoted(*a.text) + " is beyond float range";
    }
    return "";
}

bool any_field(const std::vector<std::string>& fields) {
    for (const std::string& f : fields)
        if (!f.empty()) return true;
    return false;
}

// A field that is neither empty nor a number: a name in a header.
bool is_word(const std::string& field, bool decimal_comma) {
    double v;
    return !field.empty() && parse_value(field, decimal_comma, v) == ValueKind::not_a_number;
}

bool is_word_at(const std::vector<std::string>& fields, size_t i, bool decimal_comma) {
    return i < fields.size() && is_word(fields[i], decimal_comma);
}

bool unit_is(const std::string& unit, std::initializer_list<const char*> names) {
    std::string lower = normal_name(unit);
    for (const char* n : names)
        if (lower == n) return true;
    return false;
}

// Metres in one `unit`, or 0 for a unit that is not a length this reader knows.
double unit_metres(const std::string& unit) {
    std::string u = normal_name(unit);
    if (u == "nm" || u == "nanometer" || u == "nanometre" || u == "nanometers" || u == "nanometres") return 1e-9;
    if (u == "\xC2\xB5m" || u == "\xCE\xBCm" || u == "um" || u == "micron" || u == "microns" || u == "micrometer" ||
        u == "micrometre" || u == "micrometers" || u == "micrometres")
        return 1e-6;
    if (u == "mm" || u == "millimeter" || u == "millimetre") return 1e-3;
    if (u == "cm" || u == "centimeter" || u == "centimetre") return 1e-2;
    if (u == "m" || u == "meter" || u == "metre" || u == "meters" || u == "metres") return 1;
    if (u == "in" || u == "inch" || u == "inches") return 0.0254;
    return 0;
}

// The pixel size that x and y are divided by, from --pixel-size, the header's units and the
// picture's calibration, with the notes that say what was decided. `units_row_x` is the x field of a
// later header line such as TrackMate's "(micron)".
std::string decide_units(Layout& layout, const TableOptions& options, const std::string& units_row_x,
                         const std::string& source) {
    std::string notes, unit;
    auto add = [&](const std::string& line) { notes += (notes.empty() ? "" : "\n") + source + ": " + line; };
    normal_name(layout.header[layout.column[kX]], &unit);
    if (unit.empty() && units_row_x.size() > 2 && units_row_x.front() == '(' && units_row_x.back() == ')')
        unit = units_row_x.substr(1, units_row_x.size() - 2);
    const bool pixels = unit.empty() || unit_is(unit, {"px", "pix", "pixel", "pixels", "pixel_units"});
    std::optional<Calibration> picture = options.picture;
    if (picture && picture->bare_dpi) {
        if (layout.preset == TablePreset::imagej && unit.empty() && !options.pixel_size_x)
            add("the picture records " + short_number(picture->x) + " dots per inch, which ImageJ takes as a "
                "calibration in inches but which is read here as a printer's setting; if X and Y are in inches, "
                "give --pixel-size " + short_number(1 / picture->x));
        picture.reset();
    }
    const double picture_metres = picture ? unit_metres(picture->unit) : 0;
    if (options.pixel_size_x) {
        // As given.
    } else if (!pixels && unit_metres(unit) > 0 && picture_metres > 0) {
        double scale = picture_metres / unit_metres(unit);  // table units a picture unit
        layout.pixel_size_x = picture->x * scale;
        layout.pixel_size_y = picture->y * scale;
        add("x and y are in " + visible(unit) + ", by the header: divided by the picture's pixel size, " +
            short_number(layout.pixel_size_x) + " " + visible(unit) + " (--pixel-size 1 keeps them as pixels)");
    } else if (!pixels) {
        add("x and y are in " + visible(unit) + ", by the header; without --pixel-size they are read as pixels");
    } else if (layout.preset == TablePreset::imagej && picture && unit.empty()) {
        // ImageJ measures in the picture's calibrated unit and writes no unit in the header.
        layout.pixel_size_x = picture->x;
        layout.pixel_size_y = picture->y;
        add("an ImageJ table on a picture calibrated at " + short_number(picture->x) + " " + visible(picture->unit) +
            " a pixel: X and Y divided by it (--pixel-size 1 keeps them as pixels)");
    }
    unit.clear();
    if (layout.column[kAngle] != kNone) normal_name(layout.header[layout.column[kAngle]], &unit);
    if (!layout.radians && unit_is(unit, {"rad", "radian", "radians"}))
        add("the angle is in radians, by the header; without --radians it is read as degrees");
    if (layout.radians && unit_is(unit, {"deg", "degree", "degrees", "\xC2\xB0"}))
        add("the angle is in degrees, by the header, but --radians reads it as radians");
    return notes;
}

// Whether the first line is a header: a field that is a word, and with --columns by number one of
// those columns ("cell1 1 2 3" is then a centre); or pandas' numbered header, split at commas,
// semicolons or tabs.
bool is_header(const std::vector<std::string>& fields, const TableOptions& options, Delimiter delimiter) {
    const bool decimal_comma = delimiter == Delimiter::semicolon;
    // pandas never separates by blanks, and "0 1 2" is a centre (array-to-centres --format text
    // writes such lines).
    size_t numbered_from;
    if (delimiter != Delimiter::blanks && numbered_header(fields, numbered_from)) return true;
    bool by_number = !options.columns.empty();
    for (const std::string& choice : options.columns) by_number &= all_digits(choice) && choice.size() < 7;
    for (size_t i = 0; i < fields.size(); ++i) {
        bool chosen = !by_number;
        for (const std::string& choice : options.columns) chosen |= by_number && std::stoul(choice) == i + 1;
        if (chosen && is_word(fields[i], decimal_comma)) return true;
    }
    return false;
}

// "" or a reason to refuse the whole text before reading it as a table.
std::string refuse_encoding(std::string_view text) {
    auto starts = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
    if (starts(std::string_view("\xFF\xFE<\0", 4)) || starts(std::string_view("\xFE\xFF\0<", 4)))
        return "the file is UTF-16 XML (a TrackMate export saved as UTF-16?), which is read in UTF-8: convert it "
               "with iconv -f UTF-16 -t UTF-8";
    if (starts("\xFF\xFE") || starts("\xFE\xFF"))
        return "the table is UTF-16 text, as Excel's \"Unicode Text\" saves it; save it as \"CSV UTF-8\" or "
               "convert it with iconv -f UTF-16 -t UTF-8";
    if (starts("PK\x03\x04")) return "this is a zip file, such as an Excel workbook (.xlsx), not a text table; save it as CSV";
    if (starts("\xD0\xCF\x11\xE0")) return "this is an Excel 97-2003 workbook (.xls), not a text table; save it as CSV";
    return "";
}

// The columns of TableOptions::text_columns. "" or why not.
std::string resolve_texts(const TableOptions& options, Layout& layout) {
    for (const std::string& key : options.text_columns) {
        std::string want = normal_name(key);
        size_t found = kNone;
        for (size_t i = 0; i < layout.header.size() && found == kNone; ++i)
            if (normal_name(layout.header[i]) == want) found = i;
        if (found == kNone && !key.empty() && key.size() < 7 && all_digits(key) && std::stoul(key) >= 1)
            found = std::stoul(key) - 1;
        if (found == kNone && layout.header.empty())
            return "no column " + quoted(key) + " in a table without a header: give its number";
        if (found == kNone) return "no column " + quoted(key) + " in the header; its fields are " + field_list(layout.header);
        layout.texts.push_back(found);
    }
    return "";
}

// One record's centre, every convention applied: "" or, where the record is refused and
// skip_invalid does not keep it as invalid, why.
std::string record_centre(const std::vector<std::string>& fields, const Layout& layout, const TableOptions& options,
                          TableCentre& centre) {
    std::string why = convert_record(fields, layout, centre);
    if (why.empty() && options.flip_height) {
        double top = *options.flip_height - (layout.preset == TablePreset::imagej ? 1 : 0);
        if (!to_float(top - double(centre.y), centre.y)) why = "y is beyond float range once flipped";
    }
    if (why.empty() && options.read_frames) why = convert_frames(fields, layout, centre);
    if (!why.empty() && options.skip_invalid) {
        centre.x = centre.y = centre.angle = NAN;
        centre.half_length = 0;
        centre.invalid = true;
        why.clear();
    }
    return why;
}

// Lines of plain records are read in parts at once, a part a worker: up to 4 MiB or 32,768 lines
// at a time (their centres then take 4 MiB), parts of 64 KiB or more. Fewer than 256 KiB, the
// records of a small table or those near a quote, are read one by one.
constexpr LinesWanted kLinesAtOnce = {size_t(4) << 20, 32768, size_t(256) << 10};
constexpr size_t kLinesPart = size_t(64) << 10;

// The first record that read_lines refused, if any.
struct LinesRead {
    std::string why;  // "" for none
    uint64_t line = 0;
    std::string shown;
};

// The records of `lines` (RecordReader::take_lines) to `take`, in order, their parts read by the
// workers: each part's centres are kept until those before it are taken.
LinesRead read_lines(std::string_view lines, uint64_t first_line, const Layout& layout, const TableOptions& options,
                     const std::function<void(const TableCentre&)>& take) {
    struct Part {
        std::string_view text;
        uint64_t first_line = 0;
        std::vector<TableCentre> centres;
        LinesRead refused;
    };
    // As many parts as workers, each ending at a line's end.
    const size_t part_bytes = std::max(kLinesPart, lines.size() / std::max(1u, pool_jobs()) + 1);
    std::vector<Part> parts;
    for (size_t at = 0; at < lines.size();) {
        size_t end = std::min(lines.size(), at + part_bytes);
        while (end < lines.size() && lines[end - 1] != '\n' && lines[end - 1] != '\r') ++end;
        if (end < lines.size() && lines[end - 1] == '\r' && lines[end] == '\n') ++end;
        Part& p = parts.emplace_back();
        p.text = lines.substr(at, end - at);
        p.first_line = first_line;
        uint64_t count;
        after_line_ends(p.text, UINT64_MAX, count);
        p.centres.reserve(count);
        first_line += count;
        at = end;
    }
    TaskGroup group;
    for (Part& p : parts)
        group.add([&] {
            RecordReader records(p.text, layout.delimiter, p.first_line);
            std::vector<std::string> fields;
            while (records.next(fields)) {
                if (!any_field(fields)) continue;
                TableCentre& centre = p.centres.emplace_back();
                centre.line = records.line();
                if (std::string why = record_centre(fields, layout, options, centre); !why.empty()) {
                    p.centres.pop_back();
                    p.refused = {why, records.line(), records.shown()};
                    return;
                }
            }
            if (!records.error().empty()) p.refused = {records.error(), records.line(), records.shown()};
        });
    std::string thrown;
    if (!group.wait(thrown)) return {thrown, 0, ""};
    for (Part& p : parts) {
        for (const TableCentre& c : p.centres) take(c);
        release(p.centres);
        if (!p.refused.why.empty()) return p.refused;
    }
    return {};
}

// Options that contradict each other or cannot be used, whatever the table: "" or why.
std::string options_refusal(const TableOptions& options) {
    if (options.columns.size() == 1 || options.columns.size() > 3) return "--columns takes X,Y or X,Y,ANGLE";
    if (options.no_angle && options.columns.size() == 3)
        return "--no-angle and an angle column in --columns contradict each other";
    for (const std::optional<double>& s : {options.pixel_size_x, options.pixel_size_y})
        if (s && !(*s > 0 && std::isfinite(*s))) return "--pixel-size must be a positive number";
    if (!(options.half_length_factor > 0 && std::isfinite(options.half_length_factor)))
        return "--half-length-column's factor must be a positive number";
    return "";
}

// Every centre of the records to `take`, in order. "" or why not, as read_table says it. One
// function past 80 lines: its steps share the reader's place and the failure's wording (fail).
bool read_records(RecordReader& records, const std::string& source, const TableOptions& options,
                  const std::function<void(const TableCentre&)>& take, std::string& error, std::string& note) {
    error.clear();
    note.clear();
    // `shown`: the record as RecordReader::shown gives it, where it is not the last one read.
    auto fail = [&](uint64_t line, std::string why, const std::string& shown = "") {
        // A binary file is said to be one, wherever its first NUL byte lies, and nothing else of it.
        if (line) {
            if (std::string nul = records.nul_ahead(); !nul.empty()) {
                line = 0;
                why = nul;
            }
        }
        if (!line) note.clear();
        error = source;
        if (line) error.append(":").append(std::to_string(line));
        error.append(": ").append(why);
        if (line) error.append(": ").append(shown.empty() ? records.shown() : shown);
        return false;
    };
    if (std::string why = options_refusal(options); !why.empty()) return fail(0, why);
    if (std::string why = refuse_encoding(records.head()); !why.empty()) return fail(0, why);

    Layout layout;
    std::vector<std::string> fields;
    std::string why;
    // The next record that holds a field; false at the end or on a failure (then `why`).
    auto next = [&] {
        while (records.next(fields))
            if (any_field(fields)) return true;
        why = records.error();
        return false;
    };
    auto fail_here = [&] { return fail(records.line(), why); };

    if (!next()) return why.empty() || fail_here();
    layout.delimiter = records.delimiter();
    const bool decimal_comma = layout.delimiter == Delimiter::semicolon;

    bool have_record = true;
    layout.length_factor = options.half_length_factor;
    if (is_header(fields, options, layout.delimiter)) {
        layout.header = fields;
        if (!(why = resolve_header(options, source, layout, note)).empty()) return fail_here();
        if (!options.half_length_column.empty() &&
            !(why = column_from_option(options.half_length_column, kLength, layout.header, true, fields.size(),
                                       layout.column[kLength]))
                 .empty())
            return fail_here();
        if (options.read_frames && !(why = resolve_frames(options, fields, true, layout)).empty())
            return fail_here();
        // Up to three more header lines, as TrackMate writes: names, short names, units.
        have_record = false;
        std::string units_row_x;
        for (int extra = 0; extra < 3; ++extra) {
            if (!next()) break;
            have_record = !(is_word_at(fields, layout.column[kX], decimal_comma) &&
                            is_word_at(fields, layout.column[kY], decimal_comma));
            if (have_record) break;
            units_row_x = fields[layout.column[kX]];
        }
        if (!have_record && !why.empty()) return fail_here();
        if (!have_record && !(have_record = next()) && !why.empty()) return fail_here();
        std::string units = decide_units(layout, options, units_row_x, source);
        if (!units.empty()) note += (note.empty() ? "" : "\n") + units;
    } else if (!(why = resolve_headerless(options, fields, layout)).empty() ||
               (!options.half_length_column.empty() &&
                !(why = column_from_option(options.half_length_column, kLength, {}, false, fields.size(),
                                           layout.column[kLength]))
                     .empty()) ||
               (options.read_frames && !(why = resolve_frames(options, fields, false, layout)).empty())) {
        return fail_here();
    }
    if (!(why = resolve_texts(options, layout)).empty()) return fail(0, why);

    for (; have_record; have_record = next()) {
        TableCentre centre;
        centre.line = records.line();
        if (!(why = record_centre(fields, layout, options, centre)).empty()) return fail_here();
        take(centre);
        // The plain lines ahead, read in parts at once.
        std::string_view lines;
        uint64_t first_line;
        while (records.take_lines(kLinesAtOnce, lines, first_line)) {
            LinesRead refused = read_lines(lines, first_line, layout, options, take);
            if (!refused.why.empty()) return fail(refused.line, refused.why, refused.shown);
        }
    }
    if (!why.empty()) return fail_here();
    return true;
}

}  // namespace

bool read_table(std::string_view text, const std::string& source, const TableOptions& options,
                std::vector<TableCentre>& centres, std::string& error, std::string& note) {
    centres.clear();
    RecordReader records(text);
    if (read_records(records, source, options, [&](const TableCentre& c) { centres.push_back(c); }, error, note))
        return true;
    centres.clear();
    return false;
}

bool read_table_file(int fd, std::string_view already, const std::string& source, const TableOptions& options,
                     const std::function<void(const TableCentre&)>& take, std::string& error, std::string& note,
                     size_t chunk) {
    RecordReader records(fd, already, chunk);
    return read_records(records, source, options, take, error, note);
}

bool parse_length_column(const std::string& text, TableOptions& options, std::string& error) {
    size_t star = text.rfind('*');
    std::string column = text.substr(0, star);
    double factor = 1;
    if (star != std::string::npos) {
        std::string f = text.substr(star + 1);
        if (parse_value(f, false, factor) != ValueKind::number || !(factor > 0) || !std::isfinite(factor)) {
            error = "the factor after '*' must be a positive number, not \"" + visible(f) + "\"";
            return false;
        }
    }
    while (!column.empty() && column.back() == ' ') column.pop_back();
    if (column.empty()) {
        error = "wants COLUMN or COLUMN*FACTOR, a header name or a 1-based number";
        return false;
    }
    options.half_length_column = column;
    options.half_length_factor = factor;
    return true;
}
