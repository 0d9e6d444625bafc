// The pixels of a non-interlaced PNG without libpng, at about twice its speed: the IDAT chunks
// read and checked here (each must be named IDAT, no longer than libpng allows one, its CRC
// right), the zlib stream inflated by ISA-L on a worker beside the reader, and the rows unfiltered
// by the reader's own thread as it takes them. Whatever it meets that a plain stream does not
// hold (a damaged chunk, another chunk before the stream's end, an error anywhere in the stream or
// its check, a filter that does not exist) makes rows() false: the caller then hands the picture
// to libpng, whose defaults decide what is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "imageio/byte_source.h"
#include "platform/pool.h"

struct inflate_state;

// A PNG's rows as stored: samples packed into bytes, 16-bit ones big-endian.
struct PngLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 1;  // stored: 1 gray or palette indices, 2 gray + alpha, 3 RGB, 4 RGBA
    uint32_t depth = 8;     // bits a sample: 1, 2, 4, 8 or 16
};

class IdatRows {
public:
    // `src` stands at the data of the first IDAT chunk, `length` bytes, whose header has been read.
    // Null where the stream's own header is one for libpng: a preset dictionary, a bad check, a
    // method other than deflate or a window above 32 KiB, or a first chunk too short to hold it.
    static std::unique_ptr<IdatRows> open(ByteSource& src, const PngLayout& layout, uint32_t length);
    IdatRows(ByteSource& src, const PngLayout& layout, uint32_t length, unsigned window_bits);
    ~IdatRows();  // ends the inflate
    IdatRows(const IdatRows&) = delete;
    IdatRows& operator=(const IdatRows&) = delete;

    // Bytes of a stored row, without its filter byte.
    uint64_t row_bytes() const { return row_; }
    // The next `count` rows as stored, unfiltered, one after the other in `out`. With the last
    // row, also the stream's end and its chunk's CRC. False where libpng must decide.
    bool rows(uint8_t* out, uint32_t count);

private:
    struct Slot {
        std::vector<uint8_t> bytes;  // rows with their filter bytes, as inflated
        uint32_t rows = 0;
    };
    void inflate_beside();
    bool fill(Slot& slot);
    bool finish();
    bool more_input();
    bool next_chunk();
    bool end_chunk();
    bool take_slot();
    void release_slot();

    ByteSource& src_;
    PngLayout layout_;
    uint64_t row_ = 0;
    uint32_t pixel_bytes_ = 1;  // what the filters look back, at least a byte
    uint64_t chunk_limit_ = 0;  // libpng's bound on an IDAT chunk's length for this picture

    // The inflating side (the worker's, or the reader's where no worker could be had).
    std::unique_ptr<inflate_state> state_;
    std::vector<uint8_t> input_;
    uint64_t chunk_left_ = 0;  // data of the current chunk not yet read
    uint32_t crc_ = 0;         // of the current chunk so far
    uint32_t rows_inflated_ = 0;
    uint32_t slot_rows_ = 1;

    // Slots filled in turn: the worker fills slot k while the reader takes slot k - 1.
    static constexpr unsigned kSlots = 4;
    Slot slots_[kSlots];
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t filled_ = 0;    // slots filled so far
    uint64_t released_ = 0;  // slots the reader is done with
    bool failed_ = false;    // the inflating side met what libpng must decide
    bool stop_ = false;
    bool beside_ = false;    // the inflating runs on a worker

    // The reading side.
    uint64_t taken_ = 0;     // slots taken so far; the slot in use is taken_ - 1
    uint32_t slot_row_ = 0;  // its next row
    bool holding_ = false;   // a slot is in use
    std::vector<uint8_t> prior_;  // the row before, unfiltered (zeros above the first)

    TaskGroup group_;
};
