// `import centremark`: centremark's own drawing and array files on numpy arrays. The markers come
// from annotate/mask.h, the files from arrayfile/ and platform/: nothing here draws or decodes by itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "annotate/mask.h"
#include "arrayfile/arraycheck.h"
#include "arrayfile/arrayfile.h"
#include "platform/fileio.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using Centres = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Gives the bare class name for the error messages below, so a list is reported as "list".
std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

std::string shape_text(const py::array& a) {
    std::string text = "(";
    // Written as Python prints a tuple: 4 rows of 3 give "(4, 3)", and a single dimension of 5
    // gives "(5,)" with the trailing comma.
    for (py::ssize_t i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.shape(i));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// A 2-D uint8 numpy array, as `what` must be.
py::array image_argument(const py::handle& obj, const char* what) {
    // Refused rather than converted: draw marks the caller's own memory, and the marks made in a
    // converted copy of a list would be lost to the caller.
    if (!py::isinstance<py::array>(obj))
        throw py::type_error(std::string(what) + " must be a numpy array of dtype uint8, not " + type_name(obj));
    auto a = py::reinterpret_borrow<py::array>(obj);
    // Kind and item size together admit only one-byte unsigned integers; bool (kind 'b') and int8
    // (kind 'i') are one byte wide too but are refused.
    if (a.dtype().kind() != 'u' || a.itemsize() != 1)
        throw py::type_error(std::string(what) + " must have dtype uint8, not " + std::string(py::str(a.dtype())) +
                             " (convert with .astype(numpy.uint8) if the values are 0..255)");
    // The callers read shape(0) and shape(1) without a test of their own, so exactly two
    // dimensions must be certain from here on.
    if (a.ndim() != 2)
        throw py::value_error(std::string(what) + " must be 2-D (rows, columns), not " + std::to_string(a.ndim()) +
                              "-D of shape " + shape_text(a) + "; for a colour image pass one channel, image[:, :, 0]");
    return a;
}

// Centres as float32 rows of x, y, angle, as a centres file holds them.
Centres centres_argument(const py::handle& obj) {
    // Converts what numpy can turn into C-ordered float32, rounding float64 values on the way. On
    // failure it clears the Python error and gives a null array, which the next line reports.
    Centres c = Centres::ensure(obj);
    if (!c) throw py::type_error("centres must be numbers: an N x 3 array of x, y, angle, not " + type_name(obj));
    // An empty list arrives with shape (0,) and would fail the N x 3 test below. Whatever holds no
    // elements becomes 0 x 3, so callers can read shape(0) as a count of zero.
    if (c.size() == 0) return Centres(std::vector<py::ssize_t>{0, 3});
    if (c.ndim() != 2 || c.shape(1) != 3)
        throw py::value_error("centres must be an N x 3 array of x, y, angle; this one has shape " + shape_text(c));
    return c;
}

// Like centremark's fifth argument: values beyond 32 bits saturate.
int32_t half_length_argument(const py::handle& obj) {
    // Python and numpy integers pass; a float such as 2.5 is refused instead of being truncated.
    if (!PyIndex_Check(obj.ptr())) throw py::type_error("half_length must be an integer, not " + type_name(obj));
    auto value = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    // A type can offer __index__ and still fail for this value, as a numpy array of several
    // elements does; its own error is passed on.
    if (!value) throw py::error_already_set();
    int overflow = 0;
    // Two ranges have to be caught. 2**40 fits a long long and is cut by comparing v, while 2**70
    // does not: it sets overflow to 1 and v to -1, which would pass for a real -1 if overflow were
    // not tested as well.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0 || v > INT32_MAX) return INT32_MAX;
    if (overflow < 0 || v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// Centres as the split takes them, one row of the array at a time.
CentreSplit split(const Centres& centres, uint32_t width, uint32_t height) {
    // The accessor reads the array's memory directly, with no bounds checks and no Python calls,
    // so this function can run while the GIL is released. It needs the 2-D, three-column array
    // that centres_argument returns.
    auto c = centres.unchecked<2>();
    return split_centres(
        uint64_t(c.shape(0)), [&](uint64_t k) { return CentreRecord{c(k, 0), c(k, 1), c(k, 2)}; }, width, height);
}

// The indices of the centres outside, as numpy integers.
py::array_t<int64_t> outside_indices(const CentreSplit& s) {
    // Follows the order of s.outside; draw sorts only s.inside, so that order is still the one the
    // split produced.
    py::array_t<int64_t> indices(py::ssize_t(s.outside.size()));
    auto out = indices.mutable_unchecked<1>();
    for (size_t i = 0; i < s.outside.size(); ++i) out(py::ssize_t(i)) = int64_t(s.outside[i].index);
    return indices;
}

// The labels of mask(): those of arrayconv mark's mask, a layer a kind.
constexpr uint8_t kBarLabel = 3, kAxisLabel = 4;

// Narrows a numpy extent to the 32 bits that Pixels and the split take. The sign is tested first
// because -1 cast to unsigned would be a huge number; 2^32 itself is one too many.
uint32_t side(py::ssize_t n, const char* what) {
    if (n < 0 || uint64_t(n) > UINT32_MAX) throw py::value_error(std::string(what) + " must lie in 0 .. 2^32 - 1");
    return uint32_t(n);
}

// Every argument is checked or converted before the first pixel is written, so a call that raises
// for a bad argument leaves the image as it was.
py::array_t<int64_t> draw(const py::handle& pixels_obj, const py::handle& centres_obj, const py::handle& half_length_obj) {
    py::array pixels = image_argument(pixels_obj, "pixels");
    // Tested before any work: for a view drawn in a copy, numpy would refuse the assignment only
    // once the drawing was finished.
    if (!pixels.writeable()) throw py::value_error("pixels is read-only: draw marks it in place; pass a copy");
    Centres centres = centres_argument(centres_obj);
    int32_t half_length = half_length_argument(half_length_obj);
    uint32_t height = side(pixels.shape(0), "the number of rows"), width = side(pixels.shape(1), "the number of columns");
    // A view with strides of its own (a channel of a colour image, a crop) is drawn in a C-ordered
    // copy, which numpy then assigns back through the view's own strides.
    bool direct = (pixels.flags() & py::array::c_style) != 0;
    // When direct, target is a second reference to the same array, so drawing in it marks the
    // caller's pixels. One channel of a 4 x 5 x 3 image has strides (15, 3) and takes the copy.
    py::array target = direct ? pixels : py::array(py::dtype("uint8"), {pixels.shape(0), pixels.shape(1)});
    // The copy must start with the image's pixels because it is assigned back whole: unmarked
    // pixels would otherwise return as uninitialised bytes.
    if (!direct) target[py::ellipsis()] = pixels;
    Pixels image{{static_cast<uint8_t*>(target.mutable_data()), size_t(target.size())}, width, height};
    // Declared outside the block because outside_indices builds a numpy array from it, which needs
    // the GIL again.
    CentreSplit s;
    {
        // Up to the closing brace only raw memory and C++ containers may be touched; creating,
        // releasing or indexing through Python objects needs the GIL.
        py::gil_scoped_release unlocked;
        s = split(centres, width, height);
        // Puts the markers in order of row, which the binary searches of draw_markers_in_band rely
        // on.
        sort_markers(s.inside.data(), s.inside.size());
        paint_markers(image, half_length, s.inside.data(), s.inside.size(), {});
    }
    if (!direct) pixels[py::ellipsis()] = target;
    return outside_indices(s);
}

py::array_t<uint8_t> mask(const py::handle& shape_obj, const py::handle& centres_obj, const py::handle& half_length_obj) {
    std::vector<py::ssize_t> shape;
    // Catches an image passed in place of its shape. Its rows are arrays, which pass PyIndex_Check
    // below and would then fail with numpy's own, less helpful message. A 1-D array of two
    // integers is still accepted.
    if (py::isinstance<py::array>(shape_obj) && py::reinterpret_borrow<py::array>(shape_obj).ndim() > 1)
        throw py::type_error("shape must be two integers (rows, columns), such as image.shape[:2], not an array of "
                             "shape " + shape_text(py::reinterpret_borrow<py::array>(shape_obj)));
    if (py::isinstance<py::sequence>(shape_obj) && !py::isinstance<py::str>(shape_obj))
        for (py::object n : py::reinterpret_borrow<py::sequence>(shape_obj)) {
            // Stopping early leaves shape too short, or shorter than the argument, and the test
            // after the loop turns either into the TypeError.
            if (!PyIndex_Check(n.ptr())) break;
            py::ssize_t v = PyNumber_AsSsize_t(n.ptr(), nullptr);  // saturates
            // -1 is both the error result and a possible value, so only a pending exception tells
            // them apart. A real -1 goes on to side(), which refuses it, as it does the saturated
            // result of 2**70.
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            shape.push_back(v);
        }
    // Both lengths are needed: (4, 5, 2.0) stops at the third item with two integers collected,
    // and only its length of 3 gives it away. The collected count comes first, so len() is not
    // called on a plain integer, which has none.
    if (shape.size() != 2 || py::len(shape_obj) != 2)
        throw py::type_error("shape must be two integers (rows, columns), not " + std::string(py::repr(shape_obj)));
    // Has to come before the allocation below, which takes these extents as they are.
    uint32_t height = side(shape[0], "the number of rows"), width = side(shape[1], "the number of columns");
    Centres centres = centres_argument(centres_obj);
    int32_t half_length = half_length_argument(half_length_obj);
    py::array_t<uint8_t> labels(shape);
    Pixels image{{labels.mutable_data(), size_t(labels.size())}, width, height};
    {
        py::gil_scoped_release unlocked;
        CentreSplit s = split(centres, width, height);
        sort_markers(s.inside.data(), s.inside.size());
        // The new numpy array is uninitialised, and painting sets only the marked pixels, so the
        // background must be cleared first.
        std::fill(image.data.begin(), image.data.end(), uint8_t(0));
        paint_markers(image, half_length, s.inside.data(), s.inside.size(), {kBarLabel, kAxisLabel, 0});
    }
    return labels;
}

// Turns the errno of a failed file call into the matching OSError subclass, such as
// FileNotFoundError for ENOENT. The caller must hold the GIL. An errno still at 0 becomes EIO,
// since an error numbered 0 would read as success.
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
    // Cleared so that a value left by some earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    {
        // Other Python threads run during the disk access. No Python error can be raised in here,
        // so the outcome is carried out in `got` and errno and examined after the block.
        py::gil_scoped_release unlocked;
        if (!open_input(path.string(), in)) {
            if (errno == 0) errno = EISDIR;  // open_input refuses directories itself
            // Any result but ok and no_memory leads to the OSError below; this one merely marks
            // the failure, and errno holds the reason.
            got = DataRead::short_data;
        } else {
            got = read_to_end(in, bytes);
            close_input(in);
        }
    }
    if (got == DataRead::no_memory) throw std::bad_alloc();  // MemoryError
    if (got != DataRead::ok) raise_os_error(path);
    return bytes;
}

// Hands over at most the leading kCentresHeadBytes along with the full file size. The minimum
// keeps a shorter or empty file from being read past its end.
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
        // `data` is read without the GIL, so the caller has to keep its owner alive until this
        // returns; write_array holds the array and write_centres the vector.
        py::gil_scoped_release unlocked;
        OutputFile out;
        ok = output_create(path.string(), out);
        if (!ok && errno == 0) errno = EISDIR;  // output_create refuses a directory itself
        if (ok) {
            // The && stops at the first failed write, and only two successful writes reach the
            // commit; otherwise the unfinished output is discarded.
            ok = output_write(out, head, sizeof head) && output_write(out, data, n);
            if (ok)
                ok = output_commit(out);
            else
                output_discard(out);
        }
    }
    if (!ok) raise_os_error(path);
}

py::array_t<uint8_t> read_array(const fs::path& path) {
    std::vector<uint8_t> file = load(path);
    ArrayCheck c = check(file);
    if (!c.image_problem.empty()) {
        // Consulted only after the check has failed, to choose a more helpful message: text first,
        // then another recognised format, and the check's own finding when neither applies.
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
    // The header gives the width first and numpy the rows first: extents 640 and 480 make an array
    // of shape (480, 640).
    py::array_t<uint8_t> pixels({py::ssize_t(c.header.extent2), py::ssize_t(c.header.extent1)});
    // Relies on the check above for the file to hold this many bytes after the header. Bytes
    // beyond them are ignored.
    std::copy_n(file.data() + kHeaderBytes, pixels.size(), pixels.mutable_data());
    return pixels;
}

void write_array(const fs::path& path, const py::handle& pixels_obj) {
    py::array pixels = image_argument(pixels_obj, "pixels");
    // The header fields are 16 bits wide: without this test a width of 65536 would be stored as 0.
    if (pixels.shape(0) > 65535 || pixels.shape(1) > 65535)
        throw py::value_error("an image file holds at most 65535 x 65535 pixels; this image is " +
                              std::to_string(pixels.shape(1)) + " wide and " + std::to_string(pixels.shape(0)) + " high");
    // The file needs the rows one after another. A crop or a single channel is copied into that
    // layout; an array already in it is used as it is.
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
        // The records follow the header and the count, kRecordBytes apart. The product is taken in
        // size_t so that it cannot wrap at 32 bits.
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
    // Comes before the casts below: the header's 16-bit extent holds 3n + 1 only up to n = 21844.
    if (c.shape(0) > py::ssize_t(kMaxRecords))
        throw py::value_error("a centres file holds at most " + std::to_string(kMaxRecords) + " centres, not " +
                              std::to_string(c.shape(0)));
    uint32_t n = uint32_t(c.shape(0));
    std::vector<uint8_t> data(kCountBytes + size_t(n) * kRecordBytes);
    // The count is stored as a float like the values after it; numbers this small convert exactly.
    store_f32le(data.data(), float(n));
    for (uint32_t k = 0; k < n; ++k)
        encode_centre_record({c(k, 0), c(k, 1), c(k, 2)}, data.data() + kCountBytes + size_t(k) * kRecordBytes);
    // The first extent counts the floats in the data, the leading count and three per centre, so 2
    // centres give 7.
    store(path, {uint16_t(3 * n + 1), 1, 1, 4}, data.data(), data.size());
}

}  // namespace

// The array arguments are bound as plain handles, so the checks above word the errors instead of
// pybind11's overload message. Paths may be str or os.PathLike, through the converter in
// pybind11/stl/filesystem.h.
PYBIND11_MODULE(centremark, m) {
    m.doc() =
        "centremark's markers and array files on numpy arrays.\n\n"
        "Pixel (x, y) is pixels[y, x]; centres are rows of x (column), y (row) and the angle in degrees,\n"
        "0 toward growing columns, 90 toward smaller row numbers. Marks are drawn with the same code as\n"
        "the centremark program, so the pixels are the same.";
    m.attr("MARK_VALUE") = int(kMarkValue);
    m.attr("MAX_CENTRES") = kMaxRecords;
    m.attr("BAR") = int(kBarLabel);
    m.attr("AXIS") = int(kAxisLabel);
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
    m.def("write_centres", &write_centres, py::arg("path"), py::arg("centres"),
          "Writes N x 3 centres (x, y, angle; at most MAX_CENTRES rows) as a centres file.");
}
