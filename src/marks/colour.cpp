/*
 * Reads a colour from text typed in either of two forms. Text shaped like a hex colour has its
 * digits decoded first; whatever fails that falls through to a lookup by name. The same table of
 * names serves the lookup and the list in the error message. The colour is written only on
 * success, the message only on failure.
 */
#include "marks/colour.h"

namespace {

struct NamedColour {
    const char* name;
    Rgb colour;
};

constexpr NamedColour kNames[] = {
    {"red", {255, 0, 0}},      {"green", {0, 255, 0}},    {"blue", {0, 0, 255}},
    {"cyan", {0, 255, 255}},   {"magenta", {255, 0, 255}}, {"yellow", {255, 255, 0}},
    {"orange", {255, 128, 0}}, {"white", {255, 255, 255}}, {"black", {0, 0, 0}},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lower(std::string_view text) {
    std::string s(text);
    // Shifts only ASCII letters, whatever the locale; names in kNames must be lower case to match.
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

}  // namespace

bool parse_colour(std::string_view text, Rgb& colour, std::string& error) {
    if (text.size() == 7 || text.size() == 4) {
        if (text[0] == '#') {
            int d[6];
            size_t n = text.size() - 1;
            bool ok = true;
            // The first bad digit stops the decoding and leaves the rest of d unset, so d is read
            // only while ok holds.
            for (size_t i = 0; i < n; ++i) ok = ok && (d[i] = hex_digit(text[i + 1])) >= 0;
            if (ok && n == 6) {
                colour = {uint8_t(d[0] * 16 + d[1]), uint8_t(d[2] * 16 + d[3]), uint8_t(d[4] * 16 + d[5])};
                return true;
            }
            if (ok && n == 3) {
                // A short digit stands for itself doubled: 8 gives 8 * 17 = 136, as 88 does.
                colour = {uint8_t(d[0] * 17), uint8_t(d[1] * 17), uint8_t(d[2] * 17)};
                return true;
            }
        }
    }
    std::string name = lower(text);
    for (const NamedColour& c : kNames)
        if (name == c.name) {
            colour = c.colour;
            return true;
        }
    // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on assigning a short literal here.
    error.clear();
    error.push_back('\'');
    error.append(text);
    error += "' is not a colour: give #rrggbb, #rgb or one of";
    for (const NamedColour& c : kNames) error += std::string(" ") + c.name;
    return false;
}
