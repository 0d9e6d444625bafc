// TIFF and BigTIFF through libtiff: strips and tiles; 1, 2, 4, 8 and 16-bit unsigned and 32 and
// 64-bit float samples; gray (either polarity), RGB, palette, JPEG's YCbCr; contiguous and
// separate planes; uncompressed, LZW, Deflate, PackBits and JPEG; any page. Written: 8 and
// 16-bit gray and 8-bit RGB, uncompressed, in strips or tiles, BigTIFF when it could pass 4 GiB,
// to files alone (libtiff seeks back to link each directory).
//
// Strips are read scanline by scanline, which libtiff decodes as the data arrives; separate planes
// get one libtiff handle each, so every plane is read in order. Tiles are read a row of tiles at a
// time. libtiff reports through handlers of ours; nothing is printed.
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

#include "imageio/calibration.h"
#include "imageio/formats.h"
#include "imageio/stack.h"
#include "imageio/tiff_codecs.h"
#include "imageio/tiff_output.h"

namespace {

// The largest single allocation libtiff makes.
constexpr uint64_t kMaxDecodedAtOnce = uint64_t(256) << 20;
// The largest strip or tile of the codecs that decode them whole from data that bounds nothing.
constexpr uint64_t kMaxWhole = uint64_t(64) << 20;
// The most the RGBA reader's rows of a strip or of tiles take when kept whole.
constexpr uint64_t kRgbaKept = uint64_t(16) << 20;

struct HeldBytes {
    uint64_t at;
    std::vector<uint8_t> bytes;
};

// What a libtiff handle reads from or writes to, and the first error it reported.
struct TiffStream {
    ByteSource* src = nullptr;
    OutputFile* out = nullptr;
    uint64_t pos = 0;
    char message[256] = "";
    // The first header_size bytes as the handle reads them (none: as stored): point_header_at.
    uint8_t header[16] = {};
    size_t header_size = 0;
    // Reading an unlisted page: the bytes of page 0's pixels, [shift_from, shift_end), are read
    // `shift` bytes further on.
    uint64_t shift_from = 0, shift_end = 0, shift = 0;
    // Writing: the end of what is written or placed. While a stack is laid out, what is written is
    // held in `held` (in the file's order) for the frames' writers to write with their pixels, and
    // while `placing`, writes only take their place, its offset added to `placed`: the strips. The
    // strips go one after another from `data_at` to `data_end`, and the directories after them.
    uint64_t end = 0;
    bool placing = false;
    std::vector<uint64_t>* placed = nullptr;
    std::vector<HeldBytes>* held = nullptr;
    uint64_t data_at = 0, data_end = 0;
};

// Bytes written at `at` while held: a run of their own, or added to the run they follow; bytes
// written over held ones (a directory's link to the next) replace them there. False where they
// would straddle runs.
bool hold(std::vector<HeldBytes>& held, uint64_t at, const uint8_t* p, size_t n) {
    auto next = std::upper_bound(held.begin(), held.end(), at, [](uint64_t a, const HeldBytes& h) { return a < h.at; });
    if (next != held.begin()) {
        HeldBytes& prev = *(next - 1);
        const uint64_t from = at - prev.at;
        if (from <= prev.bytes.size() && (next == held.end() || at + n <= next->at)) {
            if (from + n > prev.bytes.size()) prev.bytes.resize(size_t(from + n));
            std::memcpy(prev.bytes.data() + from, p, n);
            return true;
        }
        if (from < prev.bytes.size()) return false;
    }
    if (next != held.end() && at + n > next->at) return false;
    held.insert(next, HeldBytes{at, std::vector<uint8_t>(p, p + n)});
    return true;
}

// The file's bytes as written so far: what the file holds, with the held bytes over it.
size_t read_held(const std::vector<HeldBytes>& held, int fd, uint64_t at, uint8_t* p, size_t n) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    size_t got = r > 0 ? size_t(r) : 0;
    auto run = std::upper_bound(held.begin(), held.end(), at, [](uint64_t a, const HeldBytes& h) { return a < h.at; });
    if (run != held.begin()) --run;
    for (; run != held.end() && run->at < at + n; ++run) {
        const uint64_t from = std::max(at, run->at), to = std::min(at + n, run->at + run->bytes.size());
        if (from >= to) continue;
        std::memcpy(p + (from - at), run->bytes.data() + (from - run->at), size_t(to - from));
        got = std::max<size_t>(got, size_t(to - at));
    }
    return got;
}

// Makes a handle opened on `s` take the directory at `offset` for the file's first, so that it
// opens on that page: libtiff 4.5 numbers a directory it is sent to by offset (TIFFSetSubDirectory)
// by counting the chain up to it, as TIFFSetDirectory does, so opening each page of a stack on its
// own cost the square of the page count. Opened as the first, a page costs its own directory alone.
// False where the offset cannot stand in the header.
bool point_header_at(TiffStream& s, uint64_t offset) {
    uint8_t* h = s.header;
    if (s.src->read_at(0, h, 16) < 8) return false;
    const bool little = h[0] == 'I';
    const bool big = (little ? h[2] : h[3]) == 43;
    const size_t at = big ? 8 : 4, bytes = big ? 8 : 4;
    if (!big && offset > UINT32_MAX) return false;
    for (size_t i = 0; i < bytes; ++i) h[at + (little ? i : bytes - 1 - i)] = uint8_t(offset >> (8 * i));
    s.header_size = at + bytes;
    return true;
}

void record(TiffStream* s, const char* module, const char* fmt, va_list ap) {
    if (!s || s->message[0]) return;  // the first error is the cause; later ones follow from it
    // The text is formatted on its own first so that the module's name can go before it. Both
    // buffers cut a long message short and stay zero-terminated.
    char text[200];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (module && *module) std::snprintf(s->message, sizeof s->message, "%s: %s", module, text);
    else std::snprintf(s->message, sizeof s->message, "%s", text);
}

// `user` is the address of the stream given to open_handle, so a stream must not move while its
// TIFF is open.
int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    record(static_cast<TiffStream*>(user), module, fmt, ap);
    return 1;  // handled: libtiff prints nothing
}

// Warnings are dropped without being recorded; otherwise one could take the place in `message`
// that belongs to the first error.
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff's process-wide handlers print to standard error; the few messages that still go
// through them (before a handle exists) carry our stream as their client data.
void on_global_error(thandle_t client, const char* module, const char* fmt, va_list ap) {
    record(static_cast<TiffStream*>(client), module, fmt, ap);
}

void on_global_warning(thandle_t, const char*, const char*, va_list) {}

// The handlers belong to the whole process, so they are set once, however many threads open files.
// The plain ones are set to null as well because libtiff calls both kinds when both are there.
void quiet_libtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandlerExt(on_global_error);
        TIFFSetWarningHandlerExt(on_global_warning);
    });
}

tmsize_t read_proc(thandle_t h, void* buffer, tmsize_t n) {
    auto* s = static_cast<TiffStream*>(h);
    if (n < 0) return -1;
    size_t got = 0;
    if (s->src && s->pos < s->shift_end && s->pos + uint64_t(n) > s->shift_from) {
        // An unlisted page's pixels: what lies before, within and after page 0's, read apart.
        auto* out = static_cast<uint8_t*>(buffer);
        while (got < size_t(n)) {
            const uint64_t at = s->pos + got;
            const bool within = at >= s->shift_from && at < s->shift_end;
            const uint64_t until = within ? s->shift_end : at < s->shift_from ? s->shift_from : UINT64_MAX;
            const size_t part = size_t(std::min<uint64_t>(uint64_t(n) - got, until - at));
            const size_t r = s->src->read_at(within ? at + s->shift : at, out + got, part);
            got += r;
            if (r < part) break;
        }
    } else if (s->src) {
        got = s->src->read_at(s->pos, static_cast<uint8_t*>(buffer), size_t(n));
        for (uint64_t i = s->pos; i < s->pos + got && i < s->header_size; ++i)
            static_cast<uint8_t*>(buffer)[i - s->pos] = s->header[i];
    } else if (s->held) {
        got = read_held(*s->held, s->out->fd, s->pos, static_cast<uint8_t*>(buffer), size_t(n));
    } else {
        ssize_t r = ::pread(s->out->fd, buffer, size_t(n), off_t(s->pos));
        got = r > 0 ? size_t(r) : 0;
    }
    s->pos += got;
    return tmsize_t(got);
}

tmsize_t write_proc(thandle_t h, void* buffer, tmsize_t n) {
    auto* s = static_cast<TiffStream*>(h);
    if (!s->out || n < 0) return -1;
    if (s->placing) {
        s->placed->push_back(s->pos);
        s->data_at = s->pos + uint64_t(n);
    } else if (s->held) {
        if (!hold(*s->held, s->pos, static_cast<uint8_t*>(buffer), size_t(n))) return -1;
    } else if (!output_write_at(*s->out, s->pos, static_cast<uint8_t*>(buffer), size_t(n))) return -1;
    s->pos += uint64_t(n);
    s->end = std::max(s->end, s->pos);
    return n;
}

toff_t size_proc(thandle_t h) {
    auto* s = static_cast<TiffStream*>(h);
    if (s->src) return s->src->size();
    return std::max(s->out->size, s->end);  // a review's output is new: what it wrote is all it holds
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<TiffStream*>(h);
    // The end, for a strip being placed, is where the laid out strips have reached.
    uint64_t end = s->placing ? s->data_at : std::max<uint64_t>(size_proc(h), s->data_end);
    uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? end : 0;
    s->pos = base + offset;
    return s->pos;
}

// Closing is left to the owner of the ByteSource or OutputFile, which outlives the handle.
int close_proc(thandle_t) { return 0; }
// Zero says that the file cannot be mapped, so libtiff fetches its data through read_proc.
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

TIFF* open_handle(TiffStream& stream, const char* mode) {
    quiet_libtiff();
    if (stream.out && stream.out->way == OutputWay::stream) {
        // libtiff goes back to link each directory: a FIFO would get those bytes appended.
        std::snprintf(stream.message, sizeof stream.message,
                      "a TIFF is written with seeks, which a pipe or device cannot take: give a file");
        return nullptr;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &stream);
    // No single allocation inside libtiff beyond this; its buffers follow what the data holds.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxDecodedAtOnce));
    TIFF* tif = TIFFClientOpenExt("image", mode, &stream, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                  map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// Copied bytewise because a sample may sit at an odd address. libtiff has already put samples in
// the machine's byte order.
inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// An IEEE half float (1 sign, 5 exponent, 10 fraction bits) as a float, exactly.
float half_to_float(uint16_t h) {
    const float sign = h & 0x8000 ? -1.0f : 1.0f;
    const int exponent = (h >> 10) & 0x1f;
    const int fraction = h & 0x3ff;
    // There is no implied leading bit here: fraction 1 is 2^-24, the smallest half above zero, and
    // fraction 0 keeps its sign as 0 or -0.
    if (exponent == 0) return sign * std::ldexp(float(fraction), -24);  // zero and subnormals
    if (exponent == 31) return fraction ? std::numeric_limits<float>::quiet_NaN() : sign * HUGE_VALF;
    // The implied leading bit is put back, and 25 is the exponent's bias of 15 plus the 10
    // fraction bits. For 0x3C00 the exponent is 15 and the fraction 0, so 1024 x 2^-10 = 1.
    return sign * std::ldexp(float(fraction | 0x400), exponent - 25);
}

// The directory offset of every page, from the current (first) page on, in one walk of the chain.
// False when a directory in the chain cannot be read: `offsets` then holds the pages before it,
// and the handle's error says why. Each directory is read whole, strip offsets left for later (the
// handle's "O"), so the walk costs the directories' bytes, not the pages'. It stops at `most` pages.
bool walk_pages(TIFF* tif, PageOffsets& offsets, size_t most = SIZE_MAX) {
    offsets.assign(1, TIFFCurrentDirOffset(tif));
    while (offsets.size() < most && !TIFFLastDirectory(tif)) {
        if (!TIFFReadDirectory(tif)) return false;
        offsets.push_back(TIFFCurrentDirOffset(tif));
    }
    return true;
}

// One libtiff handle on one page.
struct Handle {
    // libtiff holds this member's address, which is why handles are kept behind pointers: a
    // growing vector then moves the pointers and not the stream.
    TiffStream stream;
    TIFF* tif = nullptr;
    // The TIFF is closed in the destructor's body, while the stream its callbacks use still
    // exists.
    ~Handle() {
        if (tif) TIFFClose(tif);
    }
};

class TiffReader final : public ImageReader {
public:
    TiffReader(std::unique_ptr<ByteSource> src, const ReadOptions& options)
        : src_(std::move(src)), level_(options.level), offsets_(options.page_offsets),
          unlisted_stride_(options.unlisted_stride) {}
    ~TiffReader() override {
        if (rgba_begun_) TIFFRGBAImageEnd(&img_);
    }

    bool start(uint32_t page, std::string& error) {
        if (!find_pages(page, error)) return false;
        auto first = std::make_unique<Handle>();
        if (!open_page(*first, page, error)) return false;
        TIFF* tif = first->tif;
        handles_.push_back(std::move(first));
        if (!describe(tif, error)) return false;
        info_.pages = uint32_t(offsets_->size());
        info_.page = page;
        return open_planes(page, error) && check_buffers(error);
    }

    bool decode_rows(uint8_t* rows, uint32_t count, std::string& error) override {
        if (rgba_) return rgba_rows(rows, count, error);
        if (!buffers_made_ && !make_buffers(error)) return false;
        const size_t row = size_t(row_bytes(info_));
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t y = next_row_ + k;
            if (!(tiled_ ? tile_row(y, rows + row * k, error) : strip_row(y, rows + row * k, error))) return false;
            if (associated_) unpremultiply(rows + row * k);
        }
        return true;
    }

private:
    // Prefers libtiff's own first message to the general one, and returns false so that callers
    // can return its result directly.
    bool fail(const Handle& h, const char* fallback, std::string& error) {
        error = h.stream.message[0] ? h.stream.message : fallback;
        return false;
    }

    // The calibration, from page 0 (ImageJ describes a whole stack on its first page alone), and
    // where the pages start, unless the caller knows: one walk of the chain.
    bool find_pages(uint32_t page, std::string& error) {
        calibration_pending_ = offsets_ && page == 0;
        if (calibration_pending_) return true;  // the page's own handle reads page 0
        Handle h;
        h.stream.src = src_.get();
        // O: strip and tile offsets are read when needed, not all with the directory.
        h.tif = open_handle(h.stream, "rmO");
        if (!h.tif) return fail(h, "not a TIFF that libtiff opens", error);
        read_calibration(h.tif);
        if (offsets_) return true;
        if (!walk_pages(h.tif, walked_)) unreadable_ = h.stream.message[0] ? h.stream.message : "corrupt";
        offsets_ = &walked_;
        return true;
    }

    bool open_page(Handle& h, uint32_t page, std::string& error) {
        if (page >= offsets_->size()) {
            error = "there is no page " + std::to_string(page) + ": the file holds " + std::to_string(offsets_->size());
            if (!unreadable_.empty()) error += ", then a page libtiff cannot read: " + unreadable_;
            return false;
        }
        h.stream.src = src_.get();
        if (!point_header_at(h.stream, (*offsets_)[page])) {
            error = "page " + std::to_string(page) + "'s offset does not fit the file's header";
            return false;
        }
        h.tif = open_handle(h.stream, "rmO");
        if (!h.tif) return fail(h, "not a TIFF that libtiff opens", error);
        if (handles_.empty() && page == 0 && calibration_pending_) read_calibration(h.tif);
        if (unlisted_stride_ && page > 0) {
            // Page 0's directory, its pixels read from the page's place.
            h.stream.shift_from = TIFFGetStrileOffset(h.tif, 0);
            h.stream.shift_end = h.stream.shift_from + unlisted_stride_;
            h.stream.shift = unlisted_stride_ * page;
        }
        return level_ == 0 || open_level(h, error);
    }

    // Level level_ of the pyramid that starts at the current page.
    bool open_level(Handle& h, std::string& error) {
        // Pyramids are stored in two ways. Where the page lists SubIFDs, those are its levels;
        // otherwise the levels are looked for among the pages that follow it.
        uint16_t count = 0;
        toff_t* offsets = nullptr;
        if (TIFFGetField(h.tif, TIFFTAG_SUBIFD, &count, &offsets) && count > 0) {
            // Level 1 is offsets[0]. With 3 SubIFDs the valid levels are 0 to 3, hence count + 1
            // in the message.
            if (level_ > count) {
                error = "there is no level " + std::to_string(level_) + ": the pyramid has " + std::to_string(count + 1) +
                        " (0 to " + std::to_string(count) + ")";
                return false;
            }
            const toff_t offset = offsets[level_ - 1];  // the array goes with the directory
            if (!TIFFSetSubDirectory(h.tif, offset)) return fail(h, "cannot read the level's directory", error);
            return true;
        }
        // Holds the width of the last level found, so that each further level must be narrower.
        // After a 40000-pixel page, a strip thumbnail is passed over, tiled pages 20000 and 10000
        // wide become levels 1 and 2, and a tiled page of 10000 or more after them is skipped.
        uint32_t width = 0, found = 0;
        TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width);
        // Steps to the next directory and ends at the last one, leaving in `found` how many levels
        // there are for the message. On success the handle stays on the level's directory.
        while (TIFFReadDirectory(h.tif)) {
            uint32_t w = 0;
            TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &w);
            if (!TIFFIsTiled(h.tif) || w >= width) continue;  // a thumbnail, label or macro, or no level
            width = w;
            if (++found == level_) return true;
        }
        error = "there is no level " + std::to_string(level_) + ": the pyramid has " + std::to_string(found + 1) +
                (found ? " (0 to " + std::to_string(found) + ")" : " (the page alone: no SubIFDs, no reduced tiled pages)");
        return false;
    }

    // Called on page 0, before the move to the wanted page. Resolution tags that are missing stay
    // 0, and the description is passed on as an empty text, not as null.
    void read_calibration(TIFF* tif) {
        const char* description = nullptr;
        float x = 0, y = 0;
        uint16_t unit = 0;
        if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) || !description) description = "";
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y);
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        tiff_calibration(description, x, y, unit, info_);
    }

    bool describe(TIFF* tif, std::string& error) {
        uint32_t width = 0, height = 0;
        uint16_t sample_format = SAMPLEFORMAT_UINT, extra_count = 0;
        uint16_t* extra = nullptr;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits_);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp_);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar_);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression_);
        TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric_))
            photometric_ = spp_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        tiled_ = TIFFIsTiled(tif);
        separate_ = planar_ == PLANARCONFIG_SEPARATE && spp_ > 1;
        info_.format = ImageFormat::tiff;
        info_.width = width;
        info_.height = height;
        if (width == 0 || height == 0) {
            error = "the page is " + size_text(width, height) + " pixels";
            return false;
        }
        codec_ = find_tiff_codec(compression_);
        if (!codec_) {
            error = tiff_compression_refusal(compression_);
            return false;
        }
        const bool integer = sample_format == SAMPLEFORMAT_UINT || sample_format == SAMPLEFORMAT_VOID;
        const bool signed_integer = sample_format == SAMPLEFORMAT_INT;
        const bool real = sample_format == SAMPLEFORMAT_IEEEFP;
        if (!((integer && (bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8 || bits_ == 16 || bits_ == 32)) ||
              (signed_integer && (bits_ == 8 || bits_ == 16 || bits_ == 32)) ||
              (real && (bits_ == 16 || bits_ == 32 || bits_ == 64)))) {
            if (bits_ == 12 && (compression_ == COMPRESSION_JPEG || compression_ == COMPRESSION_OJPEG)) {
                error = kTwelveBitJpeg;
                return false;
            }
            error = std::to_string(bits_) + "-bit " +
                    (signed_integer ? "signed" : real ? "float" : integer ? "unsigned" : "complex") +
                    " samples are not read (1, 2, 4, 8, 16 and 32-bit unsigned, 8, 16 and 32-bit signed, and 16, 32 "
                    "and 64-bit float are)";
            return false;
        }
        uint32_t colours = 0;
        switch (photometric_) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: colours = 1; break;
        case PHOTOMETRIC_RGB: colours = 3; break;
        case PHOTOMETRIC_PALETTE:
            colours = 1;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &map_[0], &map_[1], &map_[2]) || bits_ > 16 || !integer) {
                error = "a palette page without a usable colour map";
                return false;
            }
            break;
        case PHOTOMETRIC_YCBCR:
            if (compression_ == COMPRESSION_JPEG && planar_ == PLANARCONFIG_CONTIG && bits_ == 8) {
                TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libjpeg converts
                photometric_ = PHOTOMETRIC_RGB;
                colours = 3;
                break;
            }
            [[fallthrough]];
        case PHOTOMETRIC_SEPARATED:
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV:
            rgba_ = true;
            colours = photometric_ == PHOTOMETRIC_LOGL ? 1 : 3;
            break;
        default:
            error = "photometric interpretation " + std::to_string(photometric_) +
                    " is not read (gray, RGB, palette, YCbCr, CMYK, CIELab and LogLuv are)";
            return false;
        }
        // Old-style JPEG's colours come through the same route, libtiff's RGBA reader.
        if (compression_ == COMPRESSION_OJPEG) rgba_ = true;
        if (rgba_ && !start_rgba(tif, error)) return false;
        if (spp_ < colours && !rgba_) {
            error = std::to_string(spp_) + " samples a pixel are too few for its colours";
            return false;
        }
        // libtiff's RGBA reader premultiplies every alpha; other pages have it so when they say so.
        // (Its own alpha flag is no guide: it sets it for separate CMYK planes.)
        const uint32_t inks = photometric_ == PHOTOMETRIC_SEPARATED ? 4 : colours;  // samples before the extra ones
        const bool alpha = spp_ > inks && extra_count > 0 && extra &&
                           (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
        // Signed samples have no sense of premultiplied; they stay as stored.
        associated_ = alpha && (rgba_ || extra[0] == EXTRASAMPLE_ASSOCALPHA) && sample_format != SAMPLEFORMAT_INT;
        colours_ = colours;
        info_.channels = photometric_ == PHOTOMETRIC_PALETTE ? kRgb : colours + (alpha ? 1 : 0);
        if (rgba_) info_.sample = SampleType::u8;
        else if (real) info_.sample = SampleType::f32;
        else if (signed_integer) info_.sample = bits_ == 8 ? SampleType::i8 : bits_ == 16 ? SampleType::i16 : SampleType::i32;
        else info_.sample = bits_ == 32 ? SampleType::u32 : bits_ == 16 ? SampleType::u16 : SampleType::u8;
        info_.max_value = type_max(info_.sample);
        if (photometric_ == PHOTOMETRIC_PALETTE) {
            // Old writers store 8-bit colours in the 16-bit map.
            const size_t entries = size_t(1) << bits_;
            eight_bit_map_ = true;
            for (int c = 0; c < 3; ++c)
                for (size_t i = 0; i < entries; ++i) eight_bit_map_ = eight_bit_map_ && map_[c][i] < 256;
        }

        // Everything allocated from here on follows what the page's data can become.
        stored_row_ = (uint64_t(width) * (separate_ ? 1 : spp_) * bits_ + 7) / 8;  // below 2^52
        uint64_t stored = product(product(stored_row_, height), separate_ ? spp_ : 1);
        uint16_t sub_h = 1, sub_v = 1;
        if (photometric_ == PHOTOMETRIC_YCBCR && compression_ != COMPRESSION_JPEG && !separate_ &&
            TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sub_h, &sub_v) && sub_h * sub_v > 1 && sub_h && sub_v)
            stored = stored / 3 * (sub_h * sub_v + 2) / (sub_h * sub_v);  // chroma once a block of sub_h x sub_v
        if (tiff_decodable(*codec_, src_->size(), stored_row_) < stored) {
            error = std::to_string(src_->size()) + " bytes cannot hold " + size_text(width, height) + " pixels of " +
                    std::to_string(spp_) + " x " + std::to_string(bits_) + " bits, " + codec_->name +
                    " (truncated or corrupt)";
            return false;
        }
        // Each strip or tile has its offset stored in the file.
        const uint64_t striles = tiled_ ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        if (striles > src_->size() / 2) {
            error = "it declares " + std::to_string(striles) + (tiled_ ? " tiles" : " strips") + ", more than its " +
                    std::to_string(src_->size()) + " bytes can hold offsets for";
            return false;
        }
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip_);
        rows_per_strip_ = std::max<uint32_t>(1, rows_per_strip_);
        if (tiled_) {
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width_);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length_);
            uint64_t tile = uint64_t(TIFFTileSize64(tif));
            if (tile == 0 || tiff_decodable(*codec_, src_->size(), stored_row_) < tile) {
                error = "tiles of " + size_text(tile_width_, tile_length_) + " pixels cannot come from " +
                        std::to_string(src_->size()) + " bytes (corrupt)";
                return false;
            }
        }
        // WebP, JBIG and LERC decode a strip or tile whole, and nothing bounds it by the data.
        const uint64_t strile = tiled_ ? uint64_t(TIFFTileSize64(tif))
                                       : product(stored_row_, std::min(rows_per_strip_, height));
        if (codec_->ratio == 0 && !codec_->bit_a_row && strile > kMaxWhole) {
            error = std::string("a ") + (tiled_ ? "tile" : "strip") + " of " + std::to_string(strile) + " bytes of " +
                    codec_->name + " is more than is decoded at once (" + std::to_string(kMaxWhole >> 20) + " MiB)";
            return false;
        }
        std::string details = TIFFIsBigTIFF(tif) ? "BigTIFF, " : "";
        details += tiled_ ? "tiles of " + size_text(tile_width_, tile_length_) : "strips";
        details += std::string(", ") + codec_->name;
        details += ", " + std::to_string(spp_) + " x " + std::to_string(bits_) + "-bit" +
                   (real ? " float" : signed_integer ? " signed" : "");
        if (photometric_ == PHOTOMETRIC_MINISWHITE) details += ", min-is-white";
        if (photometric_ == PHOTOMETRIC_PALETTE) details += ", palette";
        if (const char* kind = rgba_kind()) details += std::string(", ") + kind;
        if (associated_ && !rgba_) details += ", premultiplied alpha";
        if (separate_) details += ", separate planes";
        info_.details = details;
        return true;
    }

    // CMYK, CIELab, YCbCr outside JPEG, LogLuv and old-style JPEG: libtiff's RGBA reader converts
    // them, a band of rows at a time; what it cannot convert it names.
    bool start_rgba(TIFF* tif, std::string& error) {
        char why[1024] = "";
        if (!TIFFRGBAImageOK(tif, why) || !TIFFRGBAImageBegin(&img_, tif, 0, why)) {
            error = std::string(rgba_kind() ? rgba_kind() : "this page") + " is not read: libtiff's RGBA reader says \"" +
                    why + "\"";
            return false;
        }
        // Set only once the reader has begun, so that the destructor does not end one that was
        // never started.
        rgba_begun_ = true;
        // The reader's own default is the bottom row first; this makes raster_ run from the top,
        // as from_raster and the row arithmetic expect.
        img_.req_orientation = ORIENTATION_TOPLEFT;
        return true;
    }

    // Null for pages read normally and for old-style JPEG in gray or RGB. The error text then says
    // "this page", and the details leave the kind out.
    const char* rgba_kind() const {
        if (!rgba_) return nullptr;
        switch (photometric_) {
        case PHOTOMETRIC_SEPARATED: return "CMYK";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "CIELab";
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_LOGL: return "LogL";
        case PHOTOMETRIC_LOGLUV: return "LogLuv";
        }
        return nullptr;
    }

    // The RGBA reader decodes every strip or row of tiles a band touches from its start, so the
    // whole strip or row of tiles is decoded once and kept where that stays small, else the
    // largest run of its rows that does: a strip of S rows kept R at a time is decoded S / 2R times.
    bool rgba_rows(uint8_t* rows, uint32_t count, std::string& error) {
        const uint32_t width = info_.width;
        const size_t row = size_t(row_bytes(info_));
        // The rows that are decoded together: one strip or one row of tiles, but no more than the
        // image has.
        const uint32_t unit = std::min(tiled_ ? tile_length_ : rows_per_strip_, info_.height);
        // At 4096 pixels a row takes 16384 bytes, so 16 MiB hold 1024 rows: a strip of 256 rows is
        // kept whole, one of 5000 rows 1024 at a time. The lower bound keeps one row even when
        // that row alone is larger.
        const uint32_t run = uint32_t(std::clamp<uint64_t>(kRgbaKept / (uint64_t(width) * 4), 1, unit));
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t y = next_row_ + k;
            // kept_rows_ starts at 0, so the first row always loads a run. After that, rows asked
            // for in order come from raster_ until the run is used up.
            if (y < kept_from_ || y >= kept_from_ + kept_rows_) {
                // Runs are counted from the start of their strip and stop at its end, so that one
                // run does not touch two strips. With strips of 5000 rows, runs of 1024 and a
                // height of 8000, row 7100 lies in the strip from 5000; its run starts at 5000 +
                // 2048 = 7048 and holds the last 952 rows.
                const uint32_t start = y - y % unit, end = std::min(start + unit, info_.height);
                kept_from_ = start + (y - start) / run * run;
                kept_rows_ = std::min(run, end - kept_from_);
                if (!rgba_get(kept_from_, kept_rows_, error)) return false;
            }
            from_raster(raster_.data() + size_t(width) * (y - kept_from_), rows + row * k);
        }
        return true;
    }

    // Rows y0 on into raster_, top row first.
    bool rgba_get(uint32_t y0, uint32_t rows, std::string& error) {
        try {
            // One 32-bit value a pixel, holding red, green, blue and alpha.
            raster_.resize(size_t(info_.width) * rows);
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a band of rows";
            return false;
        }
        // The offsets choose the band inside the image; the width and row count passed below give
        // its size.
        img_.row_offset = int(y0);
        img_.col_offset = 0;
        // img_ was begun on the first handle, so libtiff's message for a failure is in that
        // handle's stream.
        if (!TIFFRGBAImageGet(&img_, raster_.data(), info_.width, rows))
            return fail(*handles_[0], "cannot read a band of rows (truncated or corrupt)", error);
        return true;
    }

    // One row of the RGBA reader's packed pixels to our layout.
    void from_raster(const uint32_t* raster, uint8_t* out) const {
        const uint32_t n = info_.channels;
        for (size_t x = 0; x < info_.width; ++x) {
            const uint32_t v = raster[x];
            uint8_t* o = out + n * x;
            const uint8_t px[4] = {uint8_t(TIFFGetR(v)), uint8_t(TIFFGetG(v)), uint8_t(TIFFGetB(v)), uint8_t(TIFFGetA(v))};
            // A gray page has the same value in red, green and blue, so red stands for all three.
            // Alpha follows only when the output has a channel for it.
            if (colours_ == 1) {
                o[0] = px[0];
                if (n == kGrayAlpha) o[1] = px[3];
            } else {
                // The four bytes are in output order, so copying 3 of them drops the alpha and
                // copying 4 keeps it.
                std::memcpy(o, px, n);
            }
        }
        if (associated_) unpremultiply(out);
    }

    // Colours stored multiplied by their alpha, divided back as Pillow does it: truncated, and
    // left as they are where alpha is 0.
    void unpremultiply(uint8_t* row) const {
        // Alpha is taken to be the last channel, and the loops below stop before it, so it is
        // stored back unchanged.
        const uint32_t n = info_.channels, a = n - 1;
        const size_t width = sample_bytes(info_.sample);
        for (size_t x = 0; x < info_.width; ++x) {
            uint8_t* px = row + width * n * x;
            if (info_.sample == SampleType::f32) {
                float alpha, c;
                std::memcpy(&alpha, px + 4 * a, 4);
                // Written as a negation so that a NaN alpha is skipped along with zero and
                // negative ones.
                if (!(alpha > 0)) continue;
                for (uint32_t k = 0; k < a; ++k) {
                    std::memcpy(&c, px + 4 * k, 4);
                    c /= alpha;
                    std::memcpy(px + 4 * k, &c, 4);
                }
                continue;
            }
            const double alpha = sample_value(info_.sample, px, a);
            if (alpha <= 0) continue;
            const double top = double(info_.max_value);
            for (uint32_t k = 0; k < a; ++k) {
                // In 8 bits a stored 100 with alpha 128 gives 100 x 255 / 128 = 199.2, so 199. A
                // colour larger than its alpha, such as 200 with alpha 100, would give 510 and is
                // held at 255. The float branch above has no such cap.
                double c = std::min(top, std::floor(sample_value(info_.sample, px, k) * top / alpha));
                if (width == 1) px[k] = uint8_t(c);
                else if (width == 2) store_sample(px + 2 * k, uint16_t(c));
                else store_sample(px + 4 * k, uint32_t(c));
            }
        }
    }

    template <class T>
    static void store_sample(uint8_t* p, T v) {
        std::memcpy(p, &v, sizeof v);
    }

    // One handle a plane read, each on the page, so that each plane is read in order.
    bool open_planes(uint32_t page, std::string& error) {
        // Tiles are fetched one by one, so a single handle serves their planes. Scanlines of a
        // compressed strip decode only forwards, and one handle switching between planes would
        // start its strips over for each row.
        if (!separate_ || tiled_ || rgba_) return true;
        // The first handle serves plane 0. Planes that have no output channel get none: four
        // samples of which three are used need three handles.
        for (uint32_t p = 1; p < std::min<uint32_t>(info_.channels, spp_); ++p) {
            auto h = std::make_unique<Handle>();
            if (!open_page(*h, page, error)) return false;
            handles_.push_back(std::move(h));
        }
        return true;
    }

    // At the open, the sizes only: a header may announce rows that nothing in the file backs (a
    // CCITT row of any width can take one bit), and the open allocates nothing on its word. The
    // buffers are made at the first read, by which time the caller holds a row of its own.
    bool check_buffers(std::string& error) {
        if (rgba_) return true;  // the RGBA reader has its own
        TIFF* tif = handles_[0]->tif;
        if ((tiled_ ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif)) == 0) {
            error = "rows of no bytes";
            return false;
        }
        return true;
    }

    bool make_buffers(std::string& error) {
        TIFF* tif = handles_[0]->tif;
        try {
            if (tiled_) {
                tile_.resize(size_t(TIFFTileSize64(tif)));
                band_.resize(size_t(row_bytes(info_)) * std::min(tile_length_, info_.height));
            } else {
                stored_.resize(size_t(TIFFScanlineSize64(tif)));
            }
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a row";
            return false;
        }
        return buffers_made_ = true;
    }

    // Sample i of a stored row of at most 16 bits, as our sample type: low bit depths scaled to 8
    // bits (or left as palette indices).
    uint32_t integer_sample(const uint8_t* s, size_t i) const {
        // Samples of 32 bits do not come here; convert copies those itself.
        switch (bits_) {
        case 8: return s[i];
        case 16: return load_u16(s + 2 * i);
        default: {
            // Samples are packed from the high bit down. For 2-bit sample 5, bit is 10, so it lies
            // in byte 1 and is shifted down by 8 - 2 - 2 = 4. Scaling spreads the range over 8
            // bits: 2 of 3 becomes 2 x 255 / 3 = 170.
            size_t bit = i * bits_;
            uint32_t v = (s[bit / 8] >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
            return photometric_ == PHOTOMETRIC_PALETTE ? v : v * 255 / ((1u << bits_) - 1);
        }
        }
    }

    // Half floats widened, doubles narrowed.
    float float_sample(const uint8_t* s, size_t i) const {
        if (bits_ == 16) return half_to_float(load_u16(s + 2 * i));
        if (bits_ == 32) {
            float v;
            std::memcpy(&v, s + 4 * i, 4);
            return v;
        }
        double d;
        std::memcpy(&d, s + 8 * i, 8);
        return float(d);
    }

    // `pixels` stored pixels of one plane (`plane` >= 0, one sample each) or of all (-1) to our
    // layout at `out`.
    void convert(const uint8_t* s, uint32_t pixels, int plane, uint8_t* out) const {
        const uint32_t n = info_.channels;
        // The step from one pixel's sample to the next: the whole pixel in contiguous data, a
        // single sample in a separate plane.
        const uint32_t stride = plane < 0 ? spp_ : 1;
        const bool invert = photometric_ == PHOTOMETRIC_MINISWHITE;
        // The range of output channels this call fills. One plane fills its own channel and leaves
        // the others alone, so a row is complete only after a call for each plane.
        const uint32_t first = plane < 0 ? 0 : uint32_t(plane);
        const uint32_t last = plane < 0 ? n : first + 1;
        const bool real = info_.sample == SampleType::f32;
        if (photometric_ == PHOTOMETRIC_PALETTE) {
            for (size_t x = 0; x < pixels; ++x) {
                uint32_t index = integer_sample(s, x * stride);
                for (int c = 0; c < 3; ++c) {
                    uint32_t v = map_[c][index];
                    // Half the divisor is added to round to the nearest value: 65535 gives 255,
                    // and 32768 gives 8388607 / 65535, so 128.
                    out[3 * x + c] = uint8_t(eight_bit_map_ ? v : (v * 255 + 32767) / 65535);
                }
            }
            return;
        }
        const bool as_stored = bits_ == 8 || bits_ == 32 || (bits_ == 16 && !real);  // not half floats
        // A plain copy is right only where input and output have the same bytes: nothing to
        // invert, no samples to leave out, no change of depth. A separate plane qualifies only
        // when the output has one channel.
        if (!invert && stride == n && as_stored) {
            std::memcpy(out, s, size_t(pixels) * n * (bits_ / 8));
            return;
        }
        const size_t width = sample_bytes(info_.sample);
        for (size_t x = 0; x < pixels; ++x)
            for (uint32_t c = first; c < last; ++c) {
                // With 5 stored samples a pixel, channel 3 of pixel 2 is sample 2 x 5 + 3 = 13. In
                // a separate plane it is simply sample 2.
                size_t i = x * stride + (plane < 0 ? c : 0);
                uint8_t* o = out + width * (x * n + c);
                // Inverting a min-is-white page turns its values into min-is-black ones; alpha
                // stays. For integers of every width and signedness that is the bits' complement.
                bool flip = invert && c < colours_;
                if (real) {
                    float v = float_sample(s, i);
                    // Floats have no bits to complement, so their range is taken as 0 to 1: 0.25
                    // becomes 0.75.
                    if (flip) v = 1.0f - v;
                    std::memcpy(o, &v, 4);
                } else if (width == 1) {
                    // Low depths are already scaled to 8 bits here, so the complement works for
                    // them as well: a set 1-bit sample is 255 and turns into 0.
                    uint32_t v = integer_sample(s, i);
                    *o = uint8_t(flip ? ~v : v);
                } else if (width == 2) {
                    uint16_t v = uint16_t(integer_sample(s, i));
                    if (flip) v = uint16_t(~v);
                    std::memcpy(o, &v, 2);
                } else {
                    uint32_t v;
                    std::memcpy(&v, s + 4 * i, 4);
                    if (flip) v = ~v;
                    std::memcpy(o, &v, 4);
                }
            }
    }

    // A strip or tile whose data cannot decode to the `decoded` bytes of its `width` x `rows`
    // pixels is refused before libtiff decodes it; so is a JBIG strip whose own header announces
    // more, which the JBIG decoder would allocate whole.
    bool check_strile(TIFF* tif, uint32_t strile, uint64_t decoded, uint32_t width, uint32_t rows,
                      std::string& error) {
        const char* what = tiled_ ? "tile " : "strip ";
        int bad = 0;
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, strile, &bad);
        // True here means "go on", not that the data is good.
        if (bad) return true;  // the read that follows says what is wrong
        // The byte count is the one stored for this strip or tile, a closer bound than the whole
        // file's size that describe used. One damaged entry is thus caught even in a large file.
        if (tiff_decodable(*codec_, bytes, stored_row_) < decoded) {
            error = what + std::to_string(strile) + " holds " + std::to_string(bytes) + " bytes of " + codec_->name +
                    ", too few for its " + size_text(width, rows) + " pixels (corrupt)";
            return false;
        }
        // A JBIG header takes 20 bytes; with fewer there are no dimensions to compare, and the
        // decoder gets to report it.
        if (compression_ != COMPRESSION_JBIG || bytes < 20) return true;
        uint8_t head[20];
        if (src_->read_at(TIFFGetStrileOffset(tif, strile), head, sizeof head) != sizeof head) return true;
        uint16_t fill = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
        if (fill == FILLORDER_MSB2LSB) TIFFReverseBits(head, sizeof head);  // as libtiff's JBIG decoder does
        // Reads a big-endian number from the header, whatever the machine's order: bytes 0, 0, 2,
        // 128 are 640. The width is at byte 4 and the height at byte 8.
        auto be32 = [&](int i) { return uint32_t(head[i]) << 24 | uint32_t(head[i + 1]) << 16 | head[i + 2] << 8 | head[i + 3]; };
        const uint32_t xd = be32(4), yd = be32(8);
        // Dimensions below the expected ones pass, since they ask for no more memory than the
        // strip is meant to take.
        if (xd <= width && yd <= rows) return true;
        error = what + std::to_string(strile) + " is JBIG data of " + size_text(xd, yd) + " pixels, not its " +
                size_text(width, rows) + " (corrupt)";
        return false;
    }

    bool strip_row(uint32_t y, uint8_t* out, std::string& error) {
        const uint32_t planes = separate_ ? std::min<uint32_t>(info_.channels, spp_) : 1;
        for (uint32_t p = 0; p < planes; ++p) {
            Handle& h = *handles_[p];
            // Strips are checked, and JBIG strips loaded, at their first row. This depends on rows
            // being asked for in order from the top.
            if (y % rows_per_strip_ == 0) {
                // The last strip may be shorter: with 100 rows in strips of 32, the one at row 96
                // has 4.
                const uint32_t rows = std::min(rows_per_strip_, info_.height - y);
                if (!check_strile(h.tif, TIFFComputeStrip(h.tif, y, uint16_t(p)), uint64_t(TIFFVStripSize64(h.tif, rows)),
                                  info_.width, rows, error))
                    return false;
            }
            if (compression_ == COMPRESSION_JBIG) {
                // libtiff decodes JBIG a strip at a time only.
                if (y % rows_per_strip_ == 0 && !read_strip(h, y, p, error)) return false;
                // The decoded strip stays in strips_[p] between calls, and each row is picked out
                // by its place in the strip.
                const size_t scanline = size_t(TIFFScanlineSize64(h.tif));
                convert(strips_[p].data() + scanline * (y % rows_per_strip_), info_.width, separate_ ? int(p) : -1, out);
                continue;
            }
            // stored_ is shared by the planes, which works because each scanline is converted into
            // `out` before the next is read.
            if (TIFFReadScanline(h.tif, stored_.data(), y, uint16_t(p)) < 0)
                return fail(h, "cannot read a row (truncated or corrupt)", error);
            convert(stored_.data(), info_.width, separate_ ? int(p) : -1, out);
        }
        return true;
    }

    // The strip of plane p from row y on, whole, into strips_[p]: at most kMaxWhole, which with
    // check_strile also bounds what the JBIG decoder itself allocates.
    bool read_strip(Handle& h, uint32_t y, uint32_t p, std::string& error) {
        const uint64_t size = uint64_t(TIFFVStripSize64(h.tif, std::min(rows_per_strip_, info_.height - y)));
        // Grows as planes are first met, so pages in other codecs keep no strip buffers.
        if (strips_.size() <= p) strips_.resize(p + 1);
        try {
            // Thrown by hand so that a size that is zero or over the limit ends in the same
            // message as a failed allocation.
            if (size == 0 || size > kMaxWhole) throw std::bad_alloc();
            strips_[p].resize(size_t(size));
        } catch (const std::bad_alloc&) {
            error = "a strip of " + std::to_string(size) + " bytes is more than is decoded at once";
            return false;
        }
        if (TIFFReadEncodedStrip(h.tif, TIFFComputeStrip(h.tif, y, uint16_t(p)), strips_[p].data(), tmsize_t(size)) < 0)
            return fail(h, "cannot read a strip (truncated or corrupt)", error);
        return true;
    }

    bool tile_row(uint32_t y, uint8_t* out, std::string& error) {
        const size_t row = size_t(row_bytes(info_));
        // The band is loaded at its first row and serves the rows after it, so rows have to come
        // in order here as well. Its samples are converted already, which leaves a plain copy.
        if (y % tile_length_ == 0 && !read_tile_band(y, error)) return false;
        std::memcpy(out, band_.data() + row * (y % tile_length_), row);
        return true;
    }

    // The tiles across the image from row y0 on, decoded into band_.
    bool read_tile_band(uint32_t y0, std::string& error) {
        Handle& h = *handles_[0];
        const uint32_t rows = std::min(tile_length_, info_.height - y0);
        const size_t row = size_t(row_bytes(info_));
        const size_t tile_row_bytes = size_t(TIFFTileRowSize64(h.tif));
        const uint32_t planes = separate_ ? std::min<uint32_t>(info_.channels, spp_) : 1;
        // Bytes of one output pixel, which give a tile's place in a band row: in 8-bit RGB the
        // tile at column 256 starts 768 bytes in.
        const size_t pixel = size_t(info_.channels) * sample_bytes(info_.sample);
        for (uint32_t x0 = 0; x0 < info_.width; x0 += tile_width_) {
            // The last tile may reach past the right edge: with a width of 600 and tiles of 256,
            // the one at 512 gives 88 columns and the rest of it is ignored.
            const uint32_t cols = std::min(tile_width_, info_.width - x0);
            for (uint32_t p = 0; p < planes; ++p) {
                // Compared with the full tile, not the visible part, because edge tiles are stored
                // padded to full size.
                if (!check_strile(h.tif, TIFFComputeTile(h.tif, x0, y0, 0, uint16_t(p)), tile_.size(), tile_width_,
                                  tile_length_, error))
                    return false;
                if (TIFFReadTile(h.tif, tile_.data(), x0, y0, 0, uint16_t(p)) < 0)
                    return fail(h, "cannot read a tile (truncated or corrupt)", error);
                // Stops at the image's last row. The target depends on row and column but not on
                // the plane, since convert itself steps to the plane's channel.
                for (uint32_t r = 0; r < rows; ++r)
                    convert(tile_.data() + tile_row_bytes * r, cols, separate_ ? int(p) : -1,
                            band_.data() + row * r + pixel * x0);
            }
        }
        return true;
    }

    std::unique_ptr<ByteSource> src_;
    uint32_t level_ = 0;
    const PageOffsets* offsets_ = nullptr;  // the caller's, or walked_
    uint64_t unlisted_stride_ = 0;          // ReadOptions::unlisted_stride
    PageOffsets walked_;
    std::string unreadable_;  // why the walk stopped before the chain's end
    bool calibration_pending_ = false;  // page 0's handle reads it
    std::vector<std::unique_ptr<Handle>> handles_;
    uint16_t bits_ = 1, spp_ = 1, planar_ = PLANARCONFIG_CONTIG, compression_ = COMPRESSION_NONE;
    uint16_t photometric_ = PHOTOMETRIC_MINISBLACK;
    uint32_t colours_ = 1;
    bool tiled_ = false, separate_ = false;
    const TiffCodec* codec_ = nullptr;
    uint64_t stored_row_ = 0;
    uint32_t rows_per_strip_ = 1;   // bytes of a stored row (of one plane where they are separate)
    bool associated_ = false;   // colours multiplied by alpha, as stored or as the RGBA reader gives them
    bool rgba_ = false;         // read through libtiff's RGBA reader
    bool rgba_begun_ = false;
    TIFFRGBAImage img_ = {};
    std::vector<uint32_t> raster_;
    uint32_t kept_from_ = 0, kept_rows_ = 0;  // the rows raster_ holds
    std::vector<std::vector<uint8_t>> strips_;  // JBIG: the strip being read, of each plane
    uint32_t tile_width_ = 0, tile_length_ = 0;
    bool buffers_made_ = false;
    uint16_t* map_[3] = {};
    bool eight_bit_map_ = false;
    std::vector<uint8_t> stored_, tile_, band_;
};

// TIFF requires tile sides to be multiples of 16.
constexpr uint32_t kTileSide = 256;

// Writes a single picture from rows that arrive in order, in batches of any size. start sets the
// tags, write_rows passes scanlines on or collects them into rows of tiles, and finish writes the
// directory, without which the file has no readable page. It keeps a pointer to the OutputFile,
// which must outlive it.
class TiffWriter final : public ImageWriter {
public:
    TiffWriter(OutputFile& out, const ImageInfo& shape, bool tiled) : shape_(shape), tiled_(tiled) {
        stream_.out = &out;
    }
    ~TiffWriter() override {
        // Reached when finish did not run or failed. TIFFCleanup releases the handle and can still
        // call the stream's callbacks, so it runs before stream_ is destroyed.
        if (tif_) TIFFCleanup(tif_);
    }

    bool start(std::string& error) {
        const uint64_t row = row_bytes(shape_);
        // Strips of about 64 KiB: rows of 3000 bytes go 21 to a strip, and a row above 64 KiB gets
        // a strip of its own.
        const uint32_t rows_per_strip = std::max<uint32_t>(1, uint32_t(std::min<uint64_t>(shape_.height, (64 << 10) / std::max<uint64_t>(row, 1))));
        // Pixels, two offsets of 8 bytes a strip or tile, the directory: past 4 GiB needs BigTIFF.
        const uint64_t striles = tiled_ ? uint64_t((shape_.width + kTileSide - 1) / kTileSide) *
                                              ((shape_.height + kTileSide - 1) / kTileSide)
                                        : (uint64_t(shape_.height) + rows_per_strip - 1) / rows_per_strip;
        // Edge tiles are written at full size, so they count in full: 256 x 256 x 3 = 196608 bytes
        // in 8-bit RGB.
        const uint64_t tile_bytes = uint64_t(kTileSide) * kTileSide * shape_.channels * sample_bytes(shape_.sample);
        const uint64_t pixels = tiled_ ? striles * tile_bytes : row * shape_.height;
        // Decided before the first byte because the format is fixed in the header. 8-bit RGB of
        // 30000 x 40000 takes 3.6 billion bytes and stays a classic TIFF; 40000 x 40000 takes 4.8
        // billion and becomes BigTIFF.
        big_ = pixels + striles * 16 + (1 << 16) > (uint64_t(1) << 32);
        tif_ = open_handle(stream_, big_ ? "w8" : "w");
        if (!tif_) return fail("cannot start the TIFF", error);
        // The layout tags have to be set before the first row or tile is written, since libtiff
        // sizes its strips and tiles by them.
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, shape_.width);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, shape_.height);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape_.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * sample_bytes(shape_.sample)));
        TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, shape_.channels == kRgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        if (tiled_) {
            TIFFSetField(tif_, TIFFTAG_TILEWIDTH, kTileSide);
            TIFFSetField(tif_, TIFFTAG_TILELENGTH, kTileSide);
            try {
                band_.resize(size_t(row) * kTileSide);
                tile_.resize(size_t(tile_bytes));
            } catch (const std::bad_alloc&) {
                error = "not enough memory for a row of tiles";
                return false;
            }
        } else {
            TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        }
        return true;
    }

    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t row = size_t(row_bytes(shape_));
        for (uint32_t k = 0; k < count; ++k, ++next_row_) {
            const uint8_t* r = rows + row * k;
            if (!tiled_) {
                // libtiff's signature wants a writable pointer. The file is in the machine's own
                // byte order, so there are no bytes to swap in the caller's rows.
                if (TIFFWriteScanline(tif_, const_cast<uint8_t*>(r), next_row_, 0) < 0)
                    return fail("cannot write a row", error);
                continue;
            }
            std::memcpy(band_.data() + row * (next_row_ % kTileSide), r, row);
            // A band goes out when it is full or when the image ends: for 600 rows, after rows
            // 255, 511 and 599.
            if (next_row_ % kTileSide == kTileSide - 1 || next_row_ + 1 == shape_.height)
                if (!write_tile_band(error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        // Both steps are made explicitly because their failure can be reported here, while
        // TIFFCleanup returns nothing.
        if (!TIFFWriteDirectory(tif_) || !TIFFFlush(tif_)) return fail("cannot write the directory", error);
        TIFFCleanup(tif_);
        // Keeps the destructor from releasing the handle a second time.
        tif_ = nullptr;
        return true;
    }

private:
    bool fail(const char* fallback, std::string& error) {
        if (stream_.out->failed) error = write_error();
        else error = stream_.message[0] ? stream_.message : fallback;
        return false;
    }

    bool write_tile_band(std::string& error) {
        // write_rows has not yet advanced next_row_, so it still names the band's last row: at 599
        // the band starts at 512 and has 88 rows.
        const uint32_t y0 = next_row_ - next_row_ % kTileSide;
        const uint32_t rows = next_row_ - y0 + 1;
        const size_t row = size_t(row_bytes(shape_));
        const size_t pixel = size_t(shape_.channels) * sample_bytes(shape_.sample);
        const size_t tile_row = pixel * kTileSide;
        for (uint32_t x0 = 0; x0 < shape_.width; x0 += kTileSide) {
            const uint32_t cols = std::min(kTileSide, shape_.width - x0);
            std::fill(tile_.begin(), tile_.end(), 0);  // the parts past the edges
            // Cuts the tile out of the band, whose rows run across the whole image. tile_ is
            // reused, which is why it was cleared first: an edge tile would otherwise carry pixels
            // of the one before it.
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(tile_.data() + tile_row * r, band_.data() + row * r + pixel * x0, pixel * cols);
            if (TIFFWriteTile(tif_, tile_.data(), x0, y0, 0, 0) < 0) return fail("cannot write a tile", error);
        }
        return true;
    }

    ImageInfo shape_;
    bool tiled_;
    bool big_ = false;
    TiffStream stream_;
    TIFF* tif_ = nullptr;
    uint32_t next_row_ = 0;
    std::vector<uint8_t> band_, tile_;
};

}  // namespace

std::unique_ptr<ImageReader> open_tiff(std::unique_ptr<ByteSource> src, const ReadOptions& options,
                                       std::string& error) {
    auto reader = std::make_unique<TiffReader>(std::move(src), options);
    if (!reader->start(options.page, error)) return nullptr;
    return reader;
}

std::unique_ptr<ImageWriter> tiff_writer(OutputFile& out, const ImageInfo& shape, bool tiled, std::string& error) {
    auto writer = std::make_unique<TiffWriter>(out, shape, tiled);
    if (!writer->start(error)) return nullptr;
    return writer;
}

// Stacks: the page count and page 0's description, and a writer of a page a frame.
namespace {

constexpr uint64_t kStackStripBytes = uint64_t(8) << 20;

// Where a stack's pixels start: on a boundary as large as a page's bytes allow, from 4 KiB to 2 MiB,
// so that the kernel fills the file's cache with large folios (docs/stacks.md).
uint64_t stack_data_at(uint64_t page_bytes) {
    uint64_t at = 4096;
    while (at < (uint64_t(2) << 20) && 2 * at <= page_bytes) at *= 2;
    return at;
}

class TiffStackWriter final : public StackWriter {
public:
    TiffStackWriter(OutputFile& out, const StackShape& shape) : shape_(shape) { stream_.out = &out; }
    ~TiffStackWriter() override {
        if (tif_) TIFFCleanup(tif_);
    }

    bool start(std::string& error) {
        row_ = uint64_t(shape_.width) * shape_.channels;
        // Strips of up to 8 MiB: few offsets a page (a page's strips follow each other and go to
        // the file in one write whatever their number).
        rows_per_strip_ = uint32_t(std::clamp<uint64_t>(kStackStripBytes / row_, 1, shape_.height));
        strips_ = (shape_.height + rows_per_strip_ - 1) / rows_per_strip_;
        const uint64_t page = row_ * shape_.height + uint64_t(strips_) * 16 + 512;
        data_at_ = stack_data_at(row_ * shape_.height);
        const bool big = product(page, std::max(shape_.frames, 1u)) + shape_.description.size() + data_at_ +
                             (1 << 16) >
                         (uint64_t(1) << 32);
        tif_ = open_handle(stream_, big ? "w8" : "w");
        if (!tif_) return fail("cannot start the TIFF", error);
        output_reserve(out(), product(row_ * shape_.height, shape_.frames));  // the pixels, at least
        return lay_out(error);
    }

    // Pages are laid out whole at the start, so that every frame can be written at its place by
    // whoever marked it: on ext4 the writers of one file take turns for every write, and a marked
    // frame is written fastest by the thread whose cache still holds it.
    bool any_order() const override { return true; }

    // The frame's strips, with the directories and header held for this page (those between its
    // strips' end and the next page's strips, and for page 0 the header before them), each run of
    // parts that follow each other in the file in one write.
    bool write_frame(uint32_t k, const uint8_t* pixels, std::string& error) override {
        if (k >= shape_.frames) {
            error = "a frame outside the stack";
            return false;
        }
        struct Part {
            uint64_t at;
            const uint8_t* bytes;
            size_t size;
        };
        std::vector<Part> parts;
        const uint64_t strip_bytes = row_ * rows_per_strip_, frame_bytes = row_ * shape_.height;
        for (uint32_t s = 0; s < strips_; ++s)
            parts.push_back({placed_[size_t(k) * strips_ + s], pixels + strip_bytes * s,
                             size_t(std::min(strip_bytes, frame_bytes - strip_bytes * s))});
        for (size_t r = held_from_[k]; r < held_from_[k + 1]; ++r)
            parts.push_back({held_[r].at, held_[r].bytes.data(), held_[r].bytes.size()});
        std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.at < b.at; });
        std::vector<iovec> run;
        for (size_t i = 0; i < parts.size();) {
            size_t j = i;
            uint64_t end = parts[i].at;
            run.clear();
            for (; j < parts.size() && parts[j].at == end; end += parts[j++].size)
                run.push_back({const_cast<uint8_t*>(parts[j].bytes), parts[j].size});
            if (!write_all_at(out().fd, parts[i].at, run.data(), run.size())) {
                error = write_error();
                return false;
            }
            i = j;
        }
        return true;
    }

    // Frames go through write_frame alone.
    bool write_rows(const uint8_t*, uint32_t, std::string& error) override {
        error = "a stack's pages are written whole, by write_frame";
        return false;
    }
    bool end_frame(std::string& error) override { return write_rows(nullptr, 0, error); }

    bool finish(std::string& error) override {
        // The pages' directories were written by end_frame, so what is left is to flush and
        // release the handle.
        if (!TIFFFlush(tif_)) return fail("cannot write the directory", error);
        TIFFCleanup(tif_);
        tif_ = nullptr;
        return true;
    }

private:
    // Every page's directory made and its strips placed: the pages' pixels one after another from
    // data_at_ on, as ImageJ writes a stack and reads one (it takes page 0's directory alone and
    // finds the others' pixels after it), and every directory after them. What libtiff writes is
    // held, and each run given to the page whose strips it follows.
    bool lay_out(std::string& error) {
        placed_.reserve(size_t(shape_.frames) * strips_);
        stream_.placed = &placed_;
        stream_.held = &held_;
        stream_.data_at = data_at_;
        stream_.data_end = data_at_ + product(row_ * shape_.height, shape_.frames);
        static uint8_t placeholder;  // never read: placed writes take no bytes
        bool ok = true;
        for (uint32_t k = 0; ok && k < shape_.frames; ++k) {
            start_page();
            stream_.placing = true;
            for (uint32_t s = 0; ok && s < strips_; ++s) {
                const uint32_t rows = std::min(rows_per_strip_, shape_.height - s * rows_per_strip_);
                ok = TIFFWriteRawStrip(tif_, s, &placeholder, tmsize_t(row_ * rows)) >= 0 &&
                     placed_.size() == size_t(k) * strips_ + s + 1;
            }
            stream_.placing = false;
            ok = ok && TIFFWriteDirectory(tif_);
            ++page_;
        }
        stream_.held = nullptr;  // from here on (the end), libtiff writes to the file
        if (!ok) return fail("cannot lay out the pages", error);
        // Runs a few bytes apart (a directory starts on an even offset) are joined, the gap zeroed
        // as the file would hold it, so that the directories go in a few writes.
        std::vector<HeldBytes> joined;
        for (HeldBytes& h : held_) {
            if (!joined.empty() && h.at - (joined.back().at + joined.back().bytes.size()) <= 16) {
                std::vector<uint8_t>& bytes = joined.back().bytes;
                bytes.resize(size_t(h.at - joined.back().at), 0);
                bytes.insert(bytes.end(), h.bytes.begin(), h.bytes.end());
            } else {
                joined.push_back(std::move(h));
            }
        }
        held_ = std::move(joined);
        held_from_.assign(size_t(shape_.frames) + 1, held_.size());
        held_from_[0] = 0;
        for (uint32_t k = 1; k < shape_.frames; ++k) {
            const uint64_t strips_at = placed_[size_t(k) * strips_];
            held_from_[k] = size_t(std::lower_bound(held_.begin(), held_.end(), strips_at,
                                                    [](const HeldBytes& h, uint64_t a) { return h.at < a; }) -
                                   held_.begin());
        }
        return true;
    }

    void start_page() {
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, shape_.width);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, shape_.height);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape_.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, shape_.channels == kRgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows_per_strip_);
        // page_ counts finished pages, so it is 0 only during the first. libtiff copies the text.
        if (page_ == 0 && !shape_.description.empty())
            TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, shape_.description.c_str());
    }

    bool fail(const char* fallback, std::string& error) {
        if (stream_.out->failed) error = write_error();
        else error = stream_.message[0] ? stream_.message : fallback;
        return false;
    }

    OutputFile& out() { return *stream_.out; }

    StackShape shape_;
    TiffStream stream_;
    TIFF* tif_ = nullptr;
    uint64_t row_ = 0;
    uint32_t rows_per_strip_ = 1, strips_ = 1, page_ = 0;
    uint64_t data_at_ = 0;
    std::vector<uint64_t> placed_;  // laid out: each page's strips' offsets, page after page
    std::vector<HeldBytes> held_;   // laid out: the header and directories, in the file's order
    std::vector<size_t> held_from_; // page k writes held_[held_from_[k], held_from_[k + 1])
};

}  // namespace

namespace {

// Lends out a TIFF opened over an OutputFile for code that sets tags and writes data itself. The
// handle stays owned here and is released by the destructor, so borrowers must not close it or use
// it afterwards.
class TiffOutputHandle final : public TiffOutput {
public:
    explicit TiffOutputHandle(OutputFile& out) { stream_.out = &out; }
    ~TiffOutputHandle() override {
        if (tif_) TIFFCleanup(tif_);
    }
    bool open(bool big) {
        tif_ = open_handle(stream_, big ? "w8" : "w");
        return tif_ != nullptr;
    }
    TIFF* tif() override { return tif_; }
    std::string error(const char* fallback) override {
        // The same order of causes as in the writers above: the output's failure, then libtiff's
        // message, then the caller's text.
        if (stream_.out->failed) return write_error();
        return stream_.message[0] ? stream_.message : fallback;
    }

private:
    TiffStream stream_;
    TIFF* tif_ = nullptr;
};

}  // namespace

bool tiff_page_offsets(const std::string& path, PageOffsets& offsets, std::string& description, std::string& error,
                       size_t most) {
    ByteSource src;
    if (!src.open(path, error)) return false;
    Handle h;
    h.stream.src = &src;
    h.tif = open_handle(h.stream, "rmO");
    if (!h.tif) {
        error = std::string("not a usable TIFF: ") + (h.stream.message[0] ? h.stream.message : "libtiff cannot open it");
        return false;
    }
    const char* text = nullptr;
    description = TIFFGetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text ? text : "";
    walk_pages(h.tif, offsets, most);  // a page that cannot be read ends the stack; opening it says why
    return true;
}

uint64_t tiff_unlisted_stride(const std::string& path, uint64_t images) {
    ByteSource src;
    std::string error;
    if (!src.open(path, error)) return 0;
    Handle h;
    h.stream.src = &src;
    h.tif = open_handle(h.stream, "rm");
    if (!h.tif || TIFFIsTiled(h.tif)) return 0;
    uint16_t compression = 0, planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(h.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (compression != COMPRESSION_NONE || (planar != PLANARCONFIG_CONTIG && samples > 1)) return 0;
    // The strips one after another, as ImageJ writes them.
    const uint32_t strips = TIFFNumberOfStrips(h.tif);
    const uint64_t first = TIFFGetStrileOffset(h.tif, 0);
    uint64_t stride = 0;
    for (uint32_t k = 0; k < strips; ++k) {
        if (TIFFGetStrileOffset(h.tif, k) != first + stride) return 0;
        stride += TIFFGetStrileByteCount(h.tif, k);
    }
    // The file must hold them all; and the pages' offsets, 8 bytes each, stay within 32 MiB.
    if (stride == 0 || first == 0 || images > (uint64_t(1) << 22) ||
        images > (src.size() - std::min(first, src.size())) / stride)
        return 0;
    return stride;
}

// The writer keeps a copy of `shape` but only a pointer to `out`, which has to stay alive until
// the writer is gone.
std::unique_ptr<StackWriter> tiff_stack_writer(OutputFile& out, const StackShape& shape, std::string& error) {
    auto writer = std::make_unique<TiffStackWriter>(out, shape);
    if (!writer->start(error)) return nullptr;
    return writer;
}

std::unique_ptr<TiffOutput> open_tiff_output(OutputFile& out, bool big) {
    auto handle = std::make_unique<TiffOutputHandle>(out);
    if (!handle->open(big)) return nullptr;
    return handle;
}
