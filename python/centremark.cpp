// `import centremark`: centremark's own drawing and array files on numpy arrays. The markers come
// from annotate/paint.h, the files from arrayfile/ and platform/: nothing here draws or decodes by itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "annotate/paint.h"
#include "arrayfile/arraycheck.h"
#include "arrayfile/arrayfile.h"
#include "compare/match.h"
#include "detections/detections.h"
#include "table/presets.h"
#include "platform/fileio.h"
#include "platform/version.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using Centres = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Takes the bare class name, without its module, from the type's __name__: a Python list gives
// "list". The argument checks below put it in their error messages.
std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Writes a shape the way Python prints a tuple: a 4 x 3 array gives "(4, 3)", and one dimension
// keeps the trailing comma, "(5,)". An array without dimensions gives "()".
std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.shape(i));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// A 2-D uint8 numpy array, as `what` must be.
py::array image_argument(const py::handle& obj, const char* what) {
    // Lists and other array-likes are refused rather than converted: draw() marks the caller's
    // pixels in place, and marks on a converted copy would never reach the caller.
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + " must be a numpy array of dtype uint8, not " + type_name(obj));
    // Borrowing adds a reference to the same numpy array and copies nothing, so whatever is
    // written through the result lands in the caller's memory.
    auto a = py::reinterpret_borrow<py::array>(obj);
    // Both tests are needed: bool (kind 'b') and int8 (kind 'i') also take one byte an item, and
    // uint16 is also of kind 'u'.
    if (a.dtype().kind() != 'u' || a.itemsize() != 1)
        throw py::type_error(std::string(what) + " must have dtype uint8, not " + std::string(py::str(a.dtype())) +
                             " (convert with .astype(numpy.uint8) if the values are 0..255)");
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) + " must be 2-D (rows, columns), not " + std::to_string(a.ndim()) +
                              "-D of shape " + shape_text(a) + "; for a colour image pass one channel, image[:, :, 0]");
    // Strides and writeability are not checked here. Each caller deals with them itself: draw()
    // needs a writeable array, while write_array() only reads and makes the bytes contiguous.
    return a;
}

// Centres as float32 rows of x, y, angle, as a centres file holds them.
Centres centres_argument(const py::handle& obj) {
    // The conversion accepts nested lists, integers and float64, and rounds to float32. When it
    // fails, ensure() clears Python's own error and returns an empty handle, which the next line
    // turns into a TypeError.
    Centres c = Centres::ensure(obj);
    if (!c) throw py::type_error("centres must be numbers: an N x 3 array of x, y, angle, not " + type_name(obj));
    // An empty input of any shape becomes 0 x 3. A plain [] arrives as shape (0,) and would
    // otherwise fail the shape check; callers can rely on two dimensions when they call
    // unchecked<2>().
    if (c.size() == 0) return Centres(std::vector<py::ssize_t>{0, 3});
    if (c.ndim() != 2 || c.shape(1) != 3)
        throw py::value_error("centres must be an N x 3 array of x, y, angle; this one has shape " + shape_text(c));
    return c;
}

// Like centremark's fifth argument: values beyond 32 bits saturate.
int32_t half_length_argument(const py::handle& obj) {
    // Accepts whatever has __index__, such as int and numpy's integer scalars. A float is refused
    // even when it is whole, so 3.0 raises TypeError instead of being cut to an integer.
    if (!PyIndex_Check(obj.ptr())) throw py::type_error("half_length must be an integer, not " + type_name(obj));
    // PyNumber_Index returns a new reference, which steal takes over without counting it twice. A
    // null result means that __index__ itself raised, and that error is passed on.
    auto value = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    // Beyond 64 bits this returns -1 and sets overflow to 1 or -1, so v alone cannot be believed.
    // 2**40 still fits and is caught by the comparison with INT32_MAX; 2**70 is caught by
    // overflow. Both give 2147483647.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0 || v > INT32_MAX) return INT32_MAX;
    if (overflow < 0 || v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// Centres as the split takes them, one row of the array at a time.
CentreSplit split(const Centres& centres, uint32_t width, uint32_t height) {
    // Needs the two dimensions that centres_argument() guarantees. The accessor reads the raw
    // buffer and makes no Python calls, which is why draw() and mask() can run this with the
    // interpreter lock released.
    auto c = centres.unchecked<2>();
    return split_centres(
        uint64_t(c.shape(0)), [&](uint64_t k) { return CentreRecord{c(k, 0), c(k, 1), c(k, 2)}; }, width, height);
}

// The indices of the centres outside, as numpy integers.
py::array_t<int64_t> outside_indices(const CentreSplit& s) {
    // When no centre lies outside, the caller gets an empty int64 array and not None, so the
    // result can be used as an index without a test.
    py::array_t<int64_t> indices(py::ssize_t(s.outside.size()));
    auto out = indices.mutable_unchecked<1>();
    for (size_t i = 0; i < s.outside.size(); ++i) out(py::ssize_t(i)) = int64_t(s.outside[i].index);
    return indices;
}

// The labels of mask(): those of arrayconv mark's mask, a layer a kind.
constexpr uint8_t kBarLabel = 3, kAxisLabel = 4;

// Narrows a numpy extent to the 32 bits that Pixels and split_centres() take. The test for
// negative values matters for mask(), whose shape is typed in by the caller: (-1, 5) raises
// ValueError here instead of wrapping to a huge side.
uint32_t side(py::ssize_t n, const char* what) {
    if (n < 0 || uint64_t(n) > UINT32_MAX) throw py::value_error(std::string(what) + " must lie in 0 .. 2^32 - 1");
    return uint32_t(n);
}

// Every argument is checked before the first pixel changes, so a call that raises for a bad
// argument leaves the image as it was. The centres are then split into inside and outside; the
// inside ones are sorted and painted, and the indices of the others are returned.
py::array_t<int64_t> draw(const py::handle& pixels_obj, const py::handle& centres_obj, const py::handle& half_length_obj) {
    py::array pixels = image_argument(pixels_obj, "pixels");
    // Tested up front because a strided view is painted in a fresh, writeable copy: without this
    // line a read-only view would fail only at the assignment back, after all the work.
    if (!pixels.writeable()) throw py::value_error("pixels is read-only: draw marks it in place; pass a copy");
    Centres centres = centres_argument(centres_obj);
    int32_t half_length = half_length_argument(half_length_obj);
    uint32_t height = side(pixels.shape(0), "the number of rows"), width = side(pixels.shape(1), "the number of columns");
    // A view with strides of its own (a channel of a colour image, a crop) is drawn in a C-ordered
    // copy, which numpy then assigns back through the view's own strides.
    bool direct = (pixels.flags() & py::array::c_style) != 0;
    // In the direct case target is a second handle on the same array, not a copy. Otherwise it is
    // a new, uninitialised array. For example, image[:, :, 0] of a 100 x 80 x 3 uint8 image has
    // strides (240, 3), so its pixels are not adjacent and it takes the copy.
    py::array target = direct ? pixels : py::array(py::dtype("uint8"), {pixels.shape(0), pixels.shape(1)});
    // The copy has to hold the whole picture before painting: painting changes only the marked
    // pixels, and the assignment back writes every pixel of the view.
    if (!direct) target[py::ellipsis()] = pixels;
    // numpy's shape has the rows first, while Pixels takes the width before the height. The image
    // only points into target's buffer, so target has to stay alive until painting is done.
    Pixels image{{static_cast<uint8_t*>(target.mutable_data()), size_t(target.size())}, width, height};
    // Declared outside the block because outside_indices() builds a numpy array from it, which
    // needs the interpreter lock again.
    CentreSplit s;
    {
        // From here to the end of the block only raw buffers are touched, so other Python threads
        // may run. The local handles pixels, target and centres keep those buffers alive
        // meanwhile.
        py::gil_scoped_release unlocked;
        s = split(centres, width, height);
        // Sorting rearranges only s.inside. The result of draw() is read from s.outside, so it is
        // not affected.
        sort_markers(s.inside.data(), s.inside.size());
        paint_markers(image, half_length, s.inside.data(), s.inside.size(), {});
    }
    // Runs after the block because this is a Python assignment and needs the interpreter lock.
    if (!direct) pixels[py::ellipsis()] = target;
    return outside_indices(s);
}

// Takes the same steps as draw(), but on an array of its own and with a label for each kind of
// mark, so that the labelled pixels fall where draw() would mark. The shape may be a tuple, a list
// or a one-dimensional integer array.
py::array_t<uint8_t> mask(const py::handle& shape_obj, const py::handle& centres_obj, const py::handle& half_length_obj) {
    std::vector<py::ssize_t> shape;
    // Catches the likely slip of passing the image instead of its shape. The general message
    // further down prints the repr of the argument, which for an image would be a dump of pixels.
    if (py::isinstance<py::array>(shape_obj) && py::reinterpret_borrow<py::array>(shape_obj).ndim() > 1)
        throw py::type_error("shape must be two integers (rows, columns), such as image.shape[:2], not an array of "
                             "shape " + shape_text(py::reinterpret_borrow<py::array>(shape_obj)));
    // A str also counts as a sequence in Python and is excluded by name. Anything that is not a
    // sequence skips the loop, leaves shape empty and is refused below.
    if (py::isinstance<py::sequence>(shape_obj) && !py::isinstance<py::str>(shape_obj))
        for (py::object n : py::reinterpret_borrow<py::sequence>(shape_obj)) {
            if (!PyIndex_Check(n.ptr())) break;
            py::ssize_t v = PyNumber_AsSsize_t(n.ptr(), nullptr);  // saturates
            // -1 is both a possible value and the mark of an error, so the pending error decides.
            // A plain -1 goes on to side(), which refuses it, as it does the saturated value of
            // something like 10**30.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            shape.push_back(v);
        }
    // The length is compared as well because the loop stops at the first item that is not an
    // integer: (480, 640, 1.5) collects two numbers but has length 3. len() runs only when two
    // were collected, so a bare integer, which has no length, gets this message too.
    if (shape.size() != 2 || py::len(shape_obj) != 2)
        throw py::type_error("shape must be two integers (rows, columns), not " + std::string(py::repr(shape_obj)));
    uint32_t height = side(shape[0], "the number of rows"), width = side(shape[1], "the number of columns");
    Centres centres = centres_argument(centres_obj);
    int32_t half_length = half_length_argument(half_length_obj);
    py::array_t<uint8_t> labels(shape);
    Pixels image{{labels.mutable_data(), size_t(labels.size())}, width, height};
    {
        py::gil_scoped_release unlocked;
        CentreSplit s = split(centres, width, height);
        sort_markers(s.inside.data(), s.inside.size());
        // A new numpy array holds arbitrary bytes, and painting sets only the marked pixels. The
        // zeros have to be written first, or the background would be noise and the marks would be
        // wiped.
        std::fill(image.data.begin(), image.data.end(), uint8_t(0));
        paint_markers(image, half_length, s.inside.data(), s.inside.size(), {kBarLabel, kAxisLabel, 0});
    }
    return labels;
}

// Needs the interpreter lock and the errno of the failed call, so nothing that may change errno
// should come between the two. Python picks the subclass from the code: ENOENT becomes
// FileNotFoundError. An errno of 0 is replaced by EIO so that the exception carries a real code.
[[noreturn]] void raise_os_error(const fs::path& path) {
    if (errno == 0) errno = EIO;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The whole file, or OSError.
std::vector<uint8_t> load(const fs::path& path) {
    std::vector<uint8_t> bytes;
    InputFile in;
    DataRead got;
    // Clears what an earlier, unrelated call may have left. A zero after a failure then shows that
    // no system call reported a reason, and a substitute code can be chosen.
    errno = 0;
    {
        py::gil_scoped_release unlocked;
        if (!open_input(path.string(), in)) {
            if (errno == 0) errno = EISDIR;  // open_input refuses directories itself
            // The value only has to differ from ok and no_memory: the tests after the block then
            // lead to raise_os_error(), which reports errno.
            got = DataRead::short_data;
        } else {
            got = read_to_end(in, bytes);
            close_input(in);
        }
    }
    // Thrown only after the block, with the interpreter lock held again, and tested before the
    // general failure, which would report an OSError.
    if (got == DataRead::no_memory) throw std::bad_alloc();  // MemoryError
    if (got != DataRead::ok) raise_os_error(path);
    return bytes;
}

// Hands over the leading bytes and the full length; the minimum keeps a file shorter than
// kCentresHeadBytes from being read past its end. One result serves both readers: each looks at
// its own problem text, and an empty text means the file is valid as that kind.
ArrayCheck check(const std::vector<uint8_t>& file) {
    return check_array(file.data(), std::min(file.size(), kCentresHeadBytes), file.size());
}

// Replaces `path` only once the header and `data` are completely written, or raises OSError.
void store(const fs::path& path, const ArrayHeader& header, const uint8_t* data, size_t n) {
    uint8_t head[kHeaderBytes];
    encode_header(header, head);
    bool ok;
    errno = 0;
    {
        py::gil_scoped_release unlocked;
        OutputFile out;
        // Once this succeeds, the output is ended exactly once below, by a commit or by a discard.
        ok = output_create(path.string(), out);
        if (!ok && errno == 0) errno = EISDIR;  // output_create refuses a directory itself
        if (ok) {
            // The data is not attempted when the header fails. The commit is reached only after
            // both writes succeed, and its own result replaces ok, so a failed commit raises as
            // well.
            ok = output_write(out, head, sizeof head) && output_write(out, data, n);
            if (ok)
                ok = output_commit(out);
            else
                output_discard(out);
        }
    }
    // Waits until the block has ended, since setting a Python exception needs the interpreter
    // lock.
    if (!ok) raise_os_error(path);
}

py::array_t<uint8_t> read_array(const fs::path& path) {
    std::vector<uint8_t> file = load(path);
    ArrayCheck c = check(file);
    if (!c.image_problem.empty()) {
        // Asked only after the file has failed the check, to explain what it seems to be instead.
        // The answer shapes the message and never makes a file acceptable.
        std::string kind = foreign_kind(file.data(), std::min<size_t>(file.size(), kCentresHeadBytes));
        if (kind == "text")
            throw py::value_error(path.string() + " is text (a table?), not an array file: read a table with "
                                                  "pandas.read_csv or numpy.loadtxt, or arrayconv centres-to-array");
        if (!kind.empty())
            throw py::value_error(path.string() + " is a " + kind + " file, not an array file: read a picture with "
                                  "imageio.v3.imread(path) or PIL.Image.open(path) and pass the array to draw(), or "
                                  "convert it with arrayconv image-to-array");
        throw py::value_error(path.string() + ": not a valid image file: " + c.image_problem);
    }
    // The header gives the width first and numpy wants the rows first: a file with extents 640 and
    // 480 becomes an array of shape (480, 640).
    py::array_t<uint8_t> pixels({py::ssize_t(c.header.extent2), py::ssize_t(c.header.extent1)});
    // Copies exactly width x height bytes from behind the header and ignores whatever follows. The
    // length is not tested again here; that rests on check() having accepted the file.
    std::copy_n(file.data() + kHeaderBytes, pixels.size(), pixels.mutable_data());
    return pixels;
}

void write_array(const fs::path& path, const py::handle& pixels_obj) {
    py::array pixels = image_argument(pixels_obj, "pixels");
    // The header stores each side in 16 bits. Without this test a width of 65536 would be written
    // as 0 by the casts below.
    if (pixels.shape(0) > 65535 || pixels.shape(1) > 65535)
        throw py::value_error("an image file holds at most 65535 x 65535 pixels; this image is " +
                              std::to_string(pixels.shape(1)) + " wide and " + std::to_string(pixels.shape(0)) + " high");
    // store() writes one unbroken run of bytes, so a crop or a single colour channel is copied
    // into row order here. An array already in that order is used as it is.
    auto data = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(pixels);
    store(path, {uint16_t(pixels.shape(1)), uint16_t(pixels.shape(0)), 1, 1}, data.data(), size_t(data.size()));
}

py::array_t<float> read_centres(const fs::path& path) {
    std::vector<uint8_t> file = load(path);
    ArrayCheck c = check(file);
    if (!c.centres_problem.empty())
        throw py::value_error(path.string() + ": not a valid centres file: " + c.centres_problem);
    py::array_t<float> centres({py::ssize_t(c.records), py::ssize_t(3)});
    auto out = centres.mutable_unchecked<2>();
    for (uint32_t k = 0; k < c.records; ++k) {
        // Record k starts k * kRecordBytes after the head. The product is formed in size_t so that
        // it is not limited to 32 bits.
        CentreRecord r = decode_centre_record(file.data() + kCentresHeadBytes + size_t(k) * kRecordBytes);
        out(k, 0) = r.x;
        out(k, 1) = r.y;
        out(k, 2) = r.angle;
    }
    return centres;
}

void write_centres(const fs::path& path, const py::handle& centres_obj) {
    Centres centres = centres_argument(centres_obj);
    auto c = centres.unchecked<2>();
    // Has to come before the casts: the count is narrowed to 32 bits on the next line and goes
    // into a 16-bit header field at the end.
    if (c.shape(0) > py::ssize_t(kMaxRecords))
        throw py::value_error("a centres file holds at most " + std::to_string(kMaxRecords) + " centres, not " +
                              std::to_string(c.shape(0)));
    uint32_t n = uint32_t(c.shape(0));
    std::vector<uint8_t> data(kCountBytes + size_t(n) * kRecordBytes);
    // The count is itself stored as a little-endian float32 in front of the records, so the data
    // is one run of float32 values.
    store_f32le(data.data(), float(n));
    for (uint32_t k = 0; k < n; ++k)
        encode_centre_record({c(k, 0), c(k, 1), c(k, 2)}, data.data() + kCountBytes + size_t(k) * kRecordBytes);
    // The first extent counts float32 values: the count itself plus three for each centre. Two
    // centres give 7, and an empty array gives 1, a file that holds just the count.
    store(path, {uint16_t(3 * n + 1), 1, 1, 4}, data.data(), data.size());
}

// x, y, angle (float64), class (int32, -1 for none) and classes of the kept detections.
py::dict detections_dict(const Detections& d, bool labels) {
    // The arrays are sized from the counter d.filtered, while the loop skips by each item's own
    // flag, so the two have to agree. With 5 items of which 2 are filtered, the arrays get 3
    // elements and k runs from 0 to 2.
    size_t n = d.items.size() - d.filtered;
    py::ssize_t count = py::ssize_t(n);
    py::array_t<double> x(count), y(count), angle(count);
    py::array_t<int32_t> klass(count);
    // Left empty when not wanted, and then not put into the dict either, so the caller sees no
    // "label" key at all. The frame and track arrays work the same way.
    py::array_t<int64_t> label(labels ? count : 0);
    // Frames and tracks where the source gives them (TrackMate's tables and XML, a frame column).
    const bool frames = std::any_of(d.frames.begin(), d.frames.end(), [](int64_t t) { return t >= 0; });
    py::array_t<int64_t> frame(frames ? count : 0), track(frames ? count : 0);
    size_t k = 0;
    for (size_t i = 0; i < d.items.size(); ++i) {
        const Detection& e = d.items[i];
        if (e.filtered) continue;
        // d.frames and d.tracks run parallel to d.items, filtered ones included. They are
        // therefore read at i, while the output is written at k.
        if (frames) frame.mutable_at(k) = d.frames[i], track.mutable_at(k) = d.tracks[i];
        x.mutable_at(k) = e.x;
        y.mutable_at(k) = e.y;
        angle.mutable_at(k) = e.angle;
        klass.mutable_at(k) = e.class_index;
        if (labels) label.mutable_at(k) = int64_t(e.line);
        ++k;
    }
    py::list classes;
    // All class names are listed, even those of which no detection was kept, so that each code in
    // "class" stays a valid position: code 1 means classes[1].
    for (const DetectionClass& c : d.classes) classes.append(c.name);
    py::dict out;
    out["x"] = x;
    out["y"] = y;
    out["angle"] = angle;
    out["class"] = klass;
    out["classes"] = classes;
    if (labels) out["label"] = label;
    if (frames) out["frame"] = frame, out["track"] = track;
    return out;
}

// Refuses other types instead of turning them into text, so that from=5 is reported as a wrong
// type and not as an unknown name.
std::string text_option(const py::handle& v, const char* name) {
    if (!py::isinstance<py::str>(v)) throw py::type_error(std::string(name) + " must be a string, not " + type_name(v));
    return v.cast<std::string>();
}

// The options of the command line, by their names with '_' for '-': from (a tool), columns,
// no_angle, radians, clockwise, angle_offset, pixel_size, origin, geometry, class (a column or a
// property path), where (a dict, or a list of "KEY=VALUE"), max_inflate (bytes).
DetectionOptions detection_options(const py::kwargs& kwargs) {
    DetectionOptions o;
    for (auto [key_obj, v] : kwargs) {
        std::string key = py::str(key_obj);
        // from and class are reserved words in Python and cannot be written as plain keywords.
        // Callers write from_= and class_=, or pass the bare names through ** and a dict.
        if (key == "from" || key == "from_") {
            std::string name = text_option(v, "from");
            // A name that stands for the automatic preset is refused as well, although
            // preset_from_name() knows it.
            if (!preset_from_name(name, o.table.from) || o.table.from == TablePreset::automatic)
                throw py::value_error("from is one of imagej, trackmate, skimage, opencv, napari, cellprofiler, cellpose, none; not " + name);
            o.cellpose = o.table.from == TablePreset::cellpose;
        } else if (key == "columns") {
            // Each item is turned into text, so column numbers work like names: [0, 1] becomes "0"
            // and "1".
            for (auto c : v) o.table.columns.push_back(py::str(c));
        } else if (key == "no_angle") {
            o.table.no_angle = v.cast<bool>();
        } else if (key == "radians") {
            o.table.radians = v.cast<bool>();
        } else if (key == "clockwise") {
            o.table.clockwise = v.cast<bool>();
        } else if (key == "angle_offset") {
            o.table.angle_offset = v.cast<double>();
        } else if (key == "pixel_size") {
            // A pair gives x first and then y, for pixels that are not square. A single number
            // sets both.
            if (py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) {
                auto pair = v.cast<std::vector<double>>();
                if (pair.size() != 2) throw py::value_error("pixel_size is a number or a pair (x, y)");
                o.table.pixel_size_x = pair[0];
                o.table.pixel_size_y = pair[1];
            } else {
                o.table.pixel_size_x = o.table.pixel_size_y = v.cast<double>();
            }
        } else if (key == "origin") {
            std::string origin = text_option(v, "origin");
            if (origin != "centre" && origin != "center" && origin != "corner")
                throw py::value_error("origin is centre or corner, not " + origin);
            o.table.origin = origin == "corner" ? PixelOrigin::corner : PixelOrigin::centre;
        } else if (key == "geometry") {
            std::string g = text_option(v, "geometry");
            if (g != "cell" && g != "nucleus") throw py::value_error("geometry is cell or nucleus, not " + g);
            o.geometry = g == "nucleus" ? GeometryChoice::nucleus : GeometryChoice::cell;
        } else if (key == "class" || key == "class_") {
            o.class_key = text_option(v, "class");
        } else if (key == "where") {
            if (py::isinstance<py::dict>(v)) {
                // Keys and values are stored as text: {"score": 3} becomes the pair "score" and
                // "3".
                for (auto [k, value] : v.cast<py::dict>()) o.where.push_back({py::str(k), py::str(value)});
            } else {
                for (auto item : v) {
                    std::pair<std::string, std::string> pair;
                    if (!parse_where(py::str(item), pair)) throw py::value_error("where takes KEY=VALUE, not " + std::string(py::str(item)));
                    o.where.push_back(pair);
                }
            }
        } else if (key == "max_inflate") {
            o.max_inflate = v.cast<uint64_t>();
        } else {
            // Raises what a Python function raises for an unknown keyword, so that a misspelt
            // option is not silently dropped.
            throw py::type_error("read_detections() got an unexpected keyword argument '" + key + "'");
        }
    }
    return o;
}

// A note of the reader as Python's caller gives the options: "--pixel-size 1" as "pixel_size=1",
// "--from" as "from_=".
std::string keyword_text(const std::string& note) {
    std::string out;
    for (size_t at = 0; at < note.size();) {
        // An option is two dashes followed by a letter and not preceded by a letter or digit, so
        // "a--b" and a lone "--" are copied unchanged. The casts to uint8_t matter because isalpha
        // and isalnum are undefined for negative char values, which the bytes of UTF-8 text can
        // be.
        bool option = note.compare(at, 2, "--") == 0 && at + 2 < note.size() && std::isalpha(uint8_t(note[at + 2])) &&
                      (at == 0 || !std::isalnum(uint8_t(note[at - 1])));
        if (!option) {
            out += note[at++];
            continue;
        }
        size_t end = at + 2;
        while (end < note.size() && (std::isalnum(uint8_t(note[end])) || note[end] == '-')) ++end;
        // For "--pixel-size 1" the name is "pixel-size", which becomes "pixel_size" and gets its
        // "=". The space is then skipped and the "1" copied, giving "pixel_size=1".
        std::string name = note.substr(at + 2, end - at - 2);
        std::replace(name.begin(), name.end(), '-', '_');
        out += (name == "from" || name == "class" ? name + "_" : name) + "=";
        at = end;
        // The space is dropped only when a value seems to follow. Before a bracket it stays:
        // "--from (a tool)" becomes "from_= (a tool)".
        if (at < note.size() && note[at] == ' ' && at + 1 < note.size() && note[at + 1] != '(') ++at;  // "=VALUE"
    }
    return out;
}

py::dict read_detections_py(const fs::path& path, const py::kwargs& kwargs) {
    DetectionOptions options = detection_options(kwargs);
    // Always asked for here; detections_dict() then adds frame and track only if some detection
    // has a frame number of 0 or more.
    options.table.read_frames = true;
    Detections d;
    std::string note, error;
    bool ok;
    {
        // The options are plain C++ values by now and the reader gets no Python objects, so it can
        // run without the interpreter lock.
        py::gil_scoped_release release;
        ok = read_detections(path.string(), options, d, note, error);
    }
    if (!ok) throw py::value_error(error);
    if (!note.empty()) PyErr_WarnEx(PyExc_UserWarning, keyword_text(note).c_str(), 1);
    return detections_dict(d, false);
}

// A 2-D integer label array as 32-bit values, row by row, and its objects by growing label.
std::vector<uint32_t> label_values(const py::handle& obj, Detections& d, uint32_t& w, uint32_t& h) {
    if (!py::isinstance<py::array>(obj)) throw py::type_error("labels must be a 2-D numpy array of integers, not " + type_name(obj));
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 2) throw py::value_error("labels must be 2-D (rows, columns), not of shape " + shape_text(a));
    char kind = a.dtype().kind();
    // Boolean arrays are accepted: a mask of True and False becomes one object with label 1 on
    // background 0.
    if ((kind != 'u' && kind != 'i' && kind != 'b') || a.itemsize() > 8)
        throw py::type_error("labels must hold integers, not " + std::string(py::str(a.dtype())));
    if (a.shape(1) > py::ssize_t(UINT32_MAX) || a.shape(0) > py::ssize_t(UINT32_MAX))
        throw py::value_error("labels of shape " + shape_text(a) + " are larger than 2^32 a side");
    // Gives every integer width one type and row order. A uint64 value of 2^63 or more turns
    // negative in this cast, so the range test in the loop still refuses it.
    auto values = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    h = uint32_t(values.shape(0)), w = uint32_t(values.shape(1));
    const int64_t* data = values.data();
    LabelMoments moments;
    // The cast makes the product 64 bits wide on 64-bit systems: 70000 x 70000 is 4.9 billion,
    // more than uint32_t can hold.
    std::vector<uint32_t> out(size_t(w) * h);
    for (uint32_t j = 0; j < h; ++j) {
        uint32_t* row = out.data() + size_t(j) * w;
        for (uint32_t i = 0; i < w; ++i) {
            int64_t v = data[size_t(j) * w + i];
            if (v < 0 || v > int64_t(UINT32_MAX))
                throw py::value_error("label " + std::to_string(v) + " at row " + std::to_string(j) + ", column " +
                                      std::to_string(i) + ": labels are 0 (background) or object numbers up to 2^32 - 1");
            row[i] = uint32_t(v);
        }
        // Rows go in one by one from the top, each with its number j, so the moments are gathered
        // in the same pass that checks the values.
        if (!moments.add_row(row, w, j))
            throw py::value_error("more than " + std::to_string(LabelMoments::kMaxLabels) + " objects");
    }
    // Turns the gathered moments into the detections of d, so it can run only after the last row.
    moments.finish(d);
    return out;
}

py::dict read_labels_py(const py::handle& obj) {
    Detections d;
    uint32_t w = 0, h = 0;
    // Only the objects in d are wanted here, so the returned pixel values are dropped. match()
    // keeps them, because it goes through the pixels again.
    label_values(obj, d, w, h);
    return detections_dict(d, true);
}

// One side of match(): a label array (its values kept for the walk) or an (N, 2) float array of centres.
struct MatchInput {
    Detections found;
    // Holds width x height values in row order for a label array. For points it stays empty, and
    // width and height stay 0.
    std::vector<uint32_t> values;
    bool labels = false;
    uint32_t width = 0, height = 0;
};

// The dtype alone decides what the input is: floats are points, and everything else goes to
// label_values(), which refuses what is not an integer. A label image stored as float is therefore
// not recognised as one: at 512 x 512 it fails the column test below.
void match_input(const py::handle& obj, const char* what, MatchInput& in) {
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + " must be a 2-D label array or an (N, 2) float array of centres, not " +
                             type_name(obj));
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.dtype().kind() == 'f') {
        // A third column is allowed so that the N x 3 result of read_centres() can be passed
        // directly. Its angles are not used.
        if (a.ndim() != 2 || (a.shape(1) != 2 && a.shape(1) != 3))
            throw py::value_error(std::string(what) + ": centres are (N, 2) rows of x, y, not of shape " + shape_text(a));
        auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        for (py::ssize_t k = 0; k < c.shape(0); ++k) {
            Detection d;
            d.x = float(c.at(k, 0)), d.y = float(c.at(k, 1)), d.angle = NAN;
            // Tested after the conversion to float, so a coordinate such as 1e300, which becomes
            // infinite there, is invalid too and not just NaN.
            d.invalid = !std::isfinite(d.x) || !std::isfinite(d.y);
            d.line = uint64_t(k);
            // Invalid points are stored as well. Position k in items therefore stays the caller's
            // row k, and the indices and statuses that match() returns can be applied to the
            // input.
            in.found.items.push_back(d);
        }
        return;
    }
    in.values = label_values(obj, in.found, in.width, in.height);
    in.labels = true;
}

py::dict match_py(const py::handle& predictions, const py::handle& truth, double iou, py::object distance) {
    MatchInput p, t;
    match_input(predictions, "predictions", p);
    match_input(truth, "truth", t);
    if (p.labels && t.labels && (p.width != t.width || p.height != t.height))
        throw py::value_error("the label arrays differ in shape: predictions " + std::to_string(p.height) + " x " +
                              std::to_string(p.width) + ", truth " + std::to_string(t.height) + " x " + std::to_string(t.width));
    // Written as a negation so that NaN, for which every comparison is false, is refused too. The
    // distance test below does the same.
    if (!(iou > 0 && iou <= 1)) throw py::value_error("iou must lie in (0, 1]");
    MatchSettings settings;
    settings.iou = iou;
    // Without a distance the setting keeps its default. The check on needs_distance() further down
    // takes NaN to mean "not given", which is another reason why a NaN from the caller is refused
    // here.
    if (!distance.is_none()) {
        settings.distance = distance.cast<double>();
        if (!(settings.distance >= 0)) throw py::value_error("distance must be a number of pixels, 0 or more");
    }
    // Points alone have no picture: every finite one takes part.
    const bool picture = p.labels || t.labels;
    // When one side holds points and the other labels, the label array's size applies to both.
    uint32_t w = p.labels ? p.width : t.width, h = p.labels ? p.height : t.height;
    if (!picture) w = h = uint32_t(INT32_MAX);
    // Builds the form that match_sides() compares. Within this function the name hides the
    // range-checking side() defined above.
    auto side = [&](MatchInput& in) {
        if (!in.labels) {
            CompareSide s = detection_side(in.found, w, h);
            if (!picture)
                for (size_t k = 0; k < s.part.size(); ++k) s.part[k] = !in.found.items[k].invalid;
            return s;
        }
        // The position is shared through a pointer because the reader below may be copied when it
        // is stored, and every copy has to continue from the same row.
        auto rows = std::make_shared<uint32_t>(0);
        // Points at p or t, which live until match_py() returns and so outlast the sides built
        // from them.
        const MatchInput* source = &in;
        // Hands out the next count rows on each call and cannot go back, so a side can be walked
        // only once, from the top. With a width of 10, a call for 2 rows after 3 were read copies
        // the values 30 to 49.
        return label_side(in.found, [source, rows, w](std::vector<uint32_t>& values, uint32_t count, std::string&) {
            values.assign(source->values.begin() + ptrdiff_t(size_t(*rows) * w),
                          source->values.begin() + ptrdiff_t(size_t(*rows + count) * w));
            *rows += count;
            return true;
        }, w, h);
    };
    CompareSide ps = side(p), ts = side(t);
    // Only points against points depend on a distance. It is checked before the matching so that
    // the message can name the keyword.
    if (std::isnan(settings.distance) && needs_distance(ps, ts))
        throw py::value_error("both sides hold points: give distance=D, the farthest a point may lie from its match");
    Matching m;
    std::string error;
    if (!match_sides(ps, ts, h, settings, m, error)) throw py::value_error(error);
    size_t np = m.truth_of.size();
    py::array_t<int64_t> truth_index{py::ssize_t(np)};
    py::array_t<double> ious{py::ssize_t(np)}, distances{py::ssize_t(np)};
    py::list status;
    for (size_t k = 0; k < np; ++k) {
        int64_t to = m.truth_of[k];
        // Every negative code becomes -1 here; the status below is what tells the reasons apart.
        truth_index.mutable_at(py::ssize_t(k)) = to >= 0 ? to : -1;
        ious.mutable_at(py::ssize_t(k)) = m.iou[k];
        distances.mutable_at(py::ssize_t(k)) = m.distance[k];
        // The order of the tests matters: a match comes first, then a prediction that took part
        // and found none. Whatever remains took no part, either because its coordinates were not
        // finite or because it lies off the label array.
        status.append(to >= 0 ? "tp" : to == kUnmatched ? "fp" : p.found.items[k].invalid ? "invalid" : "outside");
    }
    std::vector<int64_t> missed;
    for (size_t k = 0; k < m.prediction_of.size(); ++k)
        if (m.prediction_of[k] == kUnmatched) missed.push_back(int64_t(k));
    py::dict out;
    out["status"] = py::array(status);
    out["truth_index"] = truth_index;
    out["iou"] = ious;
    out["distance"] = distances;
    // No owner is passed with the pointer, so numpy makes its own copy and missed may go out of
    // scope.
    out["unmatched_truth"] = py::array_t<int64_t>(py::ssize_t(missed.size()), missed.data());
    out["tp"] = m.tp;
    out["fp"] = m.fp;
    out["fn"] = m.fn;
    return out;
}

}  // namespace

// The functions throw C++ exceptions and leave it to pybind11 to turn them into Python's,
// std::bad_alloc into MemoryError for instance. None of them needs a handler of its own.
PYBIND11_MODULE(centremark, m) {
    m.doc() =
        "centremark's markers and array files on numpy arrays.\n\n"
        "Pixel (x, y) is pixels[y, x]; centres are rows of x (column), y (row) and the angle in degrees,\n"
        "0 toward growing columns, 90 toward smaller row numbers. Marks are drawn with the same code as\n"
        "the centremark program, so the pixels are the same.";
    m.attr("__version__") = centremark_version();
    m.attr("MARK_VALUE") = int(kMarkValue);
    m.attr("MAX_CENTRES") = kMaxRecords;
    // Exports the same constants that mask() paints with, so the names Python code compares
    // against cannot drift from the labels in the array.
    m.attr("BAR") = int(kBarLabel);
    m.attr("AXIS") = int(kAxisLabel);
    // The arguments are bound as plain handles, so pybind11 converts nothing beforehand. draw()
    // sees the caller's own array and words its own errors.
    m.def("draw", &draw, py::arg("pixels"), py::arg("centres"), py::arg("half_length"),
          "Marks `pixels` (a 2-D uint8 array) in place with the value 127, exactly as centremark marks an\n"
          "image file: at every centre inside the image a cross of bars reaching half_length pixels and an\n"
          "axis line at the centre's angle. centres: N x 3 (x, y, angle), converted to float32 as a\n"
          "centres file holds them. Returns the indices of the centres outside the image, which are\n"
          "skipped. A view that is not C-ordered (one channel of a colour image, a crop) is drawn in a\n"
          "copy and assigned back through the view.");
    m.def("mask", &mask, py::arg("shape"), py::arg("centres"), py::arg("half_length"),
          "A uint8 array of `shape` (rows, columns): BAR (3) where draw() would set a bar pixel, AXIS (4)\n"
          "where it would set an axis pixel (every axis line is drawn after every cross), 0 elsewhere; the\n"
          "labels of arrayconv mark's mask, whose 1 and 2 are outlines. For overlays.");
    m.def("read_array", &read_array, py::arg("path"),
          "The pixels of an image file (centremark's input or output) as a (H, W) uint8 array: the first\n"
          "W x H data bytes. Raises ValueError saying why when the file is not a valid image file.");
    m.def("write_array", &write_array, py::arg("path"), py::arg("pixels"),
          "Writes a 2-D uint8 array as an image file (header W, H, 1, 1). The file at `path` is replaced\n"
          "only once the new one is complete.");
    m.def("read_centres", &read_centres, py::arg("path"),
          "The records of a centres file as an N x 3 float32 array of x, y, angle. Raises ValueError\n"
          "saying why when the file is not a valid centres file.");
    // Only path is named here. All other keywords arrive together and are judged by
    // detection_options(), so a new option is added there and in this text.
    m.def("read_detections", &read_detections_py, py::arg("path"),
          "The detections of a file as arrayconv mark reads them: a table (with the options of the\n"
          "command line as keywords: columns, no_angle, radians, clockwise, angle_offset, pixel_size,\n"
          "origin, and 'from' for a tool's preset), a centres file, GeoJSON (geometry='nucleus' for\n"
          "QuPath's nuclei; gzip too, max_inflate in bytes), Cellpose outlines. class: a table's column\n"
          "or a property path; where: a dict or a list of 'KEY=VALUE' that a detection must all match.\n"
          "Returns a dict of numpy arrays x, y, angle (float64, a centres file's conventions), class\n"
          "(int32 codes, -1 for none) and the list classes of their names; where the file gives them\n"
          "(TrackMate, a frame column), frame (from 0) and track (-1 for none) as int64 arrays too.\n"
          "Its warnings name these keywords.");
    m.def("read_labels", &read_labels_py, py::arg("labels"),
          "The objects of a 2-D integer label array (0 the background), by growing label: a dict of x, y\n"
          "(the pixels' centroid + 0.5: a centres file's conventions), angle (the major axis of the\n"
          "pixels' second moments, degrees counter-clockwise; NaN for a disc), class (-1), classes ([])\n"
          "and label (each object's value).");
    m.def("match", &match_py, py::arg("predictions"), py::arg("truth"), py::arg("iou") = 0.5,
          py::arg("distance") = py::none(),
          "Predictions against a ground truth, matched one to one as `arrayconv mark --truth` matches them.\n"
          "Each side is a 2-D integer label array (0 the background) or an (N, 2) float array of centres\n"
          "(x, y). Regions pair by the IoU of their pixels (>= iou, the assignment of the largest summed\n"
          "IoU); a point matches a region that holds its pixel (the region's nearest point wins); points\n"
          "pair within distance pixels (required when both sides hold points: the most pairs, then the\n"
          "least summed distance). Label objects go by growing label. Returns a dict: status ('tp', 'fp',\n"
          "or 'outside' for a centre off the label array), truth_index (-1 without a match), iou and\n"
          "distance (NaN where none) of each prediction, unmatched_truth (the truth's FN indices), and\n"
          "the counts tp, fp and fn.");
    m.def("write_centres", &write_centres, py::arg("path"), py::arg("centres"),
          "Writes N x 3 centres (x, y, angle; at most MAX_CENTRES rows) as a centres file.");
}
