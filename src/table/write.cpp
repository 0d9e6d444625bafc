/*
 * Formats centres as lines of comma- or blank-separated values, and quotes single CSV fields where
 * their content needs it.
 */
#include <cmath>
#include <cstdio>

#include "platform/text.h"
#include "table/fields.h"
#include "table/table.h"

std::string value_text(float v) {
    if (std::isnan(v)) return nan_text(v);
    return short_number(double(v), 9);  // 9 significant digits identify every float exactly
}

std::string format_table(const std::vector<TableCentre>& centres, TableFormat format) {
    const bool csv = format == TableFormat::csv;
    const char sep = csv ? ',' : ' ';
    std::string text = csv ? "x,y,angle\n" : "";
    for (const TableCentre& c : centres) {
        text += value_text(c.x);
        text += sep;
        text += value_text(c.y);
        text += sep;
        // A missing angle is written as a NaN word, not left blank, so each line keeps three
        // fields.
        text += value_text(c.angle);
        text += '\n';
    }
    return text;
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    // The field a"b comes out as "a""b"; an empty field has already been returned unquoted.
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}
