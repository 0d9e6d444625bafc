// The peer of a gzipped detections file: zlib inflating it alone, read and inflated a megabyte at a
// time, the output dropped. Prints the seconds of one whole run as a process sees them.
//   zlib_inflate FILE.gz
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zlib_inflate FILE.gz\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 1;
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return 1;
    unsigned long long total = 0;
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        if (z.avail_in == 0) {
            size_t n = std::fread(in.data(), 1, in.size(), f);
            if (n == 0) break;
            z.next_in = in.data();
            z.avail_in = unsigned(n);
        }
        z.next_out = out.data();
        z.avail_out = unsigned(out.size());
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return 1;
        total += out.size() - z.avail_out;
    }
    inflateEnd(&z);
    std::fclose(f);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f\n", s);
    std::fprintf(stderr, "%llu bytes\n", total);
    return r == Z_STREAM_END ? 0 : 1;
}
