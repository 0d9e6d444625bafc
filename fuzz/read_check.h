// What the picture fuzz targets check of every read: a reader's info is consistent, and it hands
// out exactly width x height x channels samples in bands, or fails with a reason and then refuses
// any further rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "imageio/eightbit.h"
#include "imageio/formats.h"
#include "imageio/image.h"

namespace {

// Rows wider than this are not read: the buffer would be the harness's allocation, not the
// reader's. The readers' own allocations answer to -malloc_limit_mb.
constexpr uint64_t kMaxRow = 16 << 20;

struct Outcome {
    bool opened = false;
    ImageInfo info;
    uint32_t rows = 0;  // read before the end or a failure
    uint64_t hash = 1469598103934665603ull;
};

void check_info(const ImageInfo& i) {
    FUZZ_CHECK(i.format != ImageFormat::unknown);
    FUZZ_CHECK(i.channels >= kGray && i.channels <= kRgba);
    FUZZ_CHECK(sample_bytes(i.sample) == 1 || sample_bytes(i.sample) == 2 || sample_bytes(i.sample) == 4);
    FUZZ_CHECK(i.max_value >= 1 && i.max_value <= type_max(i.sample));
    FUZZ_CHECK(i.page < i.pages);
    FUZZ_CHECK(row_bytes(i) == uint64_t(i.width) * i.channels * sample_bytes(i.sample));
    if (i.format != ImageFormat::array) FUZZ_CHECK(i.width > 0 && i.height > 0);
}

Outcome read_all(std::unique_ptr<ImageReader> r, const std::string& error, uint32_t band_rows) {
    Outcome o;
    if (!r) {
        FUZZ_CHECK(!error.empty());
        return o;
    }
    o.opened = true;
    o.info = r->info();
    check_info(o.info);
    const uint64_t row = row_bytes(o.info);
    if (row == 0 || row > kMaxRow) return o;
    std::vector<uint8_t> band(size_t(row) * band_rows);
    std::vector<uint8_t> gray(size_t(o.info.width) * band_rows), rgb(gray.size() * 3);
    const EightBitMap map(o.info, {}, {0, 1});
    std::string why;
    for (uint32_t y = 0, n; y < o.info.height; y += n) {
        n = std::min(band_rows, o.info.height - y);
        if (!r->read_rows(band.data(), n, why)) {
            FUZZ_CHECK(!why.empty());
            FUZZ_CHECK(!r->read_rows(band.data(), 1, why));  // nothing more after a failure
            return o;
        }
        o.rows += n;
        FUZZ_CHECK(r->rows_read() == o.rows);
        for (size_t i = 0; i < size_t(row) * n; ++i) o.hash = (o.hash ^ band[i]) * 1099511628211ull;
        map.to_gray(band.data(), n, gray.data());
        map.to_rgb(band.data(), n, rgb.data());
    }
    FUZZ_CHECK(o.rows == o.info.height);
    FUZZ_CHECK(!r->read_rows(band.data(), 1, why));  // nothing after the last row
    return o;
}

// Whether the file is OpenSlide's to read, which the same bytes in memory never are: a slide of a
// scanner the TIFF reader leaves to it, or an Aperio slide the TIFF reader refuses.
bool openslides_to_read(const std::string& path, const Outcome& in_memory) {
    const std::string vendor = openslide_vendor(path);
    return !vendor.empty() && vendor != "generic-tiff" && (vendor != "aperio" || !in_memory.opened);
}

}  // namespace
