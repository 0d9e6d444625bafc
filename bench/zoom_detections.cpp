// The time of the pass that writes a .zoom's detections.js and density.js (the page's detections,
// the lists outside and filtered, and the density map's counts), and of its density part alone
// (the counts and density.js), for N detections at random in a SIZE x SIZE picture with CLASSES
// classes, written into DIR: what the density counts add to a .zoom (bench/zoom.sh).
//
//   zoom_detections N SIZE CLASSES DIR    prints the two times in seconds, medians of three runs
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pyramid/zoom.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zoom_detections N SIZE CLASSES DIR\n");
        return 2;
    }
    const size_t n = std::strtoull(argv[1], nullptr, 10);
    const uint32_t size = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const size_t class_count = std::strtoull(argv[3], nullptr, 10);
    int dir = ::open(argv[4], O_RDONLY | O_DIRECTORY);
    if (dir < 0 || size == 0) {
        std::fprintf(stderr, "zoom_detections: cannot open %s\n", argv[4]);
        return 1;
    }
    std::vector<std::string> classes;
    for (size_t k = 0; k < class_count; ++k) classes.push_back("class " + std::to_string(k + 1));
    std::mt19937 random(1);
    std::vector<PageDetection> all(n);
    for (PageDetection& p : all) {
        p.centre = {float(random() % size) + 0.5f, float(random() % size) + 0.5f, float(random() % 360) - 180};
        p.column = int32_t(p.centre.x);
        p.row = int32_t(p.centre.y);
        p.inside = random() % 100 != 0;
        p.class_index = class_count ? uint32_t(random() % (class_count + 1)) : 0;
    }
    std::vector<double> pass, density;
    for (int run = 0; run < 3; ++run) {
        std::string error;
        auto start = std::chrono::steady_clock::now();
        if (!write_zoom_detections(dir, n, [&](size_t k) { return all[k]; }, classes, false, size, size, {}, error)) {
            std::fprintf(stderr, "zoom_detections: %s\n", error.c_str());
            return 1;
        }
        auto middle = std::chrono::steady_clock::now();
        ::unlinkat(dir, "density.js", 0);
        DensityCounts counts(size, size, classes.size(), false);
        for (const PageDetection& p : all) counts.add(p);
        if (!write_density(dir, counts, error)) {
            std::fprintf(stderr, "zoom_detections: %s\n", error.c_str());
            return 1;
        }
        auto end = std::chrono::steady_clock::now();
        pass.push_back(std::chrono::duration<double>(middle - start).count());
        density.push_back(std::chrono::duration<double>(end - middle).count());
        ::unlinkat(dir, "detections.js", 0);
        ::unlinkat(dir, "density.js", 0);
    }
    std::sort(pass.begin(), pass.end());
    std::sort(density.begin(), density.end());
    std::printf("%.3f %.4f\n", pass[1], density[1]);
    return 0;
}
