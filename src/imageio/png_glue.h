// What the PNG reader and writer share of libpng: its error, warning and I/O callbacks over the
// project's ByteSource and OutputFile. libpng reports errors by longjmp to the setjmp of the
// function that called it; those functions create no object with a destructor, so the jump skips
// nothing.
#pragma once

#include <png.h>

#include "imageio/byte_source.h"
#include "platform/fileio.h"

// The ancillary chunks that libpng passes over unread, as it does chunks it does not know (their
// CRCs are still checked): none changes the pixels read here, and libpng allocates a text or
// profile chunk's whole length before it reads a byte of it, 2 GiB where a 57-byte file says so.
inline constexpr png_byte kPassedOver[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                          "sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";
inline constexpr int kPassedOverCount = 18;

struct PngContext {
    ByteSource* src = nullptr;
    OutputFile* out = nullptr;
    char message[256] = "";
};

// The message is kept in the PngContext given as libpng's error pointer.
[[noreturn]] void on_png_error(png_structp png, png_const_charp text);
// Warnings (a colour profile libpng dislikes, a damaged ancillary chunk it skips) leave the pixels.
void on_png_warning(png_structp png, png_const_charp text);
void read_png_source(png_structp png, png_bytep data, size_t n);
void write_png_output(png_structp png, png_bytep data, size_t n);
void flush_png_nothing(png_structp png);
