// Label images, as Cellpose and StarDist write them: each pixel holds its object's number, 0 the
// background. 8- and 16-bit gray PNG, 8-, 16- and 32-bit TIFF (signed ones without negative
// values), read through the image layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detections/detections.h"
#include "imageio/image.h"

// The rows of a label image as 32-bit values, top to bottom.
class LabelRows {
public:
    // Page `page` of a stack; false with `error` (without the path) when it cannot be read or is
    // not a label image.
    bool open(const std::string& path, std::string& error, uint32_t page = 0);
    uint32_t width() const { return reader_->info().width; }
    uint32_t height() const { return reader_->info().height; }
    // The next `count` rows into `values` (width x count of them).
    bool read(std::vector<uint32_t>& values, uint32_t count, std::string& error);

private:
    std::unique_ptr<ImageReader> reader_;
    std::vector<uint8_t> raw_;
};

// The objects of the label image at `path`, which must be width x height pixels (the picture's):
// one detection a label value, by growing value; of a stack, page `page`. False with `error` naming
// the file.
bool read_label_image(const std::string& path, uint32_t width, uint32_t height, Detections& out, std::string& error,
                      uint32_t page = 0);
// The outlines of `out`'s objects (read from the same file by read_label_image): each object's
// 4-connected parts as rings along its pixels' edges, each outer ring followed by its holes, in
// out.ring_of, ring_end, positions and holes; a pixel (i, j) is the square from (i, j) to
// (i + 1, j + 1), whose centroid is the object's centre. `flip`: the image's row 0 is the
// picture's last (--flip-y). False with `error` naming the file.
bool read_label_rings(const std::string& path, bool flip, Detections& out, std::string& error);
