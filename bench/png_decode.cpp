// The floor under a review of a PNG: libpng decoding its rows as stored, one row at a time into one
// buffer, as the review's reading thread does, and nothing else.
//   png_decode PICTURE.png    prints the seconds
#include <png.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    FILE* f = argc == 2 ? std::fopen(argv[1], "rb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "usage: png_decode PICTURE.png\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> row;
    // libpng reports errors by longjmp here; `row` is sized before any call that can fail after it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fprintf(stderr, "png_decode: %s: not a usable PNG\n", argv[1]);
        return 1;
    }
    png_init_io(png, f);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
