// TIFF and BigTIFF written through libtiff: 8 and 16-bit gray and 8-bit RGB, uncompressed, in
// strips or tiles, BigTIFF when it could pass 4 GiB, to files alone (libtiff seeks back to link
// each directory).
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "imageio/formats.h"
#include "imageio/tiff_handle.h"

namespace {

// Writes one image to an output file through libtiff, as strips or as 256 by 256 tiles, taking its
// rows from top to bottom. The factory at the end builds the writer and runs start, which chooses
// classic TIFF or BigTIFF and sets the tags; write_rows then takes the pixels in batches, and
// finish writes the directory. Striped rows go straight to libtiff, while tiled ones gather in a
// band that is cut into tiles once full. A running row number carries the position from one batch
// to the next.
constexpr uint32_t kTileSide = 256;

class TiffWriter final : public ImageWriter {
public:
    TiffWriter(OutputFile& out, const ImageInfo& shape, bool tiled) : shape_(shape), tiled_(tiled) {
        stream_.out = &out;
    }
    // The handle is still open here when start failed midway, or when finish failed or was never
    // called.
    ~TiffWriter() override {
        if (tif_) TIFFCleanup(tif_);
    }

    bool start(std::string& error) {
        const uint64_t row = row_bytes(shape_);
        // Strips hold about 64 KiB: a row of 3000 bytes gives 65536 / 3000 = 21 rows. A row longer
        // than that would give 0, hence the floor of one; the inner max keeps an empty row from
        // dividing by zero.
        const uint32_t rows_per_strip = std::max<uint32_t>(1, uint32_t(std::min<uint64_t>(shape_.height, (64 << 10) / std::max<uint64_t>(row, 1))));
        // Pixels, two offsets of 8 bytes a strip or tile, the directory: past 4 GiB needs BigTIFF.
        const uint64_t striles = tiled_ ? uint64_t((shape_.width + kTileSide - 1) / kTileSide) *
                                              ((shape_.height + kTileSide - 1) / kTileSide)
                                        : (uint64_t(shape_.height) + rows_per_strip - 1) / rows_per_strip;
        const uint64_t tile_bytes = uint64_t(kTileSide) * kTileSide * shape_.channels * sample_bytes(shape_.sample);
        // Edge tiles are stored at full size, so tiles are counted whole: 300 by 300 in 8-bit gray
        // takes 4 tiles, 262144 bytes rather than 90000.
        const uint64_t pixels = tiled_ ? striles * tile_bytes : row * shape_.height;
        big_ = pixels + striles * 16 + (1 << 16) > (uint64_t(1) << 32);
        tif_ = open_tiff_handle(stream_, big_ ? "w8" : "w");
        if (!tif_) return fail("cannot start the TIFF", error);
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, shape_.width);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, shape_.height);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape_.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * sample_bytes(shape_.sample)));
        TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, shape_.channels == kRgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        if (tiled_) {
            TIFFSetField(tif_, TIFFTAG_TILEWIDTH, kTileSide);
            TIFFSetField(tif_, TIFFTAG_TILELENGTH, kTileSide);
            try {
                band_.resize(size_t(row) * kTileSide);
                tile_.resize(size_t(tile_bytes));
            } catch (const std::bad_alloc&) {
                error = "not enough memory for a row of tiles";
                return false;
            }
        } else {
            TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        }
        return true;
    }

    // Takes any number of rows a call, packed with no gap between them; the calls together must
    // not pass the image's height.
    bool write_rows(const uint8_t* rows, uint32_t count, std::string& error) override {
        const size_t row = size_t(row_bytes(shape_));
        for (uint32_t k = 0; k < count; ++k, ++next_row_) {
            const uint8_t* r = rows + row * k;
            if (!tiled_) {
                if (TIFFWriteScanline(tif_, const_cast<uint8_t*>(r), next_row_, 0) < 0)
                    return fail("cannot write a row", error);
                continue;
            }
            std::memcpy(band_.data() + row * (next_row_ % kTileSide), r, row);
            // A band goes out at its last row or at the image's last: with a height of 300, after
            // rows 255 and 299.
            if (next_row_ % kTileSide == kTileSide - 1 || next_row_ + 1 == shape_.height)
                if (!write_tile_band(error)) return false;
        }
        return true;
    }

    bool finish(std::string& error) override {
        // Flushed explicitly because TIFFCleanup returns nothing, so a failed write could not be
        // reported from there.
        if (!TIFFWriteDirectory(tif_) || !TIFFFlush(tif_)) return fail("cannot write the directory", error);
        TIFFCleanup(tif_);
        // Cleared so that the destructor does not free the handle again.
        tif_ = nullptr;
        return true;
    }

private:
    bool fail(const char* fallback, std::string& error) {
        error = tiff_stream_error(stream_, fallback);
        return false;
    }

    bool write_tile_band(std::string& error) {
        // Runs before next_row_ moves past the band's last row: at row 299, y0 is 256 and rows is
        // 44.
        const uint32_t y0 = next_row_ - next_row_ % kTileSide;
        const uint32_t rows = next_row_ - y0 + 1;
        const size_t row = size_t(row_bytes(shape_));
        const size_t pixel = size_t(shape_.channels) * sample_bytes(shape_.sample);
        const size_t tile_row = pixel * kTileSide;
        for (uint32_t x0 = 0; x0 < shape_.width; x0 += kTileSide) {
            const uint32_t cols = std::min(kTileSide, shape_.width - x0);
            // The buffer is reused, so without this an edge tile would carry pixels of the tile
            // before it.
            std::fill(tile_.begin(), tile_.end(), 0);  // the parts past the edges
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(tile_.data() + tile_row * r, band_.data() + row * r + pixel * x0, pixel * cols);
            if (TIFFWriteTile(tif_, tile_.data(), x0, y0, 0, 0) < 0) return fail("cannot write a tile", error);
        }
        return true;
    }

    ImageInfo shape_;
    bool tiled_;
    bool big_ = false;
    TiffStream stream_;
    TIFF* tif_ = nullptr;
    uint32_t next_row_ = 0;
    // Both stay empty for strips; band_ holds 256 full image rows, tile_ a single tile.
    std::vector<uint8_t> band_, tile_;
};

}  // namespace

// On failure the writer is destroyed, which frees any open handle. The writer keeps a pointer to
// out, which must outlive it.
std::unique_ptr<ImageWriter> tiff_writer(OutputFile& out, const ImageInfo& shape, bool tiled, std::string& error) {
    auto writer = std::make_unique<TiffWriter>(out, shape, tiled);
    if (!writer->start(error)) return nullptr;
    return writer;
}
