// The image layer: one reader and one writer for every picture format arrayconv knows, each
// handing rows over a band at a time, so that memory follows the band and not the image.
//
// Reading:
//   std::string error;
//   std::unique_ptr<ImageReader> r = open_image("photo.tif", {.page = 0}, error);
//   if (!r) ...                        // error: "not a usable TIFF: <the library's reason>"
//   const ImageInfo& info = r->info(); // width, height, channels, sample type
//   std::vector<uint8_t> band(row_bytes(info) * 64);
//   for (uint32_t y = 0, n; y < info.height; y += n) {
//       n = std::min<uint32_t>(64, info.height - y);
//       if (!r->read_rows(band.data(), n, error)) ...   // truncated or corrupt data
//   }
// The format comes from the file's first bytes, never from its name; a file that is none of the
// picture formats is read as an array file (8-bit gray, W x H from its header).
//
// Writing: create_image_writer picks the format from the output name's extension; rows go in from
// the top with write_rows, then finish() ends the file. The writer writes into an OutputFile
// (platform/fileio.h), which the caller commits only when everything succeeded.
//
// For 8-bit results (array files, review pictures) see imageio/eightbit.h, which maps any sample
// type to 8 bits by the range rules and reads bands as 8-bit gray or RGB directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileio.h"

// `slide`: a whole slide that OpenSlide reads (imageio/slide.cpp).
enum class ImageFormat { unknown, png, jpeg, tiff, pnm, array, slide };

// Samples wider than a byte lie in memory in the host's byte order, whatever the file's; signed
// ones (i8, i16, i32) in two's complement. A file's half floats and doubles are handed out as f32.
enum class SampleType { u8, u16, u32, i8, i16, i32, f32 };

// Channel counts: 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA (alpha last).
constexpr uint32_t kGray = 1, kGrayAlpha = 2, kRgb = 3, kRgba = 4;

// One stored level of a pyramid: its size, and how many level-0 pixels one of its pixels spans
// (not always a whole number: a scanner rounds each level's size).
struct PyramidLevel {
    uint64_t width = 0;
    uint64_t height = 0;
    double downsample = 1;
};

struct ImageInfo {
    ImageFormat format = ImageFormat::unknown;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = kGray;
    SampleType sample = SampleType::u8;
    // The largest value an integer sample can take: the type's largest (255, 65535, 2^32 - 1, 127,
    // 32767, 2^31 - 1) or a PNM file's maxval. Floats: 1, their nominal white (values outside 0..1
    // occur and are kept).
    uint32_t max_value = 255;
    uint32_t pages = 1;    // a TIFF's page count; 1 for every other format
    uint32_t page = 0;     // the page being read
    // For `info`: "interlaced", "progressive", "P6", "BigTIFF, tiles 256 x 256, LZW", ...
    std::string details = {};
    // The calibration the file records where image tools apply it (an ImageJ TIFF's unit with its
    // resolution, OME-XML's PhysicalSizeX/Y): the size of a pixel in `unit`. Empty `unit`: none,
    // also for bare dots per inch, which say nothing about the subject.
    double pixel_width = 0;
    double pixel_height = 0;
    std::string unit = {};
    // A bare resolution in dots per inch (ResolutionUnit inch or centimetre), which is not a
    // calibration here but which ImageJ applies as one in inches; 0 for none.
    double dots_per_inch = 0;
    // A JPEG's EXIF Orientation, 1..8 (imageio/exif.h); 0 where the file has none. The rows are
    // always handed out as stored.
    uint16_t orientation = 0;
    // A pyramid's stored levels, level 0 first (a whole slide); empty for a picture of one level.
    // `level` is the one being read; its pixel size above is level 0's times its downsample.
    std::vector<PyramidLevel> levels = {};
    uint32_t level = 0;
    // A whole slide's maker as OpenSlide names it ("aperio", "hamamatsu", ...), its objective
    // power (0: not recorded) and the names of its associated images (label, macro, thumbnail).
    std::string vendor = {};
    double objective_power = 0;
    std::vector<std::string> associated = {};
};

// Bytes a sample, and bytes a row of `info` (64 bits: width x 4 channels x 4 bytes passes 32).
uint32_t sample_bytes(SampleType sample);
uint64_t row_bytes(const ImageInfo& info);

bool is_signed(SampleType sample);
bool is_float(SampleType sample);
// The type's own largest value (255, 65535, ..., 2^31 - 1; floats 1): max_value unless a file
// says less.
uint32_t type_max(SampleType sample);
// The stored values that the range `full` makes 0 and 255: 0..max_value, a signed type's whole
// range (-128..127, ...), 0..1 for floats.
double full_low(const ImageInfo& info);
double full_high(const ImageInfo& info);
// Sample i of `rows`, laid out as read_rows hands them out, as a number.
double sample_value(SampleType sample, const uint8_t* rows, size_t i);

// "PNG", "JPEG", "TIFF", "PNM", "array file".
const char* format_name(ImageFormat format);
// "RGB", "gray + alpha", ...; "16-bit", "32-bit signed", "32-bit float", ...
const char* channels_name(uint32_t channels);
const char* sample_name(SampleType sample);

// From the first bytes of a file; `unknown` for anything that is none of the picture formats
// (an array file has no signature).
ImageFormat sniff_format(const uint8_t* bytes, size_t n);

// Where each page of a multi-page TIFF starts: its directory's offset in the file, page 0 first.
// Found in one walk of the file's chain of pages (tiff_page_offsets in imageio/stack.h) and handed
// to every open of a page of that file, so that none walks the chain again: libtiff finds page k
// by reading the k directories before it, so opening each page of a stack on its own cost the
// square of the page count.
using PageOffsets = std::vector<uint64_t>;

struct ReadOptions {
    uint32_t page = 0;  // TIFF page (directory), from 0; any other format has only page 0
    // The pages' offsets of this very file (they must outlive the open), or null: the TIFF reader
    // then walks the chain once itself, which also counts the pages.
    const PageOffsets* page_offsets = nullptr;
    // Non-zero: the pages past the first are not listed in the file but follow page 0's pixels,
    // each this many bytes on (ImageJ's stacks past 4 GiB); page_offsets then gives page 0's
    // directory for every page (see read_stack_layout).
    uint64_t unlisted_stride = 0;
    // A pyramidal TIFF's level, from 0 (the page itself, full resolution): an OME file's SubIFDs,
    // else the later tiled pages, each smaller than the one before (a generic pyramid's reduced
    // pages, an SVS file's pyramid without its stripped thumbnail, label and macro pages).
    uint32_t level = 0;
    // unknown: the format from the file's first bytes. array: an array file, whatever its first
    // bytes look like (a header can spell "P5 ").
    ImageFormat format = ImageFormat::unknown;
    // A whole slide's associated image by name ("label", "macro", "thumbnail") as the picture.
    std::string associated = {};
};

class ImageReader {
public:
    virtual ~ImageReader() = default;
    const ImageInfo& info() const { return info_; }
    // The next `count` rows (1 or more, no further than the last row), each row_bytes(info) bytes,
    // one after the other in `rows`. On false `error` says why ("not a usable PNG: the file ends
    // early (truncated)"); the reader then refuses any further rows.
    bool read_rows(uint8_t* rows, uint32_t count, std::string& error);
    uint32_t rows_read() const { return next_row_; }
    // Before the first row: asks for 8-bit gray rows, colour weighted as EightBitMap weighs it,
    // where the format can make them faster than its colour rows (a YCbCr JPEG: straight from luma
    // and chroma). True when it will; info() then says gray. EightBitReader asks for itself.
    virtual bool deliver_gray() { return false; }

protected:
    // What each format does for read_rows, which has checked `count` and counts the rows.
    virtual bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) = 0;
    ImageInfo info_;
    uint32_t next_row_ = 0;

private:
    bool failed_ = false;
};

// Opens `path` (a regular file is read in place; a pipe or device is read into memory first) and
// reads its header. A regular file that OpenSlide recognises as a slide of a maker whose files the
// TIFF reader does not read itself (everything but Aperio's JPEG slides and generic tiled TIFFs) is
// read through OpenSlide, as is an Aperio slide that the TIFF reader refuses (JPEG 2000 tiles). Null with `error` set when the file cannot be opened, is not in a format read
// here, or its header is unusable: the error names the format and the reason, not the path.
std::unique_ptr<ImageReader> open_image(const std::string& path, const ReadOptions& options, std::string& error);
// Whether `path` is a regular file that OpenSlide recognises as a whole slide (of any maker, Aperio
// and generic tiled TIFFs too).
bool is_slide(const std::string& path);
// A picture read from an array file that is also a whole centres file (given as the picture): the
// centres' records; else 0.
uint32_t centres_file_records(const ImageReader& reader);
// The same from bytes in memory.
std::unique_ptr<ImageReader> open_image_bytes(std::vector<uint8_t> bytes, const ReadOptions& options,
                                              std::string& error);

struct WriteOptions {
    int jpeg_quality = 90;   // 1..100
    bool tiff_tiled = false; // 256 x 256 tiles instead of strips
    // An 8-bit PNG compressed in bands, this many at once, one zlib stream whose bytes are the same
    // for any count from 1 up; 0: libpng compresses the rows as they come (fewer, larger IDAT chunks).
    unsigned threads = 0;
};

// The format an output name asks for, by its extension in any case: .png, .jpg/.jpeg, .tif/.tiff,
// .pgm/.ppm/.pnm, .arr; `unknown` otherwise.
ImageFormat format_of_name(const std::string& name);

// Whether an output named `name` can hold pictures of `channels` and `sample` (PNG, TIFF and PNM:
// 8-bit gray and RGB and 16-bit gray; JPEG 8-bit gray and RGB; .pgm gray only; .ppm RGB, gray
// written as RGB; array file 8-bit gray). On false `error` says why, for a usage message.
bool writer_accepts(const std::string& name, uint32_t channels, SampleType sample, std::string& error);

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // The next `count` rows, laid out as ImageReader::read_rows hands them out.
    virtual bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) = 0;
    // After the last row: completes the file (trailer, directory). Does not commit `out`.
    virtual bool finish(std::string& error) = 0;
};

// A writer of `shape` (width, height, channels, sample; the other fields are ignored) into `out`,
// in the format of `name`'s extension. Null with `error` set when writer_accepts refuses it or the
// size cannot be stored in that format.
std::unique_ptr<ImageWriter> create_image_writer(OutputFile& out, const std::string& name, const ImageInfo& shape,
                                                 const WriteOptions& options, std::string& error);
// The same in a format named directly (a PNM is P5 for gray, P6 for RGB or `pnm_colour`).
std::unique_ptr<ImageWriter> create_format_writer(OutputFile& out, ImageFormat format, const ImageInfo& shape,
                                                  const WriteOptions& options, std::string& error,
                                                  bool pnm_colour = false);

// How many rows of `row_bytes` make a band of about 2 MiB (at least 1): a size at which reading,
// converting and writing stay in the cache and the calls stay few.
uint32_t rows_per_band(uint64_t row_bytes);
