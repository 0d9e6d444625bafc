// TIFF and BigTIFF read through libtiff: strips and tiles; 1, 2, 4, 8 and 16-bit unsigned and 32
// and 64-bit float samples; gray (either polarity), RGB, palette, JPEG's YCbCr; contiguous and
// separate planes; uncompressed, LZW, Deflate, PackBits and JPEG; any page.
//
// Strips are read scanline by scanline, which libtiff decodes as the data arrives; separate planes
// get one libtiff handle each, so every plane is read in order. Tiles are read a row of tiles at a
// time.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "imageio/calibration.h"
#include "imageio/formats.h"
#include "imageio/stack.h"
#include "imageio/tiff_codecs.h"
#include "imageio/tiff_handle.h"

namespace {

// The largest strip or tile of the codecs that decode them whole from data that bounds nothing.
constexpr uint64_t kMaxWhole = uint64_t(64) << 20;
// The most the RGBA reader's rows of a strip or of tiles take when kept whole.
constexpr uint64_t kRgbaKept = uint64_t(16) << 20;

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
    if (exponent == 0) return sign * std::ldexp(float(fraction), -24);  // zero and subnormals
    if (exponent == 31) return fraction ? std::numeric_limits<float>::quiet_NaN() : sign * HUGE_VALF;
    return sign * std::ldexp(float(fraction | 0x400), exponent - 25);
}

// What a page's directory says, read before anything is decided from it.
struct TiffHeader {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, spp = 1, sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE, photometric = PHOTOMETRIC_MINISBLACK;
    bool has_extra = false;  // extra samples are listed; `extra` is the first one's kind
    uint16_t extra = 0;
    bool tiled = false, big = false;
    uint32_t rows_per_strip = 1;  // at least 1
    uint32_t tile_width = 0, tile_length = 0;
    bool integer() const { return sample_format == SAMPLEFORMAT_UINT || sample_format == SAMPLEFORMAT_VOID; }
    bool signed_integer() const { return sample_format == SAMPLEFORMAT_INT; }
    bool real() const { return sample_format == SAMPLEFORMAT_IEEEFP; }
};

TiffHeader read_tiff_header(TIFF* tif) {
    TiffHeader h;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &h.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &h.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &h.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &h.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &h.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &h.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    h.has_extra = extra_count > 0 && extra;
    if (h.has_extra) h.extra = extra[0];
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &h.photometric))
        h.photometric = h.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    h.tiled = TIFFIsTiled(tif);
    h.big = TIFFIsBigTIFF(tif);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &h.rows_per_strip);
    h.rows_per_strip = std::max<uint32_t>(1, h.rows_per_strip);
    if (h.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &h.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &h.tile_length);
    }
    return h;
}

// A pyramid whose level 0 is a file's page 0.
struct TiffPyramid {
    std::vector<PyramidLevel> levels;  // level 0 first; empty: no pyramid
    bool reduced_pages = false;        // its levels are the file's later pages, not SubIFDs
    std::vector<std::string> associated;  // Aperio's stripped pages by name
};

PyramidLevel level_of(TIFF* tif, const PyramidLevel* base) {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    PyramidLevel l{w, h, 1};
    // As OpenSlide reckons it: the mean of the two sides' ratios.
    if (base && w && h) l.downsample = (double(base->width) / w + double(base->height) / h) / 2;
    return l;
}

// Page 0's SubIFDs (an OME pyramid), else, where page 0 is tiled, the later pages when each is a
// tiled page smaller than the level before (a level) or a stripped page smaller than page 0
// (Aperio's thumbnail, label and macro): a tiled page of page 0's size makes the file a stack. Reads
// at most `most` pages; the handle's directory moves.
TiffPyramid find_pyramid(TIFF* tif, const PageOffsets& pages, size_t most = SIZE_MAX) {
    TiffPyramid p;
    if (pages.empty() || !TIFFSetSubDirectory(tif, pages[0])) return p;
    const PyramidLevel base = level_of(tif, nullptr);
    uint16_t count = 0;
    toff_t* listed = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &listed) && count > 0) {
        const std::vector<toff_t> subifds(listed, listed + count);  // the array goes with the directory
        p.levels.push_back(base);
        for (toff_t at : subifds) {
            if (!TIFFSetSubDirectory(tif, at)) return {};
            p.levels.push_back(level_of(tif, &base));
        }
        return p;
    }
    if (!TIFFIsTiled(tif)) return p;
    p.levels.push_back(base);
    for (size_t k = 1; k < std::min(pages.size(), most); ++k) {
        if (!TIFFSetSubDirectory(tif, pages[k])) return {};
        const PyramidLevel l = level_of(tif, &base);
        if (TIFFIsTiled(tif)) {
            if (l.width >= p.levels.back().width || l.height >= p.levels.back().height) return {};
            p.levels.push_back(l);
            continue;
        }
        if (l.width >= base.width || l.height >= base.height) return {};
        // "Aperio Image Library v10.0.50\nlabel 415x422": the name begins the second line.
        const char* description = nullptr;
        std::string name = k == 1 ? "thumbnail" : "";
        if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) || !description) description = "";
        const char* line = std::strchr(description, '\n');
        for (const char* word : {"label", "macro"})
            if (line && std::strncmp(line + 1, word, std::strlen(word)) == 0) name = word;
        if (!name.empty()) p.associated.push_back(name);
    }
    if (p.levels.size() < 2) return {};
    p.reduced_pages = true;
    return p;
}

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
        auto first = std::make_unique<TiffHandle>();
        if (!open_page(*first, page, error)) return false;
        TIFF* tif = first->tif;
        handles_.push_back(std::move(first));
        if (pyramid_.reduced_pages && page > 0) {
            error = "the file is a pyramid, its pages its levels (and a thumbnail, label or macro): --level N reads "
                    "level N (0 to " + std::to_string(pyramid_.levels.size() - 1) + ")";
            return false;
        }
        if (!describe(tif, error)) return false;
        info_.pages = pyramid_.reduced_pages ? 1 : uint32_t(offsets_->size());
        info_.page = page;
        info_.levels = pyramid_.levels;
        info_.associated = pyramid_.associated;
        info_.level = level_;
        // A level's pixel spans its downsample of level 0's, whose calibration the file records.
        if (level_ > 0 && level_ < info_.levels.size() && !info_.unit.empty()) {
            info_.pixel_width *= info_.levels[level_].downsample;
            info_.pixel_height *= info_.levels[level_].downsample;
        }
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
    bool fail(const TiffHandle& h, const char* fallback, std::string& error) {
        error = tiff_stream_error(h.stream, fallback);
        return false;
    }

    // The calibration, from page 0 (ImageJ describes a whole stack on its first page alone), and
    // where the pages start, unless the caller knows: one walk of the chain.
    bool find_pages(uint32_t page, std::string& error) {
        calibration_pending_ = offsets_ && page == 0;
        if (calibration_pending_) return true;  // the page's own handle reads page 0
        TiffHandle h;
        h.stream.src = src_.get();
        // O: strip and tile offsets are read when needed, not all with the directory.
        h.tif = open_tiff_handle(h.stream, "rmO");
        if (!h.tif) return fail(h, "not a TIFF that libtiff opens", error);
        read_calibration(h.tif);
        if (offsets_) return true;
        if (!walk_tiff_pages(h.tif, walked_)) unreadable_ = h.stream.message[0] ? h.stream.message : "corrupt";
        offsets_ = &walked_;
        pyramid_ = find_pyramid(h.tif, walked_);
        return true;
    }

    bool open_page(TiffHandle& h, uint32_t page, std::string& error) {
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
        h.tif = open_tiff_handle(h.stream, "rmO");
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
    bool open_level(TiffHandle& h, std::string& error) {
        uint16_t count = 0;
        toff_t* offsets = nullptr;
        if (TIFFGetField(h.tif, TIFFTAG_SUBIFD, &count, &offsets) && count > 0) {
            if (level_ > count) {
                error = "there is no level " + std::to_string(level_) + ": the pyramid has " + std::to_string(count + 1) +
                        " (0 to " + std::to_string(count) + ")";
                return false;
            }
            const toff_t offset = offsets[level_ - 1];  // the array goes with the directory
            if (!TIFFSetSubDirectory(h.tif, offset)) return fail(h, "cannot read the level's directory", error);
            return true;
        }
        uint32_t width = 0, found = 0;
        TIFFGetField(h.tif, TIFFTAG_IMAGEWIDTH, &width);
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

    // The page's header, checked and turned into our description and the way it is read: through
    // libtiff's RGBA reader, or strips or tiles converted here. Nothing is allocated on its word.
    bool describe(TIFF* tif, std::string& error) {
        const TiffHeader head = read_tiff_header(tif);
        bits_ = head.bits;
        spp_ = head.spp;
        planar_ = head.planar;
        compression_ = head.compression;
        photometric_ = head.photometric;
        tiled_ = head.tiled;
        separate_ = planar_ == PLANARCONFIG_SEPARATE && spp_ > 1;
        rows_per_strip_ = head.rows_per_strip;
        tile_width_ = head.tile_width;
        tile_length_ = head.tile_length;
        info_.format = ImageFormat::tiff;
        info_.width = head.width;
        info_.height = head.height;
        if (!check_samples(head, error) || !choose_reader(tif, head, error) || !check_sizes(tif, head, error))
            return false;
        info_.details = details_text(head);
        return true;
    }

    // The page's size, compression and sample type are ones read here.
    bool check_samples(const TiffHeader& head, std::string& error) {
        if (head.width == 0 || head.height == 0) {
            error = "the page is " + size_text(head.width, head.height) + " pixels";
            return false;
        }
        codec_ = find_tiff_codec(compression_);
        if (!codec_) {
            error = tiff_compression_refusal(compression_);
            return false;
        }
        // The fax codes (and NeXT's) code rows of one sample a pixel; a row of many samples would
        // let one bit of data stand for a row of any size.
        if (codec_->bit_a_row && spp_ != 1) {
            error = std::string(codec_->name) + " codes one sample a pixel, not " + std::to_string(spp_) + " (corrupt)";
            return false;
        }
        if (!((head.integer() && (bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8 || bits_ == 16 || bits_ == 32)) ||
              (head.signed_integer() && (bits_ == 8 || bits_ == 16 || bits_ == 32)) ||
              (head.real() && (bits_ == 16 || bits_ == 32 || bits_ == 64)))) {
            if (bits_ == 12 && (compression_ == COMPRESSION_JPEG || compression_ == COMPRESSION_OJPEG)) {
                error = kTwelveBitJpeg;
                return false;
            }
            error = std::to_string(bits_) + "-bit " +
                    (head.signed_integer() ? "signed" : head.real() ? "float" : head.integer() ? "unsigned" : "complex") +
                    " samples are not read (1, 2, 4, 8, 16 and 32-bit unsigned, 8, 16 and 32-bit signed, and 16, 32 "
                    "and 64-bit float are)";
            return false;
        }
        return true;
    }

    // The colours the photometric interpretation gives, and whether libtiff's RGBA reader converts
    // them; the channels and sample type that follow.
    bool choose_reader(TIFF* tif, const TiffHeader& head, std::string& error) {
        uint32_t colours = 0;
        switch (photometric_) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE: colours = 1; break;
        case PHOTOMETRIC_RGB: colours = 3; break;
        case PHOTOMETRIC_PALETTE:
            colours = 1;
            if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &map_[0], &map_[1], &map_[2]) || bits_ > 16 || !head.integer()) {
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
        const bool alpha = spp_ > inks && head.has_extra &&
                           (head.extra == EXTRASAMPLE_ASSOCALPHA || head.extra == EXTRASAMPLE_UNASSALPHA);
        // Signed samples have no sense of premultiplied; they stay as stored.
        associated_ = alpha && (rgba_ || head.extra == EXTRASAMPLE_ASSOCALPHA) && head.sample_format != SAMPLEFORMAT_INT;
        colours_ = colours;
        info_.channels = photometric_ == PHOTOMETRIC_PALETTE ? kRgb : colours + (alpha ? 1 : 0);
        if (rgba_) info_.sample = SampleType::u8;
        else if (head.real()) info_.sample = SampleType::f32;
        else if (head.signed_integer())
            info_.sample = bits_ == 8 ? SampleType::i8 : bits_ == 16 ? SampleType::i16 : SampleType::i32;
        else info_.sample = bits_ == 32 ? SampleType::u32 : bits_ == 16 ? SampleType::u16 : SampleType::u8;
        info_.max_value = type_max(info_.sample);
        if (photometric_ == PHOTOMETRIC_PALETTE) {
            // Old writers store 8-bit colours in the 16-bit map.
            const size_t entries = size_t(1) << bits_;
            eight_bit_map_ = true;
            for (int c = 0; c < 3; ++c)
                for (size_t i = 0; i < entries; ++i) eight_bit_map_ = eight_bit_map_ && map_[c][i] < 256;
        }
        return true;
    }

    // Everything allocated from here on follows what the page's data can become: the pixels, the
    // offsets of the strips or tiles, and what a codec decodes whole.
    bool check_sizes(TIFF* tif, const TiffHeader& head, std::string& error) {
        const uint32_t width = head.width, height = head.height;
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
        if (tiled_) {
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
        return true;
    }

    // The layout in a few words, for `info`.
    std::string details_text(const TiffHeader& head) const {
        std::string details = head.big ? "BigTIFF, " : "";
        details += tiled_ ? "tiles of " + size_text(tile_width_, tile_length_) : "strips";
        details += std::string(", ") + codec_->name;
        details += ", " + std::to_string(spp_) + " x " + std::to_string(bits_) + "-bit" +
                   (head.real() ? " float" : head.signed_integer() ? " signed" : "");
        if (photometric_ == PHOTOMETRIC_MINISWHITE) details += ", min-is-white";
        if (photometric_ == PHOTOMETRIC_PALETTE) details += ", palette";
        if (const char* kind = rgba_kind()) details += std::string(", ") + kind;
        if (associated_ && !rgba_) details += ", premultiplied alpha";
        if (separate_) details += ", separate planes";
        return details;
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
        rgba_begun_ = true;
        img_.req_orientation = ORIENTATION_TOPLEFT;
        return true;
    }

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
        const uint32_t unit = std::min(tiled_ ? tile_length_ : rows_per_strip_, info_.height);
        const uint32_t run = uint32_t(std::clamp<uint64_t>(kRgbaKept / (uint64_t(width) * 4), 1, unit));
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t y = next_row_ + k;
            if (y < kept_from_ || y >= kept_from_ + kept_rows_) {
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
            raster_.resize(size_t(info_.width) * rows);
        } catch (const std::bad_alloc&) {
            error = "not enough memory for a band of rows";
            return false;
        }
        img_.row_offset = int(y0);
        img_.col_offset = 0;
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
            if (colours_ == 1) {
                o[0] = px[0];
                if (n == kGrayAlpha) o[1] = px[3];
            } else {
                std::memcpy(o, px, n);
            }
        }
        if (associated_) unpremultiply(out);
    }

    // Colours stored multiplied by their alpha, divided back as Pillow does it: truncated, and
    // left as they are where alpha is 0.
    void unpremultiply(uint8_t* row) const {
        const uint32_t n = info_.channels, a = n - 1;
        const size_t width = sample_bytes(info_.sample);
        for (size_t x = 0; x < info_.width; ++x) {
            uint8_t* px = row + width * n * x;
            if (info_.sample == SampleType::f32) {
                float alpha, c;
                std::memcpy(&alpha, px + 4 * a, 4);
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
        if (!separate_ || tiled_ || rgba_) return true;
        for (uint32_t p = 1; p < std::min<uint32_t>(info_.channels, spp_); ++p) {
            auto h = std::make_unique<TiffHandle>();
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
        const uint64_t tile = uint64_t(TIFFTileSize64(tif)), band = row_bytes(info_) * std::min(tile_length_, info_.height);
        try {
            if (tiled_) {
                tile_.resize(size_t(tile));
                band_.resize(size_t(band));
            } else {
                stored_.resize(size_t(TIFFScanlineSize64(tif)));
            }
        } catch (const std::bad_alloc&) {
            // A tiled page is read a row of tiles at a time: its width by a tile's length.
            error = tiled_ ? "not enough memory for a row of tiles (" + std::to_string(tile + band) +
                                 " bytes: a tiled page is read a row of tiles at a time, its width by a tile's " +
                                 std::to_string(tile_length_) + " rows)"
                           : "not enough memory for a row";
            return false;
        }
        return buffers_made_ = true;
    }

    // Sample i of a stored row of at most 16 bits, as our sample type: low bit depths scaled to 8
    // bits (or left as palette indices).
    uint32_t integer_sample(const uint8_t* s, size_t i) const {
        switch (bits_) {
        case 8: return s[i];
        case 16: return load_u16(s + 2 * i);
        default: {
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
        const uint32_t stride = plane < 0 ? spp_ : 1;
        const bool invert = photometric_ == PHOTOMETRIC_MINISWHITE;
        const uint32_t first = plane < 0 ? 0 : uint32_t(plane);
        const uint32_t last = plane < 0 ? n : first + 1;
        const bool real = info_.sample == SampleType::f32;
        if (photometric_ == PHOTOMETRIC_PALETTE) {
            for (size_t x = 0; x < pixels; ++x) {
                uint32_t index = integer_sample(s, x * stride);
                for (int c = 0; c < 3; ++c) {
                    uint32_t v = map_[c][index];
                    out[3 * x + c] = uint8_t(eight_bit_map_ ? v : (v * 255 + 32767) / 65535);
                }
            }
            return;
        }
        const bool as_stored = bits_ == 8 || bits_ == 32 || (bits_ == 16 && !real);  // not half floats
        if (!invert && stride == n && as_stored) {
            std::memcpy(out, s, size_t(pixels) * n * (bits_ / 8));
            return;
        }
        const size_t width = sample_bytes(info_.sample);
        for (size_t x = 0; x < pixels; ++x)
            for (uint32_t c = first; c < last; ++c) {
                size_t i = x * stride + (plane < 0 ? c : 0);
                uint8_t* o = out + width * (x * n + c);
                // Inverting a min-is-white page turns its values into min-is-black ones; alpha
                // stays. For integers of every width and signedness that is the bits' complement.
                bool flip = invert && c < colours_;
                if (real) {
                    float v = float_sample(s, i);
                    if (flip) v = 1.0f - v;
                    std::memcpy(o, &v, 4);
                } else if (width == 1) {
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
        if (bad) return true;  // the read that follows says what is wrong
        if (tiff_decodable(*codec_, bytes, stored_row_) < decoded) {
            error = what + std::to_string(strile) + " holds " + std::to_string(bytes) + " bytes of " + codec_->name +
                    ", too few for its " + size_text(width, rows) + " pixels (corrupt)";
            return false;
        }
        if (compression_ != COMPRESSION_JBIG || bytes < 20) return true;
        uint8_t head[20];
        if (src_->read_at(TIFFGetStrileOffset(tif, strile), head, sizeof head) != sizeof head) return true;
        uint16_t fill = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
        if (fill == FILLORDER_MSB2LSB) TIFFReverseBits(head, sizeof head);  // as libtiff's JBIG decoder does
        auto be32 = [&](int i) { return uint32_t(head[i]) << 24 | uint32_t(head[i + 1]) << 16 | head[i + 2] << 8 | head[i + 3]; };
        const uint32_t xd = be32(4), yd = be32(8);
        if (xd <= width && yd <= rows) return true;
        error = what + std::to_string(strile) + " is JBIG data of " + size_text(xd, yd) + " pixels, not its " +
                size_text(width, rows) + " (corrupt)";
        return false;
    }

    bool strip_row(uint32_t y, uint8_t* out, std::string& error) {
        const uint32_t planes = separate_ ? std::min<uint32_t>(info_.channels, spp_) : 1;
        for (uint32_t p = 0; p < planes; ++p) {
            TiffHandle& h = *handles_[p];
            if (y % rows_per_strip_ == 0) {
                const uint32_t rows = std::min(rows_per_strip_, info_.height - y);
                if (!check_strile(h.tif, TIFFComputeStrip(h.tif, y, uint16_t(p)), uint64_t(TIFFVStripSize64(h.tif, rows)),
                                  info_.width, rows, error))
                    return false;
            }
            if (compression_ == COMPRESSION_JBIG) {
                // libtiff decodes JBIG a strip at a time only.
                if (y % rows_per_strip_ == 0 && !read_strip(h, y, p, error)) return false;
                const size_t scanline = size_t(TIFFScanlineSize64(h.tif));
                convert(strips_[p].data() + scanline * (y % rows_per_strip_), info_.width, separate_ ? int(p) : -1, out);
                continue;
            }
            if (TIFFReadScanline(h.tif, stored_.data(), y, uint16_t(p)) < 0)
                return fail(h, "cannot read a row (truncated or corrupt)", error);
            convert(stored_.data(), info_.width, separate_ ? int(p) : -1, out);
        }
        return true;
    }

    // The strip of plane p from row y on, whole, into strips_[p]: at most kMaxWhole, which with
    // check_strile also bounds what the JBIG decoder itself allocates.
    bool read_strip(TiffHandle& h, uint32_t y, uint32_t p, std::string& error) {
        const uint64_t size = uint64_t(TIFFVStripSize64(h.tif, std::min(rows_per_strip_, info_.height - y)));
        if (strips_.size() <= p) strips_.resize(p + 1);
        try {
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
        if (y % tile_length_ == 0 && !read_tile_band(y, error)) return false;
        std::memcpy(out, band_.data() + row * (y % tile_length_), row);
        return true;
    }

    // The tiles across the image from row y0 on, decoded into band_.
    bool read_tile_band(uint32_t y0, std::string& error) {
        TiffHandle& h = *handles_[0];
        const uint32_t rows = std::min(tile_length_, info_.height - y0);
        const size_t row = size_t(row_bytes(info_));
        const size_t tile_row_bytes = size_t(TIFFTileRowSize64(h.tif));
        const uint32_t planes = separate_ ? std::min<uint32_t>(info_.channels, spp_) : 1;
        const size_t pixel = size_t(info_.channels) * sample_bytes(info_.sample);
        for (uint32_t x0 = 0; x0 < info_.width; x0 += tile_width_) {
            const uint32_t cols = std::min(tile_width_, info_.width - x0);
            for (uint32_t p = 0; p < planes; ++p) {
                if (!check_strile(h.tif, TIFFComputeTile(h.tif, x0, y0, 0, uint16_t(p)), tile_.size(), tile_width_,
                                  tile_length_, error))
                    return false;
                if (TIFFReadTile(h.tif, tile_.data(), x0, y0, 0, uint16_t(p)) < 0)
                    return fail(h, "cannot read a tile (truncated or corrupt)", error);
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
    TiffPyramid pyramid_;     // found where the reader walked the pages itself
    std::string unreadable_;  // why the walk stopped before the chain's end
    bool calibration_pending_ = false;  // page 0's handle reads it
    std::vector<std::unique_ptr<TiffHandle>> handles_;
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

}  // namespace

std::unique_ptr<ImageReader> open_tiff(std::unique_ptr<ByteSource> src, const ReadOptions& options,
                                       std::string& error) {
    auto reader = std::make_unique<TiffReader>(std::move(src), options);
    if (!reader->start(options.page, error)) return nullptr;
    return reader;
}

bool tiff_is_pyramid(const std::string& path) {
    ByteSource src;
    std::string error;
    if (!src.open(path, error)) return false;
    TiffHandle h;
    h.stream.src = &src;
    h.tif = open_tiff_handle(h.stream, "rmO");
    PageOffsets offsets;
    // Level 0, Aperio's thumbnail and level 1 say it.
    return h.tif && (walk_tiff_pages(h.tif, offsets, 3), true) && find_pyramid(h.tif, offsets).reduced_pages;
}

bool tiff_page_offsets(const std::string& path, PageOffsets& offsets, std::string& description, std::string& error,
                       size_t most) {
    ByteSource src;
    if (!src.open(path, error)) return false;
    TiffHandle h;
    h.stream.src = &src;
    h.tif = open_tiff_handle(h.stream, "rmO");
    if (!h.tif) {
        error = std::string("not a usable TIFF: ") + (h.stream.message[0] ? h.stream.message : "libtiff cannot open it");
        return false;
    }
    const char* text = nullptr;
    description = TIFFGetField(h.tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text ? text : "";
    walk_tiff_pages(h.tif, offsets, most);  // a page that cannot be read ends the stack; opening it says why
    return true;
}

uint64_t tiff_unlisted_stride(const std::string& path, uint64_t images) {
    ByteSource src;
    std::string error;
    if (!src.open(path, error)) return 0;
    TiffHandle h;
    h.stream.src = &src;
    h.tif = open_tiff_handle(h.stream, "rm");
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
