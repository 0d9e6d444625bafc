// A picture and its mark kinds reduced level by level while its rows stream through, each level
// cut into rows of tiles as soon as their rows are in: memory follows a row of tiles on each
// level, not the picture.
//
// Level 0 is the full picture; level n + 1 halves level n, rounding up (an odd last column or row
// is reduced from what there is). A reduced pixel is the rounded mean of the up to 2 x 2 pixels it
// covers, and takes the highest mark kind among them, so a mark stays visible at every level.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The rows of one level that a row of tiles needs.
struct LevelRows {
    uint32_t level = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t first = 0;             // the first row held
    uint32_t end = 0;               // one past the last row held
    std::vector<uint8_t> pixels;    // rows [first, end), width x channels bytes each
    std::vector<uint8_t> kinds;     // rows [first, end), width bytes each
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y - first) * width + x) * channels; }
    const uint8_t* kind(uint32_t x, uint32_t y) const { return kinds.data() + size_t(y - first) * width + x; }
};

struct LevelPlan {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 3;
    uint32_t tile = 256;
    uint32_t overlap = 0;  // rows and columns a tile takes from each neighbour
    uint32_t levels = 1;   // level 0 to levels - 1
};

// Sizes of each level.
uint32_t level_side(uint32_t side, uint32_t level);
// Levels down to 1 x 1 pixel (Deep Zoom).
uint32_t levels_to_one_pixel(uint32_t width, uint32_t height);
// Levels down to the first that fits one tile (at least 1).
uint32_t levels_to_one_tile(uint32_t width, uint32_t height, uint32_t tile);

// Called with a level's rows once its tile row `tile_row` is complete: the rows held cover
// [tile_row x tile - overlap, (tile_row + 1) x tile + overlap), cut at the picture's edges.
using TileRowSink = std::function<bool(const LevelRows& rows, uint32_t tile_row, std::string& error)>;

class LevelChain {
public:
    LevelChain(const LevelPlan& plan, TileRowSink sink);
    // The next `count` rows of level 0: pixels (width x channels bytes a row) and kinds (width).
    bool add_rows(const uint8_t* pixels, const uint8_t* kinds, uint32_t count, std::string& error);
    // After the last row: every level is complete (a chain with all rows in has already emitted
    // everything; this checks it).
    bool finish(std::string& error);

private:
    struct Level {
        LevelRows rows;
        uint32_t tile_row = 0;          // the next tile row to emit
        std::vector<uint8_t> pending;   // an even row waiting for its odd partner (pixels then kinds)
        bool has_pending = false;
    };
    bool add_row(size_t level, const uint8_t* pixels, const uint8_t* kinds, std::string& error);
    bool reduce_into(size_t level, const uint8_t* a, const uint8_t* b, std::string& error);

    LevelPlan plan_;
    TileRowSink sink_;
    std::vector<Level> levels_;
    std::vector<uint8_t> scratch_;
};
