// The libtiff client that every TIFF reader and writer here goes through: a handle reading our
// ByteSource or writing an OutputFile, whose errors are kept, never printed, and the held bytes of a
// stack being laid out. Not for use outside src/imageio.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/image.h"
#include "imageio/byte_source.h"
#include "platform/fileio.h"

struct HeldBytes {
    uint64_t at;
    std::vector<uint8_t> bytes;
};

// What a libtiff handle reads from or writes to, and the first error it reported.
struct TiffStream {
    TiffStream();
    ~TiffStream();
    TiffStream(const TiffStream&) = delete;
    TiffStream& operator=(const TiffStream&) = delete;

    ByteSource* src = nullptr;
    OutputFile* out = nullptr;
    uint64_t pos = 0;
    char message[256] = "";
    // The first header_size bytes as the handle reads them (none: as stored): point_header_at.
    uint8_t header[16] = {};
    size_t header_size = 0;
    // Reading an unlisted page: the bytes of page 0's pixels, [shift_from, shift_end), are read
    // `shift` bytes further on.
    uint64_t shift_from = 0, shift_end = 0, shift = 0;
    // Writing: the end of what is written or placed. While a stack is laid out, what is written is
    // held in `held` (in the file's order) for the frames' writers to write with their pixels, and
    // while `placing`, writes only take their place, its offset added to `placed`: the strips. The
    // strips go one after another from `data_at` to `data_end`, and the directories after them.
    uint64_t end = 0;
    bool placing = false;
    std::vector<uint64_t>* placed = nullptr;
    std::vector<HeldBytes>* held = nullptr;
    uint64_t data_at = 0, data_end = 0;
};

// Makes a handle opened on `s` take the directory at `offset` for the file's first, so that it
// opens on that page. False where the offset cannot stand in the header.
bool point_header_at(TiffStream& s, uint64_t offset);

// A handle on `stream` (libtiff's mode letters), null where libtiff cannot start it (the stream's
// message says why).
TIFF* open_tiff_handle(TiffStream& stream, const char* mode);

// The first error libtiff reported, the failed write's reason, or `fallback`.
std::string tiff_stream_error(const TiffStream& stream, const char* fallback);

// The directory offset of every page, from the current (first) page on, in one walk of the chain.
// False when a directory in the chain cannot be read: `offsets` then holds the pages before it,
// and the handle's error says why. Each directory is read whole, strip offsets left for later (the
// handle's "O"), so the walk costs the directories' bytes, not the pages'. It stops at `most` pages.
bool walk_tiff_pages(TIFF* tif, PageOffsets& offsets, size_t most = SIZE_MAX);

// One libtiff handle on one page.
struct TiffHandle {
    TiffStream stream;
    TIFF* tif = nullptr;
    ~TiffHandle() {
        if (tif) TIFFClose(tif);
    }
};
