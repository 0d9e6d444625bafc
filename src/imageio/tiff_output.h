// A libtiff handle that writes into an OutputFile, for writers of TIFF layouts of their own (the
// pyramids); pictures go through image.h's writer. libtiff's messages are kept, never printed.
#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

#include "platform/fileio.h"

class TiffOutput {
public:
    virtual ~TiffOutput() = default;
    virtual TIFF* tif() = 0;
    // The first error libtiff reported, the failed write's reason, or `fallback`.
    virtual std::string error(const char* fallback) = 0;
};

// Null where libtiff cannot start the file. BigTIFF where `big`.
std::unique_ptr<TiffOutput> open_tiff_output(OutputFile& out, bool big);
