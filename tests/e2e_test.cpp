// End-to-end: the real centremark binary in a temporary directory, standard input at end of file.
// Faults (unreadable or short files, failing outputs, limits, signals) are in fault_test.cpp.
#include <cmath>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

TEST_F(EndToEnd, GoodRunReportsAndMarksEveryCentre) {
    write_file("img.arr", small_image());
    write_file("cen.arr", centres_file({{3.7f, 2.2f, 0}, {0, 0, 45}}));
    Outcome o = run("2");
    EXPECT_EQ(o.console,
              "capacidad=7X5=35\n"
              "Centro (3,2)\tEje 0.000000\n"
              "Centro (0,0)\tEje 45.000000\n" + kPrompt);
    EXPECT_EQ(o.status, 0);
    // Half-length 2 marks from two pixels before the centre to one after it: (3,2) covers columns
    // 1 to 4 and rows 0 to 3. At (0,0) only columns and rows 0 and 1 remain, because marks beyond
    // the edge are dropped and must not wrap into a neighbouring row.
    EXPECT_EQ(read_file("out.arr"), marked_small_image({"##.#...",
                                                   "#..#...",
                                                   ".####..",
                                                   "...#...",
                                                   "......."}));
    EXPECT_EQ(read_file("img.arr"), small_image());
    // The listing is compared whole, so a leftover temporary file would fail the test.
    EXPECT_EQ(listing(), (std::vector<std::string>{"cen.arr", "img.arr", "out.arr"}));
}

TEST_F(EndToEnd, RejectedCentresAreReportedAndTheRestIsMarked) {
    write_file("img.arr", small_image());
    // -0.5 is cut to 0 and accepted, while 7 is one past the last column. 1e30 saturates at the
    // 32-bit limits instead of overflowing.
    write_file("cen.arr", centres_file({{1, 1, 0}, {7, 0, 0}, {-1, 2, 0}, {3, -0.5f, 90}, {1e30f, -1e30f, 0}}));
    Outcome o = run("1");
    // Rejections carry the zero-based record index. Their message starts with a newline but does
    // not end with one, so the line for (3,0) follows directly on the error for record 2.
    EXPECT_EQ(o.console,
              "capacidad=7X5=35\n"
              "Centro (1,1)\tEje 0.000000\n"
              "\nError: coordenadas fuera de rango. 1=>(7,0)"
              "\nError: coordenadas fuera de rango. 2=>(-1,2)"
              "Centro (3,0)\tEje 90.000000\n"
              "\nError: coordenadas fuera de rango. 4=>(2147483647,-2147483648)" + kPrompt);
    // One rejected centre is enough for status 1, although the output is still written.
    EXPECT_EQ(o.status, 1);
    // The cross at (3,0) gives only (2,0) and (3,0) here; the pixel at (3,1) comes from the 90
    // degree axis line.
    EXPECT_EQ(read_file("out.arr"), marked_small_image({".###...",
                                                   "##.#...",
                                                   ".......",
                                                   ".......",
                                                   "......."}));
}

TEST_F(EndToEnd, UnusualValuesStillRunThrough) {
    // Half-length without digits is 0: centre lines, no marks. A NaN angle prints as printf does.
    write_file("img.arr", small_image());
    // 6.9 and 4.9 must be cut to 6 and 4, the last column and row; rounding would put them outside
    // the 7 by 5 image.
    write_file("cen.arr", centres_file({{2, 2, std::nanf("")}, {6.9f, 4.9f, 45}}));
    Outcome o = run("abc");
    EXPECT_EQ(o.console, "capacidad=7X5=35\nCentro (2,2)\tEje nan\nCentro (6,4)\tEje 45.000000\n" + kPrompt);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file("out.arr"), small_image());
}

TEST_F(EndToEnd, RejectedCommandLinesEndWithStatus20AndTouchNothing) {
    write_file("img.arr", small_image());
    write_file("cen.arr", centres_file({{3, 2, 0}}));
    const std::string d = dir + "/";
    const std::vector<std::vector<std::string>> rejected = {
        {"x", "2", "1", d, "3", "img.arr", "cen.arr"},  // seven arguments
        {},
        {"x", "3", "1", d, "3", "img.arr", "cen.arr", "out.arr"},
        {"x", "x2", "1", d, "3", "img.arr", "cen.arr", "out.arr"},
        {"x", "2", "0", d, "3", "img.arr", "cen.arr", "out.arr"},
        {"x", "2", "-1", d, "3", "img.arr", "cen.arr", "out.arr"},
        {"x", "4294967298", "1", d, "3", "img.arr", "cen.arr", "out.arr"},  // no wrap to 2
    };
    for (const auto& args : rejected) {
        Outcome o = run_tool(args);
        EXPECT_EQ(o.status, 20) << args.size();
        EXPECT_EQ(o.console, "");
    }
    // The rejected runs share one directory, so a single check after the loop shows that none of
    // them created out.arr.
    EXPECT_EQ(listing(), (std::vector<std::string>{"cen.arr", "img.arr"}));

    // Blanks before the 2, letters after it, a decimal point after the 1, and extra arguments pass.
    Outcome o = run_tool({"x", "  2abc", "1.5", d, "3", "img.arr", "cen.arr", "out.arr", "more", "args"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.console, "capacidad=7X5=35\nCentro (3,2)\tEje 0.000000\n" + kPrompt);
}

TEST_F(EndToEnd, AsterisksInTheDirectoryStandForSpaces) {
    fs::create_directory(path("my  data"));
    // This asterisk is part of the real file name: the replacement applies to the directory
    // argument, not to the file names.
    write_file("my  data/i*.arr", small_image());
    // With zero records the run still succeeds and writes an unmarked copy.
    write_file("my  data/cen.arr", centres_file({}));
    Outcome o = run_tool({"x", "2", "1", dir + "/my**data/", "3", "i*.arr", "cen.arr", "out.arr"});
    EXPECT_EQ(o.console, "capacidad=7X5=35\n" + kPrompt);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file("my  data/out.arr"), small_image());
}

TEST_F(EndToEnd, TheOutputIsHeaderAndDataWhateverTheImageFileHolds) {
    // The first plane is a to f, in rows abc and def; the second is g to l. Centre (1,0) with
    // half-length 2 marks all of abc and then e below b, leaving d and f.
    std::string two_planes = image_file({3, 2, 2, 1}, "abcdefghijkl");
    const struct {
        const char* what;
        std::string image;
        // The printed capacity is the product of all four header fields: 3 x 2 x 2 x 1 = 12 for
        // two planes, and 0 when element_size is 0.
        std::string capacity;
        std::vector<CentreRecord> centres;
        std::string console;
        // Expected bytes containing NULs need an explicit length, since a string built from a
        // plain literal stops at the first one.
        std::string output;
    } cases[] = {
        {"an empty image file: header 0 0 1 1 and no data", "", "capacidad=0X0=0\n", {{0, 0, 0}},
         "\nError: coordenadas fuera de rango. 0=>(0,0)", std::string("\0\0\0\0\1\0\1\0", 8)},
        {"a second plane passes through unmarked", two_planes, "capacidad=3X2=12\n", {{1, 0, 0}},
         "Centro (1,0)\tEje 0.000000\n", image_file({3, 2, 2, 1}, "\x7f\x7f\x7f" "d\x7f" "f" "ghijkl")},
        {"element_size 0: nothing to mark", image_file({3, 2, 1, 0}, "abc"), "capacidad=3X2=0\n", {{1, 1, 0}},
         "Centro (1,1)\tEje 0.000000\n", image_file({3, 2, 1, 0}, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same names, so each run after the first must also replace the
        // previous out.arr completely, even when the new output is shorter.
        write_file("img.arr", c.image);
        write_file("cen.arr", centres_file(c.centres));
        Outcome o = run("2");
        EXPECT_EQ(o.console, c.capacity + c.console + kPrompt);
        EXPECT_EQ(read_file("out.arr"), c.output);
    }
}

}  // namespace
