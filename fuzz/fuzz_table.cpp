// Fuzz target: arbitrary text through the table reader, with options taken from the first byte.
// A success gives finite x and y and growing line numbers, and what format_table writes of it
// reads back to the same floats, bit for bit, in both formats; a failure gives one
// line that starts with the source name, and no centres. Read from a file a few bytes at a time,
// the text gives the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "table/table.h"

namespace {

// Every bit: a NaN's sign and payload too.
bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TableOptions options_from(uint8_t b) {
    TableOptions o;
    o.no_angle = b & 1;
    o.radians = b & 2;
    o.clockwise = b & 4;
    if (b & 8) o.angle_offset = 90;
    if (b & 16) o.pixel_size_x = o.pixel_size_y = 0.5;
    if (b & 32) o.origin = PixelOrigin::centre;
    const TablePreset presets[4] = {TablePreset::automatic, TablePreset::none, TablePreset::skimage, TablePreset::opencv};
    o.from = presets[b >> 6];
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TableOptions options = options_from(data[0]);
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<TableCentre> centres;
    std::string error, note;
    bool ok = read_table(text, "t", options, centres, error, note);
    // Read from a file as it goes, a few bytes at a time: the same outcome (a file inflates a
    // gzipped table first, which text in memory is not).
    if (static int fd = memfd_create("fuzz_table", 0); fd >= 0 && text.substr(0, 2) != "\x1F\x8B" && ::ftruncate(fd, 0) == 0 &&
        ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
        std::vector<TableCentre> streamed;
        std::string streamed_error, streamed_note;
        bool streamed_ok = read_table_file(fd, {}, "t", options, [&](const TableCentre& c) { streamed.push_back(c); },
                                           streamed_error, streamed_note, 1 + data[0] % 5);
        FUZZ_CHECK(streamed_ok == ok && streamed_error == error && streamed_note == note);
        FUZZ_CHECK(!ok || streamed.size() == centres.size());
        for (size_t k = 0; ok && k < centres.size(); ++k)
            FUZZ_CHECK(same(streamed[k].x, centres[k].x) && same(streamed[k].y, centres[k].y) &&
                       same(streamed[k].angle, centres[k].angle) && streamed[k].line == centres[k].line);
    }
    if (!ok) {
        FUZZ_CHECK(centres.empty());
        FUZZ_CHECK(error.rfind("t", 0) == 0 && error.find('\n') == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(error.empty());
    uint64_t last = 0;
    for (const TableCentre& c : centres) {
        FUZZ_CHECK(std::isfinite(c.x) && std::isfinite(c.y));
        FUZZ_CHECK(c.line > last);
        last = c.line;
    }
    for (TableFormat format : {TableFormat::csv, TableFormat::text}) {
        std::vector<TableCentre> back;
        FUZZ_CHECK(read_table(format_table(centres, format), "w", {}, back, error, note));
        FUZZ_CHECK(back.size() == centres.size());
        for (size_t k = 0; k < back.size(); ++k)
            FUZZ_CHECK(same(back[k].x, centres[k].x) && same(back[k].y, centres[k].y) &&
                       same(back[k].angle, centres[k].angle));
    }
    return 0;
}
