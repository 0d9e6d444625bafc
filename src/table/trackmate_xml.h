// TrackMate's XML export: Model/AllSpots/SpotsInFrame/Spot with FRAME, POSITION_X, POSITION_Y (in
// the model's spatial units), Model/AllTracks/Track/Edge linking spots by ID, and
// Settings/ImageData with the calibration (pixelwidth, pixelheight, timeinterval). Read by expat as
// a stream of elements: nothing but the spots is kept, and a file that declares entities is
// refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "table/table.h"

struct TrackmateSpots {
    std::vector<TableCentre> centres;  // frame and track set; angle NaN; `line` the spot's line
    double frame_interval = 0;         // ImageData's timeinterval, 0 when not given
};

// Whether `text` starts as XML does (after a byte-order mark and blanks).
bool looks_like_xml(std::string_view text);

// The spots of `text`. Positions are divided by the pixel size (--pixel-size, else ImageData's
// pixelwidth and pixelheight), then + 0.5 for TrackMate's centre origin (unless --origin corner).
// Spots whose VISIBILITY is 0 (filtered out in TrackMate) are left out, and `note` says how many.
bool read_trackmate_xml(std::string_view text, const std::string& source, const TableOptions& options,
                        TrackmateSpots& spots, std::string& error, std::string& note);
