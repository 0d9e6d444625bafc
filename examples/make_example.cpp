// Writes the bundled example: blobs.arr, a 128 x 96 image of elongated bright blobs on a dark,
// slightly noisy background, and blobs-centres.arr with each blob's centre and orientation plus
// one centre outside the image. Deterministic: the same bytes on every run.
//
//   build/make_example DIR/   (make examples turns them into examples/blobs.png and blobs-centres.txt)
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"

namespace {

struct Blob {
    float x, y, angle;   // centre and orientation, degrees toward smaller row numbers
    double length, width;
};

const Blob kBlobs[] = {
    {30, 25, 0, 14, 4},
    {90, 22, 30, 12, 3.5},
    {64, 50, 90, 13, 4},
    {25, 72, 135, 12, 3},
    {100, 70, 60, 15, 4.5},
};
const CentreRecord kOutside = {140, 40, 45};
const uint8_t kMark = 127;

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    const int W = 128, H = 96;
    std::vector<uint8_t> image(kHeaderBytes + W * H);
    encode_header({W, H, 1, 1}, image.data());
    uint32_t seed = 12345;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            seed = seed * 1664525u + 1013904223u;
            double v = 12 + (seed >> 28);  // dark background, a little noise
            for (const Blob& b : kBlobs) {
                double a = b.angle * 3.141592653589793 / 180;
                double dx = x - b.x, dy = y - b.y;
                double along = dx * std::cos(a) - dy * std::sin(a);  // rows grow downward
                double across = dx * std::sin(a) + dy * std::cos(a);
                double q = along * along / (b.length * b.length) + across * across / (b.width * b.width);
                v += 220 * std::exp(-q);
            }
            uint8_t value = uint8_t(v > 255 ? 255 : v);
            image[kHeaderBytes + y * W + x] = value == kMark ? kMark + 1 : value;  // only markers are 127
        }

    const size_t n = std::size(kBlobs) + 1;
    std::vector<uint8_t> centres(kHeaderBytes + kCountBytes + n * kRecordBytes);
    encode_header({uint16_t(3 * n + 1), 1, 1, 4}, centres.data());
    store_f32le(centres.data() + kHeaderBytes, float(n));
    uint8_t* record = centres.data() + kHeaderBytes + kCountBytes;
    for (size_t k = 0; k < n; ++k, record += kRecordBytes)
        encode_centre_record(k + 1 < n ? CentreRecord{kBlobs[k].x, kBlobs[k].y, kBlobs[k].angle} : kOutside, record);

    if (!write_file(dir + "blobs.arr", image) || !write_file(dir + "blobs-centres.arr", centres)) {
        std::perror("make_example");
        return 1;
    }
    return 0;
}
