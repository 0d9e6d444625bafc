// Detections: what a detection or segmentation step found, one object each, from the files those
// tools write. One reader serves mark, centres-to-array and Python.
//
// Formats, told apart by their first bytes (gzip is inflated on a thread of its own first):
// - A centres file (array file of x, y, angle records).
// - GeoJSON ('{' or '[' first): a FeatureCollection, a bare array of Features, or one Feature.
//   Geometries: Point and MultiPoint (each point an object, angle NaN), Polygon with holes and
//   MultiPolygon (one object: the area centroid, holes subtracted, and the major axis of the area's
//   second central moments). Coordinates as QuPath writes them: pixel corners at integers, y down,
//   the conventions of a centres file. QuPath's `nucleusGeometry` is taken with --geometry
//   nucleus (where a feature has none, its `geometry`). The class is `properties.classification`:
//   its `name`, or its `names` joined by ": " (QuPath 0.4 and later), with its colour from `color`
//   [r, g, b] or `colorRGB` (QuPath 0.3, packed 0xAARRGGBB). Numbers beyond a double, strings over
//   64 MiB, nesting deeper than 64, rings that do not close and empty geometries are refused with
//   the feature's number.
// - TrackMate's XML export ('<' first), with each spot's frame and track.
// - Cellpose outlines (`*_cp_outlines.txt`, or --from cellpose): one object a line,
//   x1,y1,x2,y2,... in pixel indices (a vertex at a pixel's centre, so + 0.5), a closed ring.
// - Anything else is a table, read by the table reader with its presets.
// Label images (each pixel its object's number, 0 the background) are read by read_labels.
//
// An object's angle is NaN (the cross alone) where its two axes are nearly equal:
// (l1 - l2) / (l1 + l2) < 1e-6 for the eigenvalues l1 >= l2 of its second central moments.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "table/table.h"

// One object, in the conventions of a centres file (x a column, y a row, pixel (i, j) covering
// [i, i + 1) x [j, j + 1), the angle in degrees counter-clockwise on screen): the table reader's
// record without its class text, whose name is in Detections::classes, nor the source's own values
// (SourceValues). 32 bytes.
struct Detection {
    float x = 0;
    float y = 0;
    float angle = 0;
    int32_t class_index = -1;  // into Detections::classes; -1: none
    uint64_t line = 0;         // a table's line, a GeoJSON feature's number from 1, a label's value
    int32_t half_length = 0;  // a table's --half-length-column; 0: the command's
    bool invalid = false;     // a table's row skipped with --skip-invalid (x and y are NaN)
    bool filtered = false;    // dropped by --where: reported, not drawn
};
static_assert(sizeof(Detection) == 32, "the memory rule counts 32 bytes a detection");

// The source's own x, y and angle of each detection, before any convention (NaN where it gives
// none): the report's table_x, table_y and table_angle. They are not kept beside the detections,
// which stay 32 bytes each: beyond a few thousand they go to an unnamed temporary file ($TMPDIR,
// else /tmp) as they are read, and come back in the same order when the report is written.
class SourceValues {
public:
    SourceValues() = default;
    SourceValues(const SourceValues&) = delete;
    SourceValues& operator=(const SourceValues&) = delete;
    ~SourceValues();
    // The next detection's; a failure is kept for rewind to give.
    void add(double x, double y, double angle);
    // After the last add: reading starts again from the first. False with `error` when they could
    // not be kept.
    bool rewind(std::string& error);
    // The next detection's values (NaN past the last); false with `error` when they cannot be read.
    bool next(double& x, double& y, double& angle, std::string& error);
    uint64_t count() const { return count_; }

private:
    static constexpr size_t kBuffered = 3 * (size_t(1) << 16);  // doubles, 1.5 MiB
    bool flush();
    int fd_ = -1;
    std::vector<double> buffer_;  // writing: those not in the file yet; reading: those read ahead
    size_t at_ = 0;
    uint64_t count_ = 0, read_ = 0;
    uint64_t file_bytes_ = 0, file_read_ = 0;  // written to the file; read back from it
    bool reading_ = false;
    std::string error_;
};

struct DetectionClass {
    std::string name;
    bool has_colour = false;  // the file gave the class its colour
    uint8_t r = 0, g = 0, b = 0;
    uint64_t count = 0;       // of the kept detections (a class of filtered ones alone has 0)
};

// A detection's outline, kept when asked: its rings' vertices truncated to pixels as centres are.
struct Vertex {
    int32_t x = 0;
    int32_t y = 0;
};

// A growing array that never moves what it holds: blocks of 2^16 elements, so that growing it copies
// nothing and never holds a second array beside the first, as a vector's doubling does (at
// 25,000,000 vertices that was a third more peak memory).
template <typename T>
class BlockArray {
public:
    void push_back(const T& v) {
        if ((size_ & kMask) == 0) {
            blocks_.emplace_back();
            blocks_.back().reserve(kMask + 1);
        }
        blocks_.back().push_back(v);
        ++size_;
    }
    template <typename It>
    void append(It first, It last) {
        for (; first != last; ++first) push_back(*first);
    }
    const T& operator[](uint64_t i) const { return blocks_[i >> kShift][i & kMask]; }
    // Every element's y becomes height - y.
    void flip_y(float height) {
        for (std::vector<T>& block : blocks_)
            for (T& v : block) v.y = height - v.y;
    }
    T& operator[](uint64_t i) { return blocks_[i >> kShift][i & kMask]; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr unsigned kShift = 16;
    static constexpr uint64_t kMask = (uint64_t(1) << kShift) - 1;
    std::vector<std::vector<T>> blocks_;
    uint64_t size_ = 0;
};

// A ring's position as the file gives it, before any truncation: a comparison's pixel sets.
struct Position {
    float x = 0;
    float y = 0;
};

// The rings' positions in the order read. Past the first kBuffered they go to an unnamed temporary
// file ($TMPDIR, else /tmp) as they are read, so that memory holds a megabyte of them and not 200 MB
// a million polygons; they come back a range at a time.
class Positions {
public:
    Positions() = default;
    ~Positions();
    Positions(Positions&& other) noexcept;
    Positions& operator=(Positions&& other) noexcept;
    Positions(const Positions&) = delete;
    Positions& operator=(const Positions&) = delete;
    void push_back(Position p);
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Every position's y becomes height - y, as they are read back.
    void flip_y(float height) { flip_ = height; }
    // Positions [first, first + count) into `out`; false with `error` where they could not be kept.
    bool read(uint64_t first, uint64_t count, std::vector<Position>& out, std::string& error) const;
    // Position i, read through a chunk kept from the last such read (one thread at a time); NaN
    // where it could not be read back.
    Position operator[](uint64_t i) const;

private:
    static constexpr size_t kBuffered = size_t(1) << 17;  // 1 MiB
    void flush();
    std::vector<Position> buffer_;  // those not in the file yet
    int fd_ = -1;
    uint64_t size_ = 0, in_file_ = 0;
    float flip_ = NAN;
    std::string error_;  // a failure to keep them, given by every read
    mutable std::vector<Position> chunk_;  // operator[]'s, from chunk_first_ on
    mutable uint64_t chunk_first_ = 0;
};

// Outlines hold at most this many vertices (and so rings); more are refused.
constexpr uint64_t kMaxVertices = UINT32_MAX;

// The values one --where key takes among the detections read: the first kKept distinct ones with
// their counts, and how many held another or none, so that a filter that keeps none can say what
// there is.
struct WhereValues {
    static constexpr size_t kKept = 64;
    std::vector<std::pair<std::string, uint64_t>> values;
    uint64_t others = 0;   // held a value past the first kKept
    uint64_t missing = 0;  // held no such key
    void add(std::string_view value);
};

struct Detections {
    std::vector<Detection> items;
    std::vector<DetectionClass> classes;  // in order of first appearance
    // With `outlines`: detection k's rings are rings [ring_of[k], ring_of[k + 1]) (ring_of starts
    // with 0 and has one entry more than items) and ring r's
    // vertices are [ring_end[r - 1], ring_end[r]) (from 0 for the first), in `vertices` with
    // `outlines`, in `positions` with `positions`, or both; a ring repeats its first vertex at its
    // end. Empty otherwise, and for points and tables.
    // 32-bit, as kMaxVertices bounds them: 4 bytes a ring and a detection count in the memory rule.
    std::vector<uint32_t> ring_of;
    std::vector<uint32_t> ring_end;
    BlockArray<Vertex> vertices;
    Positions positions;
    // Beside ring_end, from GeoJSON: whether ring r is a hole of the polygon that the rings before it
    // began (a MultiPolygon's next polygon begins with a ring that is not). Empty: no ring is a hole.
    std::vector<bool> holes;
    uint64_t filtered = 0;  // how many --where dropped
    std::vector<WhereValues> where_values;  // one a --where key, in their order
    bool labels = false;    // from a label image: outlines are its boundaries, not rings
    // From a label image: objects of at least 4 pixels, and those of them whose pixels spread over
    // more than ten times the area they cover (the ellipse of their second moments), as a gray
    // level of a photo does and an object of a segmentation does not.
    uint64_t sized_labels = 0, scattered_labels = 0;
    // With TableOptions::read_frames, where the source gives them: each detection's frame (from 0)
    // and track (-1: none). Empty otherwise.
    std::vector<int64_t> frames;
    std::vector<int64_t> tracks;
    // With DetectionOptions::source_values: one entry a detection, in the order of `items`.
    std::shared_ptr<SourceValues> source;
    // Adds the source's values of the next detection, where they are kept.
    void add_source(double x, double y, double angle) {
        if (source) source->add(x, y, angle);
    }
};

enum class GeometryChoice { cell, nucleus };

struct DetectionOptions {
    TableOptions table;
    GeometryChoice geometry = GeometryChoice::cell;
    // The class: a table's column, or a GeoJSON property's dotted path below `properties`; empty:
    // QuPath's classification.
    std::string class_key;
    // KEY=VALUE pairs, all of which a detection must match to be kept: a table's column name, or a
    // GeoJSON property's dotted path (below `properties`, or from the feature with "properties."
    // first; array elements by number); strings equal by their text, numbers by their value.
    std::vector<std::pair<std::string, std::string>> where;
    bool outlines = false;                 // keep the rings (GeoJSON polygons, Cellpose outlines)
    bool positions = false;                // keep the rings' positions untruncated (Detections::positions)
    uint64_t max_inflate = uint64_t(256) << 20;  // gzip: refused past this and 100 x its size
    bool cellpose = false;                 // --from cellpose: outlines whatever the name
    bool source_values = false;            // keep each detection's source values (Detections::source)
};

// Whether the rings are kept, as vertices, positions or both.
inline bool keeps_rings(const DetectionOptions& options) { return options.outlines || options.positions; }

// Reads `path` ("-": standard input). On failure `error` is one line naming the file; `note` is
// empty or lines for standard error (how a table or a file was read).
bool read_detections(const std::string& path, const DetectionOptions& options, Detections& out, std::string& note,
                     std::string& error);

// "; objectType holds \"detection\" (2750), \"annotation\" (7)": the first few values of each
// --where key among `found`, the most frequent first, for a filter that kept none.
std::string where_values_text(const DetectionOptions& options, const Detections& found);

// KEY=VALUE for --where; false when there is no '=' or no key.
bool parse_where(const std::string& text, std::pair<std::string, std::string>& pair);

// The centre and angle of an area from its moments about (ox, oy): area a, first moments sx, sy
// and second moments sxx, syy, sxy (all about that origin). False for a zero area.
struct Moments {
    double a = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};
bool centre_of(const Moments& m, double ox, double oy, double& x, double& y, double& angle);
// Adds the area moments of the closed ring of n positions (x, y pairs, the last the first again)
// about (ox, oy): an outer ring adds its area and a hole takes its own away, whatever the winding.
void add_ring(const double* xy, size_t n, double ox, double oy, bool hole, Moments& m);

// Label images: objects by their pixels, fed a row at a time, in label order at the end.
// Memory follows the objects found, checked as each is found: at most kLabelBytes an object
// (its record 56, its value 4, the index 8 to 16, 24 while it grows; at the end the order 4 and
// the detection 32 beside the record), and at most kMaxLabels objects: 1.6 GiB at most, whatever
// the picture's size.
class LabelMoments {
public:
    // The values of row `row`, `width` of them; false when there are more than kMaxLabels objects.
    bool add_row(const uint32_t* values, uint32_t width, uint32_t row);
    // One detection a label value, by growing value: its pixel centroid + 0.5, as centres are.
    void finish(Detections& out);
    uint64_t objects() const { return records_.size(); }
    static constexpr uint64_t kMaxLabels = uint64_t(1) << 24;
    static constexpr uint64_t kLabelBytes = 100;

private:
    struct Record {  // 56 bytes an object: sums about its first pixel
        uint32_t ox = 0, oy = 0;
        double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    };
    // The record of `value`, new ones starting at (x, y); kFull past kMaxLabels objects.
    static constexpr uint32_t kFull = UINT32_MAX;
    uint32_t find(uint32_t value, uint32_t x, uint32_t y);
    // Blocks, not one array: an array grown by doubling would hold 1.5 times the records while it
    // moves them.
    std::deque<Record> records_;
    std::deque<uint32_t> values_;  // label value of each record
    std::vector<uint32_t> slots_;   // open addressing: record index + 1, 0 empty
};
