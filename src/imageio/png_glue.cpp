/*
 * Lets libpng read and write through a PngContext; a short read or failed write ends, by way of
 * png_error, in on_png_error's jump.
 */
#include "imageio/png_glue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void on_png_error(png_structp png, png_const_charp text) {
    auto* c = static_cast<PngContext*>(png_get_error_ptr(png));
    // Copied before the jump, which abandons the stack frame holding write_png_output's text;
    // anything past 255 bytes is cut.
    std::snprintf(c->message, sizeof c->message, "%s", text);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void read_png_source(png_structp png, png_bytep data, size_t n) {
    auto* c = static_cast<PngContext*>(png_get_io_ptr(png));
    if (c->src->read(data, n) != n) png_error(png, "the file ends early (truncated)");
}

void write_png_output(png_structp png, png_bytep data, size_t n) {
    auto* c = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!output_write(*c->out, data, n)) {
        char text[200];
        std::snprintf(text, sizeof text, "cannot write the output: %s", std::strerror(errno));
        // Does not return, so libpng cannot carry on as if the bytes were written.
        png_error(png, text);
    }
}

void flush_png_nothing(png_structp) {}
