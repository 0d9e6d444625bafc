// Writes the crafted progressive JPEG of 883 scans (tests/jpeg_scans.h) of SIDE x SIDE to PATH.
//   make_scans PATH SIDE
#include <cstdio>
#include <cstdlib>

#include "jpeg_scans.h"

int main(int argc, char** argv) {
    const long side = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (side < 1 || side > 65500) {
        std::fprintf(stderr, "usage: make_scans PATH SIDE (1..65500)\n");
        return 2;
    }
    const std::vector<uint8_t> file = pictures::jpeg_of_many_scans(uint16_t(side), uint16_t(side));
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
