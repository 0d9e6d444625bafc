// The zoomable review: a folder that opens in a browser by its index.html, from file:// or any
// static web server.
//
//   index.html, review.js, review.css    the page (plain HTML and JavaScript on OpenSeadragon)
//   openseadragon/                       OpenSeadragon and its licence, as installed beside arrayconv
//   picture.dzi, picture_files/L/C_R.*   the picture as a Deep Zoom pyramid, without the marks
//   marks.dzi, marks_files/L/C_R.png     the marks alone on transparent tiles; only tiles with a mark
//   review-data.js                       window.reviewData: the review's id, the two descriptors (the
//                                        .dzi files' content, which file:// cannot fetch), the list
//                                        of marks tiles that exist
//   detections.js                        window.reviewDetections: the detections in report order
//   outlines.js                          window.reviewOutlines: their outlines, where they have any
//   .centremark-output                   the marker that lets a later review replace the folder
//
// Deep Zoom levels run from 0 (1 x 1 pixel) to the full picture; tile C_R of a level covers
// columns [C x T - O, (C + 1) x T + O) and rows [R x T - O, (R + 1) x T + O), cut at the edges
// (T the tile size, O the overlap).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"
#include "pyramid/tile_codec.h"
#include "marks/display.h"
#include "marks/palette.h"


struct ZoomSettings {
    TileFormat format = TileFormat::jpeg;
    int quality = 90;
    uint32_t tile_size = 254;
    uint32_t overlap = 1;
    unsigned threads = 1;  // tiles encoded at once
    MarkDisplay display;   // the marks as every level shows them
};

// Where the page and OpenSeadragon are installed: beside arrayconv (the build tree) or in
// ../share/centremark. Empty with `error` naming the set-up command when they are missing.
std::string find_review_page(std::string& error);

// Rows of a picture and of its mark kinds in, pyramids of tiles out.
class BandSink {
public:
    virtual ~BandSink() = default;
    // `count` rows: pixels (width x channels bytes a row, without the marks) and their marks before
    // the display, which each level applies at its own size.
    virtual bool write_band(const uint8_t* pixels, const Mark* kinds, uint32_t count, std::string& error) = 0;
    virtual bool finish(std::string& error) = 0;
};

// One detection as the page shows it, in report order.
struct PageDetection {
    CentreRecord centre;
    int32_t column = 0;
    int32_t row = 0;
    bool inside = true;
    bool filtered = false;     // filtered out or invalid: not drawn, and not outside the picture either
    uint32_t class_index = 0;  // into the class names, from 1; 0: no class
    uint32_t kind = 0;         // in a comparison: 1 TP, 2 FP, 3 FN; 0: none (takes no part)
};

// Detection K of `count`, made when it is written: the page's detections are never all held.
using PageDetections = std::function<PageDetection(size_t k)>;
// A float's bits, as the page's columns carry them.
inline uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Detection K's outline for the page's GeoJSON export, appended to `words`: its number of rings,
// then for each ring its number of positions, 1 where it is a hole of the polygon before it (else
// 0), and its positions as float32 bits, x then y, in the picture's level-0 pixels, the last the
// first again. Only its 0 for a detection without one.
using PageOutlines = std::function<void(size_t k, std::vector<uint32_t>& words)>;

struct ZoomPage {
    std::string id;     // the review's id: flags are kept under it
    std::string title;  // the picture's name
    int32_t half_length = 12;
    Rgb bar, axis;                   // the marks' own colours, for the page's legend
    std::vector<Rgb> class_colours;  // the colour each page class's marks show, from class 1
    std::vector<Rgb> kind_colours;   // a comparison's: tp, fp, fn; empty without one
};

// What the pyramids hold, filled in as they are written.
struct ZoomTiles {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 0;  // Deep Zoom levels 0 .. levels - 1
    ZoomSettings settings;
    // For each Deep Zoom level, the columns and rows (C, R, C, R, ...) of its marks tiles.
    std::vector<std::vector<uint32_t>> marks_tiles;
};

// The pyramids into the folder `dir_fd` (empty, writable): both .dzi files and their tiles.
std::unique_ptr<BandSink> zoom_writer(int dir_fd, uint32_t width, uint32_t height, uint32_t channels,
                                      const Palette& palette, const ZoomSettings& settings, ZoomTiles& tiles,
                                      std::string& error);
// The counts of the page's density map: each cell's detections inside the picture, in all and
// for each class (where there are at most kDensityClasses; layer 0 those without a class), and
// in a comparison for each kind.
struct DensityCounts {
    static constexpr size_t kDensityClasses = 64;
    static constexpr uint32_t kMostCells = 256;  // a side
    uint32_t cell = 1, columns = 1, rows = 1;
    std::vector<uint32_t> total;
    std::vector<std::vector<uint32_t>> classes;
    std::vector<std::vector<uint32_t>> kinds;  // a comparison's: tp, fp, fn

    DensityCounts(uint32_t width, uint32_t height, size_t class_count, bool compared);
    void add(const PageDetection& p);
};
// density.js into the folder, from the counts.
bool write_density(int dir_fd, const DensityCounts& d, std::string& error);

// detections.js into the folder: `count` detections from `detection`, and the class names (carried
// only when there are any); with `compared`, each detection's kind (a comparison's FNs are
// detections too); and beside it density.js, the counts of the page's density map for a picture
// of `width` x `height` (with `compared`, each kind's too), found in the pass that lists the
// detections outside; with `outlines`, outlines.js, the detections' outlines, which the page loads
// for its GeoJSON export alone. Written before the pyramids, so that the detections' table need
// not be kept through them.
bool write_zoom_detections(int dir_fd, size_t count, const PageDetections& detection,
                           const std::vector<std::string>& classes, bool compared, uint32_t width, uint32_t height,
                           const PageOutlines& outlines, std::string& error);
// After the pyramids: the page, its data and OpenSeadragon from `page_dir` (find_review_page).
bool write_zoom_page(int dir_fd, const std::string& page_dir, const ZoomTiles& tiles, const ZoomPage& page,
                     std::string& error);

// A 64-bit hash of files' bytes, in hex: the review's id.
bool hash_files(const std::vector<std::string>& paths, std::string& hex, std::string& error);
