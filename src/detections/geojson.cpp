// GeoJSON through RapidJSON's SAX reader: one feature at a time is held, never the document.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "detections/internal.h"
#include "platform/numbers.h"
#include "platform/text.h"

namespace {

// Compared with the frame stack, which also holds the root frame: 64 nested containers make 65
// frames, and opening one more is refused.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxString = size_t(64) << 20;

// A type of its own lets read_geojson turn an over-long string into an error message, while
// std::bad_alloc passes on to the caller.
struct TooLong : std::exception {};

// RapidJSON's allocator for its own stack (strings and keys as they are read), refusing to grow
// past kMaxString: its stack does not check for a failed allocation.
struct CappedAllocator {
    // Tells RapidJSON that memory from this allocator must be given back through Free.
    static const bool kNeedFree = true;
    void* Malloc(size_t size) {
        // Tested before malloc, so an oversized request costs no memory. The limit with its slack
        // is 67108864 + 4096 = 67112960 bytes.
        if (size > kMaxString + 4096) throw TooLong();
        void* p = size ? std::malloc(size) : nullptr;
        if (size && !p) throw std::bad_alloc();
        return p;
    }
    void* Realloc(void* old, size_t, size_t size) {
        if (size > kMaxString + 4096) throw TooLong();
        // What realloc does with size 0 depends on the C library, so that case is freed
        // explicitly.
        if (size == 0) {
            std::free(old);
            return nullptr;
        }
        void* p = std::realloc(old, size);
        // A failed realloc leaves the old block alive and still owned by RapidJSON's stack, which
        // frees it as the exception unwinds.
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void Free(void* p) { std::free(p); }
};

// The bytes RapidJSON reads, a buffer at a time; the buffer ends in a NUL.
struct StreamBuffer {
    explicit StreamBuffer(PeekedSource& source) : in(source), bytes(kBytes + 1, '\0') {}
    static constexpr size_t kBytes = size_t(1) << 20;
    PeekedSource& in;
    std::vector<char> bytes;
    size_t before = 0;  // bytes of the input before this buffer's
    size_t size = 0;
    bool ended = false;
};

// RapidJSON's input stream: a position in a StreamBuffer. A character costs one load and one test:
// only at a NUL is the end of the buffer checked for, and refilling it is out of line. RapidJSON
// peeks at a character before it takes one, so Peek is where the buffer is refilled. Why not
// RapidJSON's copy optimisation of the stream: docs/detections.md.
class Stream {
public:
    typedef char Ch;
    explicit Stream(StreamBuffer& b) : b_(&b), at_(b.bytes.data()), end_(at_) { fill(); }
    RAPIDJSON_FORCEINLINE Ch Peek() const {
        Ch c = *at_;
        if (c == '\0' && at_ == end_) [[unlikely]] {
            fill();
            c = *at_;
        }
        return c;
    }
    RAPIDJSON_FORCEINLINE Ch Take() {
        Ch c = *at_;
        if (c == '\0') [[unlikely]] {
            c = Peek();
            if (at_ == end_) return c;  // the end of the input
        }
        ++at_;
        return c;
    }
    size_t Tell() const { return b_->before + size_t(at_ - b_->bytes.data()); }
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    [[gnu::noinline, gnu::cold]] void fill() const {
        if (b_->ended) return;
        b_->before += b_->size;
        b_->size = b_->in.read(b_->bytes.data(), StreamBuffer::kBytes);
        b_->ended = b_->size == 0;
        at_ = b_->bytes.data();
        end_ = at_ + b_->size;
        *end_ = '\0';
    }
    StreamBuffer* b_;
    mutable char* at_;
    mutable char* end_;
};

// What an open container means. open() derives it from the parent's role and the member's name,
// and scalar(), number() and close() act on it.
enum class Role : uint8_t {
    root,        // before the first value
    top,         // the top object: a FeatureCollection, or one Feature
    features,    // the array of features
    feature,
    geometry,    // `geometry` or `nucleusGeometry`
    coordinates,
    properties,  // below `properties`: values looked at by their paths
    skip,
};

// Plain data, so that the hot path of a file (positions opening and closing) moves no strings.
struct Frame {
    Role role = Role::skip;
    bool array = false;
    int geometry = 0;        // geometry: which one (0 cell, 1 nucleus); coordinates: the depth from 1
    uint32_t path_size = 0;  // properties: the length of Handler::path_ above this frame
    uint64_t count = 0;      // an array's elements so far
};

// One geometry of a feature as it is read; its type may come after its coordinates.
struct Geometry {
    bool present = false;  // an object was given (null is not one)
    std::string type;
    std::vector<double> xy;                         // the positions, x and y
    // For a Polygon of one closed triangle, positions stand at depth 3, so this receives (2, 4)
    // when the ring ends and (1, 4) when the coordinates end.
    std::vector<std::pair<int, size_t>> closes;     // arrays above positions ended: (depth, positions so far)
    int leaf = 0;                                   // the depth at which numbers stand; 0 before the first
    int numbers = 0;                                // of the position being read
    double pending[2] = {0, 0};
    void clear() {
        present = false;
        type.clear();
        xy.clear();
        closes.clear();
        leaf = 0;
        numbers = 0;
    }
};

class Handler {
public:
    Handler(const DetectionOptions& options, Detections& out, ClassBook& classes)
        : options_(options), out_(out), classes_(classes), matched_(options.where.size()),
          where_seen_(options.where.size()), where_text_(options.where.size()) {
        out_.where_values.resize(options.where.size());
        for (const auto& [key, value] : options.where)
            if (key == "objectType" || key == "properties.objectType") by_type_ = false;
        stack_.push_back(Frame{});
        stack_.back().role = Role::root;
    }
    std::string error;

    bool Null() { return scalar("null", false); }
    bool Bool(bool b) { return scalar(b ? "true" : "false", false); }
    bool Int(int v) { return number(v); }
    bool Uint(unsigned v) { return number(v); }
    bool Int64(int64_t v) { return number(double(v)); }
    bool Uint64(uint64_t v) { return number(double(v)); }
    bool Double(double v) { return number(v); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType n, bool) { return scalar(std::string_view(s, n), false); }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        key_.assign(s, n);
        return true;
    }
    bool StartObject() { return open(false); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(true); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    uint64_t features() const { return feature_number_; }

    // QuPath's export of all objects holds annotations (the regions drawn) beside the detections:
    // where detections are among the objects, the others are left out, and `note` says so. Where
    // none are, nothing is.
    void finish(std::string& note) {
        if (left_.empty()) return;
        if (!detections_seen_) {
            for (uint64_t k : left_) {
                Detection& d = out_.items[k];
                d.filtered = false;
                --out_.filtered;
                if (d.class_index >= 0) ++out_.classes[size_t(d.class_index)].count;
            }
            return;
        }
        note = std::to_string(left_.size()) + " of " + std::to_string(out_.items.size()) + " objects left out (";
        for (size_t i = 0; i < left_types_.values.size(); ++i)
            note += (i ? ", " : "") + left_types_.values[i].first + " " + std::to_string(left_types_.values[i].second);
        if (left_types_.others) note += ", others " + std::to_string(left_types_.others);
        note += "): QuPath's detections are taken where the objects hold them; --where objectType=" +
                left_types_.values[0].first + " takes those instead";
    }

private:
    // Coordinates straight in, the hot path of a file; any other number by its value, and as its
    // shortest text where a property is compared or named by it.
    bool number(double v) {
        Frame& f = stack_.back();
        if (f.role != Role::coordinates) {
            value_ = v;
            if (f.role == Role::properties && options_.where.empty() && options_.class_key.empty())
                return scalar(std::string_view(), true);
            char text[32];
            auto r = std::to_chars(text, text + sizeof text, v);
            return scalar(std::string_view(text, size_t(r.ptr - text)), true);
        }
        Geometry& g = geometry_[geometry_index_];
        if (!g.leaf) g.leaf = f.geometry;
        if (g.leaf != f.geometry) return fail("coordinates nested unevenly");
        if (g.numbers < 2) g.pending[g.numbers] = v;
        ++g.numbers;
        return true;
    }
    bool fail(const std::string& why) {
        error = feature_open_ ? "feature " + std::to_string(feature_number_) + ": " + why : why;
        return false;
    }

    // The name of the value that starts now in the top frame: its key, or its index; valid until
    // the next key.
    std::string_view name_here() {
        Frame& f = stack_.back();
        if (!f.array) return key_;
        auto r = std::to_chars(index_, index_ + sizeof index_, f.count++);
        return std::string_view(index_, size_t(r.ptr - index_));
    }

    void start_feature() {
        feature_open_ = true;
        ++feature_number_;
        geometry_[0].clear();
        geometry_[1].clear();
        class_text_.clear();
        class_names_.clear();
        has_class_ = has_colour_ = false;
        colour_count_ = 0;
        matched_.assign(matched_.size(), false);
        object_type_.clear();
        where_seen_.assign(where_seen_.size(), false);
    }

    bool open(bool array) {
        if (stack_.size() > kMaxDepth) return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        Frame& parent = stack_.back();
        Frame f;
        f.array = array;
        // Positions and what lies below other members need no name: the hot path of a file.
        if (parent.role == Role::coordinates || parent.role == Role::skip) {
            if (parent.role == Role::coordinates) {
                if (!array) return fail("an object among the coordinates");
                f.role = Role::coordinates;
                f.geometry = parent.geometry + 1;
                Geometry& g = geometry_[geometry_index_];
                if (g.leaf && f.geometry > g.leaf) return fail("coordinates nested unevenly");
            }
            stack_.push_back(f);
            return true;
        }
        std::string_view name = name_here();
        switch (parent.role) {
        case Role::root:
            f.role = array ? Role::features : Role::top;
            if (!array) start_feature();
            break;
        case Role::top:
        case Role::feature:
            if (parent.role == Role::top && name == "features" && array) {
                f.role = Role::features;
                feature_open_ = false;  // a collection after all
                --feature_number_;
            } else if ((name == "geometry" || name == "nucleusGeometry") && !array) {
                f.role = Role::geometry;
                f.geometry = name == "geometry" ? 0 : 1;
                geometry_[f.geometry].clear();
                geometry_[f.geometry].present = true;
            } else if (name == "properties" && !array) {
                f.role = Role::properties;
                path_.assign("properties");
                f.path_size = 0;
            } else if (name == "geometry" || name == "nucleusGeometry") {
                return fail("its " + std::string(name) + " is an array, not a geometry object");
            }
            break;
        case Role::features:
            if (array) return fail("a feature is an array, not an object");
            f.role = Role::feature;
            start_feature();
            break;
        case Role::geometry:
            if (name == "coordinates" && array) {
                f.role = Role::coordinates;
                f.geometry = 1;
                geometry_index_ = parent.geometry;
            } else if (name == "geometries") {
                return fail("a GeometryCollection, which is not read here: give each geometry a feature of its own");
            }
            break;
        case Role::properties:
            f.role = Role::properties;
            f.path_size = uint32_t(path_.size());
            path_ += '.';
            path_ += name;
            if (array && path_ == "properties.classification.names") class_names_.clear();
            break;
        case Role::coordinates:
        case Role::skip:
            break;
        }
        stack_.push_back(f);
        return true;
    }

    bool close() {
        Frame f = stack_.back();
        stack_.pop_back();
        if (f.role == Role::coordinates) {
            Geometry& g = geometry_[geometry_index_];
            if (g.leaf == f.geometry) {
                if (g.numbers < 2) return fail("a position with fewer than two numbers");
                g.xy.push_back(g.pending[0]);
                g.xy.push_back(g.pending[1]);
                g.numbers = 0;
            } else {
                g.closes.push_back({f.geometry, g.xy.size() / 2});
            }
        } else if (f.role == Role::properties) {
            path_.resize(f.path_size);
        } else if (f.role == Role::geometry) {
            Geometry& g = geometry_[f.geometry];
            if (g.type.empty()) return fail("a geometry without its type");
        } else if (f.role == Role::feature || (f.role == Role::top && feature_open_)) {
            if (!finish_feature()) return false;
            feature_open_ = false;
        }
        return true;
    }

    bool scalar(std::string_view text, bool number) {
        Frame& f = stack_.back();
        switch (f.role) {
        case Role::root:
            return fail("the file holds a single value, not GeoJSON features");
        case Role::features:
            return fail("a feature is a " + std::string(number ? "number" : "string") + ", not an object");
        case Role::top:
        case Role::feature: {
            std::string_view name = name_here();
            if ((name == "geometry" || name == "nucleusGeometry") && text != "null")
                return fail("its " + std::string(name) + " is not an object");
            return true;
        }
        case Role::geometry:
            if (!f.array && key_ == "type") geometry_[f.geometry].type.assign(text);
            name_here();
            return true;
        case Role::coordinates:
            return fail("the coordinate " + shown_text(text, 40) + " is not a number");
        case Role::properties: {
            size_t n = path_.size();
            path_ += '.';
            path_ += name_here();
            property(path_, text, number);
            path_.resize(n);
            return true;
        }
        case Role::skip:
            return true;
        }
        return true;
    }

    // Numbers compare by value ("1.50" matches 1.5); text by its characters.
    bool equal_number(const std::string& want) const {
        // The whole wanted text must be a number, so "1.5x" matches nothing here. value_ belongs
        // to the current value only if that is a number, which the caller checks first.
        double w = 0;
        auto [end, ec] = std::from_chars(want.data(), want.data() + want.size(), w);
        return ec == std::errc() && end == want.data() + want.size() && w == value_;
    }

    void property(const std::string& path, std::string_view text, bool number) {
        for (size_t k = 0; k < options_.where.size(); ++k) {
            const std::string& key = options_.where[k].first;
            bool here = path == key || (path.size() == key.size() + 11 && path.compare(11, std::string::npos, key) == 0);
            if (here && (text == options_.where[k].second || (number && equal_number(options_.where[k].second))))
                matched_[k] = true;
            if (here) {
                where_seen_[k] = true;
                where_text_[k].assign(text);
            }
        }
        if (by_type_ && path == "properties.objectType" && !number) object_type_ = text;
        if (!options_.class_key.empty()) {
            const std::string& key = options_.class_key;
            if (path == key || (path.size() == key.size() + 11 && path.compare(11, std::string::npos, key) == 0)) {
                class_text_ = text;
                has_class_ = true;
            }
            return;
        }
        if (path.compare(0, 26, "properties.classification.") != 0) return;
        std::string_view rest = std::string_view(path).substr(26);
        if (rest == "name" && !number) {
            class_text_ = text;
            has_class_ = true;
        } else if (rest.substr(0, 6) == "names." && !number) {
            class_names_ += (class_names_.empty() ? "" : ": ") + std::string(text);
        } else if (rest.substr(0, 6) == "color." && number && colour_count_ < 3) {
            colour_[colour_count_++] = uint8_t(std::clamp(std::trunc(value_), 0.0, 255.0));
            has_colour_ = colour_count_ == 3;
        } else if (rest == "colorRGB" && number) {
            // The packed ARGB, signed (as Java writes it) or not; past 64 bits, none.
            int64_t v = std::fabs(value_) < 9.2e18 ? int64_t(value_) : 0;
            uint32_t packed = uint32_t(uint64_t(v));
            colour_[0] = uint8_t(packed >> 16);
            colour_[1] = uint8_t(packed >> 8);
            colour_[2] = uint8_t(packed);
            has_colour_ = true;
        }
    }

    // The rings of a (multi)polygon into its area moments about (ox, oy), and kept as its outline
    // where asked. Rings end where an array one above the positions ends; polygons one further up.
    bool add_rings(const Geometry& g, int want, bool keep, double ox, double oy, Moments& m) {
        size_t start = 0;
        bool first_of_polygon = true;
        bool outlines = keeps_rings(options_) && keep;
        for (auto [depth, end] : g.closes) {
            if (depth == want - 2) first_of_polygon = true;
            if (depth != want - 1) continue;
            size_t n = end - start;
            const double* xy = g.xy.data() + 2 * start;
            if (n < 4) return fail("a ring of " + std::to_string(n) + " positions; a ring needs at least 4");
            if (xy[0] != xy[2 * n - 2] || xy[1] != xy[2 * n - 1])
                return fail("a ring that does not close: its last position differs from its first");
            add_ring(xy, n, ox, oy, !first_of_polygon, m);
            if (outlines && std::max(out_.vertices.size(), out_.positions.size()) + n > kMaxVertices)
                return fail("more than " + std::to_string(kMaxVertices) + " outline vertices; drop --outlines");
            if (outlines) {
                for (size_t i = 0; i < n && options_.outlines; ++i)
                    out_.vertices.push_back(outline_vertex(xy[2 * i], xy[2 * i + 1], options_));
                for (size_t i = 0; i < n && options_.positions; ++i)
                    out_.positions.push_back({float(xy[2 * i]), float(xy[2 * i + 1])});
                out_.ring_end.push_back(uint32_t(std::max(out_.vertices.size(), out_.positions.size())));
                out_.holes.push_back(!first_of_polygon);
            }
            first_of_polygon = false;
            start = end;
        }
        return true;
    }

    bool finish_feature() {
        int which = options_.geometry == GeometryChoice::nucleus && geometry_[1].present ? 1 : 0;
        Geometry& g = geometry_[which];
        if (!g.present) return fail(which ? "no geometry" : "no geometry (null); a feature needs a point or a polygon");
        bool keep = true;
        for (bool m : matched_) keep = keep && m;
        for (size_t k = 0; k < where_seen_.size(); ++k)
            if (where_seen_[k]) out_.where_values[k].add(where_text_[k]);
            else ++out_.where_values[k].missing;
        if (!has_class_ && !class_names_.empty()) {
            class_text_ = class_names_;
            has_class_ = true;
        }
        int32_t klass = -1;
        if (has_class_) klass = classes_.add(class_text_, has_colour_ ? colour_ : nullptr);

        int want = g.type == "Point" ? 1 : g.type == "MultiPoint" ? 2 : g.type == "Polygon" ? 3 : g.type == "MultiPolygon" ? 4 : 0;
        // The type as the file gives it, which may be anything: shown, never acted on by a terminal.
        const std::string type = g.type.size() > kShownBytes ? visible(std::string_view(g.type).substr(0, kShownBytes)) + "..."
                                                             : visible(g.type);
        if (!want) return fail("a " + type + ", which is not read here: give Point, MultiPoint, Polygon or MultiPolygon");
        if (g.xy.empty()) return fail("an empty " + type);
        if (g.leaf != want) return fail("a " + type + " whose coordinates are nested " + std::to_string(g.leaf - 1) +
                                        " deep, not " + std::to_string(want - 1));
        Detection d;
        d.class_index = klass;
        d.line = feature_number_;
        // QuPath's cells and tiles are detections; annotations and TMA cores are not.
        const bool detection = object_type_ == "detection" || object_type_ == "cell" || object_type_ == "tile";
        detections_seen_ |= detection;
        const bool other = by_type_ && !object_type_.empty() && !detection;
        d.filtered = !keep || other;
        left_out_ = keep && other;
        if (left_out_) left_types_.add(object_type_);
        size_t positions = g.xy.size() / 2;
        if (want <= 2) {
            for (size_t i = 0; i < positions; ++i) {
                d.x = float(g.xy[2 * i]);
                d.y = float(g.xy[2 * i + 1]);
                d.angle = std::nanf("");
                push(d, g.xy[2 * i], g.xy[2 * i + 1], NAN);
            }
            return true;
        }
        Moments m;
        double ox = g.xy[0], oy = g.xy[1];
        if (!add_rings(g, want, keep, ox, oy, m)) return false;
        double x = 0, y = 0, angle = 0;
        if (!centre_of(m, ox, oy, x, y, angle)) {
            // No area: the mean of the positions, no direction.
            x = y = 0;
            for (size_t i = 0; i < positions; ++i) x += g.xy[2 * i], y += g.xy[2 * i + 1];
            x /= double(positions);
            y /= double(positions);
            angle = std::nan("");
        }
        d.x = float(x);
        d.y = float(y);
        d.angle = float(angle);
        push(d, x, y, angle);
        return true;
    }

    // Adds a detection, with its values before the float rounding as the source's; its rings are
    // those added since the last one.
    void push(const Detection& d, double x, double y, double angle) {
        if (left_out_) left_.push_back(out_.items.size());
        out_.add_source(x, y, angle);
        if (keeps_rings(options_)) out_.ring_of.push_back(uint32_t(out_.ring_end.size()));
        if (d.filtered) ++out_.filtered;
        else if (d.class_index >= 0) ++out_.classes[size_t(d.class_index)].count;
        out_.items.push_back(d);
    }

    const DetectionOptions& options_;
    Detections& out_;
    ClassBook& classes_;
    std::vector<Frame> stack_;
    Geometry geometry_[2];
    int geometry_index_ = 0;
    bool feature_open_ = false;
    uint64_t feature_number_ = 0;
    std::vector<bool> matched_;
    bool by_type_ = true;              // no --where names objectType
    std::string object_type_;          // this feature's
    bool detections_seen_ = false;     // a feature's objectType was a detection's
    bool left_out_ = false;            // this feature is kept by --where but not by its objectType
    std::vector<uint64_t> left_;       // the detections left out by their objectType
    WhereValues left_types_;           // and their types
    std::vector<bool> where_seen_;         // a --where key's property was in this feature
    std::vector<std::string> where_text_;  // and its text
    std::string class_text_, class_names_;
    bool has_class_ = false, has_colour_ = false;
    int colour_count_ = 0;
    uint8_t colour_[3] = {0, 0, 0};
    double value_ = 0;  // of the number being looked at
    std::string key_;   // the current key of the innermost object
    std::string path_;  // the dotted path of the innermost properties frame ("properties.a.b")
    char index_[24] = {};
};

}  // namespace

bool read_geojson(PeekedSource& in, const DetectionOptions& options, Detections& out, ClassBook& classes,
                  std::string& note, std::string& error) {
    Handler handler(options, out, classes);
    StreamBuffer buffer(in);
    Stream stream(buffer);
    CappedAllocator allocator;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CappedAllocator> reader(&allocator);
    rapidjson::ParseResult r;
    try {
        // Recursive, and fast: the handler refuses nesting past kMaxDepth, which bounds the recursion.
        r = reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, handler);
    } catch (const TooLong&) {
        error = "a string longer than " + std::to_string(kMaxString >> 20) + " MiB after feature " +
                std::to_string(handler.features());
        return false;
    }
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (r.IsError()) {
        if (r.Code() == rapidjson::kParseErrorTermination)
            error = handler.error;
        else if (r.Code() == rapidjson::kParseErrorNumberTooBig)
            error = "feature " + std::to_string(handler.features()) + ": a number at byte " + std::to_string(r.Offset()) +
                    " lies beyond the range of a double";
        else
            error = std::string("not valid JSON at byte ") + std::to_string(r.Offset()) + ": " +
                    rapidjson::GetParseError_En(r.Code());
        return false;
    }
    handler.finish(note);
    return true;
}
