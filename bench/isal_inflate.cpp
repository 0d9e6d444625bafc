// The floor under reading a PNG now: ISA-L inflating its IDAT stream alone, the chunks walked and
// the output dropped, one thread. Prints the seconds of the whole run as a process sees them.
//   isal_inflate PICTURE.png
#include <isa-l/igzip_lib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

uint32_t big_endian(const unsigned char* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: isal_inflate PICTURE.png\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    FILE* f = std::fopen(argv[1], "rb");
    unsigned char head[8];
    if (!f || std::fread(head, 1, 8, f) != 8) return 1;
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    std::vector<unsigned char> in(256 << 10), out(1 << 20);
    unsigned long long total = 0;
    bool ended = false;
    while (!ended && std::fread(head, 1, 8, f) == 8) {
        uint32_t left = big_endian(head);
        const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
        while (left > 0) {
            const size_t n = std::min<size_t>(left, in.size());
            if (std::fread(in.data(), 1, n, f) != n) return 1;
            left -= uint32_t(n);
            if (!idat || ended) continue;
            state->next_in = in.data();
            state->avail_in = uint32_t(n);
            while (state->avail_in > 0 && !ended) {
                state->next_out = out.data();
                state->avail_out = uint32_t(out.size());
                if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return 1;
                total += out.size() - state->avail_out;
                ended = state->block_state == ISAL_BLOCK_FINISH;
            }
        }
        std::fseek(f, 4, SEEK_CUR);  // the CRC
    }
    std::fclose(f);
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::fprintf(stderr, "%llu bytes\n", total);
    return ended ? 0 : 1;
}
