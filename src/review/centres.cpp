#include "review/centres.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "arrayfile/arraycheck.h"
#include "table/gzip.h"
#include "platform/fileio.h"
#include "table/trackmate_xml.h"

namespace {

bool load(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    InputFile in;
    errno = 0;
    if (path == "-") {
        in.fd = 0;
    } else if (!open_input(path, in)) {
        error = path + ": cannot open: " + (errno ? std::strerror(errno) : "is a directory");
        return false;
    }
    DataRead r = read_to_end(in, bytes);
    if (in.fd != 0) close_input(in);
    if (r != DataRead::ok) {
        error = path + ": not enough memory to read it";
        return false;
    }
    if (std::string why = gunzip_in_place(bytes); !why.empty()) {
        error = path + ": " + why;
        return false;
    }
    return true;
}

// A table is text, which never holds the bytes 04 00 where a centres file has its element size.
bool looks_like_centres_file(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= kHeaderBytes && bytes[6] == 4 && bytes[7] == 0;
}

bool read_centres_file(const std::string& path, const std::vector<uint8_t>& bytes, const TableOptions& options,
                       std::vector<TableCentre>& centres, std::string& error) {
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
        if (options.flip_height) c.y = float(*options.flip_height - double(r.y));
    }
    return true;
}

}  // namespace

bool read_centres(const std::string& path, const TableOptions& options, std::vector<TableCentre>& centres,
                  std::string& note, std::string& error) {
    centres.clear();
    note.clear();
    std::vector<uint8_t> bytes;
    if (!load(path, bytes, error)) return false;
    if (looks_like_centres_file(bytes)) return read_centres_file(path, bytes, options, centres, error);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string source = path == "-" ? "(standard input)" : path;
    if (looks_like_xml(text)) {
        TrackmateSpots spots;
        if (!read_trackmate_xml(text, source, options, spots, error, note)) return false;
        centres = std::move(spots.centres);
        return true;
    }
    return read_table(text, source, options, centres, error, note);
}
