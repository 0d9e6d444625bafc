// A QuPath-shaped GeoJSON of N polygon detections for the benchmarks: each an ellipse of 25
// vertices (24 and the closing one) at a random place and angle in a W x H picture, a class of
// three with its colour, two measurements. SHIFT moves every polygon that many pixels right: the
// same objects as a ground truth a little off (bench/truth.sh).
//   make_geojson N W H OUT.geojson [SHIFT]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: make_geojson N W H OUT.geojson [SHIFT]\n");
        return 2;
    }
    long n = std::atol(argv[1]);
    double w = std::atof(argv[2]), h = std::atof(argv[3]), shift = argc == 6 ? std::atof(argv[5]) : 0;
    FILE* out = std::fopen(argv[4], "wb");
    if (!out) return 1;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0, 1);
    const char* classes[3] = {"\"name\":\"Tumor\",\"color\":[200,0,0]", "\"name\":\"Stroma\",\"color\":[150,200,150]",
                              "\"name\":\"Immune cells\",\"color\":[160,90,160]"};
    std::fputs("{\"type\":\"FeatureCollection\",\"features\":[", out);
    std::string f;
    for (long k = 0; k < n; ++k) {
        double cx = 10 + unit(rng) * (w - 20) + shift, cy = 10 + unit(rng) * (h - 20), t = unit(rng) * M_PI;
        double a = 4 + 3 * unit(rng), b = 2 + 2 * unit(rng);
        char buf[128];
        f.clear();
        if (k) f += ',';
        std::snprintf(buf, sizeof buf, "{\"type\":\"Feature\",\"id\":\"%08lx-0000-4000-8000-%012lx\",", k, k);
        f += buf;
        f += "\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
        for (int v = 0; v <= 24; ++v) {
            double u = 2 * M_PI * (v % 24) / 24, x = a * std::cos(u), y = b * std::sin(u);
            std::snprintf(buf, sizeof buf, "%s[%.2f,%.2f]", v ? "," : "", cx + x * std::cos(t) + y * std::sin(t),
                          cy - x * std::sin(t) + y * std::cos(t));
            f += buf;
        }
        std::snprintf(buf, sizeof buf, "]]},\"properties\":{\"objectType\":\"detection\",\"classification\":{%s},",
                      classes[k % 3]);
        f += buf;
        std::snprintf(buf, sizeof buf, "\"measurements\":{\"Area px^2\":%.4f,\"Circularity\":%.4f}}}", M_PI * a * b, b / a);
        f += buf;
        std::fwrite(f.data(), 1, f.size(), out);
    }
    std::fputs("]}\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}
