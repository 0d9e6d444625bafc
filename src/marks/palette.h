// The colours of marks, and the one painter of marks onto a picture's pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "marks/colour.h"
#include "marks/mark.h"

struct Palette {
    Rgb cross{255, 0, 0};
    Rgb axis{0, 255, 255};
    Rgb centre{255, 255, 0};
    Rgb object_outline{255, 255, 0};
    Rgb mark_outline{0, 0, 0};
    Rgb glyph{213, 94, 0};
    std::vector<Rgb> classes = {};  // colour index k of a mark is classes[k - 1]
    std::vector<Rgb> shared = {};   // what classes without a colour of their own, and tracks, take in turn
};

// The palettes of classes and tracks --palette names; the first is the default.
constexpr const char* kPaletteNames[] = {"okabe-ito", "tab10", "tol"};
// The colours of palette `name` (one of kPaletteNames) in their order, less those equal to a colour
// `in_use` gives the axis line, the rings, the outlines or the centre; empty for an unknown name.
std::vector<Rgb> shared_colours(const std::string& name, const Palette& in_use);

// The colour a marked pixel takes: its class's where its colour index names one of the palette's
// classes, else its kind's own.
Rgb mark_rgb(Mark mark, const Palette& palette);

// Paints the marked pixels of `n` pixels: 3 bytes a pixel in their colours, or 1 byte a pixel
// (a gray picture) in centremark's mark value, markers only (kind_traits).
void paint_rgb(uint8_t* rgb, const Mark* marks, size_t n, const Palette& palette);
void paint_gray(uint8_t* gray, const Mark* marks, size_t n);
