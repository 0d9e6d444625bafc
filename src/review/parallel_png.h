// A PNG writer that compresses bands of rows on several threads at once. Each band is filtered
// (Sub) and deflated on its own (zlib level 1, run-length strategy), ending on a byte boundary
// with a sync flush, so the bands joined in order are one valid zlib stream: the picture is one
// ordinary PNG that every reader opens. libpng writes the signature, IHDR and the chunks around
// the data. Measured in docs/mark.md: this is where a review picture spends most of its time.
#pragma once

#include <memory>
#include <string>

#include "arrayfile/fileio.h"
#include "imageio/image.h"

// 8-bit gray or RGB `shape`; `threads` bands are compressed at once (1: in the caller's thread).
std::unique_ptr<ImageWriter> parallel_png_writer(OutputFile& out, const ImageInfo& shape, unsigned threads,
                                                 std::string& error);
