/*
 * Reads one picture's detections from a file or standard input, choosing the reader by the first
 * bytes. read_centres opens the input and takes up to kHeaderBytes from it; read_from then tries a
 * centres file, XML and finally a table. The bytes taken are gone from the stream, which may not
 * allow seeking, so each branch has to put them in front of what it reads next.
 */
#include "review/centres.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "arrayfile/arraycheck.h"
#include "table/gzip.h"
#include "platform/fileio.h"
#include "table/trackmate_xml.h"
#include "table/trackmate_xml.h"

namespace {

// A table is text, which never holds the bytes 04 00 where a centres file has its element size.
bool looks_like_centres_file(const uint8_t* head, size_t n) { return n >= kHeaderBytes && head[6] == 4 && head[7] == 0; }

bool read_centres_file(const std::string& path, const std::vector<uint8_t>& bytes, const TableOptions& options,
                       std::vector<TableCentre>& centres, std::string& error) {
    // Only the head is handed over, along with the full size. The record count comes from this
    // check and is used only once centres_problem is empty.
    ArrayCheck check = check_array(bytes.data(), std::min(bytes.size(), kCentresHeadBytes), bytes.size());
    if (!check.centres_problem.empty()) {
        error = path + ": not a valid centres file: " + check.centres_problem;
        return false;
    }
    centres.resize(check.records);
    for (uint32_t k = 0; k < check.records; ++k) {
        CentreRecord r = decode_centre_record(bytes.data() + kCentresHeadBytes + size_t(k) * kRecordBytes);
        TableCentre& c = centres[k];
        c.x = r.x;
        c.y = r.y;
        c.angle = r.angle;
        c.table_x = r.x;
        c.table_y = r.y;
        c.table_angle = r.angle;
        // With a flip height of 100, a y of 30 becomes 70, while table_y keeps 30 for reporting.
        if (options.flip_height) c.y = float(*options.flip_height - double(r.y));
    }
    return true;
}

// The centres from `in`, whose first `n` bytes are `head`.
bool read_from(InputFile& in, const uint8_t* head, size_t n, const std::string& path, const TableOptions& options,
               std::vector<TableCentre>& centres, std::string& note, std::string& error) {
    if (looks_like_centres_file(head, n)) {
        std::vector<uint8_t> bytes;
        if (read_to_end(in, bytes) != DataRead::ok) {
            error = path + ": not enough memory to read it";
            return false;
        }
        bytes.insert(bytes.begin(), head, head + n);
        return read_centres_file(path, bytes, options, centres, error);
    }
    if (looks_like_xml(std::string_view(reinterpret_cast<const char*>(head), n))) {
        // TrackMate's XML export: its text in memory, its elements parsed as a stream.
        std::vector<uint8_t> bytes;
        if (read_to_end(in, bytes) != DataRead::ok) {
            error = path + ": not enough memory to read it";
            return false;
        }
        bytes.insert(bytes.begin(), head, head + n);
        TrackmateSpots spots;
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!read_trackmate_xml(text, path == "-" ? "(standard input)" : path, options, spots, error, note)) return false;
        // Replaced only on success, so a failed parse leaves the caller's list empty.
        centres = std::move(spots.centres);
        return true;
    }
    // A table is read as it goes; only its centres are kept.
    std::string_view already(reinterpret_cast<const char*>(head), n);
    auto take = [&](const TableCentre& c) { centres.push_back(c); };
    if (read_table_file(in.fd, already, path == "-" ? "(standard input)" : path, options, take, error, note)) return true;
    // `take` may already have added centres before the table failed; a partial list must not reach
    // the caller.
    centres = {};
    return false;
}

}  // namespace

bool read_centres(const std::string& path, const TableOptions& options, std::vector<TableCentre>& centres,
                  std::string& note, std::string& error) {
    centres.clear();
    note.clear();
    InputFile in;
    // Cleared so that a refusal which sets no errno can be told from a system error; it is then
    // reported as a directory.
    errno = 0;
    if (path == "-") {
        in.fd = 0;
    } else if (!open_input(path, in)) {
        error = path + ": cannot open: " + (errno ? std::strerror(errno) : "is a directory");
        return false;
    }
    uint8_t head[kHeaderBytes];
    // A short input gives fewer bytes than asked, so later code goes by `n`, not by the array's
    // size.
    size_t n = read_up_to(in.fd, head, sizeof head);
    bool ok = false;
    try {
        ok = read_from(in, head, n, path, options, centres, note, error);
    } catch (const std::bad_alloc&) {
        centres = {};
        error = (path == "-" ? "(standard input)" : path) + ": not enough memory to read the table";
    }
    // Standard input was not opened here and stays open.
    if (in.fd != 0) close_input(in);
    return ok;
}
