// The colours of a review picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// "#rrggbb", "#rgb" or one of a few names (red, green, blue, cyan, magenta, yellow, orange, white,
// black), in any case. False with a message naming what is accepted.
bool parse_colour(std::string_view text, Rgb& colour, std::string& error);
