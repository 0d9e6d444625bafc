// Picture files of every variant the image layer reads, written by the libraries themselves
// (libtiff, libjpeg) or by hand (PNM), with the samples a reader must hand out: for the tests and
// the fuzz seeds.
#pragma once

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pictures {

using Bytes = std::vector<uint8_t>;

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stored value of channel c at (x, y) on `page`: an integer below 2^bits, different from pixel
// to pixel; `smooth` for lossy compression, where neighbours must be alike.
inline uint32_t stored_value(uint32_t x, uint32_t y, uint32_t c, uint32_t page, int bits, bool smooth) {
    if (smooth) return (x + y * 2 + c * 40 + page * 7) % 256;  // no wrap within 70 x 40
    uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u) ^ (page * 2654435761u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const uint32_t top = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    if (x == 0 && y == 0) return 0;
    if (x == 1 && y == 0) return top;
    return h & top;
}

inline float stored_float(uint32_t x, uint32_t y, uint32_t c, uint32_t page) {
    return float(x) * 0.375f - float(y) * 1.25f + float(c) * 100.0f + float(page) + 0.5f;
}

// A float of stored_float's kind (multiples of 1/8 below 1024) as an IEEE half float, exactly.
inline uint16_t float_to_half(float v) {
    uint16_t sign = v < 0 ? 0x8000 : 0;
    float a = std::fabs(v);
    if (a == 0) return sign;
    int e = 0;
    float m = std::frexp(a, &e);  // a = m 2^e, m in [0.5, 1)
    if (e - 1 < -14) return uint16_t(sign | uint16_t(std::lround(a * 16777216.0f)));  // subnormal
    return uint16_t(sign | uint16_t((e - 1 + 15) << 10) | uint16_t(std::lround((m * 2 - 1) * 1024)));
}

// Samples packed as a TIFF or PNM row holds them: big-endian bits within each byte.
inline void pack(const std::vector<uint32_t>& samples, int bits, uint8_t* out) {
    if (bits == 8) {
        for (size_t i = 0; i < samples.size(); ++i) out[i] = uint8_t(samples[i]);
    } else if (bits == 16) {
        for (size_t i = 0; i < samples.size(); ++i) {
            uint16_t v = uint16_t(samples[i]);
            std::memcpy(out + 2 * i, &v, 2);  // libtiff writes the host's order and says so
        }
    } else if (bits == 32) {
        std::memcpy(out, samples.data(), samples.size() * 4);
    } else {
        std::memset(out, 0, (samples.size() * bits + 7) / 8);
        if (bits > 8) return;  // a depth no reader takes: zeros will do
        for (size_t i = 0; i < samples.size(); ++i) {
            size_t bit = i * size_t(bits);
            out[bit / 8] |= uint8_t(samples[i] << (8 - bits - bit % 8));
        }
    }
}

struct TiffKind {
    const char* name;
    int bits = 8;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t spp = 1;
    bool alpha = false;  // the last sample is alpha (EXTRASAMPLE_UNASSALPHA)
    bool associated = false;  // and the colours are multiplied by it (EXTRASAMPLE_ASSOCALPHA)
    bool separate = false;
    uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    bool big = false;
    uint32_t pages = 1;
    uint32_t width = 37, height = 23;
    uint32_t rows_per_strip = 0;  // 0: 5, or 16 for JPEG
};

inline bool smooth(const TiffKind& k) { return k.compression == COMPRESSION_JPEG; }

// Palette entry i, 16 bits a colour: 257 times an 8-bit value.
inline uint16_t palette_entry(uint32_t i, uint32_t c) { return uint16_t(((i * 37 + c * 80) % 256) * 257); }

// Page p is (width - p) x (height + p), so a page read shows which it is.
inline bool write_tiff(const std::string& path, const TiffKind& k) {
    TIFF* tif = TIFFOpen(path.c_str(), k.big ? "w8" : "w");
    if (!tif) return false;
    const bool real = k.sample_format == SAMPLEFORMAT_IEEEFP;
    const bool jpeg = k.compression == COMPRESSION_JPEG;
    bool ok = true;
    for (uint32_t page = 0; page < k.pages && ok; ++page) {
        const uint32_t w = k.width - page, h = k.height + page;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(k.bits));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, k.spp);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, k.sample_format);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, k.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
        if (k.alpha) {
            uint16_t extra = k.associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
        }
        if (jpeg && k.photometric == PHOTOMETRIC_RGB) {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // we give RGB, libjpeg stores YCbCr
        } else {
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, k.photometric);
        }
        if (jpeg) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        if (k.photometric == PHOTOMETRIC_YCBCR && !jpeg) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
        if (k.photometric == PHOTOMETRIC_LOGLUV || k.photometric == PHOTOMETRIC_LOGL)
            TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        if (k.compression == COMPRESSION_WEBP) TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
        if (k.compression == COMPRESSION_LERC) TIFFSetField(tif, TIFFTAG_LERC_MAXZERROR, 0.0);
        if (k.compression == COMPRESSION_LZW && !real && k.bits >= 8) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (k.compression == COMPRESSION_ADOBE_DEFLATE && real) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
        std::vector<uint16_t> map[3];
        if (k.photometric == PHOTOMETRIC_PALETTE) {
            for (uint32_t c = 0; c < 3; ++c)
                for (uint32_t i = 0; i < (1u << k.bits); ++i) map[c].push_back(palette_entry(i, c));
            TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        const uint32_t tw = 16, tl = 16;
        if (k.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, tl);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.rows_per_strip ? k.rows_per_strip : uint32_t(jpeg ? 16 : 5));
        }
        const uint32_t planes = k.separate ? k.spp : 1;
        const uint32_t per_pixel = k.separate ? 1 : k.spp;
        const uint32_t cols = k.tiled ? tw : w;
        std::vector<uint8_t> buffer(size_t(cols) * per_pixel * ((k.bits + 7) / 8 + 4) * (k.tiled ? tl : 1) + 16);
        // The samples of one stored row of `n` pixels from column x0 of row y, plane `plane`.
        auto row_bytes = [&](uint32_t x0, uint32_t y, uint32_t plane, uint32_t n, uint8_t* out) {
            std::vector<uint32_t> samples;
            std::vector<float> floats;
            for (uint32_t x = x0; x < x0 + n; ++x)
                for (uint32_t s = 0; s < per_pixel; ++s) {
                    uint32_t c = k.separate ? plane : s;
                    bool inside = x < w && y < h;
                    samples.push_back(inside ? stored_value(x, y, c, page, k.bits, smooth(k)) : 0);
                    floats.push_back(inside ? stored_float(x, y, c, page) : 0);
                }
            if (!real) return pack(samples, k.bits, out);
            for (size_t i = 0; i < floats.size(); ++i) {
                if (k.bits == 16) {
                    uint16_t half = float_to_half(floats[i]);
                    std::memcpy(out + 2 * i, &half, 2);
                } else if (k.bits == 32) {
                    std::memcpy(out + 4 * i, &floats[i], 4);
                } else {
                    double d = floats[i];
                    std::memcpy(out + 8 * i, &d, 8);
                }
            }
        };
        const size_t stored_row = (size_t(cols) * per_pixel * k.bits + 7) / 8;
        for (uint32_t p = 0; p < planes && ok; ++p) {
            if (!k.tiled && k.rows_per_strip >= h) {  // one strip a plane, written whole (JBIG needs that)
                std::vector<uint8_t> strip(stored_row * h + buffer.size());
                for (uint32_t y = 0; y < h; ++y) row_bytes(0, y, p, w, strip.data() + stored_row * y);
                ok = TIFFWriteEncodedStrip(tif, p, strip.data(), tmsize_t(stored_row * h)) >= 0;
                continue;
            }
            if (!k.tiled) {
                for (uint32_t y = 0; y < h && ok; ++y) {
                    row_bytes(0, y, p, w, buffer.data());
                    ok = TIFFWriteScanline(tif, buffer.data(), y, uint16_t(p)) >= 0;
                }
                continue;
            }
            for (uint32_t y0 = 0; y0 < h && ok; y0 += tl)
                for (uint32_t x0 = 0; x0 < w && ok; x0 += tw) {
                    for (uint32_t r = 0; r < tl; ++r) row_bytes(x0, y0 + r, p, tw, buffer.data() + stored_row * r);
                    ok = TIFFWriteTile(tif, buffer.data(), x0, y0, 0, uint16_t(p)) >= 0;
                }
        }
        ok = ok && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return ok;
}

struct JpegKind {
    const char* name;
    J_COLOR_SPACE input = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    J_COLOR_SPACE stored = JCS_YCbCr;
    bool progressive = false;
    int chroma_step = 2;  // 2: chroma halved both ways (4:2:0); 1: full
    int chroma_down = 0;  // chroma's step down where it differs from chroma_step across (4:2:2, 4:4:0)
    unsigned restart_mcus = 0;  // a restart marker every this many MCUs
    bool stripes = false;       // RGB input of stripes 16 pixels wide: red, green, blue, white
    uint32_t width = 37, height = 23;
    bool noise = false;     // every sample unlike its neighbours (a large file)
    bool spectral = false;  // progressive, one scan for each coefficient of each component
    bool corners = false;   // 128 but for 16 x 16 blocks of 250 at the top left and 10 at the top right
};

inline int jpeg_inputs(const JpegKind& k) { return k.input == JCS_GRAYSCALE ? 1 : k.input == JCS_CMYK ? 4 : 3; }

// Input sample i of pixel (x, y).
inline uint8_t jpeg_input(const JpegKind& k, uint32_t x, uint32_t y, int i) {
    if (k.corners) return y >= 16 ? 128 : x < 16 ? 250 : x + 16 >= k.width ? 10 : 128;
    if (!k.stripes) return uint8_t(stored_value(x, y, uint32_t(i), 0, 8, !k.noise));
    static const uint8_t kColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    return kColours[(x / 16) % 4][i];
}

// Written with libjpeg from jpeg_input.
inline Bytes write_jpeg(const JpegKind& k, int quality = 95) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = k.width;
    c.image_height = k.height;
    c.input_components = jpeg_inputs(k);
    c.in_color_space = k.input;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, k.stored);  // writes an Adobe marker for RGB, CMYK and YCCK
    jpeg_set_quality(&c, quality, TRUE);
    if (k.stored == JCS_YCbCr || k.stored == JCS_YCCK) {
        const int down = k.chroma_down ? k.chroma_down : k.chroma_step;
        c.comp_info[0].h_samp_factor = k.chroma_step;
        c.comp_info[0].v_samp_factor = down;
        for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        if (k.stored == JCS_YCCK) {
            c.comp_info[3].h_samp_factor = k.chroma_step;
            c.comp_info[3].v_samp_factor = down;
        }
    }
    if (k.progressive) jpeg_simple_progression(&c);
    std::vector<jpeg_scan_info> scans;
    for (int i = 0; k.spectral && i < c.num_components; ++i)
        for (int s = 0; s < 64; ++s) scans.push_back({1, {i}, s, s, 0, 0});
    if (k.spectral) {
        c.scan_info = scans.data();
        c.num_scans = int(scans.size());
    }
    c.restart_interval = k.restart_mcus;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(k.width) * jpeg_inputs(k));
    for (uint32_t y = 0; y < k.height; ++y) {
        for (uint32_t x = 0; x < k.width; ++x)
            for (int i = 0; i < jpeg_inputs(k); ++i)
                row[size_t(x) * jpeg_inputs(k) + i] = jpeg_input(k, x, y, i);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes file(out, out + size);
    std::free(out);
    return file;
}

// A Netpbm file of `magic` (2, 3, 5 or 6) and `maxval`, samples stored_value % (maxval + 1).
inline Bytes write_pnm(char magic, uint32_t maxval, uint32_t width, uint32_t height, const std::string& comment = "") {
    const bool ascii = magic == '2' || magic == '3';
    const uint32_t n = magic == '3' || magic == '6' ? 3 : 1;
    std::string head = std::string("P") + magic + "\n" + comment + std::to_string(width) + " " +
                       std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    Bytes file(head.begin(), head.end());
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < n; ++c) {
                uint32_t v = stored_value(x, y, c, 0, 16, false) % (maxval + 1);
                if (ascii) {
                    std::string t = std::to_string(v) + (x + 1 == width && c + 1 == n ? "\n" : " ");
                    file.insert(file.end(), t.begin(), t.end());
                } else if (maxval > 255) {
                    file.insert(file.end(), {uint8_t(v >> 8), uint8_t(v)});
                } else {
                    file.push_back(uint8_t(v));
                }
            }
    return file;
}

inline void put_be32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

inline void png_chunk(Bytes& file, const char* type, const Bytes& data) {
    put_be32(file, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    put_be32(file, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// Headers that announce more than their data holds, for the hostile-file tests and the seeds.

// A PNG of IHDR, one small IDAT and IEND.
inline Bytes png_declaring(uint32_t width, uint32_t height, bool interlaced) {
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, uint8_t(interlaced ? 1 : 0)});
    png_chunk(file, "IHDR", ihdr);
    Bytes raw(20, 0), packed(64);
    uLongf n = packed.size();
    compress(packed.data(), &n, raw.data(), raw.size());
    packed.resize(n);
    png_chunk(file, "IDAT", packed);
    png_chunk(file, "IEND", {});
    return file;
}

// A small JPEG by libjpeg with its frame header changed to announce width x height.
inline Bytes jpeg_declaring(uint16_t width, uint16_t height, bool progressive, J_COLOR_SPACE input) {
    Bytes file = write_jpeg({.name = "tiny", .input = input, .stored = input == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_YCbCr,
                             .progressive = progressive, .width = 8, .height = 8},
                            10);
    for (size_t i = 0; i + 8 < file.size(); ++i)
        if (file[i] == 0xff && (file[i + 1] == 0xc0 || file[i + 1] == 0xc2)) {
            file[i + 5] = uint8_t(height >> 8);
            file[i + 6] = uint8_t(height);
            file[i + 7] = uint8_t(width >> 8);
            file[i + 8] = uint8_t(width);
            break;
        }
    return file;
}

// An APP1 segment of EXIF holding one directory with `tag` (Orientation 0x0112, SHORT, count 1 by
// default) of `value`, in either byte order.
inline Bytes exif_segment(uint16_t value, bool big_endian, uint16_t tag = 0x0112, uint16_t type = 3, uint32_t count = 1) {
    Bytes p = {'E', 'x', 'i', 'f', 0, 0};
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) p.push_back(uint8_t(v >> (8 * (big_endian ? bytes - 1 - i : i))));
    };
    p.insert(p.end(), {uint8_t(big_endian ? 'M' : 'I'), uint8_t(big_endian ? 'M' : 'I')});
    put(42, 2);
    put(8, 4);  // IFD0 right after the header
    put(2, 2);  // two entries: ImageWidth, then the tag
    put(0x0100, 2), put(4, 2), put(1, 4), put(200, 4);
    put(tag, 2), put(type, 2), put(count, 4), put(value, 2), put(0, 2);
    put(0, 4);  // no next directory
    Bytes segment(4 + p.size());
    segment[0] = 0xff, segment[1] = 0xe1, segment[2] = uint8_t((p.size() + 2) >> 8), segment[3] = uint8_t(p.size() + 2);
    std::memcpy(segment.data() + 4, p.data(), p.size());
    return segment;
}

// `jpeg` with `segment` right after its start marker.
inline Bytes with_segment(Bytes jpeg, const Bytes& segment) {
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

struct Entry {
    uint16_t tag, type;
    uint64_t count, value;
};

// A little-endian TIFF (or BigTIFF) of one directory, followed by some zeros.
inline Bytes tiff_of(const std::vector<Entry>& entries, bool big = false) {
    Bytes b = {'I', 'I', uint8_t(big ? 43 : 42), 0};
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    const int word = big ? 8 : 4;
    if (big) {
        put(8, 2);
        put(0, 2);
    }
    put(big ? 16 : 8, word);
    put(entries.size(), big ? 8 : 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, word);
        put(e.value, word);
    }
    put(0, word);
    b.resize(b.size() + 64);
    return b;
}

constexpr uint16_t kShort = 3, kLong = 4, kLong8 = 16;

// A classic little-endian TIFF (as libtiff writes it here) with its first directory's width,
// height and rows per strip made `width`, `height` and `height`: one strip that announces far more
// than its data holds.
inline Bytes declaring(Bytes tif, uint32_t width, uint32_t height) {
    auto at16 = [&](size_t i) { return uint32_t(tif[i] | tif[i + 1] << 8); };
    auto put32 = [&](size_t i, uint32_t v) {
        for (int k = 0; k < 4; ++k) tif[i + k] = uint8_t(v >> (8 * k));
    };
    if (tif.size() < 8 || tif[0] != 'I') return tif;
    const size_t ifd = at16(4) | size_t(at16(6)) << 16;
    for (size_t e = 0; ifd + 2 + 12 * (e + 1) <= tif.size() && e < at16(ifd); ++e) {
        const size_t entry = ifd + 2 + 12 * e;
        const uint32_t tag = at16(entry);
        if (tag != 256 && tag != 257 && tag != 278) continue;
        tif[entry + 2] = uint8_t(kLong);
        tif[entry + 3] = 0;
        put32(entry + 4, 1);
        put32(entry + 8, tag == 256 ? width : height);
    }
    return tif;
}

}  // namespace pictures
