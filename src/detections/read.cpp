/*
 * Reads the detections of a file or of standard input, whatever the format, into one Detections.
 * read_any looks at the first 64 KiB: a plain table is parsed as it is read, while anything else
 * goes through a source that can be peeked at, after inflating where it is gzip. From there
 * GeoJSON is parsed from the source, and the other formats are held whole for read_text to tell
 * apart. Rows of tables and TrackMate spots become detections in from_row. table_read goes back up
 * to read_detections, so that the vertical flip is applied once. On failure the output is emptied.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "arrayfile/arraycheck.h"
#include "arrayfile/arrayfile.h"
#include "detections/internal.h"
#include "platform/fileio.h"
#include "platform/numbers.h"
#include "table/fields.h"
#include "table/presets.h"
#include "table/trackmate_xml.h"
#include "platform/release.h"

// Gives the class's place in out.classes, appending it when the name is new, or -1 for an empty
// name. The index stores these places, so out.classes must not be reordered while names are still
// being added. The first colour given for a class stays; later ones are ignored.
int32_t ClassBook::add(const std::string& name, const uint8_t* rgb) {
    if (name.empty()) return -1;
    auto [it, fresh] = index.emplace(name, int32_t(out.classes.size()));
    if (fresh) out.classes.push_back({name});
    DetectionClass& c = out.classes[size_t(it->second)];
    if (rgb && !c.has_colour) {
        c.has_colour = true;
        c.r = rgb[0], c.g = rgb[1], c.b = rgb[2];
    }
    return it->second;
}

// Splits at the first '=': "a=b=c" gives "a" and "b=c", and "a=" gives an empty value. Without a
// key or a '=' it returns false and leaves pair as it was.
bool parse_where(const std::string& text, std::pair<std::string, std::string>& pair) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    pair = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

// Counts distinct texts. Once kKept of them are held, a new text adds to others without being
// stored, which bounds both the memory and this linear search on a column with a different value
// in each row.
void WhereValues::add(std::string_view value) {
    for (auto& [text, count] : values)
        if (text == value) {
            ++count;
            return;
        }
    if (values.size() == kKept) ++others;
    else values.push_back({std::string(value), 1});
}

std::string where_values_text(const DetectionOptions& options, const Detections& found) {
    std::string s;
    for (size_t k = 0; k < options.where.size() && k < found.where_values.size(); ++k) {
        std::vector<std::pair<std::string, uint64_t>> v = found.where_values[k].values;
        // Most frequent first; the stable sort leaves texts of equal count in the order they were
        // first met.
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        s += "; " + options.where[k].first + " holds";
        const size_t shown = std::min<size_t>(v.size(), 5);
        for (size_t i = 0; i < shown; ++i)
            s += std::string(i ? ", " : " ") + "\"" + visible(v[i].first.substr(0, 40)) + "\" (" + std::to_string(v[i].second) + ")";
        // Joins the texts that were never kept with those kept but not shown. With kept counts 9,
        // 8, 7, 6, 5, 4, 3 and others at 10, five are shown and more is 10 + 4 + 3 = 17.
        uint64_t more = found.where_values[k].others;
        for (size_t i = shown; i < v.size(); ++i) more += v[i].second;
        if (more) s += std::string(shown ? " and " : " ") + std::to_string(more) + " others";
        if (uint64_t none = found.where_values[k].missing; none)
            s += shown || more ? ", " + std::to_string(none) + " none" : " nothing in any";
    }
    return s;
}

namespace {

bool ends_with(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A table is text, which never holds the bytes 04 00 where a centres file has its element size.
bool read_centres_file(const std::string& bytes, Detections& out, std::string& error) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The check needs the head and the file's whole size, not the records themselves. What it
    // returns in records bounds the loop below.
    ArrayCheck check = check_array(data, std::min(bytes.size(), kCentresHeadBytes), bytes.size());
    if (!check.centres_problem.empty()) {
        error = "not a valid centres file: " + check.centres_problem;
        return false;
    }
    out.items.resize(check.records);
    for (uint32_t k = 0; k < check.records; ++k) {
        CentreRecord c = decode_centre_record(data + kCentresHeadBytes + size_t(k) * kRecordBytes);
        Detection& d = out.items[k];
        // A record has no text line, so line holds its number counted from 1.
        d.x = c.x, d.y = c.y, d.angle = c.angle, d.line = k + 1;
        out.add_source(c.x, c.y, c.angle);
    }
    return true;
}

// Cellpose's outlines: a line an object, "x1,y1,x2,y2,..." at pixel centres; the ring closes by
// itself.
// Cellpose's outlines: by --from cellpose, or by the name Cellpose gives them.
bool is_cellpose(const std::string& path, const DetectionOptions& options) {
    return options.cellpose || options.table.from == TablePreset::cellpose || ends_with(path, "_cp_outlines.txt");
}

// Turns each line into one detection: the numbers are moved from pixel indices to coordinates, the
// first pair is repeated to close the ring, and the centre and angle come from the ring's moments.
// Blank lines give no object but are counted, so that line matches the file. The first bad line
// ends the read with false.
bool read_cellpose(const std::string& text, const DetectionOptions& options, Detections& out, std::string& error) {
    std::vector<double> xy;
    uint64_t line = 0;
    for (size_t at = 0; at < text.size();) {
        // Without a final newline, find gives npos and the end of the text ends the row.
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view row(text.data() + at, end - at);
        at = end + 1;
        ++line;
        while (!row.empty() && (row.back() == '\r' || row.back() == ' ')) row.remove_suffix(1);
        if (row.empty()) continue;
        xy.clear();
        // The <= lets the loop look at the empty field after a trailing comma: in "1,2," p reaches
        // 4, the row's size, and that field is checked as well.
        for (size_t p = 0; p <= row.size();) {
            size_t comma = std::min(row.find(',', p), row.size());
            double v = 0;
            if (parse_value(row.substr(p, comma - p), false, v) != ValueKind::number || !std::isfinite(v)) {
                error = "line " + std::to_string(line) + ": \"" + visible(row.substr(p, comma - p).substr(0, 40)) +
                        "\" is not a pixel index; Cellpose outlines are x1,y1,x2,y2,... a line";
                return false;
            }
            // A pixel's index names its centre, which lies half a pixel further in coordinates:
            // index 10 becomes 10.5. The source values below take the 0.5 off again.
            xy.push_back(v + 0.5);
            p = comma + 1;
        }
        if (xy.size() % 2) {
            error = "line " + std::to_string(line) + ": an odd count of numbers; Cellpose outlines are x,y pairs";
            return false;
        }
        // From here on the ring has one vertex more than the line has pairs, and n counts the
        // repeated one.
        xy.push_back(xy[0]);
        xy.push_back(xy[1]);
        size_t n = xy.size() / 2;
        Moments m;
        Detection d;
        d.line = line;
        double x = 0, y = 0, angle = 0;
        double ox = xy[0], oy = xy[1];
        add_ring(xy.data(), n, ox, oy, false, m);
        // Where the moments give no centre, the mean of the vertices stands in, without the
        // closing one so that the first does not count twice. The line "10,20,14,20" gives (10.5 +
        // 14.5) / 2 = 12.5 and 20.5. Such an object has no angle.
        if (!centre_of(m, ox, oy, x, y, angle)) {
            for (size_t i = 0; i + 1 < n; ++i) x += xy[2 * i], y += xy[2 * i + 1];
            x /= double(n - 1);
            y /= double(n - 1);
            angle = std::nan("");
        }
        d.x = float(x), d.y = float(y), d.angle = float(angle);
        out.add_source(x - 0.5, y - 0.5, angle);  // in the file's pixel indices
        // Tested before anything is appended, because ring_end holds its vertex counts in 32 bits.
        // Either list may be the only one filled, so the longer one counts.
        if (keeps_rings(options) && std::max(out.vertices.size(), out.positions.size()) + n > kMaxVertices) {
            error = "line " + std::to_string(line) + ": more than " + std::to_string(kMaxVertices) +
                    " outline vertices; drop --outlines";
            return false;
        }
        if (keeps_rings(options)) {
            for (size_t i = 0; i < n && options.outlines; ++i)
                out.vertices.push_back(outline_vertex(xy[2 * i], xy[2 * i + 1], options));
            for (size_t i = 0; i < n && options.positions; ++i)
                out.positions.push_back({float(xy[2 * i]), float(xy[2 * i + 1])});
            // ring_end holds running totals: rings of 5 and 4 vertices give 5 and 9. Each object
            // here has one ring, so ring_of, which read_any began with 0, goes on 1, 2, 3, and
            // object k owns the rings from ring_of[k] up to ring_of[k + 1].
            out.ring_end.push_back(uint32_t(std::max(out.vertices.size(), out.positions.size())));
            out.ring_of.push_back(uint32_t(out.ring_end.size()));
        }
        out.items.push_back(d);
    }
    return true;
}

// Whether the header has a column of that name, as the table reader compares names.
bool has_column(const std::vector<std::string>& header, const char* name) {
    std::string want = normal_name(name);
    return std::any_of(header.begin(), header.end(), [&](const std::string& h) { return normal_name(h) == want; });
}

// Inputs without columns or properties take no --class or --where. "" or why not.
std::string no_columns(const DetectionOptions& options, const char* what) {
    if (options.class_key.empty() && options.where.empty()) return "";
    return std::string(options.class_key.empty() ? "--where" : "--class") + " reads a table's columns or GeoJSON's "
           "properties, and " + what + " has neither";
}

// CellProfiler writes Location_Center_X/Y, or only AreaShape_Center_X/Y: the latter are read by name.
void cellprofiler_columns(std::string_view text, TableOptions& table) {
    // Columns chosen by the user, or another preset, are left alone. Otherwise the table options
    // change only where the header lacks Location_Center_X and has both AreaShape columns.
    if (!table.columns.empty() || (table.from != TablePreset::automatic && table.from != TablePreset::cellprofiler)) return;
    // The header is looked for in the first 64 KiB, as much as read_any's head holds, so a table
    // read as it goes and one held whole are judged by the same bytes.
    Cursor c{text.substr(0, 1 << 16)};
    if (!skip_to_record(c)) return;
    Delimiter d = find_delimiter(c);
    std::vector<std::string> header;
    std::string_view record;
    read_record(c, d, header, record);
    if (has_column(header, "Location_Center_X")) return;
    if (!has_column(header, "AreaShape_Center_X") || !has_column(header, "AreaShape_Center_Y")) return;
    table.from = TablePreset::cellprofiler;
    table.columns = {"AreaShape_Center_X", "AreaShape_Center_Y"};
    table.no_angle = true;
}

// Up to n bytes from the start of fd; false on a read error.
bool read_head(int fd, size_t n, std::string& head, std::string& error) {
    // Loops because a pipe may hand over less than was asked for. A head shorter than n therefore
    // means that the input has ended, which plain_table relies on.
    head.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::read(fd, head.data() + got, n - got);
        if (k == 0) break;
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            error = std::string("cannot read: ") + errno_text();
            return false;
        }
        got += size_t(k);
    }
    head.resize(got);
    return true;
}

// A detection of a table's row.
Detection from_row(const TableCentre& c, const DetectionOptions& options, Detections& out, ClassBook& classes) {
    Detection d;
    d.x = c.x, d.y = c.y, d.angle = c.angle, d.line = c.line;
    // Added for each row, invalid and filtered ones too, so that the source values stay in step
    // with out.items.
    out.add_source(c.table_x, c.table_y, c.table_angle);
    d.half_length = c.half_length;
    d.invalid = c.invalid;
    // A class the table reader found (QuPath's Class), where --class names none.
    // --class and --where by the texts of their columns (TableOptions::text_columns: the class's
    // first where there is one).
    // A row that cannot be read is invalid whatever its texts say: counted once, as invalid.
    size_t first_where = options.class_key.empty() ? 0 : 1;
    out.where_values.resize(options.where.size());
    // With a class key, texts[0] is the class and condition 0 reads texts[1]; without one it reads
    // texts[0]. The loop goes on after a mismatch, so that each condition's values are counted in
    // full. One mismatch is enough to filter the row, which stays in out.items with its mark.
    for (size_t k = 0; !d.invalid && k < options.where.size(); ++k) {
        if (k + first_where >= c.texts.size()) {
            ++out.where_values[k].missing;
            continue;
        }
        out.where_values[k].add(c.texts[k + first_where]);
        if (c.texts[k + first_where] != options.where[k].second) d.filtered = true;
    }
    if (d.filtered) ++out.filtered;
    std::string_view name = c.class_name;
    if (!options.class_key.empty()) name = c.texts.empty() ? std::string_view() : std::string_view(c.texts[0]);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
        // Invalid and filtered rows get their class index too, but only the others raise its
        // count, so a class can be listed with a count of 0.
        d.class_index = classes.add(std::string(name));
        if (!d.invalid && !d.filtered) ++out.classes[size_t(d.class_index)].count;
    }
    // One entry a row, whatever its state: frames and tracks are matched to out.items by position.
    if (options.table.read_frames) {
        out.frames.push_back(c.frame);
        out.tracks.push_back(c.track);
    }
    return d;
}

// Whether the head shows a table to read as it goes: not gzip, JSON, XML, a centres file, Cellpose's
// outlines or blanks alone so far (what follows them decides).
bool plain_table(const std::string& path, const DetectionOptions& options, const std::string& head, bool gzip) {
    if (gzip || is_cellpose(path, options) ||
        (head.size() >= kHeaderBytes && head[6] == 4 && head[7] == 0))
        return false;
    // The three bytes are a UTF-8 byte order mark, which would otherwise hide a '{' or '[' behind
    // it.
    size_t first = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    first = head.find_first_not_of(" \t\r\n", first);
    bool json = first != std::string::npos && (head[first] == '{' || head[first] == '[');
    // A full 64 KiB of blanks may still be followed by JSON, so it is no plain table yet. A
    // shorter blank head is the whole input and can go to the table reader.
    bool blank = first == std::string::npos && head.size() == size_t(1) << 16;
    return !json && !blank && !looks_like_xml(head);
}

// The detections of a text held whole: a centres file, Cellpose's outlines, TrackMate's XML or a
// table.
bool read_text(std::string& text, const std::string& path, const DetectionOptions& options, TableOptions& table,
               Detections& out, ClassBook& classes, std::string& note, std::string& error, bool& table_read) {
    const std::string source = display_name(path);
    if (text.size() >= kHeaderBytes && text[6] == 4 && text[7] == 0) {
        // no_columns gives "" when neither --class nor --where was asked for, so the assignment
        // also leaves error empty on the way to success.
        if (!(error = no_columns(options, "a centres file")).empty()) return false;
        if (!read_centres_file(text, out, error)) return false;
        // These objects have no outlines. One entry more than there are items, all 0, gives each
        // object the empty range from 0 to 0.
        if (keeps_rings(options)) out.ring_of.assign(out.items.size() + 1, 0);
        return true;
    }
    if (is_cellpose(path, options))
        return (error = no_columns(options, "Cellpose's outlines")).empty() && read_cellpose(text, options, out, error);
    if (looks_like_xml(text)) {
        if (!(error = no_columns(options, "TrackMate's XML")).empty()) return false;
        // TrackMate's XML export: its text in memory, its elements parsed as a stream.
        TrackmateSpots spots;
        if (!read_trackmate_xml(text, source, table, spots, error, note)) return false;
        // The spots hold what is needed from here on; the text is let go before the items are
        // built, to keep the peak of memory down.
        release(text);
        out.items.reserve(spots.centres.size());
        for (const TableCentre& c : spots.centres) out.items.push_back(from_row(c, options, out, classes));
        if (keeps_rings(options)) out.ring_of.assign(out.items.size() + 1, 0);
        return true;
    }
    table_read = true;  // the table reader applies flip_height itself
    cellprofiler_columns(text, table);
    std::vector<TableCentre> centres;
    if (!read_table(text, source, table, centres, error, note)) return false;
    out.items.reserve(centres.size());
    for (TableCentre& c : centres) {
        out.items.push_back(from_row(c, options, out, classes));
        // A row is emptied as soon as its detection exists, so that the texts of all rows do not
        // stay beside the growing items.
        c = {};
    }
    release(centres);
    if (keeps_rings(options)) out.ring_of.assign(out.items.size() + 1, 0);
    return true;
}

bool read_any(const std::string& path, const DetectionOptions& options, Detections& out, std::string& note,
              std::string& error, bool& table_read) {
    InputFile file;
    errno = 0;
    // Standard input is descriptor 0 and was not opened here, which is why the closes below ask
    // for a descriptor above 0.
    if (path == "-") {
        file.fd = 0;
    } else if (!open_input(path, file)) {
        error = std::string("cannot open: ") + errno_text("is a directory");
        return false;
    }
    // Enough of the start to tell the formats apart and to read a long header.
    std::string head;
    if (!read_head(file.fd, 1 << 16, head, error)) {
        if (file.fd > 0) close_input(file);
        return false;
    }
    bool gzip = head.compare(0, 2, "\x1f\x8b") == 0;
    // The lower bound of the first object's rings. Readers that add rings append to it; those
    // without rings replace the whole list at their end.
    if (keeps_rings(options)) out.ring_of.push_back(0);
    ClassBook classes{out};
    const std::string source = display_name(path);
    TableOptions table = options.table;
    // The class's column must go in before those of the conditions: from_row finds the texts by
    // this order.
    if (!options.class_key.empty()) table.text_columns.push_back(options.class_key);
    for (const auto& [key, value] : options.where) table.text_columns.push_back(key);
    if (plain_table(path, options, head, gzip)) {
        table_read = true;
        cellprofiler_columns(head, table);
        // Rows are turned into detections as they are parsed, so neither the text nor a list of
        // all rows is held. A failure midway leaves items behind, which read_detections throws
        // away.
        bool ok = read_table_file(file.fd, head, source, table,
                                  [&](const TableCentre& c) { out.items.push_back(from_row(c, options, out, classes)); },
                                  error, note);
        if (file.fd > 0) close_input(file);
        if (ok && keeps_rings(options)) out.ring_of.assign(out.items.size() + 1, 0);
        return ok;
    }
    // The head has been taken from the descriptor already, and a pipe cannot be wound back, so the
    // source is given those bytes to serve first.
    PeekedSource raw(fd_source(file.fd, std::move(head)));
    std::unique_ptr<PeekedSource> inflated;
    PeekedSource* in = &raw;
    if (gzip) {
        // The inflating source takes over the raw one, and from here on only in is used, so the
        // tests below see the inflated text. A gzipped table therefore ends up in read_text.
        inflated = std::make_unique<PeekedSource>(inflate_source(raw.release(), options.max_inflate));
        in = inflated.get();
    }
    // The first byte past a UTF-8 BOM and blanks, looked for as far as the blanks go.
    const bool bom = in->peek(3) == "\xEF\xBB\xBF";
    std::string start;
    size_t first = std::string::npos;
    // Peeks at 256 bytes, then 512, 1024 and so on until something other than a blank shows, or
    // until fewer bytes come than were asked for, which means the end. Peeking consumes nothing,
    // so the parser still starts at the beginning.
    for (size_t n = 256; first == std::string::npos; n *= 2) {
        start = in->peek(n);
        first = start.find_first_not_of(" \t\r\n", bom ? 3 : 0);
        if (start.size() < n) break;
    }
    // A failed read also looks like a short peek, so the error is asked for before the format is
    // judged.
    if (!in->error().empty()) {
        error = in->error();
        return false;
    }
    if (first != std::string::npos && (start[first] == '{' || start[first] == '[')) {
        char mark[3];
        if (bom) in->read(mark, 3);  // JSON's parser takes no BOM
        if (!read_geojson(*in, options, out, classes, note, error)) return false;
        if (!note.empty()) note = source + ": " + note;
        if (out.items.empty()) note = source + ": no features in the GeoJSON";
        return true;
    }
    std::string text;
    if (!in->read_all(text)) {
        error = in->error();
        return false;
    }
    return read_text(text, path, options, table, out, classes, note, error, table_read);
}

}  // namespace

bool read_detections(const std::string& path, const DetectionOptions& options, Detections& out, std::string& note,
                     std::string& error) {
    // Results of an earlier call are dropped first, since the readers append to out.
    out = {};
    if (options.source_values) out.source = std::make_shared<SourceValues>();
    note.clear();
    error.clear();
    bool ok = false;
    bool table = false;
    try {
        ok = read_any(path, options, out, note, error, table);
    } catch (const std::bad_alloc&) {
        error = "not enough memory to read it";
    }
    // Formats other than tables are flipped here, after reading. With a height of 100, y 10.25
    // becomes 89.75. The outline positions are only told the height and flip when read. The source
    // values keep what the file says.
    if (ok && !table && options.table.flip_height) {
        for (Detection& d : out.items) d.y = float(*options.table.flip_height - double(d.y));
        out.positions.flip_y(float(*options.table.flip_height));
    }
    std::string name = display_name(path);
    if (!ok) {
        // The table reader names the file itself.
        if (error.compare(0, name.size(), name) != 0) error = name + ": " + error;
        // Whatever was read before the failure is dropped, so a caller never gets part of a file.
        out = {};
    }
    return ok;
}
