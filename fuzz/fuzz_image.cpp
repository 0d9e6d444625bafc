// Fuzz target: arbitrary bytes through the picture reader of whatever format their first bytes
// name (PNG, JPEG, TIFF, PNM, else the array file), once from memory and once from a regular
// file, which must agree (unless the file is OpenSlide's); the bands through the 8-bit maps.
// Either the open fails with a reason, or the reader hands out exactly width x height x channels
// samples in bands, or fails with a reason and then refuses any further rows.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "read_check.h"
#include "scratch_file.h"
#include "imageio/eightbit.h"
#include "imageio/exif.h"
#include "imageio/image.h"

namespace {

// The 8-bit reader, as image-to-array and review pictures use it: gray (which a YCbCr JPEG makes
// from luma and chroma directly) or RGB, under full or auto, turned as its EXIF orientation asks
// or as stored.
void read_eight_bits(const std::string& path, const Outcome& plain, bool rgb, RangeOption::Kind range, bool turn) {
    EightBitReader r;
    std::string error;
    if (!r.open(path, {.range = {range}, .rgb = rgb, .apply_orientation = turn}, error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(plain.rows < plain.info.height);  // auto's first pass met what the plain read met
        return;
    }
    FUZZ_CHECK(plain.opened);
    const ImageInfo& info = r.info();
    const bool swapped = turn && orientation_swaps(plain.info.orientation);
    FUZZ_CHECK(info.width == (swapped ? plain.info.height : plain.info.width));
    FUZZ_CHECK(info.height == (swapped ? plain.info.width : plain.info.height));
    if (uint64_t(info.width) * 3 > kMaxRow) return;
    std::vector<uint8_t> band(size_t(info.width) * r.channels() * 3);
    uint32_t rows = 0;
    for (uint32_t y = 0, n; y < info.height; y += n) {
        n = std::min(3u, info.height - y);
        if (!r.read_rows(band.data(), n, error)) break;
        rows += n;
    }
    // What the plain read takes whole, the 8-bit read takes whole (where the data is damaged, the
    // two may stop at different rows: libjpeg reads ahead further for RGB).
    if (plain.rows == plain.info.height) FUZZ_CHECK(rows == info.height);
    (void)r.note();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const uint32_t band_rows = 1 + (size ? data[size - 1] % 7 : 0);
    std::string error;
    Outcome in_memory = read_all(open_image_bytes(bytes, {}, error), error, band_rows);

    const std::string& path = scratch_file("fuzz_image");
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == ssize_t(size));
    close(fd);
    error.clear();
    Outcome from_file = read_all(open_image(path, {}, error), error, band_rows);
    if (!openslides_to_read(path, in_memory)) {
        FUZZ_CHECK(from_file.opened == in_memory.opened);
        FUZZ_CHECK(from_file.rows == in_memory.rows);
        FUZZ_CHECK(from_file.hash == in_memory.hash);
    }

    if (in_memory.opened && row_bytes(in_memory.info) <= kMaxRow) {
        // Turning holds the picture whole: only where that stays under the fuzzer's allocation limit.
        const bool small = uint64_t(in_memory.info.width) * in_memory.info.height <= (uint64_t(1) << 22);
        read_eight_bits(path, in_memory, false, RangeOption::by_type, small);
        read_eight_bits(path, in_memory, true, RangeOption::automatic, false);
    }

    // The last page of a multi-page file, and the bytes as an array file whatever they look like.
    if (in_memory.opened && in_memory.info.pages > 1) {
        error.clear();
        read_all(open_image_bytes(bytes, {.page = in_memory.info.pages - 1}, error), error, band_rows);
    }
    error.clear();
    read_all(open_image_bytes(bytes, {.format = ImageFormat::array}, error), error, band_rows);
    return 0;
}
