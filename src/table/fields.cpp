/*
 * Cuts table text into records and fields and reads the fields as numbers. A Cursor carries the
 * position and line number through the calls: skip_to_record stops at a line with data,
 * find_delimiter looks at that line without moving, and read_record takes it and passes its end.
 * The parse functions work on single fields and keep no state.
 */
#include "table/fields.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool is_line_end(char ch) { return ch == '\n' || ch == '\r'; }

// Moves past the line end at `c` (LF, CRLF or a lone CR), if there is one.
void pass_line_end(Cursor& c) {
    size_t n = c.text.size();
    if (c.at < n && c.text[c.at] == '\r') {
        ++c.at;
        if (c.at < n && c.text[c.at] == '\n') ++c.at;
        // CRLF is passed as a pair and so counts as one line.
        ++c.line;
    } else if (c.at < n && c.text[c.at] == '\n') {
        ++c.at;
        ++c.line;
    }
}

void skip_line(Cursor& c) {
    while (c.at < c.text.size() && !is_line_end(c.text[c.at])) ++c.at;
    pass_line_end(c);
}

char separator(Delimiter d) {
    switch (d) {
    case Delimiter::tab: return '\t';
    case Delimiter::semicolon: return ';';
    case Delimiter::comma: return ',';
    case Delimiter::blanks: break;
    }
    // Zero tells read_record that runs of blanks part the fields, not a single character.
    return 0;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Folds ASCII letters alone, whatever the locale; `lower` must be in lower case already.
bool equals_lower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i] >= 'A' && s[i] <= 'Z' ? char(s[i] + 32) : s[i];
        if (ch != lower[i]) return false;
    }
    return true;
}

// The number text from_chars can take: no blanks, no leading '+', a decimal comma made a point.
// False for an empty field.
bool number_text(std::string_view field, bool decimal_comma, std::string& out) {
    field = trim_spaces(field);
    // The plus of "+-5" stays, so that from_chars refuses the text and does not read it as -5.
    if (!field.empty() && field[0] == '+' && (field.size() == 1 || field[1] != '-')) field.remove_prefix(1);
    out.assign(field);
    // A lone comma is taken as decimal: "3,14" becomes "3.14". "1,234,567" and "1.234,5" stay as
    // they are and fail as numbers later.
    if (decimal_comma && out.find('.') == std::string::npos) {
        size_t comma = out.find(',');
        if (comma != std::string::npos && out.find(',', comma + 1) == std::string::npos) out[comma] = '.';
    }
    return !out.empty();
}

}  // namespace

const char* delimiter_name(Delimiter d) {
    switch (d) {
    case Delimiter::tab: return "tabs";
    case Delimiter::semicolon: return "semicolons";
    case Delimiter::comma: return "commas";
    case Delimiter::blanks: break;
    }
    return "blanks";
}

bool skip_to_record(Cursor& c) {
    size_t n = c.text.size();
    while (c.at < n) {
        // Looks ahead with `p` and leaves the cursor at the line's start, because a leading tab
        // may stand for an empty first field.
        size_t p = c.at;
        while (p < n && (c.text[p] == ' ' || c.text[p] == '\t')) ++p;
        if (p < n && !is_line_end(c.text[p]) && c.text[p] != '#') return true;
        skip_line(c);
    }
    return false;
}

Delimiter find_delimiter(const Cursor& c) {
    bool tab = false, semicolon = false, comma = false, quoted = false;
    size_t end = c.at;
    for (; end < c.text.size() && !is_line_end(c.text[end]); ++end) {
        char ch = c.text[end];
        if (ch == '"') quoted = !quoted;
        else if (!quoted) {
            tab |= ch == '\t';
            semicolon |= ch == ';';
            comma |= ch == ',';
        }
    }
    // Semicolons go before commas, so "1,5;2,5" is two fields with decimal commas. Separators
    // inside quotes were not counted.
    if (semicolon && !tab) return Delimiter::semicolon;
    if (comma && !tab) return Delimiter::comma;
    if (!tab) return Delimiter::blanks;
    if (semicolon || comma) return Delimiter::tab;
    // Tabs alone: blanks after all when the tab-separated fields hold blank-separated numbers.
    Cursor line{c.text.substr(0, end), c.at, c.line};
    // "1 2\t3 4" has 2 fields by tabs and 4 by blanks, all numbers, so blanks win. "cell A\t5"
    // stays with tabs because "cell" is no number, and "1\t2" because blanks give no more fields.
    std::vector<std::string> by_tabs, by_blanks;
    std::string_view record;
    Cursor again = line;
    if (!read_record(line, Delimiter::tab, by_tabs, record).empty()) return Delimiter::tab;
    if (!read_record(again, Delimiter::blanks, by_blanks, record).empty()) return Delimiter::tab;
    if (by_blanks.size() <= by_tabs.size()) return Delimiter::tab;
    double v;
    for (const std::string& f : by_blanks)
        if (parse_value(f, false, v) == ValueKind::not_a_number) return Delimiter::tab;
    return Delimiter::blanks;
}

// Returns "" or the reason the record is malformed. Either way the cursor moves past what was
// read, so a caller can go on; after an error `fields` may be incomplete.
std::string read_record(Cursor& c, Delimiter d, std::vector<std::string>& fields, std::string_view& record) {
    fields.clear();
    const std::string_view text = c.text;
    const size_t n = text.size(), start = c.at;
    const char sep = separator(d);
    auto blank = [d](char ch) { return ch == ' ' || (ch == '\t' && d != Delimiter::tab); };
    auto field_end = [&](char ch) { return is_line_end(ch) || (sep ? ch == sep : blank(ch)); };
    std::string why;
    size_t& at = c.at;
    for (;;) {
        while (at < n && blank(text[at])) ++at;
        // Trailing blanks add no field when blanks are the delimiter. With a separator, "a,b," has
        // three fields, the last one empty.
        if (sep == 0 && (at == n || is_line_end(text[at]))) break;
        std::string& field = fields.emplace_back();
        if (at < n && text[at] == '"') {
            ++at;
            for (;;) {
                // A quoted field may span lines, so an open quote is only noticed at the end of
                // the text, with everything up to there consumed.
                if (at == n) {
                    why = "the quote that opens field " + std::to_string(fields.size()) + " is never closed";
                    break;
                }
                char ch = text[at++];
                if (ch == '"') {
                    if (at < n && text[at] == '"') {
                        field += '"';
                        ++at;
                        continue;
                    }
                    break;
                }
                field += ch;
                // Line ends inside quotes count as well: CRLF at its LF, a lone CR by itself.
                if (ch == '\n' || (ch == '\r' && (at == n || text[at] != '\n'))) ++c.line;
            }
            if (!why.empty()) break;
            while (at < n && blank(text[at])) ++at;
            if (at < n && !field_end(text[at])) {
                why = "text follows the closing quote of field " + std::to_string(fields.size());
                while (at < n && !is_line_end(text[at])) ++at;
                break;
            }
        } else {
            size_t s = at;
            while (at < n && !field_end(text[at])) ++at;
            size_t e = at;
            while (e > s && blank(text[e - 1])) --e;
            field.assign(text.substr(s, e - s));
        }
        if (sep && at < n && text[at] == sep) {
            ++at;
            continue;
        }
        if (sep) break;
    }
    // A view into the cursor's text without the line end, valid only while that text lives.
    record = text.substr(start, at - start);
    pass_line_end(c);
    return why;
}

std::string nan_text(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const uint32_t payload = bits & 0x7FFFFF;
    std::string text = bits >> 31 ? "-nan" : "nan";
    // 0x400000 is the payload parse_nan gives a bare "nan", so it needs no suffix. Others are
    // spelled out, as "nan(0x1)", and read back to the same bits. `v` must be a NaN.
    if (payload == 0x400000) return text;
    char hex[16];
    std::snprintf(hex, sizeof hex, "(0x%X)", unsigned(payload));
    return text + hex;
}

bool parse_nan(std::string_view field, float& value) {
    field = trim_spaces(field);
    bool negative = !field.empty() && field[0] == '-';
    if (!field.empty() && (field[0] == '-' || field[0] == '+')) field.remove_prefix(1);
    if (field.size() < 3 || !equals_lower(field.substr(0, 3), "nan")) return false;
    field.remove_prefix(3);
    uint32_t payload = 0x400000;
    if (!field.empty()) {
        if (field.size() < 3 || field.front() != '(' || field.back() != ')') return false;
        std::string_view inside = field.substr(1, field.size() - 2);
        int base = 10;
        if (inside.size() > 2 && inside[0] == '0' && (inside[1] == 'x' || inside[1] == 'X')) {
            inside.remove_prefix(2);
            base = 16;
        }
        auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), payload, base);
        // A payload of 0 would make the bits an infinity, and one above 0x7FFFFF would run into
        // the exponent.
        if (ec != std::errc() || end != inside.data() + inside.size() || payload == 0 || payload > 0x7FFFFF)
            return false;
    }
    // "-nan(0x1)" becomes 0xFF800001: sign, exponent all ones, payload.
    uint32_t bits = (negative ? 0x80000000u : 0) | 0x7F800000u | payload;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

ValueKind parse_value(std::string_view field, bool decimal_comma, double& value) {
    // Most fields are plain numbers: read in place when from_chars takes the whole field, which
    // then means what the full reading below makes of it.
    if (!field.empty() && field.front() != ' ' && field.back() != ' ' && !decimal_comma) {
        // Only a digit or a point after an optional minus goes this way, so "nan" and "inf" get
        // the full reading.
        const char c = field.front() == '-' && field.size() > 1 ? field[1] : field.front();
        if ((c >= '0' && c <= '9') || c == '.') {
            auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
            if (ec == std::errc() && end == field.data() + field.size()) return ValueKind::number;
        }
    }
    // The attempt above may have left a partial value, such as 12 from "12abc".
    value = NAN;
    std::string t;
    if (!number_text(field, decimal_comma, t)) return ValueKind::missing;
    if (float nan; parse_nan(t, nan)) return ValueKind::missing;
    if (equals_lower(t, "nan") || equals_lower(t, "-nan") || equals_lower(t, "na") || equals_lower(t, "n/a"))
        return ValueKind::missing;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        value = NAN;
        return ValueKind::not_a_number;
    }
    // Well-formed but beyond a double, as "1e999"; `value` stays NaN.
    if (ec == std::errc::result_out_of_range) return ValueKind::out_of_range;
    return std::isnan(value) ? ValueKind::missing : ValueKind::number;
}

// Stricter than parse_value: infinities, NaNs and numbers beyond a float are all refused. `value`
// may be changed even when this returns false.
bool parse_float(std::string_view field, bool decimal_comma, float& value) {
    std::string t;
    if (!number_text(field, decimal_comma, t)) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && std::isfinite(value);
}

