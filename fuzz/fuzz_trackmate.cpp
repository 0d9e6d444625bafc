// Fuzz target: arbitrary bytes through the TrackMate XML reader, with options taken from the first
// byte. A success gives finite positions, no angle, frames rounded from finite values, and line
// numbers that never fall; a failure gives one line that starts with the source name, and no spots.
#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "table/trackmate_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TableOptions options;
    if (data[0] & 1) options.pixel_size_x = options.pixel_size_y = 0.25;
    if (data[0] & 2) options.origin = PixelOrigin::corner;
    if (data[0] & 4) options.frame_interval = 0.5;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    TrackmateSpots spots;
    std::string error, note;
    if (!read_trackmate_xml(text, "t", options, spots, error, note)) {
        FUZZ_CHECK(spots.centres.empty());
        FUZZ_CHECK(error.rfind("t:", 0) == 0 && error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(error.empty());
    uint64_t last = 0;
    for (const TableCentre& c : spots.centres) {
        FUZZ_CHECK(std::isfinite(c.x) && std::isfinite(c.y) && std::isnan(c.angle));
        FUZZ_CHECK(c.line >= last && c.track >= -1);
        last = c.line;
    }
    return 0;
}
