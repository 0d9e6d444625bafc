// Writes one benchmark workload: an image array file of W x H pseudo-random pixels and a centres
// file of N centres inside it, both fixed by the seed.
//   make_workload IMAGE CENTRES W H N SEED
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "arrayfile/arrayfile.h"

namespace {

uint64_t next(uint64_t& state) {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double unit(uint64_t& state) { return double(next(state) >> 11) * 0x1p-53; }

bool write_all(FILE* f, const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: make_workload IMAGE CENTRES W H N SEED\n");
        return 2;
    }
    ArrayHeader h{uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])), 1, 1};
    uint32_t n = uint32_t(std::atoi(argv[5]));
    uint64_t state = std::strtoull(argv[6], nullptr, 10);
    if (n > kMaxRecords) return 2;

    FILE* image = std::fopen(argv[1], "wb");
    if (!image) return 1;
    uint8_t head[kHeaderBytes];
    encode_header(h, head);
    bool ok = write_all(image, head, sizeof head);
    std::vector<uint8_t> row(h.extent1 + 8u);
    for (uint32_t y = 0; y < h.extent2 && ok; ++y) {
        for (size_t x = 0; x < h.extent1; x += 8) {
            uint64_t v = next(state);
            for (int b = 0; b < 8; ++b) row[x + size_t(b)] = uint8_t(v >> (8 * b));
        }
        ok = write_all(image, row.data(), h.extent1);
    }
    if (std::fclose(image) != 0 || !ok) return 1;

    // Every eighth centre takes one of the angles that lie on an axis or a diagonal.
    const float axes[] = {0, 45, 90, 135, 180, 225, 270, 360, -90, 30};
    std::vector<uint8_t> centres(kHeaderBytes + kCountBytes + size_t(n) * kRecordBytes);
    encode_header({uint16_t(3 * n + 1), 1, 1, 4}, centres.data());
    store_f32le(centres.data() + kHeaderBytes, float(n));
    for (uint32_t k = 0; k < n; ++k) {
        CentreRecord r{float(unit(state) * h.extent1), float(unit(state) * h.extent2), float(unit(state) * 360)};
        if (k % 8 == 0) r.angle = axes[(k / 8) % 10];
        encode_centre_record(r, centres.data() + kHeaderBytes + kCountBytes + size_t(k) * kRecordBytes);
    }
    FILE* list = std::fopen(argv[2], "wb");
    if (!list) return 1;
    ok = write_all(list, centres.data(), centres.size());
    return std::fclose(list) == 0 && ok ? 0 : 1;
}
