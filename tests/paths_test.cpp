// The two ways an image reaches the output, copied in the kernel (a regular file) or read into
// memory (a FIFO), against each other and against markers drawn step by step, on images large
// enough to need several chunks, pages and pipe buffers.
#include <cmath>
#include <random>

#include "e2e_support.h"

namespace {

using namespace e2e;

// The marker as the step-by-step definition draws it, with nothing clipped beforehand.
void plain_marker(std::string& data, int64_t W, int64_t H, int64_t L, int64_t x, int64_t y, float angle) {
    auto mark = [&](int64_t px, int64_t py) {
        if (px < 0 || px >= W || py < 0 || py >= H) return;
        uint64_t offset = uint64_t(py * W + px);
        if (offset < data.size()) data[offset] = char(127);
    };
    for (int64_t j = -L; j < L; ++j) mark(x + j, y);
    for (int64_t j = -L; j < L; ++j) mark(x, y + j);
    if (!std::isfinite(angle)) return;
    double r = (double(angle) * 3.141592653589793) * 0.005555555555555556;
    double c = std::cos(r), s = std::sin(r);
    for (int64_t j = -L; j < L; ++j) mark(x + int64_t(double(j) * c), y - int64_t(double(j) * s));
}

TEST_F(EndToEnd, KernelCopyAndStreamGiveTheSameRunOnLargeImages) {
    std::mt19937_64 random(7);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    // A second file system for the image, where the kernel refuses to copy across.
    std::string elsewhere = fs::is_directory("/dev/shm") ? "/dev/shm/centremark-paths-" + std::to_string(getpid()) : "";
    for (int n = 0; n < 7; ++n) {
        ArrayHeader h{uint16_t(pick(200, 1500)), uint16_t(pick(200, 1500)), uint16_t(pick(1, 2)), uint16_t(n == 5 ? 0 : 1)};
        if (n == 4) h.extent3 = 0;
        if (n == 6) h = {16384, 700, 1, 1};  // wide: the copy goes in bands of a few hundred rows
        std::string data(size_t(data_byte_count(h)), '\0');
        for (char& b : data) b = char(pick(0, 255));
        std::string tail(size_t(pick(0, 5000)), 'z');
        int32_t L = n == 0 ? 3000 : n == 6 ? 150 : int32_t(pick(1, 200));
        std::vector<CentreRecord> centres;
        std::string expected = data;
        std::string console = "capacidad=" + std::to_string(h.extent1) + "X" + std::to_string(h.extent2) + "=" +
                              std::to_string(data.size()) + "\n";
        for (int k = 0; k < 60; ++k) {
            CentreRecord r{float(pick(-20, h.extent1 + 20)) + 0.5f, float(pick(-20, h.extent2 + 20)) + 0.25f,
                           std::uniform_real_distribution<float>(-400, 400)(random)};
            centres.push_back(r);
            int32_t x = int32_t(r.x), y = int32_t(r.y);
            char line[128];
            if (x < 0 || y < 0 || x >= h.extent1 || y >= h.extent2) {
                std::snprintf(line, sizeof line, "\nError: coordenadas fuera de rango. %d=>(%d,%d)", k, x, y);
            } else {
                std::snprintf(line, sizeof line, "Centro (%d,%d)\tEje %f\n", x, y, double(r.angle));
                plain_marker(expected, h.extent1, h.extent2, L, x, y, r.angle);
            }
            console += line;
        }
        SCOPED_TRACE(::testing::Message() << "image " << h.extent1 << "x" << h.extent2 << "x" << h.extent3 << "x"
                                          << h.element_size << " L=" << L);
        write_file("cen.arr", centres_file(centres));
        const std::string image = image_file(h, data) + tail;
        const std::vector<std::string> args{"x", "2", "1", dir + "/", std::to_string(L), "img.arr", "cen.arr", "out.arr"};
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(way == 0 ? "regular file" : way == 1 ? "FIFO" : "regular file on another file system");
            fs::remove(path("img.arr"));
            fs::remove(path("out.arr"));
            if (way == 2) {
                if (elsewhere.empty()) continue;
                std::ofstream(elsewhere, std::ios::binary) << image;
                fs::create_symlink(elsewhere, path("img.arr"));
            } else {
                write_file("img.arr", image);
            }
            Outcome o = run_tool(args, way == 1);
            EXPECT_EQ(o.status, 1);  // some centres lie outside
            EXPECT_EQ(o.console, console + kPrompt);
            std::optional<std::string> out = read_file("out.arr");
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(*out == image_file(h, expected)) << "the output differs from the step-by-step markers";
        }
        if (!elsewhere.empty()) fs::remove(elsewhere);
    }
}

}  // namespace
