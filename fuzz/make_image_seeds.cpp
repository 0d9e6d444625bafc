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

std::string root;

void save(const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(root + "/fuzz_image");
    std::ofstream(root + "/fuzz_image/seed-" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A picture of 9 x 7 through our own writer of `name`'s format.
Bytes ours(const std::string& name, uint32_t channels, SampleType sample, const WriteOptions& options = {}) {
    const std::string path = root + "/.seed" + name;
    const ImageInfo shape{.width = 9, .height = 7, .channels = channels, .sample = sample};
    Bytes rows(size_t(row_bytes(shape)) * shape.height);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 37);
    OutputFile out;
    std::string error;
    if (!output_create(path, out)) return {};
    auto w = create_image_writer(out, path, shape, options, error);
    bool ok = w && w->write_rows(rows.data(), shape.height, error) && w->finish(error);
    w.reset();
    if (!ok || !output_commit(out)) return {};
    Bytes b = slurp(path);
    std::filesystem::remove(path);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_image_seeds CORPUS_DIR\n");
        return 2;
    }
    root = argv[1];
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
    };
    for (TiffKind k : tiffs) {
        k.width = 9;
        k.height = 7;
        const std::string path = root + "/.seed.tif";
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
    save("array", ours("a.arr", kGray, SampleType::u8));
    save("hostile-png-interlaced-65535", png_declaring(65535, 65535, true));
    save("hostile-png-wide", png_declaring(0x7fffffff, 1, false));
    save("hostile-jpeg-progressive-65500", jpeg_declaring(65500, 65500, true, JCS_RGB));
    save("hostile-tiff-huge-tiles", tiff_of({{256, kLong, 1, 16}, {257, kLong, 1, 16}, {258, kShort, 1, 8},
                                             {259, kShort, 1, 8}, {262, kShort, 1, 1}, {322, kLong, 1, 1u << 16},
                                             {323, kLong, 1, 1u << 16}, {324, kLong, 1, 200}, {325, kLong, 1, 10}}));
    save("hostile-pgm", text_bytes("P5\n4294967295 4294967295\n255\nabc"));
    return 0;
}
