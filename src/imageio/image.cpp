/*
 * Chooses which format's reader or writer handles a picture and holds the checks they have in
 * common. On the way in, a path is first shown to OpenSlide, then the file's first bytes pick a
 * reader; bytes in memory go straight to the second step. Rows are then drawn through one gate
 * that counts them and stays shut after a decoding failure. On the way out, the name's extension
 * or a given format is checked against channels and sample type, then the size, before a writer is
 * made. Failures come back as null or false with a message in `error`.
 */
#include "imageio/image.h"

#include <cerrno>
#include <cstring>

#include "imageio/formats.h"

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a sample type is added; the return after it serves only a value outside the enum.
uint32_t sample_bytes(SampleType sample) {
    switch (sample) {
    case SampleType::u8:
    case SampleType::i8: return 1;
    case SampleType::u16:
    case SampleType::i16: return 2;
    case SampleType::u32:
    case SampleType::i32:
    case SampleType::f32: return 4;
    }
    return 1;
}

bool is_signed(SampleType sample) {
    return sample == SampleType::i8 || sample == SampleType::i16 || sample == SampleType::i32;
}

bool is_float(SampleType sample) { return sample == SampleType::f32; }

uint32_t type_max(SampleType sample) {
    switch (sample) {
    case SampleType::u8: return 255;
    case SampleType::u16: return 65535;
    case SampleType::u32: return UINT32_MAX;
    case SampleType::i8: return INT8_MAX;
    case SampleType::i16: return INT16_MAX;
    case SampleType::i32: return INT32_MAX;
    case SampleType::f32: return 1;
    }
    return 255;
}

// max_value is unsigned, so it becomes a double before the minus sign; negated as it stands it
// would wrap. For i8, 127 gives -127 - 1 = -128; for i32 the result, -2147483648, is still exact
// in a double.
double full_low(const ImageInfo& info) { return is_signed(info.sample) ? -double(info.max_value) - 1 : 0; }

// A float's upper end is fixed at 1 here, whatever max_value says.
double full_high(const ImageInfo& info) { return is_float(info.sample) ? 1 : double(info.max_value); }

namespace {

// Copies the bytes out because a row buffer is a plain byte pointer with no promise of alignment
// for T; reading through a cast pointer would be undefined behaviour.
template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// `i` counts samples, not pixels or bytes: channel c of pixel x in the first row is x * channels +
// c. Nothing checks it against the buffer. Every type here, u32 and i32 included, fits a double
// exactly.
double sample_value(SampleType sample, const uint8_t* rows, size_t i) {
    switch (sample) {
    case SampleType::u8: return rows[i];
    case SampleType::i8: return int8_t(rows[i]);
    case SampleType::u16: return load<uint16_t>(rows + 2 * i);
    case SampleType::i16: return load<int16_t>(rows + 2 * i);
    case SampleType::u32: return load<uint32_t>(rows + 4 * i);
    case SampleType::i32: return load<int32_t>(rows + 4 * i);
    case SampleType::f32: return load<float>(rows + 4 * i);
    }
    return 0;
}

// Widening the first factor makes the whole product 64-bit; a cast around the finished product
// would come too late to stop a 32-bit wrap.
uint64_t row_bytes(const ImageInfo& info) { return uint64_t(info.width) * info.channels * sample_bytes(info.sample); }

const char* format_name(ImageFormat format) {
    switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::pnm: return "PNM";
    case ImageFormat::array: return "array file";
    case ImageFormat::slide: return "slide";
    case ImageFormat::unknown: break;
    }
    return "unknown format";
}

const char* channels_name(uint32_t channels) {
    switch (channels) {
    case kGray: return "gray";
    case kGrayAlpha: return "gray + alpha";
    case kRgb: return "RGB";
    case kRgba: return "RGBA";
    }
    return "?";
}

const char* sample_name(SampleType sample) {
    switch (sample) {
    case SampleType::u8: return "8-bit";
    case SampleType::u16: return "16-bit";
    case SampleType::u32: return "32-bit";
    case SampleType::i8: return "8-bit signed";
    case SampleType::i16: return "16-bit signed";
    case SampleType::i32: return "32-bit signed";
    case SampleType::f32: return "32-bit float";
    }
    return "?";
}

bool ImageReader::read_rows(uint8_t* rows, uint32_t count, std::string& error) {
    // Compares with the rows left instead of adding count to next_row_, which could wrap. With
    // height 100 and 64 rows read, 36 are left, so a request for 64 is refused. Such a refusal
    // does not set failed_, so a smaller request can still follow.
    if (failed_ || count == 0 || count > info_.height - next_row_) {
        error = failed_ ? "an earlier error ends the read" : "no such rows";
        return false;
    }
    // A failure here is final, and next_row_ stays where it was: rows_read() counts only rows from
    // calls that succeeded.
    if (!decode_rows(rows, count, error)) {
        failed_ = true;
        error = std::string("not a usable ") + format_name(info_.format) + ": " + error;
        return false;
    }
    next_row_ += count;
    return true;
}

std::string size_text(uint64_t width, uint64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

// Reads errno, so it has to be called straight after the failed write, before another library call
// can change it. An errno of 0 gives the plain "write failed".
std::string write_error() { return std::string("cannot write the output: ") + (errno ? std::strerror(errno) : "write failed"); }

// Each test checks `n` before it touches a byte, so a file shorter than a signature falls through
// to the next test.
ImageFormat sniff_format(const uint8_t* b, size_t n) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return ImageFormat::png;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return ImageFormat::jpeg;
    // The number after the byte-order mark is stored in that order, so 42 (classic TIFF) or 43
    // (BigTIFF) is the third byte after "II" and the fourth after "MM".
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return ImageFormat::tiff;
    // Two characters are a weak signature, so a third byte must be whitespace or the start of a
    // comment: "P5\n" is a PNM, "P5x" is not. Two bytes alone are accepted and left to the PNM
    // reader to judge.
    if (n >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') {
        if (n == 2) return ImageFormat::pnm;
        uint8_t c = b[2];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#') return ImageFormat::pnm;
    }
    return ImageFormat::unknown;
}

namespace {

std::unique_ptr<ImageReader> open_source(std::unique_ptr<ByteSource> src, const ReadOptions& options,
                                         std::string& error) {
    uint8_t head[16];
    // `n` can be less than 16 for a short file; only that many bytes of `head` are filled, and 0
    // marks an empty file below.
    size_t n = src->read_at(0, head, sizeof head);
    ImageFormat format = sniff_format(head, n);
    std::string why;
    std::unique_ptr<ImageReader> reader;
    // Only `array` overrides the sniffed format; any other value in options.format leaves it as
    // found.
    if (options.format == ImageFormat::array) format = ImageFormat::array;
    if (options.level > 0 && format != ImageFormat::tiff) {
        error = std::string("a ") + format_name(format) + " has one level; --level reads pyramidal TIFFs";
        return nullptr;
    }
    // The source is moved into the chosen reader, so there is one attempt per file: a damaged PNG
    // is reported as such and not tried again as an array file.
    switch (format) {
    case ImageFormat::png: reader = open_png(std::move(src), why); break;
    case ImageFormat::pnm: reader = open_pnm(std::move(src), why); break;
    case ImageFormat::jpeg: reader = open_jpeg(std::move(src), why); break;
    case ImageFormat::tiff: reader = open_tiff(std::move(src), options, why); break;
    case ImageFormat::array:
    case ImageFormat::slide:  // never sniffed
        reader = open_array(std::move(src), why);
        break;
    // An array file has no signature to sniff, so it is the last guess. When that fails too, the
    // message names all the formats ruled out instead of blaming an array file alone.
    case ImageFormat::unknown:
        if (n == 0) {
            error = "the file is empty";
            return nullptr;
        }
        reader = open_array(std::move(src), why);
        if (!reader) {
            error = "neither a PNG nor a JPEG, TIFF or PNM picture, nor an array file: " + why;
            return nullptr;
        }
        format = ImageFormat::array;
        break;
    }
    // Checked after opening because the page count comes from the header. Pages count from 0: with
    // 3 pages, 0 to 2 pass and 3 is refused.
    if (reader && options.page >= reader->info().pages) {
        error = "there is no page " + std::to_string(options.page) + ": the file holds " +
                std::to_string(reader->info().pages);
        return nullptr;
    }
    if (!reader) error = std::string("not a usable ") + format_name(format) + ": " + why;
    return reader;
}

// The extension comes back with its dot, in lower case: "OUT.TIFF" gives ".tiff". A dot before the
// last slash belongs to a directory, so "out.d/picture" gives "". Only ASCII letters are changed,
// independent of the locale.
std::string lower_extension(const std::string& name) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

}  // namespace

std::unique_ptr<ImageReader> open_image(const std::string& path, const ReadOptions& options, std::string& error) {
    auto src = std::make_unique<ByteSource>();
    if (!src->open(path, error)) return nullptr;
    // A page of a stack whose pages are known is never a slide: the stack was looked at once.
    const std::string vendor =
        options.format != ImageFormat::array && !options.page_offsets ? openslide_vendor(path) : std::string();
    // True where the readers here go first: no slide was found or looked for, or it is of one of
    // the two kinds the TIFF reader tries itself.
    const bool own = vendor.empty() || vendor == "generic-tiff" || vendor == "aperio";
    // An associated image is fetched through OpenSlide even for those two kinds.
    if (!vendor.empty() && (!own || !options.associated.empty())) return open_slide(path, options, error);
    if (!options.associated.empty()) {
        error = "--associated takes a whole slide's label, macro or thumbnail; this is no slide that OpenSlide reads";
        return nullptr;
    }
    std::unique_ptr<ImageReader> reader = open_source(std::move(src), options, error);
    // Only an Aperio slide gets a second attempt; a generic tiled TIFF that was refused keeps its
    // error.
    if (reader || vendor != "aperio") return reader;
    // An Aperio slide the TIFF reader refuses (JPEG 2000 tiles): OpenSlide's, where it reads it.
    std::string why;
    // OpenSlide's reason goes into a separate string, so when both attempts fail the caller still
    // sees the TIFF reader's error, returned with the null reader below.
    if (std::unique_ptr<ImageReader> slide = open_slide(path, options, why)) return slide;
    return reader;
}

bool is_slide(const std::string& path) { return !openslide_vendor(path).empty(); }

// OpenSlide is opened by path, so it plays no part here, and an Aperio slide refused by the TIFF
// reader has no second attempt.
std::unique_ptr<ImageReader> open_image_bytes(std::vector<uint8_t> bytes, const ReadOptions& options,
                                              std::string& error) {
    auto src = std::make_unique<ByteSource>();
    src->open_memory(std::move(bytes));
    return open_source(std::move(src), options, error);
}

ImageFormat format_of_name(const std::string& name) {
    std::string ext = lower_extension(name);
    if (ext == ".png") return ImageFormat::png;
    if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::jpeg;
    if (ext == ".tif" || ext == ".tiff") return ImageFormat::tiff;
    if (ext == ".pgm" || ext == ".ppm" || ext == ".pnm") return ImageFormat::pnm;
    if (ext == ".arr") return ImageFormat::array;
    return ImageFormat::unknown;
}

namespace {

// What a format holds; `ext` tells .pgm (gray only) from the other PNM names.
bool format_accepts(ImageFormat format, const std::string& ext, uint32_t channels, SampleType sample,
                    std::string& error) {
    if (channels != kGray && channels != kRgb) {
        error = std::string("only gray and RGB pictures are written, not ") + channels_name(channels);
        return false;
    }
    if (sample != SampleType::u8 && sample != SampleType::u16) {
        error = std::string(sample_name(sample)) + " samples are not written (8 and 16-bit unsigned ones are)";
        return false;
    }
    if (sample == SampleType::u16 && channels != kGray) {
        error = "16-bit samples are written for gray pictures only";
        return false;
    }
    // Given the checks above, this catches 16-bit gray; 16-bit RGB has already been refused.
    if (format == ImageFormat::jpeg && sample != SampleType::u8) {
        error = "a JPEG holds 8-bit samples only";
        return false;
    }
    if (format == ImageFormat::array && (sample != SampleType::u8 || channels != kGray)) {
        error = "an array file holds 8-bit gray pictures only";
        return false;
    }
    // Applies only when there is a name to judge by: create_format_writer passes an empty `ext`.
    if (ext == ".pgm" && channels != kGray) {
        error = "a PGM holds gray pictures; name a colour output .ppm";
        return false;
    }
    return true;
}

}  // namespace

bool writer_accepts(const std::string& name, uint32_t channels, SampleType sample, std::string& error) {
    const ImageFormat format = format_of_name(name);
    if (format == ImageFormat::unknown) {
        error = name + ": the output name must end in .png, .jpg, .tif, .pgm, .ppm or .arr";
        return false;
    }
    return format_accepts(format, lower_extension(name), channels, sample, error);
}

namespace {

// Expects channels and sample type to have passed format_accepts, which does not see the size; an
// empty picture is therefore stopped here, for both callers.
std::unique_ptr<ImageWriter> make_writer(OutputFile& out, ImageFormat format, bool colour, const ImageInfo& shape,
                                         const WriteOptions& options, std::string& error) {
    if (shape.width == 0 || shape.height == 0) {
        error = "a picture of " + size_text(shape.width, shape.height) + " pixels cannot be written";
        return nullptr;
    }
    switch (format) {
    case ImageFormat::png: return png_writer(out, shape, options.threads, error);
    case ImageFormat::jpeg: return jpeg_writer(out, shape, options.jpeg_quality, error);
    case ImageFormat::tiff: return tiff_writer(out, shape, options.tiff_tiled, error);
    case ImageFormat::pnm: return pnm_writer(out, shape, colour, error);
    case ImageFormat::array: return array_writer(out, shape, error);
    // Reached for `slide` and `unknown`, which format_accepts does not refuse when
    // create_format_writer is given them directly.
    default: error = "not written yet"; return nullptr;
    }
}

}  // namespace

std::unique_ptr<ImageWriter> create_image_writer(OutputFile& out, const std::string& name, const ImageInfo& shape,
                                                 const WriteOptions& options, std::string& error) {
    if (!writer_accepts(name, shape.channels, shape.sample, error)) return nullptr;
    // Matters to the PNM writer only. Gray under .ppm is written as colour, gray under .pgm or
    // .pnm as gray, and RGB as colour under .ppm or .pnm; RGB under .pgm was refused above.
    bool colour = lower_extension(name) == ".ppm" || shape.channels == kRgb;
    return make_writer(out, format_of_name(name), colour, shape, options, error);
}

std::unique_ptr<ImageWriter> create_format_writer(OutputFile& out, ImageFormat format, const ImageInfo& shape,
                                                  const WriteOptions& options, std::string& error, bool pnm_colour) {
    if (!format_accepts(format, "", shape.channels, shape.sample, error)) return nullptr;
    return make_writer(out, format, shape.channels == kRgb || pnm_colour, shape, options, error);
}

// 2 MiB is 2097152 bytes, so an 8-bit RGB row of 10000 pixels (30000 bytes) gives 69 rows. A row
// over 2 MiB divides to 0 and is raised to 1; short rows stop at 65536, as does a row size of 0,
// which is divided as 1. The image's height is not considered, so a caller must cut the last band
// to the rows left, or read_rows refuses it.
uint32_t rows_per_band(uint64_t row_bytes) {
    uint64_t rows = (uint64_t(2) << 20) / (row_bytes ? row_bytes : 1);
    return uint32_t(rows < 1 ? 1 : rows > 65536 ? 65536 : rows);
}
