// Stacks: the pages of a multi-page TIFF as the frames (and channels and slices) of a time-lapse,
// and writers that take a picture a frame: a multi-page TIFF, a movie, an animated WebP.
//
// ImageJ describes a hyperstack in page 0's ImageDescription, one "key=value" a line:
//   ImageJ=1.54f  images=60  channels=2  slices=1  frames=30  hyperstack=true  finterval=0.5
// Its pages run channel fastest, then slice, then frame (ImageJ's order CZT), so frame t, slice z,
// channel c is page (t x slices + z) x channels + c. A stack that says slices and no frames is the
// classic Z/T mix-up of a time-lapse; its slices are taken as the frames, and the caller can say so.
//
// Writing, a frame at a time:
//   std::unique_ptr<StackWriter> w = create_stack_writer(out, "movie.mp4", shape, options, error);
//   for every frame: w->write_rows(rows, n, error) until shape.height rows, then w->end_frame(error)
//     (or, where w->any_order(), w->write_frame(k, pixels, error) for each frame k, on any thread)
//   w->finish(error); then commit `out`
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/image.h"

struct StackLayout {
    uint32_t pages = 1;
    bool imagej = false;  // page 0 has ImageJ's description
    uint32_t channels = 1, slices = 1, frames = 1;
    bool slices_as_frames = false;  // it says slices=N and no frames: the slices are the frames
    double frame_interval = 0;      // finterval=, 0 when not given
    std::string description;        // page 0's ImageDescription, as it is
    PageOffsets page_offsets;       // a TIFF's pages (ReadOptions::page_offsets); empty otherwise
    uint64_t unlisted_stride = 0;   // ReadOptions::unlisted_stride
    // The time points, and the page of frame t's channel c (slice 0).
    uint32_t time_points() const;
    uint32_t page_of(uint32_t frame, uint32_t channel) const;
};

// The layout of `description` for a file of `pages` pages. A description that is not ImageJ's,
// or whose counts do not multiply to the pages, makes every page a frame of one channel.
StackLayout parse_stack_layout(const std::string& description, uint32_t pages);

// The layout of the picture at `path`: a TIFF's pages and page 0's description; any other
// picture is one page. False with `error` (without the path) when a TIFF cannot be opened. A TIFF
// of one listed page whose ImageJ description counts more, and which holds them uncompressed one
// after another from page 0's pixels on, has those pages too (ImageJ writes no directory past
// page 0's in a stack past 4 GiB, and tifffile's imagej=True does the same).

bool read_stack_layout(const std::string& path, StackLayout& layout, std::string& error);
// Whether the picture at `path` is a TIFF of two or more readable pages, from its first two
// directories alone.
bool has_pages(const std::string& path);

// ImageJ's description of a stack of `frames` pages (each frame one page), keeping the other lines
// of `original` (unit, spacing, finterval, ...).
std::string frames_description(const std::string& original, uint32_t channels, uint32_t slices, uint32_t frames);

// What a stack writer is made for.
struct StackShape {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = kRgb;  // kGray or kRgb, 8-bit
    uint32_t frames = 0;       // pages a TIFF will hold (its size decides BigTIFF)
    double fps = 10;           // movies and WebP
    std::string description;   // a TIFF's ImageDescription on page 0; empty for none
};

class StackWriter {
public:
    virtual ~StackWriter() = default;
    // Rows of the frame being written, from its top; shape.height rows a frame.
    virtual bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) = 0;
    virtual bool end_frame(std::string& error) = 0;
    // A writer that has laid out every frame's place (a TIFF in a file) takes whole frames in any
    // order, from any thread at once, through write_frame, in place of write_rows and end_frame.
    virtual bool any_order() const { return false; }
    virtual bool write_frame(uint32_t, const uint8_t*, std::string& error) {
        error = "frames are written in order";
        return false;
    }
    // After the last frame: completes the file. Does not commit `out`.
    virtual bool finish(std::string& error) = 0;
};

enum class StackFormat {
    tiff,  // a page a frame
    mp4,   // H.264
    webm,  // VP9
    webp,  // animated, lossless
};

// Null with `error` for a shape the format cannot take.
std::unique_ptr<StackWriter> create_stack_writer(OutputFile& out, StackFormat format, const StackShape& shape,
                                                 std::string& error);

// One frame of a stack writer as an ImageWriter, so that whatever writes a picture band by band can
// write a frame: finish() ends the frame.
class FrameRows final : public ImageWriter {
public:
    explicit FrameRows(StackWriter& stack) : stack_(stack) {}
    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        return stack_.write_rows(rows, count, error);
    }
    bool finish(std::string& error) override { return stack_.end_frame(error); }

private:
    StackWriter& stack_;
};

// Where the writers of stacks live (not for use outside src/imageio).
std::unique_ptr<StackWriter> tiff_stack_writer(OutputFile& out, const StackShape& shape, std::string& error);
std::unique_ptr<StackWriter> movie_writer(OutputFile& out, bool vp9, const StackShape& shape, std::string& error);
std::unique_ptr<StackWriter> webp_writer(OutputFile& out, const StackShape& shape, std::string& error);
// Whether the TIFF at `path` is a pyramid whose levels are its pages (a generic pyramid, an Aperio
// slide), from its first three pages.
bool tiff_is_pyramid(const std::string& path);
// Where a TIFF's pages start, in one walk of its chain (ReadOptions::page_offsets), and page 0's
// ImageDescription ("" when it has none). The walk stops at `most` pages.
bool tiff_page_offsets(const std::string& path, PageOffsets& offsets, std::string& description, std::string& error,
                       size_t most = SIZE_MAX);
// The bytes from one page's pixels to the next's when the file's page 0 is stored uncompressed in
// strips that follow each other and the file holds `images` such pages from there on; else 0.
uint64_t tiff_unlisted_stride(const std::string& path, uint64_t images);
