// From centres to painted markers, the one way for centremark, `arrayconv mark` and Python: which
// centres become markers, and the painter that draws them into an image or a mask of labels.
#pragma once

#include <cstdint>
#include <vector>

#include "annotate/draw.h"
#include "arrayfile/arrayfile.h"

// A centre whose marker's centre lies outside the picture: its record number, from 0, and pixel.
struct OutsideCentre {
    uint64_t index = 0;
    int32_t column = 0;
    int32_t row = 0;
};

// The centres of a width x height picture: the markers of those inside, in the centres' order,
// and the others. Each centre's marker is marker_of, tested by marker_inside, as centremark does.
struct CentreSplit {
    std::vector<Marker> inside;
    std::vector<OutsideCentre> outside;  // in the centres' order
};

// `centre(k)` gives centre k (a CentreRecord) for k in [0, count).
template <class CentreAt>
CentreSplit split_centres(uint64_t count, CentreAt centre, uint32_t width, uint32_t height) {
    CentreSplit split;
    for (uint64_t k = 0; k < count; ++k) {
        CentreRecord c = centre(k);
        Marker m = marker_of(c.x, c.y, c.angle);
        if (marker_inside(m, width, height))
            split.inside.push_back(m);
        else
            split.outside.push_back({k, m.x, m.y});
    }
    return split;
}

inline CentreSplit split_centres(const std::vector<CentreRecord>& centres, uint32_t width, uint32_t height) {
    return split_centres(centres.size(), [&](uint64_t k) { return centres[k]; }, width, height);
}

// What each part of a marker sets: centremark's mark value in an image, labels in a mask. A
// centre of 0 leaves the centre pixel as the bars and the axis line left it.
struct MarkLabels {
    uint8_t bar = kMarkValue;
    uint8_t axis = kMarkValue;
    uint8_t centre = 0;
    const uint8_t* bars = nullptr;  // or one a marker: its bars' own label (a class's colour)
};

// Of markers sorted by row (sort_markers), the parts in the band of `image`: every bar, then every
// axis line, then every centre pixel, so that where labels rise in that order the higher shows.
// The same pixels whether the rows come in one band or several. With `half_lengths`, one a marker
// beside `markers`, each marker takes its own and `half_length` is the largest of them.
void paint_markers(Pixels image, int32_t half_length, const Marker* markers, size_t count, const MarkLabels& labels,
                   const int32_t* half_lengths = nullptr);
