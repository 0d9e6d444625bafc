// Any picture as 8-bit gray or 8-bit RGB, a band at a time, by the range rules:
//   full    value x 255 / max_value, rounded (the default for integer samples; 8-bit data pass
//           unchanged, 16-bit data differ from a cut to the high byte by at most 1); signed
//           samples: the type's whole range, its lowest value 0 (-32768..32767 for 16 bits)
//   auto    the image's own smallest and largest sample become 0 and 255 (the default for float
//           samples); a first pass over the file finds them, so the file is read twice
//   LO:HI   fixed limits in stored values; values outside are clipped to 0 and 255
// Colour becomes gray by 0.2126 R + 0.7152 G + 0.0722 B on the stored values, before the range
// applies; gray becomes RGB by repeating it; alpha is dropped, not blended. The smallest and
// largest sample are those of the colour channels (alpha left out; NaN and infinities skipped).
// A float NaN becomes 0.
//
// Typical use, a review picture read band by band:
//   EightBitReader in;
//   if (!in.open(path, {.range = range, .page = 0, .rgb = true}, error)) ...
//   std::vector<uint8_t> band(size_t(in.info().width) * in.channels() * 64);
//   ... in.read_rows(band.data(), n, error) ...
//   if (std::string note = in.note(); !note.empty()) print it on standard error
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image.h"

struct RangeOption {
    enum Kind { by_type, full, automatic, fixed };
    Kind kind = by_type;  // by_type: full for integer samples, auto for float samples
    double lo = 0, hi = 0;  // fixed only: lo < hi, both finite
};

// "full", "auto" or "LO:HI" (two numbers, LO below HI). On false `error` says why.
bool parse_range(const std::string& text, RangeOption& range, std::string& error);

// The smallest and largest colour sample of the rows seen so far.
struct SampleSpan {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    bool empty() const { return !(min <= max); }
    void add(const ImageInfo& info, const uint8_t* rows, uint32_t count);
    void widen(const SampleSpan& other);
};

// The map from stored values to 0..255 for one image.
class EightBitMap {
public:
    // `found` is what a first pass saw; only `auto` uses it. An auto range over a flat image (or
    // one of only NaN) falls back to full.
    EightBitMap(const ImageInfo& info, const RangeOption& range, const SampleSpan& found);
    double lo() const { return lo_; }  // stored value that becomes 0
    double hi() const { return hi_; }  // stored value that becomes 255
    // `count` rows laid out as `info` says, to width bytes a row (gray) or 3 x width (RGB).
    void to_gray(const uint8_t* rows, uint32_t count, uint8_t* out) const;
    void to_rgb(const uint8_t* rows, uint32_t count, uint8_t* out) const;
    // 8-bit samples that pass as they are: no conversion to make.
    bool identity() const { return identity_; }

private:
    uint8_t map_value(double v) const;
    ImageInfo info_;
    double lo_ = 0, hi_ = 255, scale_ = 1;
    bool identity_ = false;        // 8-bit samples under 0..255
    std::vector<uint8_t> table_;   // samples of one or two bytes: every stored bit pattern's result
};

// The range `range` resolves to for `info`, before any data is seen.
RangeOption::Kind resolved_range(const ImageInfo& info, const RangeOption& range);

// The one line to print on standard error when an integer image under `full` uses less than a
// sixteenth of its range (a 12-bit camera in a 16-bit file): the range found and the option that
// would stretch it. Empty when it does not apply.
std::string narrow_range_note(const ImageInfo& info, const RangeOption& range, const SampleSpan& seen);

struct EightBitOptions {
    RangeOption range = {};
    uint32_t page = 0;
    const PageOffsets* page_offsets = nullptr;  // ReadOptions::page_offsets
    uint64_t unlisted_stride = 0;                // ReadOptions::unlisted_stride
    uint32_t level = 0;  // ReadOptions::level
    std::string associated = {};  // ReadOptions::associated
    bool rgb = false;  // 8-bit RGB rows instead of 8-bit gray
    // Rows as viewers show a JPEG whose EXIF Orientation is not 1 (turned, mirrored), not as stored:
    // the whole picture is held in memory, so at most kTurnBytes of 8-bit rows.
    bool apply_orientation = false;
};

constexpr uint64_t kTurnBytes = uint64_t(1) << 30;

class EightBitReader {
public:
    // Opens the picture (and for `auto` reads it once to find its range; that needs a file that
    // can be read twice, not a pipe). On false `error` says why, without the path.
    bool open(const std::string& path, const EightBitOptions& options, std::string& error);
    // The file's own layout; width and height as shown where the orientation is applied.
    const ImageInfo& info() const { return file_info_; }
    uint32_t channels() const { return rgb_ ? kRgb : kGray; }
    // The reader of the file's own rows.
    const ImageReader& file_reader() const { return *reader_; }
    const EightBitMap& map() const { return *map_; }
    // The next `count` rows, width x channels() bytes each.
    bool read_rows(uint8_t* rows, uint32_t count, std::string& error);
    // Reading in two halves, so that another thread can convert while this one decodes: the next
    // rows as the file stores them (stored_row_bytes() each), then convert_rows on any thread, in
    // any order. Only where converts_stored_rows(): a picture read as stored whose rows change.
    bool converts_stored_rows() const;
    uint64_t stored_row_bytes() const { return row_bytes(reader_->info()); }
    bool read_stored_rows(uint8_t* stored, uint32_t count, std::string& error);
    void convert_rows(const uint8_t* stored, uint32_t count, uint8_t* rows) const;
    // Once every row is read: narrow_range_note for the samples read.
    std::string note() const;
    // Once every row is read: the span of the samples read, or null where no note can come (a
    // range that is not full, float samples, a span past a sixteenth).
    const SampleSpan* narrow_span() const { return watch_ && !wide_ ? &seen_ : nullptr; }
    // For a picture stored turned (EXIF Orientation 2..8), the one line that says so and how it is
    // read; empty otherwise.
    std::string orientation_note() const;

private:
    bool read_stored(uint8_t* rows, uint32_t count, std::string& error);
    bool read_turned(uint8_t* rows, uint32_t count, std::string& error);
    std::unique_ptr<ImageReader> reader_;
    ImageInfo file_info_;
    std::unique_ptr<EightBitMap> map_;
    RangeOption range_;
    bool rgb_ = false;
    bool watch_ = false;  // keep the span for the note
    bool wide_ = false;   // the span has grown past a sixteenth: no note, no more watching
    SampleSpan seen_;
    std::vector<uint8_t> band_;
    uint16_t turn_ = 0;            // the orientation applied; 0: rows as stored
    std::vector<uint8_t> stored_;  // the whole stored picture, 8-bit, where it is turned
    uint32_t shown_rows_ = 0;      // rows handed out so far, where it is turned
};
