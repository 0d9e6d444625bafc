/*
 * Settles the colour of a mark and writes it over a picture's pixels in place, leaving the bytes
 * of other pixels as they were. For colour pictures a class colour is preferred and the kind's own
 * is the fallback; gray pictures need no palette. Separately, it supplies the named colour lists
 * that classes and tracks draw on.
 */
#include "marks/palette.h"

#include <algorithm>
#include <iterator>

#include "annotate/draw.h"

namespace {

// Okabe and Ito's eight less their black (the rings') and yellow (the centre's and the outlines'),
// then colours well apart from them and from one another.
constexpr Rgb kOkabeIto[] = {
    {230, 159, 0}, {86, 180, 233}, {0, 158, 115}, {0, 114, 178}, {213, 94, 0},
    {204, 121, 167}, {153, 153, 153}, {136, 34, 85}, {51, 34, 136}, {17, 119, 51},
};
constexpr Rgb kTab10[] = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},  {148, 103, 189},
    {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207},
};
// Paul Tol's bright.
constexpr Rgb kTolBright[] = {
    {68, 119, 170}, {238, 102, 119}, {34, 136, 51}, {204, 187, 68}, {102, 204, 238}, {170, 51, 119}, {187, 187, 187},
};

// An unmarked or unknown kind drops out of the switch to black; paint_rgb skips both before
// asking.
Rgb kind_colour(MarkKind kind, const Palette& p) {
    switch (kind) {
    case MarkKind::object_outline: return p.object_outline;
    case MarkKind::mark_outline: return p.mark_outline;
    case MarkKind::glyph: return p.glyph;
    case MarkKind::bar: return p.cross;
    case MarkKind::axis: return p.axis;
    case MarkKind::centre: return p.centre;
    case MarkKind::unmarked: break;
    }
    return {};
}

}  // namespace

std::vector<Rgb> shared_colours(const std::string& name, const Palette& in_use) {
    std::vector<Rgb> all;
    if (name == "okabe-ito") all.assign(std::begin(kOkabeIto), std::end(kOkabeIto));
    else if (name == "tab10") all.assign(std::begin(kTab10), std::end(kTab10));
    else if (name == "tol") all.assign(std::begin(kTolBright), std::end(kTolBright));
    const Rgb taken[] = {in_use.axis, in_use.mark_outline, in_use.object_outline, in_use.centre};
    // Only exact matches go, and later colours move up: an axis of {0, 158, 115} removes
    // okabe-ito's third. The cross and the glyph are not in taken, so a class may share their
    // colours.
    std::erase_if(all, [&](const Rgb& c) { return std::find(std::begin(taken), std::end(taken), c) != std::end(taken); });
    return all;
}

Rgb mark_rgb(Mark mark, const Palette& palette) {
    uint32_t colour = mark.colour();
    // Zero is tested first because colour - 1 would wrap. With two classes, index 2 takes
    // classes[1] and index 3 falls back to the kind.
    return colour && colour <= palette.classes.size() ? palette.classes[colour - 1] : kind_colour(mark.kind(), palette);
}

void paint_rgb(uint8_t* rgb, const Mark* marks, size_t n, const Palette& palette) {
    for (size_t i = 0; i < n; ++i)
        if (marks[i].marked() && marks[i].known()) {
            const Rgb c = mark_rgb(marks[i], palette);
            rgb[3 * i] = c.r;
            rgb[3 * i + 1] = c.g;
            rgb[3 * i + 2] = c.b;
        }
}

void paint_gray(uint8_t* gray, const Mark* marks, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (marks[i].of_marker()) gray[i] = kMarkValue;
}
