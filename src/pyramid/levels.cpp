/*
 * Each row given to add_rows() runs down the chain by recursion: add_row() stores it for its
 * level, hand_on() passes ready batches to the sink, and reduce_into() joins two rows and calls
 * add_row() for the next level. One row of level 0 can so complete rows on several levels. Rows
 * must come in order from the top. A batch points into the level's own buffers, which are trimmed
 * once the sink returns, so a sink must copy what it keeps. TileRows::add() does that, holding
 * rows until a tile row and its overlap are there.
 */
#include "pyramid/levels.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

// Divides by 2^level, rounding up: a side of 5 gives 3, 2 and 1 at levels 1, 2 and 3. The sum is
// made in 64 bits because it can pass 32, and from level 32 on the divisor exceeds any side.
uint32_t level_side(uint32_t side, uint32_t level) {
    if (level >= 32) return 1;
    return uint32_t(std::max<uint64_t>(1, (uint64_t(side) + (uint64_t(1) << level) - 1) >> level));
}

// 5 x 3 goes to 3 x 2, 2 x 1 and 1 x 1, which makes 4 levels.
uint32_t levels_to_one_pixel(uint32_t width, uint32_t height) {
    uint32_t n = 1;
    while (level_side(width, n - 1) > 1 || level_side(height, n - 1) > 1) ++n;
    return n;
}

// 1000 x 600 with tiles of 256 takes 3 levels, the last 250 x 150. `tile` must be at least 1,
// since a side never falls below 1 and the loop would not end.
uint32_t levels_to_one_tile(uint32_t width, uint32_t height, uint32_t tile) {
    uint32_t n = 1;
    while (level_side(width, n - 1) > tile || level_side(height, n - 1) > tile) ++n;
    return n;
}

LevelChain::LevelChain(const LevelPlan& plan, BatchSink sink) : plan_(plan), sink_(std::move(sink)) {
    // Sized once, here: the recursion holds references to the elements, which a later resize could
    // break.
    levels_.resize(plan.levels);
    for (uint32_t l = 0; l < plan.levels; ++l) {
        levels_[l].width = level_side(plan.width, l);
        levels_[l].height = level_side(plan.height, l);
    }
}

bool LevelChain::add_rows(const uint8_t* pixels, const Mark* kinds, uint32_t count, std::string& error) {
    const size_t row = size_t(plan_.width) * plan_.channels;
    for (uint32_t k = 0; k < count; ++k)
        if (!add_row(0, pixels + row * k, kinds ? kinds + size_t(plan_.width) * k : nullptr, error)) return false;
    return true;
}

bool LevelChain::add_row(size_t l, const uint8_t* pixels, const Mark* kinds, std::string& error) {
    Level& level = levels_[l];
    const size_t row = size_t(level.width) * plan_.channels;
    // y is this row's index; `end` already counts the row when hand_on() reads it.
    const uint32_t y = level.end++;
    if (l >= plan_.first_level) {
        level.pixels.insert(level.pixels.end(), pixels, pixels + row);
        if (plan_.marks) level.raw.insert(level.raw.end(), kinds, kinds + level.width);
        if (!hand_on(l, error)) return false;
    }

    if (l + 1 == levels_.size()) return true;
    if (y % 2 == 0) {
        // Copied because the row given does not last: from level 1 on it lies in `reduced`, which
        // the next reduction overwrites.
        level.pending.assign(pixels, pixels + row);
        if (plan_.marks) level.pending_kinds.assign(kinds, kinds + level.width);
        const Mark* pending_kinds = plan_.marks ? level.pending_kinds.data() : nullptr;
        if (y + 1 == level.height)  // an odd last row
            return reduce_into(l, level.pending.data(), pending_kinds, nullptr, nullptr, error);
        return true;
    }
    return reduce_into(l, level.pending.data(), plan_.marks ? level.pending_kinds.data() : nullptr, pixels, kinds,
                       error);
}

bool LevelChain::hand_on(size_t l, std::string& error) {
    Level& level = levels_[l];
    const MarkDisplay& d = plan_.display;
    const uint32_t after = plan_.marks ? d.after() : 0;
    // With after() = 2 and 18 rows made, rows 0 to 15 are ready. Once the level's last row is in,
    // there is nothing below to wait for and all are ready.
    const uint32_t ready = level.end == level.height ? level.height : (level.end > after ? level.end - after : 0);
    // Holds back until a full batch is ready, except at the level's end, where the remainder goes.
    if (ready <= level.shown || (ready - level.shown < plan_.batch_rows && ready != level.height)) return true;
    const uint32_t count = ready - level.shown;
    if (plan_.marks)
        display_marks(d, level.raw.data(), level.width, level.height, level.raw_first, level.end, level.shown, ready,
                      level.kinds);
    LevelBatch batch{uint32_t(l), level.width, level.height, plan_.channels, level.shown, count, level.pixels.data(),
                     plan_.marks ? level.kinds.data() : nullptr};
    bool ok = sink_(batch, error);
    level.pixels.erase(level.pixels.begin(),
                       level.pixels.begin() + std::ptrdiff_t(size_t(count) * level.width * plan_.channels));
    level.shown = ready;
    // The rows a later batch's display still reaches.
    const uint32_t keep = ready > d.before() ? ready - d.before() : 0;
    if (plan_.marks && keep > level.raw_first) {
        level.raw.erase(level.raw.begin(), level.raw.begin() + std::ptrdiff_t(size_t(keep - level.raw_first) * level.width));
        level.raw_first = keep;
    }
    return ok;
}

bool LevelChain::reduce_into(size_t l, const uint8_t* a, const Mark* ka, const uint8_t* b, const Mark* kb,
                             std::string& error) {
    const Level& from = levels_[l];
    const uint32_t w = from.width, ch = plan_.channels, half = level_side(w, 1);
    Level& to = levels_[l + 1];
    to.reduced.resize(size_t(half) * ch);
    uint8_t* px = to.reduced.data();
    for (uint32_t i = 0; i < half; ++i) {
        // For w = 5 the last i is 2 and x0 = x1 = 4: one column, which n then counts once.
        const uint32_t x0 = 2 * i, x1 = std::min(2 * i + 1, w - 1);
        const uint32_t n = (x1 > x0 ? 2 : 1) * (b ? 2 : 1);
        for (uint32_t c = 0; c < ch; ++c) {
            uint32_t sum = a[x0 * ch + c] + (x1 > x0 ? a[x1 * ch + c] : 0);
            if (b) sum += b[x0 * ch + c] + (x1 > x0 ? b[x1 * ch + c] : 0);
            // Adding n / 2 rounds halves up: 10, 10, 11 and 11 give (42 + 2) / 4 = 11.
            px[i * ch + c] = uint8_t((sum + n / 2) / n);
        }
    }
    if (!ka) return add_row(l + 1, px, nullptr, error);
    to.reduced_kinds.resize(half);
    Mark* kd = to.reduced_kinds.data();
    for (uint32_t i = 0; i < half; ++i) {
        const uint32_t x0 = 2 * i, x1 = std::min(2 * i + 1, w - 1);
        Mark k = higher_mark(ka[x0], ka[x1]);
        if (kb) k = higher_mark(k, higher_mark(kb[x0], kb[x1]));
        kd[i] = k;
    }
    return add_row(l + 1, px, kd, error);
}

bool LevelChain::finish(std::string& error) {
    // Levels below first_level are checked too, since their rows are counted though not handed on.
    for (const Level& level : levels_)
        if (level.end != level.height) {
            error = "the picture ended early";
            return false;
        }
    return true;
}

TileRows::TileRows(uint32_t levels, uint32_t tile, uint32_t overlap, TileRowSink sink)
    : tile_(tile), overlap_(overlap), sink_(std::move(sink)), levels_(levels) {}

bool TileRows::add(const LevelBatch& batch, std::string& error) {
    Level& level = levels_[batch.level];
    LevelRows& r = level.rows;
    // A level's first batch sets its sizes, which the later ones rely on.
    if (batch.first == 0) {
        r.level = batch.level;
        r.width = batch.width;
        r.height = batch.height;
        r.channels = batch.channels;
    }
    const size_t row = size_t(r.width) * r.channels;
    r.pixels.insert(r.pixels.end(), batch.pixels, batch.pixels + row * batch.count);
    // Marks are copied for every row, so the batches must come from a chain with marks.
    r.kinds.insert(r.kinds.end(), batch.kinds, batch.kinds + size_t(r.width) * batch.count);
    r.end += batch.count;
    // Tile rows complete with these rows.
    const uint32_t t = tile_, o = overlap_;
    // With tiles of 256 and an overlap of 1, tile row 0 waits for 257 rows; in a level of 300
    // rows, tile row 1 waits for all 300. One batch may complete several tile rows where tiles are
    // small.
    while (uint64_t(level.tile_row) * t < r.height &&
           r.end >= std::min<uint64_t>(r.height, uint64_t(level.tile_row + 1) * t + o)) {
        if (!sink_(r, level.tile_row, error)) return false;
        ++level.tile_row;
        // After tile row 0 this is 255, as tile row 1 reaches one row above its start at 256.
        uint64_t keep = uint64_t(level.tile_row) * t >= o ? uint64_t(level.tile_row) * t - o : 0;
        if (keep > r.first) {
            // After the last tile row `keep` can lie past the rows held (511 in a level of 300),
            // so the drop stops at `end`.
            uint32_t drop = uint32_t(std::min<uint64_t>(keep, r.end) - r.first);
            r.pixels.erase(r.pixels.begin(), r.pixels.begin() + std::ptrdiff_t(size_t(drop) * row));
            r.kinds.erase(r.kinds.begin(), r.kinds.begin() + std::ptrdiff_t(size_t(drop) * r.width));
            r.first += drop;
        }
    }
    return true;
}
