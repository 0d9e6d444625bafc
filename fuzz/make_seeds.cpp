// Writes the seed corpora from the test fixtures: raw array files for fuzz_arrayfile, framed runs
// (half-length, output mode, image length, image, centres) for fuzz_run.
// The bundled example comes from its generator:
//   build/make_example build/examples/ && build/fuzz/make_fuzz_seeds fuzz/corpus build/examples
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "array_files.h"

namespace {

using namespace e2e;

// Set by main before the first save, the only function that reads it.
std::string root;

// Each target gets its own subfolder, so that a fuzzer is given only inputs in its own layout. The
// string is written by its length, so zero bytes inside it survive.
void save(const std::string& target, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(root + "/" + target);
    std::ofstream(root + "/" + target + "/seed-" + name, std::ios::binary) << bytes;
}

// Output modes: 0 no earlier output, 1 an earlier output, 2 in place, 3 over the centres file; plus 4:
// the image through a FIFO.
std::string framed(int32_t half_length, uint8_t mode, const std::string& image, const std::string& centres) {
    // Bytes 0 to 3 hold the half-length, byte 4 the mode and bytes 5 and 6 the image's length, the
    // layout that fuzz_run takes apart.
    std::string bytes(7, '\0');
    // The cast to unsigned makes the shifts plain bit moves for negative values too: INT32_MIN
    // becomes 0, 0, 0, 0x80.
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = char(uint32_t(half_length) >> (8 * i));
    bytes[4] = char(mode);
    // The field has 16 bits, so the image may have at most 65535 bytes; a longer one would be
    // split at the wrong place. The centres need no length, as they take the rest.
    store_le16(reinterpret_cast<uint8_t*>(bytes.data()) + 5, uint16_t(image.size()));
    return bytes + image + centres;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_fuzz_seeds CORPUS_DIR EXAMPLE_DIR (where make_example wrote cells.arr)\n");
        return 2;
    }
    root = argv[1];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string image = small_image();
    // 3 x 2 x 2 x 1 is 12, the number of bytes given. Only the first plane's 6 may be marked, by
    // the target's check.
    const std::string two_planes = image_file({3, 2, 2, 1}, "abcdefghijkl");
    const std::string no_elements = image_file({3, 2, 1, 0}, "abc");
    const std::string huge = image_file({65535, 65535, 1, 1}, "twelve bytes");
    const std::string good = centres_file({{3.7f, 2.2f, 0}, {0, 0, 45}});
    // NaN, the infinities and 1e30 have no int32 value, so they try the conversion of coordinates;
    // the last two records do the same for the printing of odd angles.
    const std::string odd_values = centres_file({{nan, 2, 0}, {inf, -inf, 0}, {1e30f, -1e30f, 0}, {-0.5f, 6.5f, nan}, {7, 5, 1e30f}});
    // Seven floats are the count and two records of three, so the file is consistent only if 2.9
    // is cut to 2.
    const std::string count_2_9 = centres_bytes({7, 1, 1, 4}, 2.9f, {{1, 1, 30}, {5, 3, 135}});
    // A missing file would read as empty, so make_example must have filled this folder first.
    const std::string cells = slurp(std::string(argv[2]) + "/cells.arr");
    const std::string cell_centres = slurp(std::string(argv[2]) + "/cells-centres.arr");

    save("fuzz_arrayfile", "small-image", image);
    save("fuzz_arrayfile", "small-image-cut-in-header", image.substr(0, 5));
    save("fuzz_arrayfile", "small-image-one-short", image.substr(0, image.size() - 1));
    save("fuzz_arrayfile", "small-image-tail", image + "tail");
    save("fuzz_arrayfile", "huge-header", huge);
    save("fuzz_arrayfile", "two-planes", two_planes);
    save("fuzz_arrayfile", "no-elements", no_elements);
    save("fuzz_arrayfile", "empty", "");
    save("fuzz_arrayfile", "centres", good);
    save("fuzz_arrayfile", "centres-odd-values", odd_values);
    save("fuzz_arrayfile", "centres-count-2.9", count_2_9);
    // 2^32 is exact as a float and one more than the largest uint32.
    save("fuzz_arrayfile", "centres-count-2-to-32", centres_bytes({1, 1, 1, 4}, 4294967296.0f, {}));
    save("fuzz_arrayfile", "centres-count-nan", centres_bytes({1, 1, 1, 4}, nan, {}));
    save("fuzz_arrayfile", "centres-element-size-8", centres_bytes({4, 1, 1, 8}, 1, {{1, 1, 0}}));
    save("fuzz_arrayfile", "cell-centres", cell_centres);

    save("fuzz_run", "good", framed(2, 0, image, good));
    save("fuzz_run", "odd-values", framed(1, 1, image, odd_values));
    save("fuzz_run", "in-place", framed(1, 2, image, good));
    save("fuzz_run", "over-centres", framed(1, 3, image, good));
    // The header declares five floats where a count and one record make four. Mode 1 puts an
    // earlier output in place, so the target can check that a failed run leaves it alone.
    save("fuzz_run", "invalid-centres-earlier-output", framed(2, 1, image, centres_bytes({5, 1, 1, 4}, 1, {{3, 2, 0}})));
    save("fuzz_run", "short-centres", framed(2, 1, image, good.substr(0, good.size() - 1)));
    save("fuzz_run", "short-image", framed(2, 1, image.substr(0, 42), good));
    save("fuzz_run", "huge-header", framed(2, 1, huge, good));
    save("fuzz_run", "empty-image", framed(2, 0, "", centres_file({{0, 0, 0}})));
    save("fuzz_run", "two-planes", framed(2, 0, two_planes, centres_file({{1, 0, 0}})));
    save("fuzz_run", "no-elements", framed(2, 0, no_elements, centres_file({{1, 1, 0}})));
    save("fuzz_run", "count-2.9", framed(3, 0, image, count_2_9));
    // The magnitude of INT32_MIN has no int32 value, so negating it would overflow; with INT32_MAX
    // below, adding the coordinate 5 would.
    save("fuzz_run", "smallest-half-length", framed(INT32_MIN, 0, image, good));
    save("fuzz_run", "largest-half-length", framed(INT32_MAX, 0, image, centres_file({{5, 1, nan}})));
    save("fuzz_run", "cells", framed(12, 0, cells, cell_centres));
    // Mode 4 is output mode 0 through the FIFO and 5 is mode 1. The target ignores the FIFO bit
    // for modes 2 and 3, so those have no such seed.
    save("fuzz_run", "fifo-good", framed(2, 4, image, good));
    save("fuzz_run", "fifo-short-image", framed(2, 5, image.substr(0, 42), good));
    save("fuzz_run", "fifo-huge-header", framed(2, 5, huge, good));
    save("fuzz_run", "fifo-cells", framed(12, 4, cells, cell_centres));
    return 0;
}
