/*
 * Takes a picture band by band, builds its pyramid of tiles and writes them as one TIFF. Bands go
 * into chain_, which hands batches of the levels' rows to tile_rows_; that calls write_tile_row
 * for a row of tiles, which are then painted, compressed and stored. A TIFF directory has to be
 * closed before the next begins, so level 0's tiles go straight to the output while the others
 * wait in the spool. The calls must run start, then write_band down the picture, then finish,
 * which alone writes the directories.
 */
#include "pyramid/tiff_pyramid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "imageio/tiff_output.h"
#include "platform/pool.h"
#include "pyramid/levels.h"
#include "pyramid/tile_codec.h"

namespace {

// OpenSlide reads a generic pyramid's tiles through libtiff's RGBA interface, which misreads a
// level narrower or shorter than its tiles: there every level holds one tile or more each way.
uint32_t levels_of_whole_tiles(uint32_t width, uint32_t height, uint32_t tile) {
    // Level 0 counts even where it is smaller than a tile, so the result is 1 at least; n is the
    // level tested next. With 512-pixel tiles a 4096 x 2048 picture gets 3 levels: level 2 is 1024
    // x 512, and level 3 would be 512 x 256, too short.
    uint32_t n = 1;
    while (n < 32 && level_side(width, n) >= tile && level_side(height, n) >= tile) ++n;
    return n;
}

// Where one compressed tile of a reduced level lies in the spool. Rows of tiles are appended as
// they come, the levels mixed, so a tile's place cannot be worked out from its index.
struct SpooledTile {
    uint64_t offset = 0;
    uint32_t size = 0;
};

class TiffPyramid final : public BandSink {
public:
    // Members are initialised in the order they are declared, so levels_ is known before
    // tile_rows_ and chain_ take it. Both lambdas hold this, so the object must stay where it was
    // built.
    TiffPyramid(OutputFile& out, uint32_t width, uint32_t height, uint32_t channels, const Palette& palette,
                const PyramidSettings& s)
        : out_(out), width_(width), height_(height), channels_(channels), palette_(palette), s_(s),
          levels_(s.layout == PyramidLayout::ome ? levels_to_one_tile(width, height, s.tile)
                                                 : levels_of_whole_tiles(width, height, s.tile)),
          tile_rows_(levels_, s.tile, 0,
                     [this](const LevelRows& rows, uint32_t tile_row, std::string& error) {
                         return write_tile_row(rows, tile_row, error);
                     }),
          chain_(LevelPlan{width, height, channels, levels_, 16, 0, true, s.display},
                 [this](const LevelBatch& batch, std::string& error) { return tile_rows_.add(batch, error); }) {}

    ~TiffPyramid() override {
        if (spool_ >= 0) ::close(spool_);
    }

    // Must succeed before the first write_band: libtiff needs level 0's fields before it takes a
    // tile, and store needs the spool and its records.
    bool start(std::string& error) {
        tiff_ = open_tiff_output(out_, true);
        if (!tiff_) {
            error = "cannot start the TIFF";
            return false;
        }
        spooled_.resize(levels_);
        // Level 0 keeps an empty list, since its tiles never enter the spool. The other lists get
        // their full size now, so that store can fill an entry by tile index.
        for (uint32_t l = 1; l < levels_; ++l) spooled_[l].resize(tiles_across(l) * tiles_down(l));
        // With one level there is nothing to hold back, and spool_ stays -1.
        if (levels_ > 1) {
            spool_ = scratch_file(out_.target.dir_fd);  // beside the output where it can be
            if (spool_ < 0) {
                error = std::string("cannot create a temporary file for the reduced levels: ") + std::strerror(errno);
                return false;
            }
        }
        set_fields(0);
        if (s_.layout == PyramidLayout::ome) {
            std::string xml = ome_xml();
            TIFFSetField(tiff_->tif(), TIFFTAG_IMAGEDESCRIPTION, xml.c_str());
            if (levels_ > 1) {
                // libtiff takes the next levels_ - 1 directories as SubIFDs of this one and puts
                // their offsets in place of these zeros, so the count must match the reduced
                // levels that finish writes. It copies the array, which may go out of scope here.
                std::vector<toff_t> offsets(levels_ - 1, 0);
                TIFFSetField(tiff_->tif(), TIFFTAG_SUBIFD, uint16_t(levels_ - 1), offsets.data());
            }
        }
        return true;
    }

    // With more than one thread a tile's failure may surface late, from a later write_band or from
    // finish.
    bool write_band(const uint8_t* pixels, const Mark* kinds, uint32_t count, std::string& error) override {
        return chain_.add_rows(pixels, kinds, count, error);
    }

    // The order matters: the chain gives up its last rows first, which can add to pending_; then
    // the pending rows are stored; only then can level 0's directory be written, as it has to list
    // all of its tiles.
    bool finish(std::string& error) override {
        if (!chain_.finish(error)) return false;
        while (!pending_.empty())
            if (!store_oldest(error)) return false;
        TIFF* tif = tiff_->tif();
        if (!TIFFWriteDirectory(tif)) return fail("cannot write the directory", error);
        std::vector<uint8_t> bytes;
        for (uint32_t l = 1; l < levels_; ++l) {
            // TIFFWriteDirectory leaves libtiff with a fresh directory, so the fields are set
            // again for each level.
            set_fields(l);
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_REDUCEDIMAGE));
            // Here t is both the place in spooled_ and libtiff's tile number, since store uses the
            // same index for both.
            for (size_t t = 0; t < spooled_[l].size(); ++t) {
                const SpooledTile& tile = spooled_[l][t];
                bytes.resize(tile.size);
                if (read_up_to_at(spool_, tile.offset, bytes.data(), tile.size) != tile.size) {
                    error = "cannot read back a reduced level's tile";
                    return false;
                }
                if (TIFFWriteRawTile(tif, uint32_t(t), bytes.data(), tmsize_t(bytes.size())) < 0)
                    return fail("cannot write a tile", error);
            }
            if (!TIFFWriteDirectory(tif)) return fail("cannot write a reduced level's directory", error);
        }
        return true;
    }

private:
    // Rounded up, so a partial tile at the edge counts: a side of 1000 with 512-pixel tiles gives
    // (1000 + 511) / 512 = 2.
    uint32_t tiles_across(uint32_t l) const { return (level_side(width_, l) + s_.tile - 1) / s_.tile; }
    uint32_t tiles_down(uint32_t l) const { return (level_side(height_, l) + s_.tile - 1) / s_.tile; }

    // The result is always false, so a caller can set the error and return in one statement.
    bool fail(const char* fallback, std::string& error) {
        error = tiff_->error(fallback);
        return false;
    }

    // Tiles are written raw, so libtiff does not check these fields against the bytes: the
    // compression, predictor, photometric and tile size must describe what compress_tile makes.
    // Between levels only the width and height differ.
    void set_fields(uint32_t l) {
        TIFF* tif = tiff_->tif();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, level_side(width_, l));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, level_side(height_, l));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels_));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels_ == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION,
                     s_.compression == PyramidCompression::jpeg ? COMPRESSION_JPEG : COMPRESSION_ADOBE_DEFLATE);
        // Comes after the compression, because libtiff knows the predictor tag only once a codec
        // that has it is chosen. It tells a reader to undo horizontal_differences, which only the
        // deflate path applies.
        if (s_.compression == PyramidCompression::deflate) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s_.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s_.tile);
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "arrayconv mark");
    }

    // The samples of a pixel are described as one channel, to match the interleaved tiles: RGB
    // gives SizeC 3 and a single Channel with SamplesPerPixel 3, hence one plane, held in IFD 0.
    std::string ome_xml() const {
        const std::string c = std::to_string(channels_);
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
               "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" Creator=\"arrayconv mark\">"
               "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"uint8\" SizeX=\"" +
               std::to_string(width_) + "\" SizeY=\"" + std::to_string(height_) + "\" SizeC=\"" + c +
               "\" SizeZ=\"1\" SizeT=\"1\" Interleaved=\"true\"><Channel ID=\"Channel:0:0\" SamplesPerPixel=\"" + c +
               "\"/><TiffData IFD=\"0\" PlaneCount=\"1\"/></Pixels></Image></OME>";
    }

    // A row of tiles on its way: its tiles copied out of the level's rows, then painted and compressed
    // on the pool while the next row of tiles gathers (so the compression keeps up with the reading),
    // then stored in order. With one thread, this thread does it all at once.
    struct PendingRow {
        uint32_t level = 0;
        uint32_t tile_row = 0;
        std::vector<std::vector<uint8_t>> tiles;  // pixels, then the compressed bytes
        std::vector<std::vector<Mark>> kinds;
        // One a tile, so that tasks running at once write to different strings; an empty one means
        // the tile was compressed.
        std::vector<std::string> errors;
        TaskGroup group;  // last: gone first, once its tasks have finished with the rest
    };

    // When this returns true, the row has been stored or waits in pending_ with its own copy of
    // the pixels and marks.
    bool write_tile_row(const LevelRows& rows, uint32_t tile_row, std::string& error) {
        const uint32_t t = s_.tile, across = tiles_across(rows.level);
        const uint32_t y0 = tile_row * t, y1 = std::min<uint32_t>(rows.height, y0 + t);
        auto p = std::make_unique<PendingRow>();
        p->level = rows.level;
        p->tile_row = tile_row;
        p->tiles.resize(across);
        p->kinds.resize(across);
        p->errors.resize(across);
        for (uint32_t c = 0; c < across; ++c) {
            const uint32_t x0 = c * t, x1 = std::min<uint32_t>(rows.width, x0 + t);
            std::vector<uint8_t>& tile = p->tiles[c];
            std::vector<Mark>& kinds = p->kinds[c];
            // TIFF tiles are full size at the right and bottom edges too, so what the picture does
            // not cover stays zero and unmarked. In a level 1000 wide with 512-pixel tiles, the
            // second tile takes 488 pixels a row and keeps 24 of padding.
            tile.assign(size_t(t) * t * channels_, 0);
            kinds.assign(size_t(t) * t, Mark{});
            for (uint32_t y = y0; y < y1; ++y) {
                std::memcpy(tile.data() + size_t(y - y0) * t * channels_, rows.pixel(x0, y), size_t(x1 - x0) * channels_);
                std::copy(rows.kind(x0, y), rows.kind(x1, y), kinds.begin() + std::ptrdiff_t(size_t(y - y0) * t));
            }
        }
        if (s_.threads <= 1) {
            for (uint32_t c = 0; c < across; ++c)
                if (!compress_tile(p->tiles[c], p->kinds[c], error)) return false;
            return store(*p, error);
        }
        // The tasks hold a plain pointer because p moves into pending_ while the PendingRow stays
        // put. The outer vectors are not resized from here on, so tasks for different c need no
        // lock. The returned bool is dropped: a failure is known by its text in errors.
        for (uint32_t c = 0; c < across; ++c)
            p->group.add([this, q = p.get(), c] { compress_tile(q->tiles[c], q->kinds[c], q->errors[c]); });
        pending_.push_back(std::move(p));
        // Leaves the newest row compressing and stores the one before it, so at most two rows of
        // tiles are held and a slow pool holds back the reading.
        while (pending_.size() > 1)
            if (!store_oldest(error)) return false;
        return true;
    }

    // A tile's pixels painted with its marks and compressed, in place.
    bool compress_tile(std::vector<uint8_t>& tile, std::vector<Mark>& kinds, std::string& why) const {
        const uint32_t t = s_.tile;
        // The marks go in first, since they have to be part of the pixels that are compressed.
        if (channels_ == 3)
            paint_rgb(tile.data(), kinds.data(), kinds.size(), palette_);
        else
            paint_gray(tile.data(), kinds.data(), kinds.size());
        kinds = {};
        std::vector<uint8_t> compressed;
        if (s_.compression == PyramidCompression::jpeg) {
            if (!encode_rgb_jpeg(tile.data(), t, t, channels_, s_.jpeg_quality, compressed, why)) return false;
        } else {
            // Covers the full tile, padding included, because a reader undoes the differences over
            // the whole tile width.
            horizontal_differences(tile.data(), t, t, channels_);
            if (!deflate_tile(tile.data(), tile.size(), s_.deflate_level, compressed, why)) return false;
        }
        tile = std::move(compressed);
        return true;
    }

    // The row leaves pending_ before the wait, so a failed row is not met again by a later call.
    // Its errors may be read only after the wait, when the tasks are done with them; the leftmost
    // failed tile gives the message.
    bool store_oldest(std::string& error) {
        std::unique_ptr<PendingRow> p = std::move(pending_.front());
        pending_.pop_front();
        if (!p->group.wait(error)) return false;
        for (const std::string& why : p->errors)
            if (!why.empty()) {
                error = why;
                return false;
            }
        return store(*p, error);
    }

    // The compressed tiles of a row, in order: level 0's into the TIFF, the others' into the spool.
    bool store(const PendingRow& p, std::string& error) {
        // The tasks queued by write_tile_row never come here, so the TIFF handle and spool_end_
        // are used without a lock.
        const uint32_t across = tiles_across(p.level);
        for (uint32_t c = 0; c < across; ++c) {
            // TIFF numbers tiles from left to right, then down: with 2 tiles across, tile row 3
            // and column 1 give 3 * 2 + 1 = 7.
            const uint32_t index = p.tile_row * across + c;
            const std::vector<uint8_t>& bytes = p.tiles[c];
            if (p.level == 0) {
                if (TIFFWriteRawTile(tiff_->tif(), index, const_cast<uint8_t*>(bytes.data()), tmsize_t(bytes.size())) < 0)
                    return fail("cannot write a tile", error);
                continue;
            }
            SpooledTile& spooled = spooled_[p.level][index];
            spooled.offset = spool_end_;
            spooled.size = uint32_t(bytes.size());
            if (!write_all_at(spool_, spool_end_, bytes.data(), bytes.size())) {
                error = std::string("cannot write the reduced levels' temporary file: ") +
                        (errno ? std::strerror(errno) : "no space");
                return false;
            }
            // Moves on only once the whole tile is written, so the next tile starts right after
            // it.
            spool_end_ += bytes.size();
        }
        return true;
    }

    // A reference, so the output must outlive the writer; the palette and settings are copies.
    OutputFile& out_;
    uint32_t width_, height_, channels_;
    Palette palette_;
    PyramidSettings s_;
    // Counts level 0 as well.
    uint32_t levels_;
    TileRows tile_rows_;
    LevelChain chain_;
    std::unique_ptr<TiffOutput> tiff_;
    int spool_ = -1;
    // The spool's next free byte, shared by all reduced levels.
    uint64_t spool_end_ = 0;
    std::vector<std::vector<SpooledTile>> spooled_;  // a level's tiles in TIFF order
    std::deque<std::unique_ptr<PendingRow>> pending_;  // last: waited for before the rest goes
};

}  // namespace

// The match is exact, case included; on false, compression keeps its value.
bool parse_pyramid_compression(const std::string& text, PyramidCompression& compression) {
    if (text == "deflate") compression = PyramidCompression::deflate;
    else if (text == "jpeg") compression = PyramidCompression::jpeg;
    else return false;
    return true;
}

std::unique_ptr<BandSink> tiff_pyramid_writer(OutputFile& out, uint32_t width, uint32_t height, uint32_t channels,
                                              const Palette& palette, const PyramidSettings& settings,
                                              std::string& error) {
    PyramidSettings s = settings;
    // Rounded down to a multiple of 16, as TIFF asks of tile sides: a 300 x 200 picture with
    // 512-pixel tiles gets 200 / 16 * 16 = 192, and one 10 wide gets 0, raised to 16. The tile
    // setting must be 16 or more, since clamp needs its lower bound no higher than its upper. The
    // ome layout keeps the setting as given.
    if (s.layout == PyramidLayout::generic)  // a picture smaller than a tile: smaller tiles, 16 a side at least
        s.tile = std::clamp<uint32_t>(std::min({width, height, s.tile}) / 16 * 16, 16, s.tile);
    auto writer = std::make_unique<TiffPyramid>(out, width, height, channels, palette, s);
    // A failed start destroys the writer, which closes the spool if it was opened; the caller gets
    // null and the reason in error.
    if (!writer->start(error)) return nullptr;
    return writer;
}
