// The colours of marks, and the one painter of marks onto a picture's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "marks/colour.h"
#include "marks/mark.h"

// The colours that classes without one of their own, and tracks, take in turn.
constexpr uint32_t kSharedColours = 10;
// Ten colours apart from one another, from the default bars' red and from the axis' cyan.
constexpr Rgb kClassPalette[kSharedColours] = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {148, 103, 189}, {140, 86, 75},
    {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {255, 255, 0},  {255, 255, 255},
};

struct Palette {
    Rgb cross{255, 0, 0};
    Rgb axis{0, 255, 255};
    Rgb centre{255, 255, 0};
    Rgb object_outline{255, 255, 0};
    Rgb mark_outline{0, 0, 0};
    Rgb glyph{213, 94, 0};
    std::vector<Rgb> classes = {};  // colour index k of a mark is classes[k - 1]
};

// The colour a marked pixel takes: its class's where its colour index names one of the palette's
// classes, else its kind's own.
Rgb mark_rgb(Mark mark, const Palette& palette);

// Paints the marked pixels of `n` pixels: 3 bytes a pixel in their colours, or 1 byte a pixel
// (a gray picture) in centremark's mark value, markers only (kind_traits).
void paint_rgb(uint8_t* rgb, const Mark* marks, size_t n, const Palette& palette);
void paint_gray(uint8_t* gray, const Mark* marks, size_t n);
