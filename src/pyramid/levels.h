// A picture and its mark kinds reduced level by level while its rows stream through: each level's
// rows go on in small batches as soon as they are made, so memory follows a few rows on each
// level, not the picture. TileRows gathers them into rows of tiles for a writer that needs whole
// tiles.
//
// Level 0 is the full picture; level n + 1 halves level n, rounding up (an odd last column or row
// is reduced from what there is). A reduced pixel is the rounded mean of the up to 2 x 2 pixels it
// covers, and takes the highest of their marks (higher_mark), so a mark stays visible at every level.
// The marks reduced are those before the display; each level's batches carry them as shown at
// that level (marks/display.h), so that a level is the review of its size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "marks/display.h"
#include "marks/mark.h"

// Rows [first, first + count) of one level.
struct LevelBatch {
    uint32_t level = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t first = 0;
    uint32_t count = 0;
    const uint8_t* pixels = nullptr;  // width x channels bytes a row
    const Mark* kinds = nullptr;      // width marks a row, as shown; null in a chain without marks
};

struct LevelPlan {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t levels = 1;       // level 0 to levels - 1
    uint32_t batch_rows = 16;  // rows a batch holds (fewer at a level's end)
    uint32_t first_level = 0;  // the levels above it are made but not handed on
    bool marks = true;         // false: pixels alone, the marks given as null
    MarkDisplay display;       // the marks as each level shows them
};

// Sizes of each level.
uint32_t level_side(uint32_t side, uint32_t level);
// Levels down to 1 x 1 pixel (Deep Zoom).
uint32_t levels_to_one_pixel(uint32_t width, uint32_t height);
// Levels down to the first that fits one tile (at least 1).
uint32_t levels_to_one_tile(uint32_t width, uint32_t height, uint32_t tile);

using BatchSink = std::function<bool(const LevelBatch& batch, std::string& error)>;

class LevelChain {
public:
    LevelChain(const LevelPlan& plan, BatchSink sink);
    // The next `count` rows of level 0: pixels (width x channels bytes a row) and marks before the
    // display (width a row; null without marks).
    bool add_rows(const uint8_t* pixels, const Mark* kinds, uint32_t count, std::string& error);
    // After the last row: every level is complete (a chain with all rows in has already handed
    // everything on; this checks it).
    bool finish(std::string& error);

private:
    struct Level {
        uint32_t width = 0, height = 0;
        uint32_t end = 0;               // rows made so far
        uint32_t shown = 0;             // rows handed on so far
        std::vector<uint8_t> pixels;    // rows [shown, end)
        uint32_t raw_first = 0;         // the first row of `raw`
        std::vector<Mark> raw;          // rows [raw_first, end) before the display
        std::vector<Mark> kinds;        // the batch's marks as shown
        // An even row waiting for its odd partner.
        std::vector<uint8_t> pending;
        std::vector<Mark> pending_kinds;
        // The row just reduced into this level.
        std::vector<uint8_t> reduced;
        std::vector<Mark> reduced_kinds;
    };
    bool add_row(size_t level, const uint8_t* pixels, const Mark* kinds, std::string& error);
    // Hands on the rows whose marks can be shown: those whose display reaches rows made already.
    bool hand_on(size_t level, std::string& error);
    // Row a and row b (null for an odd last row) of level l to one row of l + 1.
    bool reduce_into(size_t level, const uint8_t* a, const Mark* a_kinds, const uint8_t* b, const Mark* b_kinds,
                     std::string& error);

    LevelPlan plan_;
    BatchSink sink_;
    std::vector<Level> levels_;
};

// The rows of one level that a row of tiles needs.
struct LevelRows {
    uint32_t level = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t first = 0;             // the first row held
    uint32_t end = 0;               // one past the last row held
    std::vector<uint8_t> pixels;    // rows [first, end), width x channels bytes each
    std::vector<Mark> kinds;        // rows [first, end), width marks each
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y - first) * width + x) * channels; }
    const Mark* kind(uint32_t x, uint32_t y) const { return kinds.data() + size_t(y - first) * width + x; }
};

// Called with a level's rows once its tile row `tile_row` is complete: the rows held cover
// [tile_row x tile - overlap, (tile_row + 1) x tile + overlap), cut at the picture's edges.
using TileRowSink = std::function<bool(const LevelRows& rows, uint32_t tile_row, std::string& error)>;

// Each level's batches gathered into rows of tiles.
class TileRows {
public:
    TileRows(uint32_t levels, uint32_t tile, uint32_t overlap, TileRowSink sink);
    bool add(const LevelBatch& batch, std::string& error);

private:
    struct Level {
        LevelRows rows;
        uint32_t tile_row = 0;  // the next tile row to hand on
    };
    uint32_t tile_, overlap_;
    TileRowSink sink_;
    std::vector<Level> levels_;
};
