// What a pixel of a review's marks holds: which layer of a mark it is and, for some layers, a
// colour index. Every output kind (pictures, stacks, pyramids, the zoomable review's marks layer)
// takes its marks in this form and paints them through marks/palette.h.
#pragma once

#include <cstdint>

// The layers of a mark from the bottom up, in the order they are drawn over the picture: where two
// marks meet, the higher layer shows, at every size and every level of a pyramid.
//
// A new kind goes in at its place among the layers: its value between the layers it lies between
// (the values above it move up by one: no stored file keeps them, they live for one run), then its
// row in kind_traits below and its colour in kind_colour (marks/palette.cpp; the switch there warns
// where one is missing). At most kKindLimit kinds fit, kUnmarked among them.
enum class MarkKind : uint8_t {
    unmarked = 0,
    object_outline,  // an object's own outline (a polygon's ring, a label's boundary, a track's tail)
    mark_outline,    // the ring --mark-outline draws around a marker
    glyph,           // a comparison's square around an FP's cross, or diamond at an FN's centre
    bar,             // a bar of the cross
    axis,            // the axis line
    centre,          // the centre pixel
};
constexpr uint32_t kMarkKinds = 7;  // one past the highest MarkKind

struct KindTraits {
    // A part of a marker: --mark-outline rings it, and a gray picture shows it in centremark's
    // mark value. Outlines are neither.
    bool of_marker = false;
};

constexpr KindTraits kind_traits(MarkKind kind) {
    switch (kind) {
    case MarkKind::glyph:
    case MarkKind::bar:
    case MarkKind::axis:
    case MarkKind::centre: return {true};
    case MarkKind::unmarked:
    case MarkKind::object_outline:
    case MarkKind::mark_outline: return {false};
    }
    return {};
}

// A mark: its kind and a colour index, 0 for the kind's own colour (Palette), k in
// 1..kMarkColours for the k-th of Palette::classes (a class's or a track's). Marks are compared
// only through higher_mark, their one order: the higher kind shows; between equal kinds the higher
// colour index. Held in one byte (the kind in the low kKindBits bits, the colour index above):
// a band of marks costs what a gray band does.
//
// More colour indices than kMarkColours (classes past 31 in colours of their own, a class filter
// that keeps each class apart) take a wider `code_`: kCodeBits and the painter's labels
// (annotate/mask.h), which set marks by their code, widen with it; nothing else reads the code.
class Mark {
public:
    static constexpr uint32_t kCodeBits = 8;
    static constexpr uint32_t kKindBits = 3;
    static constexpr uint32_t kKindLimit = 1u << kKindBits;
    static_assert(kMarkKinds <= kKindLimit, "more kinds than kKindBits hold");

    constexpr Mark() = default;
    // `colour` in 0..kMarkColours.
    constexpr explicit Mark(MarkKind kind, uint32_t colour = 0)
        : code_(uint8_t(uint32_t(kind) | (colour << kKindBits))) {}

    constexpr MarkKind kind() const { return MarkKind(code_ & (kKindLimit - 1)); }
    constexpr uint32_t colour() const { return uint32_t(code_) >> kKindBits; }
    constexpr bool marked() const { return kind() != MarkKind::unmarked; }
    constexpr bool is(MarkKind k) const { return kind() == k; }
    // A valid kind: any mark made here is; a code read back may not be.
    constexpr bool known() const { return uint32_t(kind()) < kMarkKinds; }
    constexpr bool of_marker() const { return known() && kind_traits(kind()).of_marker; }

    // The stored form: what the painter sets, a marks tile's palette index, a scratch file's bytes.
    // Never compared: the order is higher_mark's.
    constexpr uint8_t code() const { return code_; }
    static constexpr Mark from_code(uint8_t code) {
        Mark m;
        m.code_ = code;
        return m;
    }
    static constexpr uint32_t kCodes = 1u << kCodeBits;
    // One past the highest code of the marks whose colour index is at most `colours`.
    static constexpr uint32_t codes_up_to(uint32_t colours) { return (colours + 1) << kKindBits; }

    constexpr bool operator==(const Mark&) const = default;

private:
    uint8_t code_ = 0;
};
static_assert(sizeof(Mark) == 1, "a mask of marks is read and written as bytes by the painter");

// Colour indices a mark can carry.
constexpr uint32_t kMarkColours = (1u << (Mark::kCodeBits - Mark::kKindBits)) - 1;

// The one that shows where a and b meet.
constexpr Mark higher_mark(Mark a, Mark b) {
    if (a.kind() != b.kind()) return uint32_t(a.kind()) > uint32_t(b.kind()) ? a : b;
    return a.colour() >= b.colour() ? a : b;
}
