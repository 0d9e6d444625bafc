// Writes the seed corpus of fuzz_image: small pictures of every format and variant the reader
// takes, made by libtiff, libjpeg, our writers and by hand, and a few headers that announce more
// than their data holds.
//   build/fuzz/make_image_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "image_files.h"
#include "jpeg_scans.h"
#include "imageio/image.h"

namespace {

using namespace pictures;

// main sets this once from its argument before any helper runs, and save, ours and the two TIFF
// loops build their paths from it. Temporary pictures lie directly in this folder under names that
// begin with ".seed", while finished seeds go to its fuzz_image subfolder, so half-made files
// never mix with the corpus. The first temporary TIFF is written here before the first save
// creates any folder.
std::string root;

// The folder is made on each call, which does nothing once it exists, so any seed may come first.
// A second call with the same name would replace the earlier seed, so the names in main must
// differ.
void save(const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(root + "/fuzz_image");
    std::ofstream(root + "/fuzz_image/seed-" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A path that cannot be opened gives empty bytes, because the iterator over an unopened stream is
// already at its end.
Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A picture of 9 x 7 through our own writer of `name`'s format.
Bytes ours(const std::string& name, uint32_t channels, SampleType sample, const WriteOptions& options = {}) {
    // The name is a suffix: "a.png" gives ROOT/.seeda.png, so the extension that tells the format
    // stays at the end of the path handed to create_image_writer.
    const std::string path = root + "/.seed" + name;
    const ImageInfo shape{.width = 9, .height = 7, .channels = channels, .sample = sample};
    Bytes rows(size_t(row_bytes(shape)) * shape.height);
    // 37 is odd, so the low bytes of its multiples repeat only after 256 steps: 0, 37, 74, ...
    // 222, then 259 wraps to 3. A picture of up to 256 bytes therefore has no value twice, and a
    // swapped row or channel shows.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 37);
    OutputFile out;
    std::string error;
    if (!output_create(path, out)) return {};
    auto w = create_image_writer(out, path, shape, options, error);
    // The chain stops at the first failure, so a null writer is never called and finish never
    // follows a failed write.
    bool ok = w && w->write_rows(rows.data(), shape.height, error) && w->finish(error);
    // The writer was made over `out`, so it is destroyed before the commit and cannot touch the
    // file afterwards.
    w.reset();
    if (!ok || !output_commit(out)) return {};
    Bytes b = slurp(path);
    std::filesystem::remove(path);
    return b;
}

// A PAM of 3 x 2 pixels.
Bytes pam(const std::string& tuple, uint32_t depth, uint32_t maxval) {
    Bytes b = text_bytes("P7\nWIDTH 3\nHEIGHT 2\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                         "\nTUPLTYPE " + tuple + "\nENDHDR\n");
    for (uint32_t i = 0; i < 6 * depth; ++i) {
        // The remainder keeps each sample within 0 to maxval. With maxval 1 it is the parity of i,
        // so at depth 2 every pixel is the pair 0, 1.
        uint32_t v = (i * 37) % (maxval + 1);
        // PAM stores samples in two bytes, high byte first, once maxval is above 255. With maxval
        // 4095 the last gray sample is 5 * 37 = 185, written as 0, 185.
        if (maxval > 255) b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    return b;
}

// A TIFF of compression 6 as old writers made it: one strip that is a whole JPEG stream, which
// the JPEGInterchangeFormat tags point at too.
Bytes old_style_jpeg(bool colour) {
    Bytes jpeg = write_jpeg({.name = "ojpeg", .input = colour ? JCS_RGB : JCS_GRAYSCALE,
                             .stored = colour ? JCS_YCbCr : JCS_GRAYSCALE, .width = 9, .height = 7},
                            50);
    // The little-endian mark, the number 42 and four zero bytes that hold the place of the
    // directory's offset, which is known only after the JPEG is in. These are 8 bytes, so the JPEG
    // starts at offset 8, the value tags 273 and 513 carry below.
    Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    b.insert(b.end(), jpeg.begin(), jpeg.end());
    // TIFF wants the directory on an even offset, so an odd length gets one byte of padding, which
    // tags 279 and 514 do not count.
    if (b.size() % 2) b.push_back(0);
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    const uint32_t ifd = uint32_t(b.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(ifd >> (8 * i));
    // Entries must stand in ascending tag order, which is why 530, added only for colour, can
    // simply go last.
    std::vector<Entry> entries = {{256, kLong, 1, 9}, {257, kLong, 1, 7}, {258, kShort, 1, 8}, {259, kShort, 1, 6},
                                  {262, kShort, 1, colour ? 6u : 1u}, {273, kLong, 1, 8}, {277, kShort, 1, colour ? 3u : 1u},
                                  {278, kLong, 1, 7}, {279, kLong, 1, jpeg.size()}, {513, kLong, 1, 8},
                                  {514, kLong, 1, jpeg.size()}};
    // Two shorts share the four-byte value field: 2 | 2 << 16 is written as 2, 0, 2, 0, which
    // reads as subsampling 2 by 2.
    if (colour) entries.push_back({530, kShort, 2, 2 | 2 << 16});
    put(entries.size(), 2);
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        // A single short fits here too: in little-endian order 8 becomes 8, 0, 0, 0, with the
        // short in the first two bytes as TIFF asks.
        put(e.value, 4);
    }
    // A next-directory offset of zero ends the chain after this one page.
    put(0, 4);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_image_seeds CORPUS_DIR\n");
        return 2;
    }
    root = argv[1];
    // Fields left out keep TiffKind's defaults, and the loop below sets the size. Designated
    // initializers must follow the order in which the struct declares its fields, so a new entry
    // has to keep it.
    const TiffKind tiffs[] = {
        {.name = "gray1-white-packbits", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_PACKBITS},
        {.name = "palette4-lzw", .bits = 4, .photometric = PHOTOMETRIC_PALETTE, .compression = COMPRESSION_LZW},
        {.name = "gray8-tiles-deflate", .compression = COMPRESSION_ADOBE_DEFLATE, .tiled = true},
        {.name = "gray16-lzw", .bits = 16, .compression = COMPRESSION_LZW},
        {.name = "float32-deflate", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .compression = COMPRESSION_ADOBE_DEFLATE},
        {.name = "float64", .bits = 64, .sample_format = SAMPLEFORMAT_IEEEFP},
        {.name = "rgb8-separate-lzw", .photometric = PHOTOMETRIC_RGB, .spp = 3, .separate = true, .compression = COMPRESSION_LZW},
        {.name = "rgba16-separate-tiles", .bits = 16, .photometric = PHOTOMETRIC_RGB, .spp = 4, .alpha = true, .separate = true, .tiled = true},
        {.name = "rgb-jpeg", .photometric = PHOTOMETRIC_RGB, .spp = 3, .compression = COMPRESSION_JPEG},
        {.name = "bigtiff-gray8", .big = true},
        {.name = "pages-3", .pages = 3},
        {.name = "g3", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTFAX3},
        {.name = "g4-tiles", .bits = 1, .compression = COMPRESSION_CCITTFAX4, .tiled = true},
        {.name = "rle", .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_CCITTRLE},
        {.name = "jbig", .bits = 1, .compression = COMPRESSION_JBIG, .rows_per_strip = 7},
        {.name = "lzma16", .bits = 16, .compression = COMPRESSION_LZMA},
        {.name = "zstd-rgb-tiles", .photometric = PHOTOMETRIC_RGB, .spp = 3, .compression = COMPRESSION_ZSTD, .tiled = true},
        {.name = "webp", .photometric = PHOTOMETRIC_RGB, .spp = 3, .compression = COMPRESSION_WEBP},
        {.name = "lerc-float", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .compression = COMPRESSION_LERC},
        {.name = "uint32", .bits = 32},
        {.name = "int8-white", .sample_format = SAMPLEFORMAT_INT, .photometric = PHOTOMETRIC_MINISWHITE},
        {.name = "int16-tiles", .bits = 16, .sample_format = SAMPLEFORMAT_INT, .tiled = true},
        {.name = "int32-rgb", .bits = 32, .sample_format = SAMPLEFORMAT_INT, .photometric = PHOTOMETRIC_RGB, .spp = 3},
        {.name = "half", .bits = 16, .sample_format = SAMPLEFORMAT_IEEEFP},
        {.name = "rgba-premultiplied", .photometric = PHOTOMETRIC_RGB, .spp = 4, .alpha = true, .associated = true},
        {.name = "cmyk", .photometric = PHOTOMETRIC_SEPARATED, .spp = 4},
        {.name = "cmyk-separate", .photometric = PHOTOMETRIC_SEPARATED, .spp = 4, .separate = true},
        {.name = "cielab-tiles", .photometric = PHOTOMETRIC_CIELAB, .spp = 3, .tiled = true},
        {.name = "ycbcr", .photometric = PHOTOMETRIC_YCBCR, .spp = 3},
        {.name = "logluv", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = PHOTOMETRIC_LOGLUV, .spp = 3,
         .compression = COMPRESSION_SGILOG},
        {.name = "logl", .bits = 32, .sample_format = SAMPLEFORMAT_IEEEFP, .photometric = PHOTOMETRIC_LOGL,
         .compression = COMPRESSION_SGILOG},
    };
    for (TiffKind k : tiffs) {
        k.width = 9;
        k.height = 7;
        const std::string path = root + "/.seed.tif";
        // One kind that cannot be written ends the whole program with status 1, so every
        // compression listed must be available to write_tiff. Seeds saved before that stay.
        if (!write_tiff(path, k)) return 1;
        save(std::string("tiff-") + k.name, slurp(path));
        std::filesystem::remove(path);
    }
    const JpegKind jpegs[] = {
        {.name = "gray", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE},
        {.name = "ycbcr-420"},
        {.name = "ycbcr-progressive", .progressive = true},
        {.name = "rgb", .stored = JCS_RGB},
        {.name = "cmyk", .input = JCS_CMYK, .stored = JCS_CMYK},
        {.name = "ycck-progressive", .input = JCS_CMYK, .stored = JCS_YCCK, .progressive = true},
        {.name = "restarts", .restart_mcus = 1},
    };
    for (JpegKind k : jpegs) {
        k.width = 9;
        k.height = 7;
        save(std::string("jpeg-") + k.name, write_jpeg(k, 50));
    }
    const Bytes gray_jpeg = write_jpeg({.name = "", .input = JCS_GRAYSCALE, .stored = JCS_GRAYSCALE, .width = 9, .height = 7}, 50);
    // EXIF orientations 6 and 7 both swap the axes, so this 9 x 7 picture is meant to be shown 7
    // wide and 9 high.
    save("jpeg-exif-orientation-6", with_segment(gray_jpeg, exif_segment(6, false)));
    save("jpeg-exif-orientation-7-big-endian", with_segment(write_jpeg({.name = "", .width = 9, .height = 7}, 50),
                                                            exif_segment(7, true)));
    save("jpeg-883-scans", jpeg_of_many_scans(24, 16));
    save("png-gray8", ours("a.png", kGray, SampleType::u8));
    save("png-rgb8", ours("a.png", kRgb, SampleType::u8));
    save("png-gray16", ours("a.png", kGray, SampleType::u16));
    save("pnm-p5-16", ours("a.pgm", kGray, SampleType::u16));
    save("pnm-p6", ours("a.ppm", kRgb, SampleType::u8));
    save("pnm-p2-1000", write_pnm('2', 1000, 5, 3, "# comment\n"));
    save("pnm-p3-15", write_pnm('3', 15, 4, 2));
    // Plain PBM digits may stand with or without blanks between them; the middle row has blanks,
    // the others none.
    save("pnm-p1", text_bytes("P1\n# bilevel\n5 3\n10101\n0 1 0 1 0\n11111\n"));
    // Each row of 10 bits is padded to two bytes: 0xa5 0xc0 holds 1010010111 and then six unused
    // bits.
    save("pnm-p4", Bytes{'P', '4', '\n', '1', '0', ' ', '2', '\n', 0xa5, 0xc0, 0x5a, 0x40});
    save("pnm-pam-rgba", pam("RGB_ALPHA", 4, 255));
    save("pnm-pam-gray16", pam("GRAYSCALE", 1, 4095));
    save("pnm-pam-bw-alpha", pam("BLACKANDWHITE_ALPHA", 2, 1));
    save("tiff-ojpeg-gray", old_style_jpeg(false));
    save("tiff-ojpeg-ycbcr", old_style_jpeg(true));
    save("array", ours("a.arr", kGray, SampleType::u8));
    // From here on the declared size far exceeds the data. 65535 x 65535 is 4294836225 pixels,
    // just below 2^32, and interlacing means that rows are not complete until the last pass.
    save("hostile-png-interlaced-65535", png_declaring(65535, 65535, true));
    // 0x7fffffff is the largest width PNG allows.
    save("hostile-png-wide", png_declaring(0x7fffffff, 1, false));
    save("hostile-jpeg-progressive-65500", jpeg_declaring(65500, 65500, true, JCS_RGB));
    // The picture is only 16 x 16, but its one tile is 65536 x 65536, which is 2^32 bytes and
    // wraps to 0 in 32 bits.
    save("hostile-tiff-huge-tiles", tiff_of({{256, kLong, 1, 16}, {257, kLong, 1, 16}, {258, kShort, 1, 8},
                                             {259, kShort, 1, 8}, {262, kShort, 1, 1}, {322, kLong, 1, 1u << 16},
                                             {323, kLong, 1, 1u << 16}, {324, kLong, 1, 200}, {325, kLong, 1, 10}}));
    save("hostile-pgm", text_bytes("P5\n4294967295 4294967295\n255\nabc"));
    // The pixel count (2^32 - 1)^2 still fits in 64 bits, but four samples per pixel take the byte
    // count past them, unlike the PGM above.
    save("hostile-pam", text_bytes("P7\nWIDTH 4294967295\nHEIGHT 4294967295\nDEPTH 4\nMAXVAL 255\nENDHDR\nabc"));
    const TiffKind bombs[] = {
        {.name = "g4", .bits = 1, .compression = COMPRESSION_CCITTFAX4},
        {.name = "zstd", .compression = COMPRESSION_ZSTD},
        {.name = "jbig", .bits = 1, .compression = COMPRESSION_JBIG, .rows_per_strip = 7},
        {.name = "webp", .photometric = PHOTOMETRIC_RGB, .spp = 3, .compression = COMPRESSION_WEBP},
    };
    for (TiffKind k : bombs) {
        k.width = 9;
        k.height = 7;
        const std::string path = root + "/.seed.tif";
        if (!write_tiff(path, k)) return 1;
        // The compressed data is that of a real 9 x 7 picture, so a decoder gets a valid start
        // before it runs out on the way to 60000 x 60000.
        save(std::string("hostile-tiff-") + k.name + "-60000", declaring(slurp(path), 60000, 60000));
        std::filesystem::remove(path);
    }
    return 0;
}
