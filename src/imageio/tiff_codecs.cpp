#include "imageio/tiff_codecs.h"

#include <tiffio.h>

#include <iterator>

namespace {

// Ratios from each format's densest coding of a flat picture; docs/imageio.md gives the figures.
const TiffCodec kCodecs[] = {
    {COMPRESSION_NONE, "uncompressed", 1},
    {COMPRESSION_PACKBITS, "PackBits", 64},        // 128 bytes from 2
    {COMPRESSION_LZW, "LZW", 4096},                // a 9-bit code can stand for up to 4096 bytes
    {COMPRESSION_DEFLATE, "Deflate", 1032},
    {COMPRESSION_ADOBE_DEFLATE, "Deflate", 1032},
    {COMPRESSION_JPEG, "JPEG", 1024},              // a block of 64 samples in 1 bit, chroma halved
    {COMPRESSION_OJPEG, "old-style JPEG", 1024},
    // A row the same as the one above is one bit in Group 4 and 2-D Group 3; more in the others.
    {COMPRESSION_CCITTRLE, "CCITT modified Huffman", 0, true},
    {COMPRESSION_CCITTRLEW, "CCITT modified Huffman (words)", 0, true},
    {COMPRESSION_CCITTFAX3, "CCITT Group 3", 0, true},
    {COMPRESSION_CCITTFAX4, "CCITT Group 4", 0, true},
    {COMPRESSION_LZMA, "LZMA", 16384},             // LZMA2 chunks of 2 MiB need a few hundred bytes
    {COMPRESSION_ZSTD, "ZSTD", 65536},             // a block of 128 KiB from 4 bytes, twice over
    {COMPRESSION_PIXARLOG, "PixarLog", 4096},      // Deflate of 11-bit codes, widened to 32-bit floats
    {COMPRESSION_SGILOG, "SGI LogLuv", 256},       // runs of 129 bytes from 2, for each byte of a pixel
    {COMPRESSION_SGILOG24, "SGI LogLuv 24-bit", 8},
    {COMPRESSION_NEXT, "NeXT", 0, true},           // a white row from one byte
    {COMPRESSION_THUNDERSCAN, "ThunderScan", 32},  // a run of 63 4-bit pixels from one byte
    {COMPRESSION_WEBP, "WebP", 0},
    {COMPRESSION_JBIG, "JBIG", 0},
    {COMPRESSION_LERC, "LERC", 0},
};

const char* known_name(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_JP2000: return "JPEG 2000";
    case 33003: return "Aperio JPEG 2000, YCbCr";
    case 33005: return "Aperio JPEG 2000, RGB";
    case COMPRESSION_JXL: return "JPEG XL";
    case COMPRESSION_T85: return "JBIG T.85";
    case COMPRESSION_T43: return "JBIG2 T.43";
    case COMPRESSION_DCS: return "Kodak DCS";
    case COMPRESSION_PIXARFILM: return "Pixar film";
    case COMPRESSION_IT8CTPAD:
    case COMPRESSION_IT8LW:
    case COMPRESSION_IT8MP:
    case COMPRESSION_IT8BL: return "IT8";
    }
    return nullptr;
}

}  // namespace

const TiffCodec* find_tiff_codec(uint16_t compression) {
    for (const TiffCodec& c : kCodecs)
        if (c.compression == compression) return TIFFIsCODECConfigured(compression) ? &c : nullptr;
    return nullptr;
}

uint64_t tiff_decodable(const TiffCodec& codec, uint64_t available, uint64_t row_bytes) {
    uint64_t ratio = codec.ratio;
    if (codec.bit_a_row) ratio = row_bytes * (codec.compression == COMPRESSION_NEXT ? 1 : 8);
    if (ratio == 0) return UINT64_MAX;
    uint64_t most;
    return __builtin_mul_overflow(available, ratio, &most) ? UINT64_MAX : most;
}

std::string tiff_compression_refusal(uint16_t compression) {
    std::string text = "compression " + std::to_string(compression);
    if (const char* name = known_name(compression)) text += std::string(" (") + name + ")";
    else if (const TIFFCodec* c = TIFFFindCODEC(compression)) text += std::string(" (") + c->name + ")";
    text += " is not read; the libtiff here decodes";
    const char* sep = " ";
    std::string last;
    for (const TiffCodec& c : kCodecs) {
        if (!TIFFIsCODECConfigured(c.compression) || c.name == last) continue;
        text += sep;
        text += c.name;
        sep = ", ";
        last = c.name;
    }
    return text;
}
