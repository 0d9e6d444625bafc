#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "annotate/draw.h"

namespace {

using Picture = std::vector<std::string>;  // one string a row, '#' for a marked pixel

Picture render(const std::vector<uint8_t>& data, int width, int height) {
    Picture rows(size_t(height), std::string(size_t(width), '.'));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (size_t(y * width + x) < data.size() && data[size_t(y * width + x)] == kMarkValue) rows[y][x] = '#';
    return rows;
}

std::string show(const Picture& p) {
    std::string s = "\n";
    for (const std::string& row : p) s += row + "\n";
    return s;
}

struct MarkerCase {
    const char* what;
    int32_t half_length, x, y;
    float angle;
    Picture expected;  // 7 x 5: odd both ways, so a flip or an off-by-one shows
};

TEST(Marker, DrawsCrossThenAxisClippedToTheImage) {
    const float nan = std::nanf("");
    const MarkerCase cases[] = {
        {"0 degrees: the axis covers the horizontal bar", 2, 3, 2, 0,
         {"...#...",
          "...#...",
          ".####..",
          "...#...",
          "......."}},
        {"90 degrees: the axis reaches one row below the vertical bar", 2, 3, 2, 90,
         {"...#...",
          "...#...",
          ".####..",
          "...#...",
          "...#..."}},
        {"45 degrees: truncation keeps the short axis near the centre", 2, 3, 2, 45,
         {"...#...",
          "...#...",
          ".####..",
          "..##...",
          "......."}},
        {"top left corner, 45 degrees", 3, 0, 0, 45,
         {"###....",
          "#......",
          "#......",
          ".......",
          "......."}},
        {"bottom right corner, 225 degrees", 3, 6, 4, 225,
         {".......",
          "......#",
          "......#",
          "......#",
          "...####"}},
        {"half-length 0 draws nothing", 0, 3, 2, 30,
         {".......",
          ".......",
          ".......",
          ".......",
          "......."}},
        {"negative half-length draws nothing", -5, 3, 2, 30,
         {".......",
          ".......",
          ".......",
          ".......",
          "......."}},
        {"an angle that is not a number keeps its cross", 1, 3, 2, nan,
         {".......",
          "...#...",
          "..##...",
          ".......",
          "......."}},
        {"the largest half-length fills the centre's row and column", INT32_MAX, 5, 1, nan,
         {".....#.",
          "#######",
          ".....#.",
          ".....#.",
          ".....#."}},
        {"the smallest half-length draws nothing", INT32_MIN, 5, 1, 0,
         {".......",
          ".......",
          ".......",
          ".......",
          "......."}},
    };
    for (const MarkerCase& c : cases) {
        std::vector<uint8_t> data(7 * 5, 0);
        draw_marker({data, 7, 5}, c.half_length, c.x, c.y, c.angle);
        EXPECT_EQ(show(render(data, 7, 5)), show(c.expected)) << c.what;
    }
}

TEST(Marker, SkipsPixelsBeyondTheData) {
    // A data byte count below W * H (extent3 of 0, say): only what the data holds is marked.
    std::vector<uint8_t> data(7 * 2 + 3, 0);
    draw_marker({data, 7, 5}, 3, 3, 1, 90);
    Picture expected = {"...#...",
                        "######.",
                        ".......",  // column 3 goes on below, from offset 17: past the data
                        ".......",
                        "......."};
    EXPECT_EQ(show(render(data, 7, 5)), show(expected));
}

TEST(AxisLine, PixelsAt10x10WithHalfLength3) {
    using Pixel = std::pair<int, int>;  // column, row
    const struct {
        float angle;
        std::vector<Pixel> pixels;  // in the order of j = -3 .. 2
    } cases[] = {
        {0, {{7, 10}, {8, 10}, {9, 10}, {10, 10}, {11, 10}, {12, 10}}},
        {30, {{8, 11}, {9, 10}, {10, 10}, {10, 10}, {10, 10}, {11, 10}}},
        {45, {{8, 12}, {9, 11}, {10, 10}, {10, 10}, {10, 10}, {11, 9}}},
        {90, {{10, 13}, {10, 12}, {10, 11}, {10, 10}, {10, 9}, {10, 8}}},
        {135, {{12, 12}, {11, 11}, {10, 10}, {10, 10}, {10, 10}, {9, 9}}},
        {180, {{13, 10}, {12, 10}, {11, 10}, {10, 10}, {9, 10}, {8, 10}}},
        {270, {{10, 7}, {10, 8}, {10, 9}, {10, 10}, {10, 11}, {10, 12}}},
        {-90, {{10, 7}, {10, 8}, {10, 9}, {10, 10}, {10, 11}, {10, 12}}},
        {360, {{7, 10}, {8, 10}, {9, 10}, {10, 10}, {11, 10}, {12, 10}}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(20 * 20, 0);
        draw_axis_line({data, 20, 20}, 3, 10, 10, c.angle);
        std::set<Pixel> drawn, expected(c.pixels.begin(), c.pixels.end());
        for (int offset = 0; offset < 400; ++offset)
            if (data[size_t(offset)] == kMarkValue) drawn.insert({offset % 20, offset / 20});
        EXPECT_EQ(drawn, expected) << c.angle << " degrees";
    }
}

TEST(Cross, BarsCoverTwoHalfLengthsClippedAtTheBorders) {
    const struct {
        int32_t x, y;
        int first_column, last_column, first_row, last_row;
    } cases[] = {
        {10, 10, 7, 12, 7, 12},
        {0, 0, 0, 2, 0, 2},
        {19, 19, 16, 19, 16, 19},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(20 * 20, 0);
        draw_cross({data, 20, 20}, 3, c.x, c.y);
        for (int i = 0; i < 20; ++i) {
            bool on_row = i >= c.first_column && i <= c.last_column;
            bool on_column = i >= c.first_row && i <= c.last_row;
            EXPECT_EQ(data[size_t(c.y * 20 + i)] == kMarkValue, on_row) << "column " << i;
            EXPECT_EQ(data[size_t(i * 20 + c.x)] == kMarkValue, on_column) << "row " << i;
        }
    }
}

}  // namespace

namespace {

TEST(Marker, BandByBandDrawsWhatTheWholeImageGets) {
    // Markers sorted by row, drawn one band of rows at a time, as the copy in bands does.
    std::vector<Marker> markers = {{3, 2, 90}, {0, 0, 45}, {6, 4, 225}, {5, 1, 30}, {2, 4, 135}};
    sort_markers(markers.data(), markers.size());
    for (int32_t L : {1, 2, 3, 9}) {
        std::vector<uint8_t> whole(7 * 5, 0);
        draw_markers_in_band({whole, 7, 5}, L, markers.data(), markers.size());
        for (int64_t band_rows : {1, 2, 3}) {
            // Each band in a buffer of its own, as a band read from a file is.
            std::vector<uint8_t> banded;
            for (int64_t row = 0; row < 5; row += band_rows) {
                std::vector<uint8_t> band(size_t(7 * std::min<int64_t>(band_rows, 5 - row)), 0);
                draw_markers_in_band({band, 7, 5, row, row + band_rows}, L, markers.data(), markers.size());
                banded.insert(banded.end(), band.begin(), band.end());
            }
            EXPECT_EQ(show(render(banded, 7, 5)), show(render(whole, 7, 5))) << "L " << L << ", bands of " << band_rows;
        }
    }
}

}  // namespace

namespace {

// A mask: the bars set one value, then the axis line another, so where they meet the axis shows.
TEST(Marker, CrossAndAxisValuesLabelTheirPixels) {
    const struct {
        const char* what;
        float angle;
        Picture expected;  // '+' cross, '/' axis
    } cases[] = {
        {"0 degrees: the axis lies over the horizontal bar", 0,
         {"...+...",
          "...+...",
          ".////..",
          "...+...",
          "......."}},
        {"90 degrees: over the vertical bar, one row lower", 90,
         {"...+...",
          ".../...",
          ".++/+..",
          ".../...",
          ".../..."}},
        {"45 degrees: truncation keeps the short axis near the centre", 45,
         {"...+...",
          "...+...",
          ".++/+..",
          "../+...",
          "......."}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> data(7 * 5, 0);
        Pixels pixels{data, 7, 5};
        pixels.cross_value = 1;
        pixels.axis_value = 2;
        draw_marker(pixels, 2, 3, 2, c.angle);
        Picture got(5, std::string(7, '.'));
        for (size_t i = 0; i < data.size(); ++i)
            if (data[i]) got[i / 7][i % 7] = data[i] == 1 ? '+' : '/';
        EXPECT_EQ(show(got), show(c.expected)) << c.what;
    }
}

}  // namespace

namespace {

// Several markers with labels for a mask: the axis lines lie over the bars of every marker, not
// only their own, whatever order the markers come in.
TEST(Markers, AxisLinesLieOverTheBarsOfEveryMarker) {
    const float nan = std::nanf("");
    const struct {
        const char* what;
        int width, height;
        int32_t half_length;
        std::vector<Marker> markers;
        Picture expected;  // '+' cross, '/' axis
    } cases[] = {
        {"an axis line over the vertical bar of a later marker", 7, 5, 3, {{2, 1, 0}, {4, 3, 90}},
         {"..+.+..",
          "/////..",
          "..+./..",
          ".+++/++",
          "..../.."}},
        {"an axis line over rows the bars fill end to end", 8, 4, 9, {{1, 1, 45}, {6, 2, nan}},
         {".+/...+.",
          "+/++++++",
          "/+++++++",
          ".+....+."}},
    };
    for (const auto& c : cases) {
        for (bool reversed : {false, true}) {
            std::vector<Marker> markers = c.markers;
            if (reversed) std::reverse(markers.begin(), markers.end());
            sort_markers(markers.data(), markers.size());
            std::vector<uint8_t> data(size_t(c.width * c.height), 0);
            Pixels pixels{data, uint32_t(c.width), uint32_t(c.height)};
            pixels.cross_value = 1;
            pixels.axis_value = 2;
            draw_markers_in_band(pixels, c.half_length, markers.data(), markers.size());
            Picture got(size_t(c.height), std::string(size_t(c.width), '.'));
            for (size_t i = 0; i < data.size(); ++i)
                if (data[i]) got[i / size_t(c.width)][i % size_t(c.width)] = data[i] == 1 ? '+' : '/';
            EXPECT_EQ(show(got), show(c.expected)) << c.what << (reversed ? ", markers given in reverse" : "");
        }
    }
}

TEST(Markers, BarsOfOneRowFillItOnlyWhereTheyMeet) {
    const float nan = std::nanf("");
    // Row 1: bars over columns 0-2, 3-6 and 5-7 fill it. Row 3: 0-2 and 4-7 leave column 3 out.
    std::vector<Marker> markers = {{1, 1, nan}, {5, 1, nan}, {7, 1, nan}, {1, 3, nan}, {6, 3, nan}};
    std::vector<uint8_t> data(8 * 4, 0);
    draw_markers_in_band({data, 8, 4}, 2, markers.data(), markers.size());
    Picture expected = {".#...#.#",
                        "########",
                        ".#...###",
                        "###.####"};
    EXPECT_EQ(show(render(data, 8, 4)), show(expected));
}

}  // namespace

namespace {

// Drawing writes the pixels it marks and no other: a mapped output may hold holes that a write
// would fill with real blocks. Here the right half of every row is a read-only page, and the
// markers, many enough for their vertical bars to go through a mask of the row, stay left of it.
TEST(Markers, WriteOnlyThePixelsTheyMark) {
    const long page = sysconf(_SC_PAGESIZE);
    const uint32_t W = uint32_t(2 * page), H = 16;
    void* mapped = mmap(nullptr, size_t(W) * H, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    uint8_t* bytes = static_cast<uint8_t*>(mapped);
    for (uint32_t row = 0; row < H; ++row) ASSERT_EQ(mprotect(bytes + size_t(row) * W + page, size_t(page), PROT_READ), 0);
    const int32_t L = 40;  // longer than the image is tall: every vertical bar crosses all its rows
    std::vector<Marker> markers;
    for (int32_t k = 0; k < int32_t(W / 16) + 100; ++k)
        markers.push_back({L + k * int32_t(page - 2 * L) / int32_t(W / 16 + 100), k % int32_t(H), float(k * 37 % 360)});
    sort_markers(markers.data(), markers.size());
    draw_markers_in_band({{bytes, size_t(W) * H}, W, H}, L, markers.data(), markers.size());
    size_t marked = 0;
    for (size_t i = 0; i < size_t(W) * H; ++i) marked += bytes[i] == kMarkValue;
    EXPECT_GT(marked, size_t(W / 16) * H);
    munmap(mapped, size_t(W) * H);
}

}  // namespace
