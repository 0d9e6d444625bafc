// The text layer of the table reader: line ends, comments, the delimiter, quoted fields, numbers,
// and showing a field with its invisible characters made visible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "table/records.h"

// A position in the text of a table.
struct Cursor {
    std::string_view text;
    size_t at = 0;
    uint64_t line = 1;
};

// Moves past blank lines and '#' comment lines; false at the end of the text.
bool skip_to_record(Cursor& c);

// The delimiter of the record at `c`: the first of tab, semicolon and comma outside quotes, else
// blanks. A tab between numbers in a field that holds blanks too means blanks ("1 2\t3").
Delimiter find_delimiter(const Cursor& c);

// Reads the record at `c` (one line, more when a quoted field holds a line break) into `fields` and
// moves past it. `record` is its text without the line end, for messages. Returns "" or why the
// record is malformed; the cursor is past it even then.
std::string read_record(Cursor& c, Delimiter d, std::vector<std::string>& fields, std::string_view& record);

// What a field holds as a value.
enum class ValueKind {
    number,        // a finite number or an infinity, in `value`
    missing,       // empty, NA or a NaN (parse_nan): `value` is NaN
    not_a_number,
    out_of_range,  // beyond double
};

// A NaN with every bit written out: "nan" for the quiet NaN that arithmetic makes, "-nan" for the
// same with its sign bit, else "nan(0x412345)" or "-nan(0x...)" with the 23 bits below the
// exponent.
std::string nan_text(float v);
// Whether `field` (blanks around it and case aside) is such a text, `value` then the NaN it
// names; a payload of 0 or of more than 23 bits is none (strtod reads such a text as the plain NaN).
bool parse_nan(std::string_view field, float& value);

// With `decimal_comma`, "12,5" reads as 12.5. Blanks around the number and a leading '+' are allowed.
ValueKind parse_value(std::string_view field, bool decimal_comma, double& value);

// The field as a float rounded once from its decimal text; false when that is not a finite float.
bool parse_float(std::string_view field, bool decimal_comma, float& value);

