/*
 * Turns rows of integer or float samples into 8-bit gray or RGB. EightBitReader::open settles what
 * the rows need: under an automatic range it reads the picture once to collect a SampleSpan and
 * opens it anew, then it builds the EightBitMap that converts. After that, rows come in order from
 * the top, through read_stored, which reads and then converts, or through read_turned, which first
 * gathers the converted picture in memory and picks turned rows from it. Integer rows read under a
 * full range also widen seen_, from which note tells whether the samples used little of that
 * range.
 */
#include "imageio/eightbit.h"

#include "imageio/exif.h"
#include "imageio/formats.h"
#include "platform/release.h"
#include "platform/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// libpng's integer weights: 0.2126, 0.7152, 0.0722 in units of 1/32768.
constexpr uint32_t kRedWeight = 6968, kGreenWeight = 23434, kBlueWeight = 2366;

// The three weights sum to 32768, so equal r, g and b come back unchanged and the result never
// exceeds the largest input. Adding 16384 rounds to nearest. With 16-bit input the sum stays below
// 2^31; 32-bit samples could overflow it, so to_gray weighs those as doubles.
inline uint32_t weighted(uint32_t r, uint32_t g, uint32_t b) {
    return (kRedWeight * r + kGreenWeight * g + kBlueWeight * b + 16384) >> 15;
}

inline float weighted_float(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// Copied with memcpy because a row is plain bytes and need not be aligned for the wider type.
inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline float load_f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t colour_channels(const ImageInfo& info) { return info.channels >= kRgb ? 3 : 1; }

}  // namespace

bool parse_range(const std::string& text, RangeOption& range, std::string& error) {
    if (text == "full") {
        range = {RangeOption::full};
        return true;
    }
    if (text == "auto") {
        range = {RangeOption::automatic};
        return true;
    }
    size_t colon = text.find(':');
    // strtod must use up the whole piece, so "12x" fails, and so does "1:2:3", whose second piece
    // is "2:3". strtod also accepts inf and nan, which isfinite turns away.
    auto parse = [](const std::string& s, double& v) {
        if (s.empty()) return false;
        char* end = nullptr;
        v = std::strtod(s.c_str(), &end);
        return end == s.c_str() + s.size() && std::isfinite(v);
    };
    double lo = 0, hi = 0;
    if (colon == std::string::npos || !parse(text.substr(0, colon), lo) || !parse(text.substr(colon + 1), hi)) {
        error = "\"" + text + "\" is not full, auto or LO:HI (two numbers, such as 0:4095)";
        return false;
    }
    // Equal limits are refused too, since EightBitMap divides by hi - lo.
    if (!(lo < hi)) {
        error = "in \"" + text + "\" LO must be below HI";
        return false;
    }
    range = {RangeOption::fixed, lo, hi};
    return true;
}

namespace {

// The smallest and largest of the first `colours` of every `n` samples, integer samples of type T.
template <class T>
void integer_span(const uint8_t* rows, size_t pixels, uint32_t n, uint32_t colours, double& lo, double& hi) {
    // The limits start crossed over, so the first sample replaces both. At least one pixel is
    // needed for a meaningful result; SampleSpan::add returns early when there is none.
    T l = std::numeric_limits<T>::max(), h = std::numeric_limits<T>::lowest();
    auto at = [&](size_t i) {
        T v;
        std::memcpy(&v, rows + sizeof(T) * i, sizeof(T));
        return v;
    };
    if (colours == n) {  // no alpha: one run the compiler can vectorise
        for (size_t i = 0; i < pixels * n; ++i) {
            l = std::min(l, at(i));
            h = std::max(h, at(i));
        }
    } else {
        for (size_t p = 0; p < pixels; ++p)
            for (uint32_t c = 0; c < colours; ++c) {
                l = std::min(l, at(p * n + c));
                h = std::max(h, at(p * n + c));
            }
    }
    lo = double(l);
    hi = double(h);
}

}  // namespace

void SampleSpan::add(const ImageInfo& info, const uint8_t* rows, uint32_t count) {
    const uint32_t colours = colour_channels(info);
    const size_t pixels = size_t(info.width) * count;
    if (pixels == 0) return;
    if (info.sample == SampleType::f32) {
        for (size_t p = 0; p < pixels; ++p)
            for (uint32_t c = 0; c < colours; ++c) {
                float v = load_f32(rows + 4 * (p * info.channels + c));
                // One infinity taken as a limit would make the scale 255 / infinity = 0 and turn
                // the finite samples to 0. If no sample is finite the span stays empty.
                if (!std::isfinite(v)) continue;
                min = std::min(min, double(v));
                max = std::max(max, double(v));
            }
        return;
    }
    double lo = 0, hi = 0;
    const uint32_t n = info.channels;
    switch (info.sample) {
    case SampleType::u8: integer_span<uint8_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::u16: integer_span<uint16_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::u32: integer_span<uint32_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::i8: integer_span<int8_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::i16: integer_span<int16_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::i32: integer_span<int32_t>(rows, pixels, n, colours, lo, hi); break;
    case SampleType::f32: break;
    }
    min = std::min(min, lo);
    max = std::max(max, hi);
}

// An explicit kind stands as given, and by_type is replaced by the sample type's default, so the
// result is never by_type.
RangeOption::Kind resolved_range(const ImageInfo& info, const RangeOption& range) {
    if (range.kind != RangeOption::by_type) return range.kind;
    return is_float(info.sample) ? RangeOption::automatic : RangeOption::full;
}

EightBitMap::EightBitMap(const ImageInfo& info, const RangeOption& range, const SampleSpan& found) : info_(info) {
    // The full range is set first and stays wherever no case below replaces it.
    lo_ = full_low(info);
    hi_ = full_high(info);
    switch (resolved_range(info, range)) {
    case RangeOption::fixed:
        lo_ = range.lo;
        hi_ = range.hi;
        break;
    case RangeOption::automatic:
        // The strict comparison keeps hi_ - lo_ above zero: a flat picture of 100s would otherwise
        // divide by zero in scale_.
        if (!found.empty() && found.min < found.max) {
            lo_ = found.min;
            hi_ = found.max;
        }
        break;
    default:
        break;
    }
    scale_ = 255.0 / (hi_ - lo_);
    // Decided by the limits, not by the option: a fixed 0:255, or an automatic range that found 0
    // and 255, counts as well.
    identity_ = info.sample == SampleType::u8 && lo_ == 0 && hi_ == 255;
    // Samples of one or two bytes: every stored bit pattern's result, looked up.
    if (sample_bytes(info.sample) <= 2 && !identity_) {
        // The index is the unsigned bit pattern, so for i8 entry 255 holds the result for -1.
        // Identity maps, 32-bit integers and floats leave table_ empty, which the conversions test
        // before they use it or rule out by sample type.
        table_.resize(sample_bytes(info.sample) == 1 ? 256 : 65536);
        for (size_t v = 0; v < table_.size(); ++v) {
            const double stored = info.sample == SampleType::i8    ? double(int8_t(v))
                                  : info.sample == SampleType::i16 ? double(int16_t(v))
                                                                   : double(v);
            table_[v] = map_value(stored);
        }
    }
}

// Adding 0.5 and cutting off the fraction rounds to nearest: under 0:4095 the value 2048 gives
// 127.53 + 0.5 = 128.03, so 128. Both ends are tested before the cast, because converting an
// out-of-range double to uint8_t is undefined.
uint8_t EightBitMap::map_value(double v) const {
    double y = (v - lo_) * scale_ + 0.5;
    if (!(y >= 0)) return 0;  // below the range, or NaN
    if (y >= 255) return 255;
    return uint8_t(y);
}

namespace {

// 8-bit gray repeated in R, G and B, through `table` when Mapped.
template <bool Mapped>
void gray_to_rgb(const uint8_t* __restrict gray, size_t pixels, const uint8_t* __restrict table, uint8_t* __restrict out) {
    // out must not overlap gray: each byte read becomes three written. table may be null when
    // Mapped is false, as it is then not read.
    for (size_t p = 0; p < pixels; ++p) {
        const uint8_t v = Mapped ? table[gray[p]] : gray[p];
        out[3 * p] = v;
        out[3 * p + 1] = v;
        out[3 * p + 2] = v;
    }
}

// The weighted gray of 8-bit pixels of N channels, colour first.
template <uint32_t N>
void weigh_u8(const uint8_t* s, size_t pixels, uint8_t* out) {
    for (size_t p = 0; p < pixels; ++p) out[p] = uint8_t(weighted(s[N * p], s[N * p + 1], s[N * p + 2]));
}

// The bit pattern of a sample of one or two bytes: its index in the map's table.
inline uint32_t pattern(SampleType sample, const uint8_t* rows, size_t i) {
    return sample_bytes(sample) == 1 ? rows[i] : load_u16(rows + 2 * i);
}

}  // namespace

void EightBitMap::to_gray(const uint8_t* rows, uint32_t count, uint8_t* out) const {
    const size_t pixels = size_t(info_.width) * count;
    const uint32_t n = info_.channels;
    const bool colour = n >= kRgb;
    const SampleType t = info_.sample;
    switch (t) {
    case SampleType::u8:
        if (colour) {
            if (n == kRgb) weigh_u8<3>(rows, pixels, out);
            else weigh_u8<4>(rows, pixels, out);
            // The weighed grays already lie in out and are mapped there in place; under identity_
            // there is no table to use.
            if (!identity_)
                for (size_t p = 0; p < pixels; ++p) out[p] = table_[out[p]];
        } else if (identity_) {
            // read_stored passes the same buffer as rows and out for 8-bit gray, and then there is
            // nothing to copy.
            if (n == kGray && out != rows) std::memcpy(out, rows, pixels);
            if (n == kGrayAlpha)
                for (size_t p = 0; p < pixels; ++p) out[p] = rows[2 * p];
        } else {
            for (size_t p = 0; p < pixels; ++p) out[p] = table_[rows[p * n]];
        }
        break;
    case SampleType::u16:
        // A u16 map is never the identity, so the table is filled. The weighed gray cannot exceed
        // 65535, so it is a valid index into its 65536 entries.
        for (size_t p = 0; p < pixels; ++p) {
            const uint8_t* s = rows + 2 * p * n;
            uint32_t g = colour ? weighted(load_u16(s), load_u16(s + 2), load_u16(s + 4)) : load_u16(s);
            out[p] = table_[g];
        }
        break;
    case SampleType::f32:
        for (size_t p = 0; p < pixels; ++p) {
            const uint8_t* s = rows + 4 * p * n;
            float g = colour ? weighted_float(load_f32(s), load_f32(s + 4), load_f32(s + 8)) : load_f32(s);
            out[p] = map_value(g);
        }
        break;
    default:
        // Signed and 32-bit samples: gray ones of one or two bytes looked up, the rest weighed and
        // mapped as numbers.
        for (size_t p = 0; p < pixels; ++p) {
            const size_t i = p * n;
            // Only a single stored sample has a bit pattern to look up. A weighed colour is a new
            // number, often with a fraction, so it goes through map_value.
            if (!colour && !table_.empty()) {
                out[p] = table_[pattern(t, rows, i)];
                continue;
            }
            double g = colour ? 0.2126 * sample_value(t, rows, i) + 0.7152 * sample_value(t, rows, i + 1) +
                                    0.0722 * sample_value(t, rows, i + 2)
                              : sample_value(t, rows, i);
            out[p] = map_value(g);
        }
        break;
    }
}

void EightBitMap::to_rgb(const uint8_t* rows, uint32_t count, uint8_t* out) const {
    const size_t pixels = size_t(info_.width) * count;
    const uint32_t n = info_.channels;
    const uint32_t colours = colour_channels(info_);
    const SampleType t = info_.sample;
    if (t == SampleType::u8 && identity_ && n == 3) {
        std::memmove(out, rows, pixels * 3);  // 8-bit RGB passes as it is (in place too)
        return;
    }
    if (t == SampleType::u8 && n == 1) {  // 8-bit gray, the common case of a review: one tight loop
        const uint8_t* table = identity_ ? nullptr : table_.data();
        if (table) gray_to_rgb<true>(rows, pixels, table, out);
        else gray_to_rgb<false>(rows, pixels, table, out);
        return;
    }
    // The remaining layouts, sample by sample. Each colour channel is mapped on its own, without
    // weighing, and c stops before alpha.
    for (size_t p = 0; p < pixels; ++p) {
        uint8_t v[3];
        for (uint32_t c = 0; c < colours; ++c) {
            size_t i = p * n + c;
            if (t == SampleType::u8 && identity_) v[c] = rows[i];
            else if (!table_.empty()) v[c] = table_[pattern(t, rows, i)];
            else v[c] = map_value(sample_value(t, rows, i));
        }
        if (colours == 1) v[1] = v[2] = v[0];
        std::memcpy(out + 3 * p, v, 3);
    }
}

std::string narrow_range_note(const ImageInfo& info, const RangeOption& range, const SampleSpan& seen) {
    if (is_float(info.sample) || resolved_range(info, range) != RangeOption::full) return "";
    const double low = full_low(info), width = full_high(info) - low;
    // A span of 0..4095 in 16 bits gives 4095 * 16 = 65520, below 65535, and is noted; 0..4096
    // gives 65536 and is not. A flat picture gets no note, as an automatic range could not stretch
    // it.
    if (seen.empty() || !(seen.min < seen.max) || (seen.max - seen.min) * 16 >= width) return "";
    // The same rounding as map_value under full, so the note shows the values really written: 4095
    // of 65535 becomes 16.
    auto eight = [&](double v) { return short_number(std::floor((v - low) * 255 / width + 0.5)); };
    return "the samples span only " + short_number(seen.min) + ".." + short_number(seen.max) + " of " + short_number(low) + ".." +
           short_number(full_high(info)) + ", " + eight(seen.min) + ".." + eight(seen.max) +
           " in 8 bits; --range auto (or --range " + short_number(seen.min) + ":" + short_number(seen.max) +
           ") stretches them to 0..255";
}

bool EightBitReader::open(const std::string& path, const EightBitOptions& options, std::string& error) {
    range_ = options.range;
    rgb_ = options.rgb;
    seen_ = {};
    wide_ = false;
    turn_ = 0;
    // read_turned loads the picture only while stored_ is empty, so the rows of a picture opened
    // earlier must not stay here.
    release(stored_);
    shown_rows_ = 0;
    reader_ = open_image(path, {.page = options.page, .page_offsets = options.page_offsets, .unlisted_stride = options.unlisted_stride, .level = options.level, .associated = options.associated}, error);
    if (!reader_) return false;
    SampleSpan found;
    if (resolved_range(reader_->info(), range_) == RangeOption::automatic) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = "--range auto reads the picture twice, which a pipe or device cannot give; use --range LO:HI";
            return false;
        }
        const ImageInfo& info = reader_->info();
        const uint64_t row = row_bytes(info);
        // About 4 MiB a band, but at least one row and at most 4096: rows of 12000 bytes come 349
        // at a time. The inner max keeps an empty row from dividing by zero.
        const uint32_t band_rows = uint32_t(std::clamp<uint64_t>((4u << 20) / std::max<uint64_t>(row, 1), 1, 4096));
        try {
            band_.resize(size_t(row * std::min(band_rows, std::max(info.height, 1u))));
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a band of rows";
            return false;
        }
        for (uint32_t y = 0, n; y < info.height; y += n) {
            n = std::min(band_rows, info.height - y);
            if (!reader_->read_rows(band_.data(), n, error)) return false;
            found.add(info, band_.data(), n);
        }
        // The first pass has used up the reader's rows, so a second reader with the same options
        // starts again at the top.
        reader_ = open_image(path, {.page = options.page, .page_offsets = options.page_offsets, .unlisted_stride = options.unlisted_stride, .level = options.level, .associated = options.associated}, error);
        if (!reader_) return false;
    }
    // Copied before deliver_gray, whereas map_ and the row sizes ask reader_ for its layout
    // afterwards. Keep this order, so that they follow the rows as the reader then gives them.
    file_info_ = reader_->info();
    if (!rgb_ && resolved_range(file_info_, range_) == RangeOption::full && file_info_.sample == SampleType::u8)
        reader_->deliver_gray();
    map_ = std::make_unique<EightBitMap>(reader_->info(), range_, found);
    watch_ = !is_float(reader_->info().sample) && resolved_range(reader_->info(), range_) == RangeOption::full;
    const uint16_t orientation = file_info_.orientation;
    if (options.apply_orientation && orientation >= 2 && orientation <= 8) {
        // Widened to 64 bits before multiplying: 40000 x 30000 gray pixels are 1200000000 bytes,
        // over the limit of 1073741824, and larger pictures would overflow 32 bits.
        const uint64_t bytes = uint64_t(file_info_.width) * file_info_.height * channels();
        if (bytes > kTurnBytes) {
            // The size is rounded up to whole MiB, so one byte over the limit reads as 1025 and
            // not as the permitted 1024.
            error = "--orientation apply turns a picture in memory, at most " + std::to_string(kTurnBytes >> 20) +
                    " MiB of 8-bit rows; this one (" + size_text(file_info_.width, file_info_.height) + " pixels) takes " +
                    std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB: read it as stored (leave out --orientation)";
            return false;
        }
        turn_ = orientation;
        // Only file_info_ takes the shown size; reader_'s info keeps the stored one, and
        // read_turned needs both.
        if (orientation_swaps(orientation)) std::swap(file_info_.width, file_info_.height);
    }
    return true;
}

bool EightBitReader::read_rows(uint8_t* rows, uint32_t count, std::string& error) {
    return turn_ ? read_turned(rows, count, error) : read_stored(rows, count, error);
}

// The stored picture whole on the first call, then each shown row gathered from it: along a shown
// row the stored pixel moves by a fixed step.
bool EightBitReader::read_turned(uint8_t* rows, uint32_t count, std::string& error) {
    const ImageInfo& stored = reader_->info();
    const uint32_t width = stored.width, height = stored.height, n = channels();
    const size_t stored_row = size_t(width) * n;
    if (stored_.empty()) {
        try {
            stored_.resize(stored_row * height);
        } catch (const std::bad_alloc&) {
            error = "not enough memory to turn the picture (--orientation apply)";
            return false;
        }
        const uint32_t band = rows_per_band(stored_row);
        for (uint32_t y = 0, k; y < height; y += k) {
            k = std::min(band, height - y);
            if (!read_stored(stored_.data() + stored_row * y, k, error)) return false;
        }
    }
    // shown_rows_ grows only by counts that passed this test, so the subtraction cannot wrap, as
    // adding count to it could.
    if (count > file_info_.height - shown_rows_) {
        error = "no such rows";
        return false;
    }
    const uint32_t shown_width = file_info_.width;
    for (uint32_t k = 0; k < count; ++k, ++shown_rows_) {
        // The stored places of the first two pixels give the start and the step, in bytes. For a
        // gray picture stored 4 wide and 2 high, orientation 3 starts row 0 at byte 7 and steps by
        // -1; orientation 6 starts it at byte 4 and steps by -4. Hence the signed arithmetic. A
        // row one pixel wide has no second pixel and needs no step.
        uint32_t x0, y0, x1 = 0, y1 = 0;
        stored_pixel(turn_, width, height, 0, shown_rows_, x0, y0);
        if (shown_width > 1) stored_pixel(turn_, width, height, 1, shown_rows_, x1, y1);
        const int64_t first = (int64_t(y0) * width + x0) * n;
        const int64_t step = shown_width > 1 ? (int64_t(y1) * width + x1) * n - first : 0;
        uint8_t* to = rows + size_t(shown_width) * n * k;
        for (uint32_t x = 0; x < shown_width; ++x) std::memcpy(to + size_t(x) * n, stored_.data() + (first + step * x), n);
    }
    return true;
}

std::string EightBitReader::orientation_note() const {
    const uint16_t o = reader_ ? reader_->info().orientation : 0;
    if (o < 2 || o > 8) return "";
    return std::string("stored turned: its EXIF orientation ") + std::to_string(o) + " has viewers show it " +
           orientation_text(o) + (turn_ ? "; read as they show it (--orientation apply)"
                                        : "; read as stored (--orientation apply reads it as they show it)");
}

// False where the stored bytes are already the result, and for a turned picture, whose shown rows
// do not follow the order of the file.
bool EightBitReader::converts_stored_rows() const {
    const ImageInfo& info = reader_->info();
    const bool as_stored = map_->identity() && info.channels == channels();
    return !turn_ && !as_stored;
}

bool EightBitReader::read_stored_rows(uint8_t* stored, uint32_t count, std::string& error) {
    const ImageInfo& info = reader_->info();
    if (!reader_->read_rows(stored, count, error)) return false;
    // The span only grows, so once it reaches a sixteenth of the range it can stop being kept. The
    // test is the opposite of the one in narrow_range_note, and the two must change together.
    if (watch_ && !wide_) {
        seen_.add(info, stored, count);
        // The note cannot apply any more.
        wide_ = (seen_.max - seen_.min) * 16 >= full_high(info) - full_low(info);
    }
    return true;
}

// Reads only map_ and rgb_, which are settled in open, and writes only to rows, so calls with
// separate buffers can run at the same time.
void EightBitReader::convert_rows(const uint8_t* stored, uint32_t count, uint8_t* rows) const {
    if (rgb_) map_->to_rgb(stored, count, rows);
    else map_->to_gray(stored, count, rows);  // in place where direct: each byte maps to its own slot
}

bool EightBitReader::read_stored(uint8_t* rows, uint32_t count, std::string& error) {
    const ImageInfo& info = reader_->info();
    // 8-bit gray to 8-bit gray needs no second buffer: the file's rows go straight into the
    // caller's and are mapped there. Other layouts pass through band_, which grows to the largest
    // request and is then reused.
    const bool direct = !rgb_ && info.channels == kGray && info.sample == SampleType::u8;
    uint8_t* into = rows;
    if (!direct) {
        uint64_t need = row_bytes(info) * count;
        try {
            if (band_.size() < need) band_.resize(size_t(need));
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a band of rows";
            return false;
        }
        into = band_.data();
    }
    if (!read_stored_rows(into, count, error)) return false;
    convert_rows(into, count, rows);
    return true;
}

// An empty span, with its limits still at the infinities, changes nothing here.
void SampleSpan::widen(const SampleSpan& other) {
    min = std::min(min, other.min);
    max = std::max(max, other.max);
}

std::string EightBitReader::note() const {
    // A flat or empty picture is not wide_ either; narrow_range_note turns those away itself.
    return watch_ && !wide_ ? narrow_range_note(reader_->info(), range_, seen_) : "";
}
