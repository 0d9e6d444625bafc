/*
 * Writes the folder of a zoomable picture: tile pyramids of the picture and of its marks, scripts
 * holding the data, and the copied page. Rows enter ZoomWriter through write_band, a LevelChain
 * turns them into batches for each level, and write_batch spreads each batch over the open tiles,
 * which feed encodes in parallel. ZoomTiles ties the steps together: zoom_writer fills in its
 * size, settings and level count, the writer adds the marks tiles found, and write_zoom_page puts
 * them into review-data.js, so the page comes after the writer's finish. The detections, their
 * density map and their outlines use no state of the pyramids and are streamed to files of their
 * own.
 */
#include "pyramid/zoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>

#include "platform/folder.h"
#include "platform/pool.h"
#include "platform/version.h"
#include "pyramid/levels.h"
#include "marks/palette.h"

namespace {

// The Format value doubles as the tiles' file extension in Deep Zoom, so it has to be the same
// name that feed puts at the end of its file names. Width and Height are those of the full
// picture, from which a viewer works out the levels.
std::string dzi_text(const ZoomTiles& t, const char* format) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
           std::string(format) + "\" Overlap=\"" + std::to_string(t.settings.overlap) + "\" TileSize=\"" +
           std::to_string(t.settings.tile_size) + "\">\n  <Size Width=\"" + std::to_string(t.width) +
           "\" Height=\"" + std::to_string(t.height) + "\"/>\n</Image>\n";
}

// The tiles of a Deep Zoom level are encoded as their rows arrive, a batch of rows at a time on
// the threads at hand: what is held is a batch of rows and each open tile's codec, not a row of
// tiles on every level, which a wide picture makes large.
class ZoomWriter final : public BandSink {
public:
    // The levels and the chain are built from `tiles`, so its size, level count and settings must
    // be filled in before construction. The chain's callback holds `this`, so the writer has to
    // stay at one address for its whole life.
    ZoomWriter(int dir_fd, uint32_t channels, const Palette& palette, ZoomTiles& tiles)
        : dir_fd_(dir_fd), channels_(channels), palette_(palette), tiles_(tiles), levels_(tiles.levels),
          chain_(LevelPlan{tiles.width, tiles.height, channels, tiles.levels, kBatchRows, 0, true, tiles.settings.display},
                 [this](const LevelBatch& batch, std::string& error) { return write_batch(batch, error); }) {
        // The marks tiles' palette: entry c is the colour of the mark whose code is c, painted by
        // the one painter; the codes that carry a colour index of the palette's classes, and those
        // below them, are all the tiles can hold.
        classes_ = uint32_t(std::min<size_t>(palette.classes.size(), kMarkColours));
        // This count bounds the loop below and is also the palette size handed to each marks codec
        // in feed.
        entries_ = int(Mark::codes_up_to(classes_));
        for (int c = 0; c < entries_; ++c) {
            const Mark m = Mark::from_code(uint8_t(c));
            // Codes that are not a mark of a known kind get alpha 0, so the picture shows through
            // them.
            alphas_[c] = m.marked() && m.known() ? 255 : 0;
            // Painting a row of one mark yields its three colour bytes: code 5 fills bytes 15 to
            // 17.
            paint_rgb(colours_ + 3 * c, &m, 1, palette_);
        }
    }

    // Must succeed before the first rows come in, since feed creates files inside these folders
    // from several threads and makes no folder itself. Both trees get a folder for each level,
    // even a level that ends up without a marks tile.
    bool start(std::string& error) {
        if (!make_folder(dir_fd_, "picture_files", error) || !make_folder(dir_fd_, "marks_files", error)) return false;
        for (uint32_t l = 0; l < tiles_.levels; ++l)
            if (!make_folder(dir_fd_, "picture_files/" + std::to_string(l), error) ||
                !make_folder(dir_fd_, "marks_files/" + std::to_string(l), error))
                return false;
        return true;
    }

    bool write_band(const uint8_t* pixels, const Mark* kinds, uint32_t count, std::string& error) override {
        return chain_.add_rows(pixels, kinds, count, error);
    }

    // The chain is finished first, so the two descriptors appear only once its last step has
    // succeeded. The marks are PNG whatever format the picture has, as they need a palette with
    // transparency.
    bool finish(std::string& error) override {
        if (!chain_.finish(error)) return false;
        std::string picture = dzi_text(tiles_, tile_format_name(tiles_.settings.format));
        std::string marks = dzi_text(tiles_, "png");
        return write_new_file(dir_fd_, "picture.dzi", picture.data(), picture.size(), error) &&
               write_new_file(dir_fd_, "marks.dzi", marks.data(), marks.size(), error);
    }

private:
    // Rows a batch holds: a JPEG row of MCUs at most (16 rows), so no codec waits on the next.
    static constexpr uint32_t kBatchRows = 16;

    // Both codecs start out null: the picture's is made with the tile's first rows, the marks'
    // with its first mark. Within a batch one work item alone touches a tile, so it needs no lock.
    struct OpenTile {
        std::unique_ptr<TileStream> picture, marks;
        uint32_t unmarked = 0;  // rows before the first mark, not yet given to the marks' codec
        bool marked = false;
    };
    // A row of tiles that has begun and not ended: rows [y0, y1) of its level.
    struct OpenRow {
        // The bounds include the overlap. With tiles of 254 and an overlap of 1, row 0 covers [0,
        // 255) and row 1 covers [253, 509), so level rows 253 and 254 go to both.
        uint32_t index = 0, y0 = 0, y1 = 0;
        std::vector<OpenTile> tiles;
    };
    struct Level {
        std::deque<OpenRow> open;  // at most two: the overlap belongs to both
        uint32_t next = 0;         // the next tile row to open
    };

    // Runs in three steps: open the tile rows this batch reaches, feed the batch to each open tile
    // in parallel, then drop the rows that are complete. A level's batches must arrive from the
    // top down without gaps, because the codecs take their rows in order.
    bool write_batch(const LevelBatch& batch, std::string& error) {
        const ZoomSettings& s = tiles_.settings;
        const uint32_t t = s.tile_size, o = s.overlap;
        Level& level = levels_[batch.level];
        // Division rounded up, in 64 bits so the sum cannot wrap: a width of 1000 with tiles of
        // 254 gives 4 columns, the last one narrower.
        const uint32_t columns = uint32_t((uint64_t(batch.width) + t - 1) / t);
        const uint32_t end = batch.first + batch.count;
        while (uint64_t(level.next) * t < batch.height) {
            // Signed arithmetic, as row 0 would start at minus the overlap and is cut to 0.
            const uint32_t y0 = uint32_t(std::max<int64_t>(0, int64_t(level.next) * t - o));
            // A batch of rows 240 to 255 has an end of 256, so it opens tile row 1, which starts
            // at 253, while row 0 still waits for its last rows.
            if (y0 >= end) break;
            OpenRow row;
            row.index = level.next++;
            row.y0 = y0;
            row.y1 = uint32_t(std::min<uint64_t>(batch.height, uint64_t(row.index + 1) * t + o));
            row.tiles.resize(columns);
            level.open.push_back(std::move(row));
        }
        // The deque must not change while the threads run, since they hold references into it;
        // rows are opened before this point and dropped after it. Items count along the columns
        // first: with 4 columns, item 5 is column 1 of the second open row.
        const size_t open = level.open.size();
        auto one = [&](size_t item, std::string& why) {
            return feed(batch, level.open[item / columns], uint32_t(item % columns), why);
        };
        if (!run_parallel(open * columns, s.threads, one, error)) return false;
        // The chain counts levels down from the full picture, Deep Zoom counts them up to it: with
        // 11 levels, batch level 0 is Deep Zoom level 10.
        const uint32_t dzi_level = tiles_.levels - 1 - batch.level;
        // By now feed has written the files of these rows, as it closes a tile on the same
        // condition. The list is filled here, after the parallel part, so it needs no lock and
        // runs by row, then column, whichever thread finished first.
        while (!level.open.empty() && level.open.front().y1 <= end) {
            const OpenRow& done = level.open.front();
            std::vector<uint32_t>& list = tiles_.marks_tiles[dzi_level];
            for (uint32_t c = 0; c < columns; ++c)
                if (done.tiles[c].marked) {
                    list.push_back(c);
                    list.push_back(done.index);
                }
            level.open.pop_front();
        }
        return true;
    }

    // The batch's rows of one open tile; the tile's files once its last row is in.
    bool feed(const LevelBatch& batch, OpenRow& row, uint32_t c, std::string& why) {
        const ZoomSettings& s = tiles_.settings;
        // The rows shared by batch and tile. For a batch of rows 240 to 255 and a tile covering
        // [253, 509), these are the three rows 253 to 255.
        const uint32_t y0 = std::max(row.y0, batch.first), y1 = std::min(row.y1, batch.first + batch.count);
        if (y0 >= y1) return true;
        // The same rule as for rows, cut at the picture's edges: with tiles of 254 and an overlap
        // of 1, column 0 is 255 pixels wide and an inner column 256.
        const uint32_t x0 = uint32_t(std::max<int64_t>(0, int64_t(c) * s.tile_size - s.overlap));
        const uint32_t x1 = uint32_t(std::min<uint64_t>(batch.width, uint64_t(c + 1) * s.tile_size + s.overlap));
        const uint32_t w = x1 - x0, h = row.y1 - row.y0;
        OpenTile& tile = row.tiles[c];
        // The codec is given the tile's full height at once, although its rows come in over
        // several batches.
        if (!tile.picture && !(tile.picture = tile_stream(s.format, w, h, channels_, s.quality, why))) return false;
        const size_t stride = size_t(batch.width) * channels_;
        // The tile's rows are read in place from the batch: the pointer goes to the tile's first
        // pixel and the stride steps over a whole row of the level.
        if (!tile.picture->rows(batch.pixels + size_t(y0 - batch.first) * stride + size_t(x0) * channels_, stride,
                                y1 - y0, why))
            return false;
        // The marks in their colours, opaque; everything else transparent: the marks' codes are the
        // palette's indices. A tile's codec starts at its first mark, so a tile without one costs
        // nothing.
        std::vector<uint8_t> indices(w);
        for (uint32_t y = y0; y < y1; ++y) {
            const Mark* k = batch.kinds + size_t(y - batch.first) * batch.width + x0;
            bool any = std::any_of(k, k + w, [](Mark m) { return m.marked(); });
            // Blank rows are just counted until a codec exists. After that they go through it like
            // the others, as the image needs each of its rows.
            if (!tile.marks && !any) {
                ++tile.unmarked;
                continue;
            }
            if (!tile.marks) {
                tile.marks = indexed_png_stream(w, h, colours_, alphas_, entries_, why);
                if (!tile.marks) return false;
                std::fill(indices.begin(), indices.end(), 0);
                // Supplies the blank rows skipped so far, so that the mark lands at its true
                // height: if it first appears in the tile's row 40, forty rows of index 0 go in
                // ahead of it.
                for (; tile.unmarked > 0; --tile.unmarked)
                    if (!tile.marks->rows(indices.data(), w, 1, why)) return false;
                // Kept apart from the codec, which is freed when the tile is written, while
                // write_batch still has to know that the tile exists.
                tile.marked = true;
            }
            for (uint32_t i = 0; i < w; ++i) indices[i] = index_of(k[i]);
            if (!tile.marks->rows(indices.data(), w, 1, why)) return false;
        }
        // More rows are to come in a later batch, so the codecs stay open.
        if (y1 < row.y1) return true;
        // Deep Zoom names a tile by column before row: column 3 of tile row 2 on level 10 becomes
        // 10/3_2 plus the extension.
        const std::string prefix = std::to_string(tiles_.levels - 1 - batch.level) + "/" + std::to_string(c) + "_" +
                                   std::to_string(row.index) + ".";
        std::vector<uint8_t> bytes;
        if (!tile.picture->finish(bytes, why) ||
            !write_new_file(dir_fd_, "picture_files/" + prefix + tile_format_name(s.format), bytes.data(),
                            bytes.size(), why))
            return false;
        // Freed at once rather than with the row, which lives on until the whole batch has been
        // fed.
        tile.picture.reset();
        if (!tile.marks) return true;
        bool ok = tile.marks->finish(bytes, why) &&
                  write_new_file(dir_fd_, "marks_files/" + prefix + "png", bytes.data(), bytes.size(), why);
        // The codec goes whether or not the write succeeded; `ok` carries the outcome.
        tile.marks.reset();
        return ok;
    }

    int dir_fd_;
    uint32_t channels_;
    // A copy, so the caller's palette may go away while the writer is in use.
    Palette palette_;
    // The caller's own record, which must outlive the writer. The threads only read it;
    // marks_tiles grows in write_batch once they are done.
    ZoomTiles& tiles_;
    // Indexed by the chain's level number, so entry 0 is the full picture.
    std::vector<Level> levels_;
    LevelChain chain_;
    uint32_t classes_ = 0;  // the colour indices the palette holds
    int entries_ = 0;
    uint8_t colours_[3 * Mark::kCodes] = {};
    uint8_t alphas_[Mark::kCodes] = {};

    // A mark's entry in the palette: its code, or its kind's own where its colour index names no
    // class (painted as the kind's own); 0, transparent, for a code of no kind.
    uint8_t index_of(Mark m) const {
        if (!m.known()) return 0;
        // With 5 classes, colour 3 keeps its own code, while colour 7 falls back to the plain code
        // of its kind.
        return m.colour() <= classes_ ? m.code() : Mark(m.kind()).code();
    }
};

// The longest 64-bit value takes 20 characters with its sign, so the conversion always fits and
// its error code needs no check. The text is not terminated, hence the append up to r.ptr.
void append_number(std::string& s, int64_t v) {
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, v);
    s.append(text, r.ptr);
}

// A JavaScript string literal.
std::string quoted(const std::string& text) {
    std::string s = "\"";
    // Unsigned, since a plain char may be negative and bytes of 0x80 and above would then count as
    // control characters. As it is, UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += char(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            s += esc;
        } else {
            s += char(c);
        }
    }
    return s + "\"";
}

std::string hex_colour(Rgb c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Repeats what dzi_text writes, in JSON form with the numbers as strings; a change to one has to
// be made in the other. The url goes in unescaped, so it must hold no quotes or backslashes.
std::string descriptor(const ZoomTiles& t, const char* format, const char* url) {
    return "{\"Image\": {\"xmlns\": \"http://schemas.microsoft.com/deepzoom/2008\", \"Url\": \"" + std::string(url) +
           "\", \"Format\": \"" + format + "\", \"Overlap\": \"" + std::to_string(t.settings.overlap) +
           "\", \"TileSize\": \"" + std::to_string(t.settings.tile_size) + "\", \"Size\": {\"Width\": \"" +
           std::to_string(t.width) + "\", \"Height\": \"" + std::to_string(t.height) + "\"}}}";
}

// Reads marks_tiles, so the result is complete only after the writer's finish.
std::string review_data(const ZoomTiles& t, const ZoomPage& page) {
    std::string s = "// The review's own data, read by review.js.\nwindow.reviewData = {\n";
    s += "  \"id\": " + quoted(page.id) + ",\n";
    s += "  \"version\": " + quoted(centremark_version()) + ",\n";
    s += "  \"title\": " + quoted(page.title) + ",\n";
    s += "  \"width\": " + std::to_string(t.width) + ", \"height\": " + std::to_string(t.height) + ",\n";
    s += "  \"halfLength\": " + std::to_string(page.half_length) + ",\n";
    s += "  \"colours\": {\"bar\": \"" + hex_colour(page.bar) + "\", \"axis\": \"" + hex_colour(page.axis) + "\"},\n";
    s += "  \"classColours\": [";
    for (size_t i = 0; i < page.class_colours.size(); ++i) s += (i ? ",\"" : "\"") + hex_colour(page.class_colours[i]) + "\"";
    s += "],\n";
    // The key is left out unless there are exactly three colours, taken in the order tp, fp, fn.
    if (page.kind_colours.size() == 3)
        s += "  \"kindColours\": {\"tp\": \"" + hex_colour(page.kind_colours[0]) + "\", \"fp\": \"" +
             hex_colour(page.kind_colours[1]) + "\", \"fn\": \"" + hex_colour(page.kind_colours[2]) + "\"},\n";
    s += "  \"picture\": " + descriptor(t, tile_format_name(t.settings.format), "picture_files/") + ",\n";
    s += "  \"marks\": " + descriptor(t, "png", "marks_files/") + ",\n";
    s += "  \"marksTiles\": {";
    // Levels without marks are skipped, so the level number cannot tell whether a comma is due;
    // this flag does.
    bool first = true;
    for (uint32_t l = 0; l < t.levels; ++l) {
        if (t.marks_tiles[l].empty()) continue;
        s += first ? "\n    \"" : ",\n    \"";
        first = false;
        s += std::to_string(l) + "\": [";
        // The pairs are written flat: tiles 3_2 and 4_2 come out as 3,2,4,2.
        for (size_t i = 0; i < t.marks_tiles[l].size(); ++i) {
            if (i) s += ',';
            append_number(s, int64_t(t.marks_tiles[l][i]));
        }
        s += "]";
    }
    s += "\n  }\n};\n";
    return s;
}

// Base64 of 32-bit words, 4 little-endian bytes each, written to `file` in pieces of at most a
// megabyte: a string literal the browser scans at once, where a million numbers written out take
// it seconds to parse.
class Base64Words {
public:
    // Keeps a reference, so the file must outlive the encoder.
    explicit Base64Words(NewFile& file) : file_(file) {}
    void add(uint32_t v) {
        // Shifting fixes the byte order whatever the machine's own: the value 1 becomes the bytes
        // 1, 0, 0, 0.
        for (int b = 0; b < 4; ++b) bytes_.push_back(uint8_t(v >> (8 * b)));
        if (bytes_.size() >= kPiece) flush(false);
    }
    // Everything added, padded; false where a write failed (the file keeps the error).
    bool finish() {
        // To be called once, after the last add: the padding it may write is valid only at the end
        // of the base64 text.
        flush(true);
        return file_.ok();
    }

private:
    static constexpr size_t kPiece = 4 * 3 * 65536;  // a multiple of 3, so pieces join without padding
    void flush(bool last) {
        static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Before the end only whole groups of three are encoded and a remainder stays for the next
        // piece, as padding in the middle would break the string.
        const size_t whole = last ? bytes_.size() : bytes_.size() / 3 * 3;
        std::string s;
        s.reserve(whole / 3 * 4 + 4);
        for (size_t i = 0; i < whole; i += 3) {
            uint32_t v = uint32_t(bytes_[i]) << 16;
            // One or two bytes left at the end give two or three digits, filled up with equals
            // signs: the single word 1 comes out as AQAAAA==.
            size_t left = whole - i;
            if (left > 1) v |= uint32_t(bytes_[i + 1]) << 8;
            if (left > 2) v |= bytes_[i + 2];
            s += digits[v >> 18 & 63];
            s += digits[v >> 12 & 63];
            s += left > 1 ? digits[v >> 6 & 63] : '=';
            s += left > 2 ? digits[v & 63] : '=';
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(whole));
        file_.write(s);
    }
    NewFile& file_;
    std::vector<uint8_t> bytes_;
};

// A string literal of `count` values.
bool write_column(NewFile& file, size_t count, const std::function<uint32_t(size_t)>& value) {
    file.write("\"");
    Base64Words words(file);
    // Values are asked for one at a time in rising order, so a column is never held whole as
    // numbers. A count of 0 leaves an empty string literal.
    for (size_t k = 0; k < count; ++k) words.add(value(k));
    return words.finish() && file.write("\"");
}

// Follows Linux's link to the running program; an empty string means that it could not be read.
std::string executable_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

std::string find_review_page(std::string& error) {
    std::string exe = executable_dir();
    std::vector<std::string> places = {exe + "/review-page", exe + "/../share/centremark/review-page"};
    for (const std::string& p : places) {
        struct stat st;
        // A place counts only when it has both the page and the OpenSeadragon script, and the
        // first such place wins. `error` is left alone on success.
        if (::stat((p + "/index.html").c_str(), &st) == 0 && ::stat((p + "/openseadragon/openseadragon.min.js").c_str(), &st) == 0)
            return p;
    }
    error = "a .zoom review needs OpenSeadragon installed beside arrayconv: in the source folder run "
            "'npm ci', then 'make install' (or 'make build' for the build tree)";
    return "";
}

// Fills in `tiles` before building the writer, which sizes its own state from it and keeps a
// reference to it. Returns null with `error` set when the folders cannot be made.
std::unique_ptr<BandSink> zoom_writer(int dir_fd, uint32_t width, uint32_t height, uint32_t channels,
                                      const Palette& palette, const ZoomSettings& settings, ZoomTiles& tiles,
                                      std::string& error) {
    tiles.width = width;
    tiles.height = height;
    tiles.levels = levels_to_one_pixel(width, height);
    tiles.settings = settings;
    // One empty list for each level, so write_batch can index it directly; anything from an
    // earlier use is dropped.
    tiles.marks_tiles.assign(tiles.levels, {});
    auto writer = std::make_unique<ZoomWriter>(dir_fd, channels, palette, tiles);
    if (!writer->start(error)) return nullptr;
    return writer;
}

// The cell side doubles from 1 until kMostCells of them span the longer side. For 10000 pixels, 32
// x 256 = 8192 is too little and 64 x 256 = 16384 is enough, so cells are 64 pixels wide and there
// are 157 columns.
DensityCounts::DensityCounts(uint32_t width, uint32_t height, size_t class_count, bool compared) {
    while (uint64_t(cell) * kMostCells < std::max(width, height)) cell *= 2;
    // At least one cell even for an empty picture, since add subtracts 1 from these counts.
    columns = std::max(1u, (width + cell - 1) / cell);
    rows = std::max(1u, (height + cell - 1) / cell);
    total.assign(size_t(columns) * rows, 0);
    // One layer more than there are classes, as layer 0 takes the detections without one: 3
    // classes make 4 layers. Above the limit there are no class layers at all, and the total still
    // counts.
    if (class_count > 0 && class_count <= kDensityClasses) classes.assign(class_count + 1, total);
    if (compared) kinds.assign(3, total);
}

void DensityCounts::add(const PageDetection& p) {
    // Negative positions have to go before the casts below, which would turn them into huge ones.
    if (!p.inside || p.column < 0 || p.row < 0) return;
    // Row by row, with positions past the edge held in the last cell. With cells of 64 and 157
    // columns, column 130 and row 70 give cell 1 x 157 + 2 = 159.
    size_t at = size_t(std::min(uint32_t(p.row) / cell, rows - 1)) * columns + std::min(uint32_t(p.column) / cell, columns - 1);
    ++total[at];
    if (!classes.empty() && p.class_index < classes.size()) ++classes[p.class_index][at];
    // Kinds run from 1 and layers from 0; kind 0 takes no part and is counted in the total alone.
    if (!kinds.empty() && p.kind >= 1 && p.kind <= kinds.size()) ++kinds[p.kind - 1][at];
}

bool write_density(int dir_fd, const DensityCounts& d, std::string& error) {
    NewFile file(dir_fd, "density.js");
    file.write("// The page's density map: cells of cell x cell pixels, columns x rows of them from the picture's\n"
               "// top left, row by row; each layer base64 of a uint32 count a cell: total, every detection\n"
               "// inside the picture; classes (where there are classes, at most 64), layer k those of class k,\n"
               "// layer 0 those without a class; kinds (against a ground truth), layers tp, fp and fn.\n"
               "window.reviewDensity = {\n  \"cell\": " + std::to_string(d.cell) + ", \"columns\": " +
               std::to_string(d.columns) + ", \"rows\": " + std::to_string(d.rows) + ",\n  \"total\": ");
    auto layer = [&](const std::vector<uint32_t>& counts) {
        // The result is not looked at here, because the file keeps a failed write's error and
        // file.finish reports it at the end.
        write_column(file, counts.size(), [&](size_t i) { return counts[i]; });
    };
    auto layers = [&](const char* name, const std::vector<std::vector<uint32_t>>& list) {
        // Without layers the key itself is missing from the script, rather than there with an
        // empty array.
        if (list.empty()) return;
        file.write(std::string(",\n  \"") + name + "\": [");
        for (size_t k = 0; k < list.size(); ++k) {
            if (k) file.write(",\n    ");
            layer(list[k]);
        }
        file.write("]");
    };
    layer(d.total);
    layers("classes", d.classes);
    layers("kinds", d.kinds);
    file.write("\n};\n");
    return file.finish(error);
}

namespace {

bool write_outlines(int dir_fd, size_t count, const PageOutlines& outlines, std::string& error) {
    NewFile file(dir_fd, "outlines.js");
    file.write("// The detections' outlines, which the page loads for its GeoJSON export alone: base64 of 32-bit\n"
               "// little-endian words, detection after detection in report order: its number of rings, then\n"
               "// for each ring its number of positions, 1 where it is a hole of the polygon before it (else\n"
               "// 0), and its positions, x then y as float32, in the picture's pixels, the last the first again.\n"
               "window.reviewOutlines = \"");
    // One encoder serves all detections, so their words run on without padding between them; a
    // reader finds where each outline ends from the counts inside it.
    Base64Words encoded(file);
    std::vector<uint32_t> words;
    for (size_t k = 0; k < count; ++k) {
        // The callback appends, so without this the earlier outlines would be written again.
        // Clearing keeps the memory for the next one.
        words.clear();
        outlines(k, words);
        for (uint32_t w : words) encoded.add(w);
    }
    encoded.finish();
    file.write("\";\n");
    return file.finish(error);
}

}  // namespace

// Calls `detection` for each K once per column and once more in the last pass, up to eight times
// with classes and a comparison. It must give the same answer each time, or the columns would not
// belong together.
bool write_zoom_detections(int dir_fd, size_t count, const PageDetections& detection,
                           const std::vector<std::string>& classes, bool compared, uint32_t width, uint32_t height,
                           const PageOutlines& outlines, std::string& error) {
    NewFile file(dir_fd, "detections.js");
    file.write("// The detections in report order: detection K is element K of each column. Each column is\n"
               "// base64 of 4 little-endian bytes a detection: x, y, angle float32, column, row int32 (the\n"
               "// pixel of the centre in the pictures here). outside: the Ks of those outside the picture.\n"
               "// Where the detections have classes: classNames, and class (int32, 1 for the first name, 0 for none).\n"
               "// Against a ground truth: kindNames, and kind (int32, 1 tp, 2 fp, 3 fn, 0 none); the FNs follow.\n"
               "// outlines: the file of their outlines, where they have any.\n"
               "window.reviewDetections = {\n  \"count\": " + std::to_string(count) + ",\n");
    if (outlines) file.write("  \"outlines\": \"outlines.js\",\n");
    // Each column is a name and a function giving its 32 bits. Signed values keep their bits
    // through the cast: -1 travels as ffffffff and reads back as -1 in an int32. The order
    // matters, as "kind" has to stay last for the break below.
    const std::pair<const char*, uint32_t (*)(const PageDetection&)> columns[] = {
        {"x", [](const PageDetection& p) { return float_bits(p.centre.x); }},
        {"y", [](const PageDetection& p) { return float_bits(p.centre.y); }},
        {"angle", [](const PageDetection& p) { return float_bits(p.centre.angle); }},
        {"column", [](const PageDetection& p) { return uint32_t(p.column); }},
        {"row", [](const PageDetection& p) { return uint32_t(p.row); }},
        {"class", [](const PageDetection& p) { return p.class_index; }},
        {"kind", [](const PageDetection& p) { return p.kind; }},
    };
    for (const auto& [name, value] : columns) {
        if (std::string_view(name) == "class" && classes.empty()) continue;
        if (std::string_view(name) == "kind") {
            if (!compared) break;
            file.write("  \"kindNames\": [\"tp\",\"fp\",\"fn\"],\n");
        }
        if (std::string_view(name) == "class") {
            std::string s = "  \"classNames\": [";
            for (size_t i = 0; i < classes.size(); ++i) s += (i ? "," : "") + quoted(classes[i]);
            file.write(s + "],\n");
        }
        file.write("  \"" + std::string(name) + "\": ");
        // The copy in the capture is there because lambdas before C++20 cannot capture a
        // structured binding.
        write_column(file, count, [&, value = value](size_t k) { return value(detection(k)); });
        // The comma is always right, since the "outside" list follows the last column.
        file.write(",\n");
    }
    // The lists of those outside the picture and of those filtered out (or invalid), and the
    // density map's counts, in one pass.
    DensityCounts density(width, height, classes.size(), compared);
    // Both lists are gathered in one pass but stand one after the other in the file, so the
    // filtered ones wait in a string of their own.
    std::string s = "  \"outside\": [", filtered;
    bool first_outside = true;
    for (size_t k = 0; k < count; ++k) {
        PageDetection p = detection(k);
        density.add(p);
        // A filtered detection is listed only if it also has `inside` false; one with `inside`
        // true ends here.
        if (p.inside) continue;
        if (p.filtered) {
            if (!filtered.empty()) filtered += ',';
            append_number(filtered, int64_t(k));
            continue;
        }
        // A flag rather than a test for an empty string, because `s` is emptied each time a piece
        // is written out.
        if (!first_outside) s += ',';
        first_outside = false;
        append_number(s, int64_t(k));
        if (s.size() >= (1 << 20)) {
            file.write(s);
            s.clear();
        }
    }
    file.write(s + "],\n  \"filtered\": [" + filtered + "]\n};\n");
    // Each file is begun only when the one before it was completed, so the first failure is the
    // one reported.
    return file.finish(error) && write_density(dir_fd, density, error) &&
           (!outlines || write_outlines(dir_fd, count, outlines, error));
}

bool write_zoom_page(int dir_fd, const std::string& page_dir, const ZoomTiles& tiles, const ZoomPage& page,
                     std::string& error) {
    // find_review_page looks for index.html alone among these, so another one that is absent shows
    // up here, with its path in `error`.
    for (const char* name : {"index.html", "review.js", "review.css", "store.js", "overview.js", "gallery.html", "gallery.js"}) {
        std::string text;
        std::vector<uint8_t> bytes;
        int fd = ::open((page_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = page_dir + "/" + name + ": cannot read: " + std::strerror(errno);
            return false;
        }
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        ::close(fd);
        if (!write_new_file(dir_fd, name, text.data(), text.size(), error)) return false;
    }
    // Built from the finished pyramids' record and written last, after the page's files and
    // OpenSeadragon are in place.
    std::string data = review_data(tiles, page);
    return copy_folder(page_dir + "/openseadragon", dir_fd, "openseadragon", error) &&
           write_new_file(dir_fd, "review-data.js", data.data(), data.size(), error);
}

bool hash_files(const std::vector<std::string>& paths, std::string& hex, std::string& error) {
    // FNV-1a over 8-byte words: fast, and only needs to tell one run's inputs from another's.
    uint64_t h = 1469598103934665603ull;
    std::vector<uint8_t> buffer(1 << 20);
    for (const std::string& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            return false;
        }
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
            size_t i = 0;
            // Each block read is taken eight bytes at a time and its tail byte by byte: 20 bytes
            // make two words and four single steps. The words are in the machine's own byte order,
            // which the hash therefore depends on.
            for (; i + 8 <= size_t(n); i += 8) {
                uint64_t w;
                std::memcpy(&w, buffer.data() + i, 8);
                h = (h ^ w) * 1099511628211ull;
            }
            for (; i < size_t(n); ++i) h = (h ^ buffer[i]) * 1099511628211ull;
        }
        ::close(fd);
        // Without this step, files holding "ab" and "c" would hash the same as files holding "a"
        // and "bc". The order of the paths counts too.
        h = (h ^ 0xff) * 1099511628211ull;  // the boundary between files
    }
    // Sixteen digits and the terminator; leading zeros are kept, so the id has a fixed length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    hex = text;
    return true;
}
