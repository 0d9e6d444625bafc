/*
 * Converts between text and centre records. The parser cuts the text into lines, splits each into
 * fields that are views into the caller's text, and turns three fields into one record. A reason
 * string carries the outcome of each step: while it is empty the line is good, and the first one
 * filled ends the parse. The formatter goes the other way, one line per record.
 */
#include "convert/centres_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits on runs of blanks and on single commas with blanks around them; an empty field
// between two commas, or after a trailing comma, is an error.
bool split_fields(std::string_view line, std::vector<std::string_view>& fields, std::string& why) {
    // The caller reuses one vector for all lines, so the fields of the previous line must go
    // first.
    fields.clear();
    size_t at = 0, n = line.size();
    auto skip_blanks = [&] { while (at < n && is_blank(line[at])) ++at; };
    skip_blanks();
    while (at < n) {
        // The comma that follows a field is consumed below, so one met here is either leading or
        // the second in a row, as in "1,,2".
        if (line[at] == ',') {
            why = "empty field";
            return false;
        }
        size_t start = at;
        while (at < n && !is_blank(line[at]) && line[at] != ',') ++at;
        fields.push_back(line.substr(start, at - start));
        skip_blanks();
        if (at < n && line[at] == ',') {
            ++at;
            skip_blanks();
            // The line ended right after a comma, as in "1,2,": the loop would stop without
            // noticing the missing field.
            if (at == n) {
                why = "empty field";
                return false;
            }
        }
    }
    return true;
}

bool parse_float(std::string_view field, float& value) {
    if (!field.empty() && field[0] == '+') field.remove_prefix(1);  // from_chars takes no plus sign
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be used up, which refuses "1.5x"; from_chars also accepts "inf" and
    // "nan", which isfinite turns away.
    return ec == std::errc() && end == field.data() + field.size() && std::isfinite(value);
}

const char* const kFieldNames[3] = {"x", "y", "angle"};

bool is_header(const std::vector<std::string_view>& fields) {
    if (fields.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        std::string_view f = fields[size_t(i)];
        std::string_view want = kFieldNames[i];
        if (f.size() != want.size()) return false;
        // Setting bit 0x20 lower-cases an ASCII letter ('X' 0x58 becomes 'x' 0x78), so "X,Y,Angle"
        // is a header too.
        for (size_t k = 0; k < f.size(); ++k)
            if ((f[k] | 0x20) != want[k]) return false;
    }
    return true;
}

// Empty when the fields are a record, else the reason.
std::string parse_record(const std::vector<std::string_view>& fields, CentreRecord& r) {
    if (fields.size() != 3)
        return "expected 3 numbers (x y angle), found " + std::to_string(fields.size());
    // Same order as kFieldNames, so the message names the field that failed. A failure can leave
    // `r` partly filled; the caller then drops it.
    float* values[3] = {&r.x, &r.y, &r.angle};
    for (size_t i = 0; i < 3; ++i)
        if (!parse_float(fields[i], *values[i]))
            return std::string(kFieldNames[i]) + " \"" + std::string(fields[i]) + "\" is not a finite number in float range";
    return "";
}

}  // namespace

bool parse_centres_text(std::string_view text, const std::string& source, std::vector<CentreRecord>& records,
                        std::string& error) {
    records.clear();
    std::vector<std::string_view> fields;
    // Cleared by the first header or record; a later "x,y,angle" line is parsed as numbers and
    // fails.
    bool header_allowed = true;
    size_t line_number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos: substr took the rest, and the whole remainder
        // is removed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before any line is skipped, so messages match the line numbers an editor shows.
        ++line_number;
        // Lines ending in CR LF would otherwise carry the CR into the last field and fail as a
        // number.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;

        std::string why;
        CentreRecord r;
        if (split_fields(line, fields, why)) {
            if (header_allowed && is_header(fields)) {
                header_allowed = false;
                continue;
            }
            why = parse_record(fields, r);
        }
        if (why.empty() && records.size() == kMaxRecords)
            why = "more than " + std::to_string(kMaxRecords) + " centres, the most a centres file holds";
        if (!why.empty()) {
            // For example: c.csv:3: expected 3 numbers (x y angle), found 2: "1 2"
            error = source + ":" + std::to_string(line_number) + ": " + why + ": \"" + std::string(line) + "\"";
            records.clear();
            return false;
        }
        header_allowed = false;
        records.push_back(r);
    }
    return true;
}

std::string format_centres_text(const std::vector<CentreRecord>& records) {
    std::string text;
    // Enough for finite floats: at most 15 characters each, as in -1.17549435e-38, so 45 with two
    // spaces, a newline and the terminator make 49.
    char line[64];
    for (const CentreRecord& r : records) {
        // 9 significant digits identify every float exactly.
        int n = std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", double(r.x), double(r.y), double(r.angle));
        text.append(line, size_t(n));
    }
    return text;
}
