// What the JPEG reader and writer share: libjpeg's error manager, which reports by longjmp to the
// setjmp of the function that called libjpeg (those functions create no object with a
// destructor), keeping the message instead of printing it. Not for use outside src/imageio.
#pragma once

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>

// The bytes read from the source or written to the output at a time.
constexpr size_t kJpegBufferBytes = 64 << 10;

struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
};

// Ends libjpeg's call with `text` as the error.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo, const char* text);

// Errors, and the warnings that mean data is missing or damaged, end the call; nothing is printed.
void install_jpeg_errors(JpegErrors& err);
