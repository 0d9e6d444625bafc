// The detections reader: objects at known centres and angles, QuPath's shapes, and hostile files.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "detections/detections.h"
#include "picture_dir.h"

namespace {

const double kPi = 3.14159265358979323846;

// An ellipse of semi-axes a > b at (cx, cy), its major axis `angle` degrees counter-clockwise on
// screen (rows grow downwards), as a closed GeoJSON ring.
std::string ellipse_ring(double cx, double cy, double a, double b, double angle, int n = 72) {
    std::string ring = "[";
    double t = angle * kPi / 180;
    for (int k = 0; k <= n; ++k) {
        // `k % n` makes the last vertex repeat the first to the bit. With k = n the sine of 2 pi
        // would come out as a tiny non-zero number, and the reader refuses a ring that does not
        // close.
        double u = 2 * kPi * (k % n) / n, x = a * std::cos(u), y = b * std::sin(u);
        char text[64];
        // 17 significant digits bring a double back exactly. The y term subtracts x sin t because
        // rows grow downwards: at 90 degrees the vertex at u = 0 lands at (cx, cy - a), straight
        // up on screen.
        std::snprintf(text, sizeof text, "%s[%.17g,%.17g]", k ? "," : "", cx + x * std::cos(t) + y * std::sin(t),
                      cy - x * std::sin(t) + y * std::cos(t));
        ring += text;
    }
    return ring + "]";
}

// Both arguments are pasted in as raw JSON, so a test can pass `null` or malformed text. The byte
// positions in the expected errors count this exact text; a change to the order or spacing here
// moves them.
std::string feature(const std::string& geometry, const std::string& properties = "{}") {
    return "{\"type\":\"Feature\",\"geometry\":" + geometry + ",\"properties\":" + properties + "}";
}

std::string collection(const std::vector<std::string>& features) {
    std::string s = "{\"type\":\"FeatureCollection\",\"features\":[";
    for (size_t k = 0; k < features.size(); ++k) s += (k ? "," : "") + features[k];
    return s + "]}";
}

// Runs the reader on a real file in the fixture's directory. Each call overwrites d.geojson, and a
// test may pass the same `out` again, so the reader has to replace what an earlier read left
// there. The note is dropped; tests that need another file name call read_detections themselves.
class Detect : public PictureDir {
public:
    bool read(const std::string& text, Detections& out, std::string& error, DetectionOptions options = {}) {
        write_file(at("d.geojson"), std::vector<uint8_t>(text.begin(), text.end()));
        std::string note;
        return read_detections(at("d.geojson"), options, out, note, error);
    }
};

// Distance between two axes, which look the same after half a turn: -75 and 105 are 0 apart, and
// 179 and 0 are 1 apart, not 179.
double angle_apart(double a, double b) {
    double d = std::fmod(std::fabs(a - b), 180.0);
    return std::min(d, 180 - d);
}

// A regular polygon stretched into an ellipse keeps its exact centre and main axis, so the
// tolerances cover rounding alone. Drawn angles run from 0 to 165 while the reader reports within
// (-90, 90]: 105 comes back as -75, which angle_apart takes as equal.
TEST_F(Detect, PolygonsAtKnownCentresAndAngles) {
    std::vector<std::string> features;
    for (int k = 0; k < 12; ++k) {
        double angle = 15 * k;
        features.push_back(feature("{\"type\":\"Polygon\",\"coordinates\":[" +
                                   ellipse_ring(100 + 40 * k, 50.25, 14, 6, angle) + "]}"));
    }
    Detections d;
    std::string error;
    ASSERT_TRUE(read(collection(features), d, error)) << error;
    ASSERT_EQ(d.items.size(), 12u);
    for (int k = 0; k < 12; ++k) {
        EXPECT_NEAR(d.items[k].x, 100 + 40 * k, 1e-3) << k;
        EXPECT_NEAR(d.items[k].y, 50.25, 1e-3) << k;
        EXPECT_LT(angle_apart(d.items[k].angle, 15 * k), 1e-3) << k << ": " << d.items[k].angle;
        EXPECT_GT(d.items[k].angle, -90.0f);
        EXPECT_LE(d.items[k].angle, 90.0f);
    }
}

TEST_F(Detect, HolesMultiPolygonsPointsAndDiscs) {
    const std::string square = "[[0,0],[10,0],[10,10],[0,10],[0,0]]";
    const std::string hole = "[[6,6],[6,8],[8,8],[8,6],[6,6]]";  // wound the other way, as GeoJSON asks
    const std::string far = "[[20,0],[30,0],[30,10],[20,10],[20,0]]";
    const float nan = std::nanf("");
    // In the hole case, the missing piece lies down and right of the centre, which shortens the
    // spread along that diagonal. The long axis is then the other diagonal, up and right on
    // screen, hence +45. In the multipoint case the third number of `[3,4,9]` must not disturb x
    // and y.
    const struct {
        const char* what;
        std::string geometry;
        std::vector<Detection> expected;
    } cases[] = {
        {.what = "a square with a hole: (100 x 5 - 4 x 7) / 96, the long axis across the hole's diagonal",
         .geometry = "{\"type\":\"Polygon\",\"coordinates\":[" + square + "," + hole + "]}",
         .expected = {{float(472.0 / 96), float(472.0 / 96), 45}}},
        {.what = "two squares of one object: the centre between them, the axis along them",
         .geometry = "{\"type\":\"MultiPolygon\",\"coordinates\":[[" + square + "],[" + far + "]]}",
         .expected = {{15, 5, 0}}},
        {.what = "a square: a disc, no direction",
         .geometry = "{\"type\":\"Polygon\",\"coordinates\":[" + square + "]}",
         .expected = {{5, 5, nan}}},
        {.what = "a point, as QuPath's pixel corners",
         .geometry = "{\"coordinates\":[3.5,-2],\"type\":\"Point\"}",
         .expected = {{3.5, -2, nan}}},
        {.what = "a multipoint: a detection a point",
         .geometry = "{\"type\":\"MultiPoint\",\"coordinates\":[[1,2],[3,4,9]]}",
         .expected = {{1, 2, nan}, {3, 4, nan}}},
        {.what = "an object cut by the picture's edge keeps its own centre",
         .geometry = "{\"type\":\"Polygon\",\"coordinates\":[[[-4,0],[2,0],[2,2],[-4,2],[-4,0]]]}",
         .expected = {{-1, 1, 0}}},
    };
    for (const auto& c : cases) {
        Detections d;
        std::string error;
        ASSERT_TRUE(read(collection({feature(c.geometry)}), d, error)) << c.what << ": " << error;
        // One feature can give several detections (the multipoint gives two), so the count is
        // asserted before the loop indexes `expected`.
        ASSERT_EQ(d.items.size(), c.expected.size()) << c.what;
        for (size_t k = 0; k < d.items.size(); ++k) {
            EXPECT_NEAR(d.items[k].x, c.expected[k].x, 1e-4) << c.what;
            EXPECT_NEAR(d.items[k].y, c.expected[k].y, 1e-4) << c.what;
            // NaN stands for "no direction" and compares unequal to everything, itself included,
            // so it needs a branch of its own.
            if (std::isnan(c.expected[k].angle))
                EXPECT_TRUE(std::isnan(d.items[k].angle)) << c.what << ": " << d.items[k].angle;
            else
                EXPECT_LT(angle_apart(d.items[k].angle, c.expected[k].angle), 1e-3) << c.what << ": " << d.items[k].angle;
        }
    }
}

TEST_F(Detect, LabelBlobsAtKnownCentresAndAngles) {
    // Rasterised ellipses, each its own label, on a 600 x 80 image: the centre is the mean pixel
    // centre (+ 0.5), the angle within a degree of the drawn one.
    const uint32_t w = 600, h = 80;
    // 0 is the background: it must not come out as a thirteenth object.
    std::vector<uint32_t> image(size_t(w) * h, 0);
    for (int k = 0; k < 12; ++k) {
        // Centres lie 48 columns apart and the long semi-axis is 20, so neighbours keep at least 8
        // columns between them at any angle and none reaches the image's edge.
        double cx = 25 + 48 * k, cy = 40, t = 15 * k * kPi / 180;
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) {
                double dx = i + 0.5 - cx, dy = j + 0.5 - cy;
                // Turns the offset back into the ellipse's own axes, u along the major one. The
                // sign of dy is what makes t counter-clockwise on screen.
                double u = dx * std::cos(t) - dy * std::sin(t), v = dx * std::sin(t) + dy * std::cos(t);
                // Labels fall from left to right, 1077 for k = 0 down to 1000 for k = 11, so
                // sorting by label gives a different order from sorting by column.
                if ((u / 20) * (u / 20) + (v / 8) * (v / 8) <= 1) image[j * w + i] = uint32_t(1000 + 7 * (11 - k));
            }
    }
    LabelMoments moments;
    // Rows go in one at a time from the top, each with its row number; finish then turns the sums
    // into detections.
    for (uint32_t j = 0; j < h; ++j) ASSERT_TRUE(moments.add_row(image.data() + j * w, w, j));
    Detections d;
    moments.finish(d);
    ASSERT_EQ(d.items.size(), 12u);
    for (int k = 0; k < 12; ++k) {
        const Detection& got = d.items[11 - k];  // by growing label value
        // For a label image `line` carries the label's value, which ties a detection back to its
        // object.
        EXPECT_EQ(got.line, uint64_t(1000 + 7 * (11 - k)));
        EXPECT_NEAR(got.x, 25 + 48 * k, 0.05) << k;
        EXPECT_NEAR(got.y, 40, 0.05) << k;
        EXPECT_LT(angle_apart(got.angle, 15 * k), 1.0) << k << ": " << got.angle;
    }
}

TEST_F(Detect, QuPathClassesColoursAndWhere) {
    // 0.4 and later: objectType, classification with name or names and color; 0.3: object_type
    // and colorRGB.
    const std::string p = "{\"type\":\"Point\",\"coordinates\":[1,1]}";
    std::string text = collection({
        feature(p, R"({"objectType":"detection","classification":{"name":"Tumor","color":[200,0,10]}})"),
        feature(p, R"({"objectType":"annotation","classification":{"name":"Tumor","color":[200,0,10]}})"),
        feature(p, R"({"objectType":"detection","classification":{"names":["Tumor","Positive"],"color":[1,2,3]}})"),
        feature(p, R"({"object_type":"detection","classification":{"name":"Stroma","colorRGB":-16744448}})"),
        feature(p, R"({"objectType":"detection"})"),
    });
    Detections d;
    std::string error;
    DetectionOptions options;
    // A feature without the named property is filtered as well: the fourth writes `object_type`,
    // so it drops out beside the annotation.
    options.where = {{"objectType", "detection"}};
    ASSERT_TRUE(read(text, d, error, options)) << error;
    ASSERT_EQ(d.items.size(), 5u);
    EXPECT_EQ(d.filtered, 2u);  // the annotation, and 0.3's object_type
    std::vector<bool> filtered;
    for (const Detection& x : d.items) filtered.push_back(x.filtered);
    // Filtered detections stay in `items` with a flag, so positions still match the file's
    // features.
    EXPECT_EQ(filtered, (std::vector<bool>{false, true, false, true, false}));
    ASSERT_EQ(d.classes.size(), 3u);
    EXPECT_EQ(d.classes[2].count, 0u);  // Stroma, of a filtered detection only
    EXPECT_EQ(d.classes[0].name, "Tumor");
    EXPECT_EQ(d.classes[0].count, 1u);
    // Packs the three channels into one number, so a single check covers them all: 200, 0, 10.
    EXPECT_EQ(int(d.classes[0].r) * 65536 + d.classes[0].g * 256 + d.classes[0].b, 200 * 65536 + 10);
    // Several names are joined with ": " into one class, apart from plain "Tumor". Classes are
    // listed in order of first appearance.
    EXPECT_EQ(d.classes[1].name, "Tumor: Positive");
    EXPECT_EQ(d.items[4].class_index, -1);

    // The dotted key reaches into the nested object, and the number is matched by its text. Only
    // the fourth feature has these properties, so four of five are filtered.
    options.where = {{"object_type", "detection"}, {"classification.colorRGB", "-16744448"}};
    ASSERT_TRUE(read(text, d, error, options)) << error;
    // Filtered detections keep their class for the report; only kept ones count.
    ASSERT_EQ(d.classes.size(), 3u);
    EXPECT_EQ(d.classes[0].count, 0u);
    EXPECT_EQ(d.classes[2].name, "Stroma");
    EXPECT_EQ(d.classes[2].count, 1u);
    EXPECT_TRUE(d.classes[2].has_colour);
    // As a signed 32-bit number -16744448 is 0xFF008000: opaque alpha, red 0, green 128, blue 0.
    EXPECT_EQ(int(d.classes[2].g), 128);
    EXPECT_EQ(d.filtered, 4u);
}

TEST_F(Detect, NucleusGeometryAndOutlines) {
    std::string cell = "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[10,0],[10,10],[0,10],[0,0]]]}";
    std::string nucleus = "{\"type\":\"Polygon\",\"coordinates\":[[[2,2],[4,2],[4,4],[2,4],[2,2]]]}";
    // The top level here is a bare array of features, without a FeatureCollection around it.
    std::string text = "[{\"type\":\"Feature\",\"geometry\":" + cell + ",\"nucleusGeometry\":" + nucleus +
                       "},{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[7,8]}}]";
    DetectionOptions options;
    options.geometry = GeometryChoice::nucleus;
    options.outlines = true;
    Detections d;
    std::string error;
    ASSERT_TRUE(read(text, d, error, options)) << error;
    ASSERT_EQ(d.items.size(), 2u);
    // 3 is the nucleus's centre; the cell's own would be 5.
    EXPECT_EQ(d.items[0].x, 3);
    EXPECT_EQ(d.items[1].x, 7);  // no nucleus: its geometry
    // `ring_of` has one entry more than there are items: item k owns rings ring_of[k] up to
    // ring_of[k + 1]. Here item 0 owns ring 0 and the point owns none. `ring_end` gives where each
    // ring stops in `vertices`, 5 with the closing vertex counted.
    EXPECT_EQ(d.ring_of, (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(d.ring_end, (std::vector<uint32_t>{5}));
    EXPECT_EQ(d.vertices[1].x, 4);
}

TEST_F(Detect, CellposeOutlinesAndCellProfilerTables) {
    // Pixel indices: a vertex at a pixel's centre.
    write_file(at("img_cp_outlines.txt"), {'\n', '1', ',', '1', ',', '5', ',', '1', ',', '5', ',', '3', ',', '1', ',', '3', '\n'});
    Detections d;
    std::string note, error;
    ASSERT_TRUE(read_detections(at("img_cp_outlines.txt"), {}, d, note, error)) << error;
    ASSERT_EQ(d.items.size(), 1u);
    // The corners (1,1) to (5,3) have their middle at (3,2), and half a pixel is added to each
    // coordinate. The outline is 4 wide and 2 high, so its axis lies at 0. Unlike a GeoJSON ring
    // it does not repeat its first vertex.
    EXPECT_EQ(d.items[0].x, 3.5f);
    EXPECT_EQ(d.items[0].y, 2.5f);
    EXPECT_EQ(d.items[0].angle, 0.0f);
    EXPECT_EQ(d.items[0].line, 2u);

    std::string table = "ImageNumber,ObjectNumber,AreaShape_Center_X,AreaShape_Center_Y,Class\n1,1,10,20,B\n1,2,3,4,A\n";
    write_file(at("cp.csv"), std::vector<uint8_t>(table.begin(), table.end()));
    DetectionOptions options;
    options.class_key = "Class";
    options.where = {{"ObjectNumber", "2"}};
    ASSERT_TRUE(read_detections(at("cp.csv"), options, d, note, error)) << error;
    ASSERT_EQ(d.items.size(), 2u);
    EXPECT_TRUE(d.items[0].filtered);
    // CellProfiler's centres are pixel indices too, so 3 becomes 3.5. The table has no angle
    // column, so the angle is NaN.
    EXPECT_EQ(d.items[1].x, 3.5f);
    EXPECT_TRUE(std::isnan(d.items[1].angle));
    ASSERT_EQ(d.classes.size(), 2u);
    // The filtered first row still registers its class B, which puts A at index 1.
    EXPECT_EQ(d.classes[1].name, "A");
    EXPECT_EQ(d.items[1].class_index, 1);

    // --class and --where by column number without a header; a column the table lacks, or an input
    // without columns, is refused with the reason.
    struct Case {
        const char* name;
        std::string text;
        const char* class_key;
        const char* where;
        const char* message;  // "": read, the second row kept in class `kept` and the first filtered
        const char* kept = "";
        // Names for a table without a header, by column number: x, y and angle come from columns
        // 1, 2 and 3, which leaves 4 and 5 free for the class and the filter.
        std::vector<std::string> columns = {};
    };
    const Case cases[] = {
        {"headerless.csv", "1,2,0,7,5\n3,4,0,8,6\n", "4", "5=6", "", "8", {"1", "2", "3"}},
        {"named.csv", "x,y,angle,kind,keep\n1,2,0,a,0\n3,4,0,b,1\n", "kind", "keep=1", "", "b"},
        {"lacking.csv", "x,y,angle,kind\n1,2,0,a\n", "kind", "keep=1", "no column \"keep\" in the header; its fields are \"x\", \"y\", \"angle\", \"kind\""},
        {"bare.csv", "1,2,0\n", "kind", "", "no column \"kind\" in a table without a header: give its number"},
        {"t.xml", "<?xml version=\"1.0\"?><TrackMate/>", "", "a=b", "--where reads a table's columns or GeoJSON's properties, and TrackMate's XML has neither"},
    };
    for (const Case& c : cases) {
        write_file(at(c.name), std::vector<uint8_t>(c.text.begin(), c.text.end()));
        DetectionOptions o;
        o.table.columns = c.columns;
        o.class_key = c.class_key;
        std::pair<std::string, std::string> where;
        // A text that parse_where does not accept adds no condition, so that case tests the class
        // key alone.
        if (parse_where(c.where, where)) o.where = {where};
        bool ok = read_detections(at(c.name), o, d, note, error);
        if (*c.message) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << error;
        ASSERT_EQ(d.items.size(), 2u) << c.name;
        EXPECT_TRUE(d.items[0].filtered) << c.name;
        EXPECT_FALSE(d.items[1].filtered) << c.name;
        ASSERT_EQ(d.classes.size(), 2u) << c.name;
        // The class is looked up through the detection's own index, which checks that the index
        // and the class list agree.
        EXPECT_EQ(d.classes[size_t(d.items[1].class_index)].name, c.kept) << c.name;
        EXPECT_EQ(d.classes[1].count, 1u) << c.name;
    }
}

std::string gzip(const std::string& prefix, size_t spaces, const std::string& suffix) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out, chunk(1 << 20, ' '), buffer(1 << 16, '\0');
    auto put = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = uInt(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = uInt(buffer.size());
            // A full output buffer means deflate may hold more, so it is called again until it
            // leaves room. Only then is the input used up or, with Z_FINISH, the stream complete.
            deflate(&z, flush);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    put(prefix, Z_NO_FLUSH);
    // Feeds the spaces a mebibyte at a time, the last piece cut to what is left, so hundreds of
    // mebibytes never exist as one string here.
    for (size_t n = 0; n < spaces; n += chunk.size()) put(chunk.substr(0, std::min(chunk.size(), spaces - n)), Z_NO_FLUSH);
    put(suffix, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// In a child limited to 256 MiB of address space (where no sanitizer needs more): exits 0 when the
// read fails with `expected` in its message, or succeeds where `expected` is empty.
[[noreturn]] void read_limited(const std::string& path, const DetectionOptions& options, const std::string& expected) {
#if !defined(__SANITIZE_ADDRESS__)
    rlimit limit{size_t(256) << 20, size_t(256) << 20};
    // The limit holds for the rest of the process, so this must run in a child of its own.
    // AddressSanitizer reserves far more address space than this, hence the condition around it.
    setrlimit(RLIMIT_AS, &limit);
#endif
    Detections d;
    std::string note, error;
    bool ok = read_detections(path, options, d, note, error);
    std::fprintf(stderr, "[%s]\n", error.c_str());
    // Success must go with an empty `expected`, and failure with a message that contains it; find
    // of an empty string matches anything. _Exit ends the child at once, without destructors or
    // exit handlers.
    std::_Exit(ok == expected.empty() && error.find(expected) != std::string::npos ? 0 : 1);
}

// Each refused with its reason.
TEST_F(Detect, HostileFilesAreRefusedWithTheirReason) {
    const std::string p = "{\"type\":\"Point\",\"coordinates\":[1,1]}";
    // The 100000 brackets are never closed, so the depth limit has to stop the reader before it
    // finds the text incomplete.
    std::string deep = "{\"a\":" + std::string(100000, '[');
    // 300 MiB of spaces between brackets is a valid empty array. With the cap raised it must be
    // read inside the 256 MiB limit, so the reader cannot hold the inflated text whole.
    std::string bomb = gzip("[", size_t(300) << 20, "]");
    // Here the spaces lie inside a string value, so they cannot be skipped as whitespace; 80 MiB
    // passes the 64 MiB limit on strings.
    std::string long_string = gzip(R"([{"type":"Feature","properties":{"a":")", size_t(80) << 20, "\"}}]");
    // Byte positions count from 0. In "a number past a double" the collection's opening takes 40
    // bytes, the feature's 29 and the point's 31, so `1e999` starts at byte 100.
    const struct {
        const char* what;
        std::string text;
        uint64_t max_inflate;
        const char* error;  // empty: read
    } cases[] = {
        {.what = "deep nesting", .text = deep, .max_inflate = 0, .error = "nested deeper than 64 levels"},
        {.what = "a number past a double",
         .text = collection({feature("{\"type\":\"Point\",\"coordinates\":[1e999,1]}")}), .max_inflate = 0,
         .error = "feature 1: a number at byte 100 lies beyond the range of a double"},
        {.what = "NaN", .text = collection({feature("{\"type\":\"Point\",\"coordinates\":[NaN,1]}")}), .max_inflate = 0,
         .error = "not valid JSON at byte"},
        {.what = "an open ring",
         .text = collection({feature(p), feature("{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[1,0],[1,1],[0,1]]]}")}),
         .max_inflate = 0, .error = "feature 2: a ring that does not close"},
        {.what = "an empty polygon", .text = collection({feature("{\"type\":\"Polygon\",\"coordinates\":[]}")}),
         .max_inflate = 0, .error = "feature 1: an empty Polygon"},
        {.what = "a null geometry", .text = collection({feature("null")}), .max_inflate = 0,
         .error = "feature 1: no geometry (null)"},
        {.what = "a line", .text = collection({feature("{\"type\":\"LineString\",\"coordinates\":[[0,0],[1,1]]}")}),
         .max_inflate = 0, .error = "a LineString, which is not read here"},
        {.what = "a Point nested as a Polygon", .text = collection({feature("{\"type\":\"Polygon\",\"coordinates\":[1,2]}")}),
         .max_inflate = 0, .error = "nested 0 deep, not 2"},
        {.what = "truncated", .text = collection({feature(p)}).substr(0, 50), .max_inflate = 0,
         .error = "not valid JSON at byte 50"},
        {.what = "a gzip bomb", .text = bomb, .max_inflate = 0, .error = "refused as a gzip bomb; --max-inflate"},
        {.what = "the bomb with its cap raised", .text = bomb, .max_inflate = uint64_t(1) << 30, .error = ""},
        {.what = "an 80 MiB string", .text = long_string, .max_inflate = uint64_t(1) << 30,
         .error = "a string longer than 64 MiB"},
        {.what = "a truncated gzip", .text = bomb.substr(0, 2000), .max_inflate = 0, .error = "the gzip data ends early"},
    };
    for (const auto& c : cases) {
        DetectionOptions options;
        // 0 leaves the reader's default cap in place.
        if (c.max_inflate) options.max_inflate = c.max_inflate;
        write_file(at("d.json"), std::vector<uint8_t>(c.text.begin(), c.text.end()));
        std::string path = at("d.json"), expected = c.error;
        // Each read runs in a child process, so a crash or a failed allocation fails that case
        // alone. The empty pattern accepts any stderr output; the exit code carries the verdict.
        EXPECT_EXIT(read_limited(path, options, expected), ::testing::ExitedWithCode(0), "") << c.what;
    }
}

}  // namespace
