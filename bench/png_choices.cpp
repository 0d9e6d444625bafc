// Where a review PNG spends its time: decodes a PNG with libpng (as 8-bit RGB), then encodes those
// rows again with libpng on one thread for each zlib level, filter and strategy of interest, and
// prints the seconds and sizes as a table.
//   png_choices PICTURE.png
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// The steady clock never steps back, so a difference of two readings is a true elapsed time.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The encoded bytes are only counted and then dropped, so the timings hold no disk writes.
struct Sink {
    size_t bytes = 0;
};

void count_bytes(png_structp png, png_bytep, size_t n) { static_cast<Sink*>(png_get_io_ptr(png))->bytes += n; }
// With a null flush callback libpng would fall back on its stdio one, which takes the io pointer
// for a FILE*; here it points to a Sink.
void flush_nothing(png_structp) {}

// `row` is the stride in bytes; row y starts at `row * y`, with no padding beyond it.
struct Rows {
    png_uint_32 width = 0, height = 0;
    size_t row = 0;
    std::vector<png_byte> bytes;
};

// libpng reports errors by longjmp to the setjmp of these two; nothing with a destructor lives
// between the two in them.
bool decode(FILE* f, Rows& rows) {
    png_structp in = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(in);
    if (setjmp(png_jmpbuf(in))) {
        png_destroy_read_struct(&in, &info, nullptr);
        return false;
    }
    png_init_io(in, f);
    png_read_info(in, info);
    // Palettes, low-depth gray and transparency chunks are widened first; the calls below then cut
    // 16 bits to 8, drop alpha and turn gray into RGB.
    png_set_expand(in);
    png_set_strip_16(in);
    png_set_strip_alpha(in);
    png_set_gray_to_rgb(in);
    // Must follow the transforms: only then does the row size describe the converted rows, 3 bytes
    // a pixel, so a width of 4000 gives 12000.
    png_read_update_info(in, info);
    rows.width = png_get_image_width(in, info);
    rows.height = png_get_image_height(in, info);
    rows.row = png_get_rowbytes(in, info);
    rows.bytes.resize(rows.row * rows.height);
    for (png_uint_32 y = 0; y < rows.height; ++y) png_read_row(in, rows.bytes.data() + rows.row * y, nullptr);
    png_destroy_read_struct(&in, &info, nullptr);
    return true;
}

struct Choice {
    const char* name;
    // `filters` is a mask of PNG_FILTER_ flags; with several set, libpng picks one for each row.
    int level, filters, strategy;
};

bool encode(const Rows& rows, const Choice& c, Sink& sink) {
    png_structp out = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(out);
    if (setjmp(png_jmpbuf(out))) {
        png_destroy_write_struct(&out, &info);
        return false;
    }
    png_set_write_fn(out, &sink, count_bytes, flush_nothing);
    png_set_IHDR(out, info, rows.width, rows.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Level, strategy and filter have to be set before the first row, when compression starts.
    png_set_compression_level(out, c.level);
    png_set_compression_strategy(out, c.strategy);
    png_set_filter(out, PNG_FILTER_TYPE_BASE, c.filters);
    png_write_info(out, info);
    for (png_uint_32 y = 0; y < rows.height; ++y) png_write_row(out, rows.bytes.data() + rows.row * y);
    png_write_end(out, nullptr);
    png_destroy_write_struct(&out, &info);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_choices PICTURE.png\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 1;
    Rows rows;
    double t0 = now();
    bool ok = decode(f, rows);
    double decoding = now() - t0;
    // Closed before `ok` is tested, so a failed decode closes it too.
    std::fclose(f);
    if (!ok) return 1;
    // Millions of bytes of unpacked rows: 4000 x 3000 RGB is 12000 * 3000 / 1e6 = 36.
    double mb = double(rows.row) * rows.height / 1e6;
    std::printf("decode with libpng: %.3f s for %u x %u RGB (%.0f MB of rows)\n\n", decoding, unsigned(rows.width),
                unsigned(rows.height), mb);
    const Choice choices[] = {
        {"level 1, adaptive filters (libpng's choice at level 1)", 1, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY},
        {"level 1, no filter", 1, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY},
        {"level 1, Sub", 1, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY},
        {"level 1, Up", 1, PNG_FILTER_UP, Z_DEFAULT_STRATEGY},
        {"level 1, Paeth", 1, PNG_FILTER_PAETH, Z_DEFAULT_STRATEGY},
        {"level 1, Sub, run-length strategy (arrayconv mark's)", 1, PNG_FILTER_SUB, Z_RLE},
        {"level 1, Up, run-length strategy", 1, PNG_FILTER_UP, Z_RLE},
        {"level 1, no filter, run-length strategy", 1, PNG_FILTER_NONE, Z_RLE},
        {"level 3, Sub", 3, PNG_FILTER_SUB, Z_DEFAULT_STRATEGY},
        {"level 6 (zlib's default), adaptive filters", 6, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY},
    };
    std::printf("| encoding on one thread | seconds | MB | MB/s of rows |\n|---|---|---|---|\n");
    for (const Choice& c : choices) {
        // A new Sink for each choice starts its count at zero.
        Sink sink;
        double t = now();
        // A failure ends the run; table lines already printed stay.
        if (!encode(rows, c, sink)) return 1;
        t = now() - t;
        // The rate counts unpacked rows, not output: 36 MB in 0.5 s prints 72 however small the
        // PNG, so choices compare directly.
        std::printf("| %s | %.3f | %.1f | %.0f |\n", c.name, t, double(sink.bytes) / 1e6, mb / t);
    }
    return 0;
}
