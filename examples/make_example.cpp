// Writes the bundled example, a 256 x 192 picture like a micrograph of rod-shaped cells:
//   cells.arr          uneven illumination, a blotchy texture and grain; dark cells with a bright
//                      halo and bright cells, at many angles (0 and 90 among them), a few specks of
//                      debris; gray values cover all of 0..255, 127 included, as in real pictures;
//   cells-centres.arr  each cell's centre and orientation (degrees toward smaller row numbers),
//                      plus the centre of a cell cut by the right edge, which lies outside.
// Deterministic on every platform: its own random numbers, and only + - * / and sqrt, which IEEE
// arithmetic rounds the same everywhere (no libm functions, whose last bits vary).
//
//   build/make_example DIR/   (make examples turns them into examples/cells.png and cells.csv)
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"

namespace {

constexpr int W = 256, H = 192;

struct Cell {
    float x, y, angle;      // centre and orientation, as listed in the centres file
    double half_length;     // from the centre to either end of the rod's axis
    double radius;
    bool bright;            // a bright cell; else dark with a halo
    double blur = 4;        // width of its edge in pixels: wider out of focus
};

const Cell kCells[] = {
    {40.5f, 30.25f, 0, 11, 4, false},          {100.25f, 27.5f, 90, 10, 4, false},
    {160.75f, 36.5f, 30, 12, 4.5, true},       {215.5f, 31.75f, 150, 10, 3.5, false, 9},
    {30.25f, 92.5f, 60, 11, 4, false},         {84.5f, 86.25f, 135, 12, 4, true, 10},
    {140.5f, 98.5f, 15, 10, 4, false},         {199.25f, 95.5f, 105, 11, 4.5, false},
    {48.75f, 152.5f, 165, 12, 4, true},        {108.5f, 147.25f, 45, 10, 3.5, false, 8},
    {166.25f, 158.75f, 120, 11, 4, false},     {226.5f, 150.5f, 75, 9, 3.5, true},
    {132.5f, 56.25f, -20, 9, 3.5, false},
    {262.5f, 118.5f, 20, 12, 4.5, false},  // cut by the right edge: its centre lies outside
};

struct Speck {
    double x, y, radius;
};
const Speck kDebris[] = {{70, 120, 2}, {182, 66, 1.5}, {240, 182, 2.5}, {15, 180, 1.5}};

// splitmix64: the same sequence from every compiler and C library.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * 0x1p-53; }  // [0, 1)
};

// Angles of the list only: multiples of 5 degrees, whose sine a short series gives to 1e-12.
double sin_degrees(double degrees) {
    while (degrees > 180) degrees -= 360;
    while (degrees <= -180) degrees += 360;
    double x = degrees * (3.141592653589793 / 180), x2 = x * x, term = x, sum = x;
    for (int n = 1; n < 20; ++n) {
        term *= -x2 / double((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}
double cos_degrees(double degrees) { return sin_degrees(degrees + 90); }

double smoothstep(double t) {
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return t * t * (3 - 2 * t);
}

// Value noise: random values on a lattice `cell` pixels apart, blended smoothly between them.
struct Texture {
    int cell, columns;
    std::vector<double> values;
    Texture(int cell_pixels, Random& random) : cell(cell_pixels), columns(W / cell_pixels + 2) {
        values.resize(size_t(columns) * size_t(H / cell_pixels + 2));
        for (double& v : values) v = random.uniform() * 2 - 1;
    }
    double at(int x, int y) const {
        int i = x / cell, j = y / cell;
        double u = smoothstep(double(x % cell) / cell), v = smoothstep(double(y % cell) / cell);
        auto value = [&](int a, int b) { return values[size_t(b) * size_t(columns) + size_t(a)]; };
        double top = value(i, j) * (1 - u) + value(i + 1, j) * u;
        double bottom = value(i, j + 1) * (1 - u) + value(i + 1, j + 1) * u;
        return top * (1 - v) + bottom * v;
    }
};

// Distance from (x, y) to the rod's axis segment, less its radius: negative inside the cell.
double rod_distance(const Cell& c, double x, double y) {
    double ux = cos_degrees(c.angle), uy = -sin_degrees(c.angle);  // rows grow downward
    double dx = x - c.x, dy = y - c.y;
    double along = dx * ux + dy * uy;
    along = along < -c.half_length ? -c.half_length : along > c.half_length ? c.half_length : along;
    double ex = dx - along * ux, ey = dy - along * uy;
    return std::sqrt(ex * ex + ey * ey) - c.radius;
}

double cell_shading(const Cell& c, double d) {
    double edge = smoothstep((c.blur / 2 - d) / c.blur);
    if (c.bright) return 190 * edge;  // saturates in the middle
    // A dark body that reaches black, a bright ring just outside it, fainter out of focus.
    double ring = 300 / c.blur * smoothstep(1 - (d - 2) * (d - 2) / 4);
    return ring - 200 * edge;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    Random random{20261222};
    Texture coarse(32, random), fine(8, random);

    std::vector<uint8_t> image(kHeaderBytes + W * H);
    encode_header({W, H, 1, 1}, image.data());
    bool seen[256] = {};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Brighter toward the upper left, darker in the corners, blotchy, grainy.
            double cx = (x - W / 2.0) / W, cy = (y - H / 2.0) / H;
            double v = 132 - 30 * (cx + cy) - 70 * (cx * cx + cy * cy);
            v += 14 * coarse.at(x, y) + 6 * fine.at(x, y) + 16 * (random.uniform() - 0.5);
            for (const Cell& c : kCells) v += cell_shading(c, rod_distance(c, x, y));
            for (const Speck& s : kDebris) {
                double dx = x - s.x, dy = y - s.y;
                v -= 120 * smoothstep(1 - (dx * dx + dy * dy) / (s.radius * s.radius));
            }
            uint8_t value = v < 0 ? 0 : v > 255 ? 255 : uint8_t(v + 0.5);
            image[kHeaderBytes + size_t(y) * W + size_t(x)] = value;
            seen[value] = true;
        }
    for (int v = 0; v < 256; ++v)
        if (!seen[v]) {
            std::fprintf(stderr, "make_example: the picture lacks the gray value %d\n", v);
            return 1;
        }

    const size_t n = std::size(kCells);
    std::vector<uint8_t> centres(kHeaderBytes + kCountBytes + n * kRecordBytes);
    encode_header({uint16_t(3 * n + 1), 1, 1, 4}, centres.data());
    store_f32le(centres.data() + kHeaderBytes, float(n));
    for (size_t k = 0; k < n; ++k)
        encode_centre_record({kCells[k].x, kCells[k].y, kCells[k].angle},
                             centres.data() + kHeaderBytes + kCountBytes + k * kRecordBytes);

    if (!write_file(dir + "cells.arr", image) || !write_file(dir + "cells-centres.arr", centres)) {
        std::perror("make_example");
        return 1;
    }
    return 0;
}
