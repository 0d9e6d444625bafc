#include "marks/palette.h"

#include "annotate/draw.h"

namespace {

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

Rgb mark_rgb(Mark mark, const Palette& palette) {
    uint32_t colour = mark.colour();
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
