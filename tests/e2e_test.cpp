// End-to-end: the real centremark binary in a temporary directory, standard input at end of file.
// Faults (unreadable or short files, failing outputs, limits, signals) are in fault_test.cpp.
#include <cmath>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

TEST_F(EndToEnd, GoodRunReportsAndMarksEveryCentre) {
    write_file("img.arr", small_image());
    // Coordinates are cut to whole pixels, not rounded: 3.7 and 2.2 become column 3, row 2, as the
    // console line below shows.
    write_file("cen.arr", centres_file({{3.7f, 2.2f, 0}, {0, 0, 45}}));
    Outcome o = run("2");
    EXPECT_EQ(o.console,
              "capacidad=7X5=35\n"
              "Centro (3,2)\tEje 0.000000\n"
              "Centro (0,0)\tEje 45.000000\n" + kPrompt);
    EXPECT_EQ(o.status, 0);
    // Half-length 2 covers offsets -2 to +1, so centre (3,2) fills columns 1 to 4 of row 2 and
    // rows 0 to 3 of column 3. Centre (0,0) keeps just the part of its marker inside the image:
    // (0,0), (1,0) and (0,1).
    EXPECT_EQ(read_file("out.arr"), marked_small_image({"##.#...",
                                                   "#..#...",
                                                   ".####..",
                                                   "...#...",
                                                   "......."}));
    EXPECT_EQ(read_file("img.arr"), small_image());
    // The exact listing also shows that no temporary file stays behind once the run ends.
    EXPECT_EQ(listing(), (std::vector<std::string>{"cen.arr", "img.arr", "out.arr"}));
}

TEST_F(EndToEnd, RejectedCentresAreReportedAndTheRestIsMarked) {
    write_file("img.arr", small_image());
    // Truncation goes towards zero, so y = -0.5 is row 0 and accepted, while x = -1 and x = 7 fall
    // outside columns 0 to 6. Values beyond 32 bits saturate, which gives 2147483647 and
    // -2147483648 in the last message.
    write_file("cen.arr", centres_file({{1, 1, 0}, {7, 0, 0}, {-1, 2, 0}, {3, -0.5f, 90}, {1e30f, -1e30f, 0}}));
    Outcome o = run("1");
    // The number before "=>" is the record's index from 0, accepted records included. An error
    // starts with a line break and ends without one, so the next centre line follows it directly.
    EXPECT_EQ(o.console,
              "capacidad=7X5=35\n"
              "Centro (1,1)\tEje 0.000000\n"
              "\nError: coordenadas fuera de rango. 1=>(7,0)"
              "\nError: coordenadas fuera de rango. 2=>(-1,2)"
              "Centro (3,0)\tEje 90.000000\n"
              "\nError: coordenadas fuera de rango. 4=>(2147483647,-2147483648)" + kPrompt);
    // One rejected centre is enough for status 1, yet the output is still written with the
    // accepted ones.
    EXPECT_EQ(o.status, 1);
    // Pixel (3,1) comes from the axis line of centre (3,0): at 90 degrees it runs down the column,
    // while the arms reach just (2,0), (3,0) and a row above the image.
    EXPECT_EQ(read_file("out.arr"), marked_small_image({".###...",
                                                   "##.#...",
                                                   ".......",
                                                   ".......",
                                                   "......."}));
}

TEST_F(EndToEnd, UnusualValuesStillRunThrough) {
    // Half-length without digits is 0: centre lines, no marks. A NaN angle prints as printf does.
    write_file("img.arr", small_image());
    // 6.9 and 4.9 truncate to (6,4), the last pixel of the 7 by 5 image, so this centre is still
    // inside.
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
    // The accepted form has at least eight arguments, the second reading as 2 and the third as 1;
    // each row breaks one of these conditions. 4294967298 is 2^32 + 2, which would pass as 2 if
    // cut to 32 bits.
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
        // A rejected command line prints nothing at all, not even the closing prompt that other
        // failures end with.
        EXPECT_EQ(o.console, "");
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"cen.arr", "img.arr"}));

    // Blanks before the 2, letters after it, a decimal point after the 1, and extra arguments pass.
    Outcome o = run_tool({"x", "  2abc", "1.5", d, "3", "img.arr", "cen.arr", "out.arr", "more", "args"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.console, "capacidad=7X5=35\nCentro (3,2)\tEje 0.000000\n" + kPrompt);
}

TEST_F(EndToEnd, AsterisksInTheDirectoryStandForSpaces) {
    fs::create_directory(path("my  data"));
    // The asterisk in this file name is real. The run below passes the name unchanged and must
    // find the file, so the replacement applies to the directory argument and not to file names.
    write_file("my  data/i*.arr", small_image());
    write_file("my  data/cen.arr", centres_file({}));
    // Each asterisk stands for one space, so two are needed to reach the folder name with its
    // double space.
    Outcome o = run_tool({"x", "2", "1", dir + "/my**data/", "3", "i*.arr", "cen.arr", "out.arr"});
    EXPECT_EQ(o.console, "capacidad=7X5=35\n" + kPrompt);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(read_file("my  data/out.arr"), small_image());
}

TEST_F(EndToEnd, TheOutputIsHeaderAndDataWhateverTheImageFileHolds) {
    // Two planes of 3 by 2 one-byte pixels: "abcdef" is the first and "ghijkl" the second, hence
    // the capacity of 12.
    std::string two_planes = image_file({3, 2, 2, 1}, "abcdefghijkl");
    // In the second case, centre (1,0) with half-length 2 marks columns 0 to 2 of row 0 and (1,1),
    // replacing a, b, c and e. The expected literal is split after \x7f because a following d or f
    // would be read as part of the hex escape. The all-header string needs its explicit length 8,
    // since it contains zero bytes.
    const struct {
        const char* what;
        std::string image;
        std::string capacity;
        std::vector<CentreRecord> centres;
        std::string console;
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
        write_file("img.arr", c.image);
        write_file("cen.arr", centres_file(c.centres));
        Outcome o = run("2");
        EXPECT_EQ(o.console, c.capacity + c.console + kPrompt);
        EXPECT_EQ(read_file("out.arr"), c.output);
    }
}

}  // namespace

namespace {

using namespace e2e;

// The pages of a file that hold data, by SEEK_DATA and SEEK_HOLE.
std::vector<uint64_t> data_pages(const std::string& path) {
    std::vector<uint64_t> pages;
    int fd = open(path.c_str(), O_RDONLY);
    // SEEK_DATA finds the next data run at or after a position and fails when just a hole remains,
    // which ends the loop. SEEK_HOLE gives the end of that run, the end of the file counting as a
    // hole. Data in bytes 0-4095 and 8192-12287 gives pages 0 and 2.
    off_t end = lseek(fd, 0, SEEK_END), at = 0;
    for (off_t data; at < end && (data = lseek(fd, at, SEEK_DATA)) >= 0; at = lseek(fd, data, SEEK_HOLE))
        for (off_t p = data / 4096; p * 4096 < lseek(fd, data, SEEK_HOLE); ++p) pages.push_back(uint64_t(p));
    close(fd);
    return pages;
}

// An image file with no data, only its header: the rest a hole.
void write_sparse_image(const std::string& path, uint16_t width, uint16_t height) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    uint8_t head[kHeaderBytes];
    encode_header({width, height, 1, 1}, head);
    EXPECT_EQ(write(fd, head, sizeof head), ssize_t(sizeof head));
    // Extending with ftruncate allocates no data, and the new range reads as zeros. The cast must
    // precede the product: two uint16_t values multiply as int, which 65535 x 65535 would
    // overflow.
    EXPECT_EQ(ftruncate(fd, off_t(kHeaderBytes) + off_t(width) * height), 0);
    close(fd);
}

TEST_F(EndToEnd, ASparseImageIsMarkedAsItsZerosWouldBeAndOnlyMarkedPagesGetBlocks) {
    if (E2E_IMAGE_THROUGH_FIFO) GTEST_SKIP() << "a regular image file's holes only";
    // Centres on the edges, on rows where the rows painted at a time meet, on page boundaries, sharing
    // rows and pages, at the angles where the axis line runs along a row or a column and between.
    std::vector<CentreRecord> edges = {{0, 0, 0},       {65534, 299, 90},  {65534, 0, 45},    {0, 299, 135},
                                       {4087, 3, 1},    {4088, 4, 89},     {8191.5f, 7, 30},  {8200, 8, -60},
                                       {30000, 150, 0}, {30040, 150, 180}, {30000, 152, 90},  {12345, 200, 0.3f},
                                       {50000, 100, 89.7f}, {50001, 101, 271}};
    std::vector<CentreRecord> scattered;
    // Fixed multipliers spread the centres the same way on each run, and the remainders keep them
    // inside 5000 x 3000. For k = 1 the record is (2919, 2729) at 37.25 degrees; the added 0.25
    // keeps angles off exact rows and columns.
    for (int k = 0; k < 300; ++k)
        scattered.push_back({float((k * 7919) % 5000), float((k * 104729) % 3000), float((k * 37) % 360) + 0.25f});
    const struct {
        const char* what;
        uint16_t width, height;
        const char* half_length;
        std::vector<CentreRecord> centres;
    } cases[] = {
        {"rows of 65535 bytes, each page within one row", 65535, 300, "50", edges},
        {"rows of 1000 bytes, a page over several rows", 1000, 4000, "20", {{0, 0, 0}, {999, 3999, 45}, {500, 2000, 10}, {510, 2003, 170}}},
        {"rows of 5000 bytes, pages across rows, many markers", 5000, 3000, "40", scattered},
        {"markers longer than the image: too many rows to search, marked through a mapping", 5000, 3000, "100000", scattered},
        {"half-length 0: no mark, only the header", 65535, 300, "0", edges},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_sparse_image(path("sparse.arr"), c.width, c.height);
        // The same image with its zeros really stored serves as the reference: both runs must give
        // equal bytes and console text.
        write_file("zeros.arr", image_file({c.width, c.height, 1, 1}, std::string(size_t(c.width) * c.height, '\0')));
        write_file("cen.arr", centres_file(c.centres));
        struct stat st;
        ASSERT_EQ(stat(path("sparse.arr").c_str(), &st), 0);
        // st_blocks counts 512-byte units. Each image here is larger than 1 MiB, so a sparse file
        // using more than that was stored without holes and the page check below would mean
        // nothing.
        if (st.st_blocks * 512 > 1 << 20) GTEST_SKIP() << "this file system keeps no holes";
        Outcome sparse = run_tool({"x", "2", "1", dir + "/", c.half_length, "sparse.arr", "cen.arr", "from_sparse.arr"}, false);
        Outcome zeros = run_tool({"x", "2", "1", dir + "/", c.half_length, "zeros.arr", "cen.arr", "from_zeros.arr"}, false);
        EXPECT_EQ(sparse.status, 0);
        EXPECT_EQ(sparse.console, zeros.console);
        std::optional<std::string> marked = read_file("from_sparse.arr");
        ASSERT_TRUE(marked.has_value());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on
        // a mismatch.
        EXPECT_TRUE(marked == read_file("from_zeros.arr")) << "the bytes differ";
        // Every page that holds data holds a mark or the header, and every mark lies in such a page.
        std::vector<uint64_t> pages = data_pages(path("from_sparse.arr"));
        // The image is all zeros, so a nonzero byte is a mark or part of the header. Offsets rise,
        // so comparing with the last entry is enough to list a page once. With half-length 0 the
        // result is page 0 alone, from the header.
        std::vector<uint64_t> marked_pages;
        for (size_t at = 0; at < marked->size(); ++at)
            if ((*marked)[at] != 0 && (marked_pages.empty() || marked_pages.back() != at / 4096)) marked_pages.push_back(at / 4096);
        EXPECT_EQ(pages, marked_pages);
    }
}

TEST_F(EndToEnd, ASparseImageWhoseMarksCannotBeWrittenLeavesNoOutput) {
    if (E2E_IMAGE_THROUGH_FIFO) GTEST_SKIP() << "a regular image file's holes only";
    write_sparse_image(path("img.arr"), 65535, 300);
    write_file("cen.arr", centres_file({{100, 100, 0}, {60000, 200, 45}}));
    for (int error : {ENOSPC, EIO}) {
        SCOPED_TRACE(strerror(error));
        // Makes the tool's pwrite64 calls fail with the chosen error, so the failure comes while
        // marks are being written, after both centre lines have been printed.
        RunOptions refused{.refusals = {{SYS_pwrite64, error}}};
        Outcome o = run_tool({"x", "2", "1", dir + "/", "50", "img.arr", "cen.arr", "out.arr"}, false, refused);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.console, "capacidad=65535X300=19660500\nCentro (100,100)\tEje 0.000000\nCentro (60000,200)\tEje 45.000000\n"
                             "\nError de archivo" + kPrompt);
        // The failed output must not appear under its own name or a temporary one. The loop's
        // second pass relies on this too, as it reuses the same folder.
        EXPECT_EQ(listing(), (std::vector<std::string>{"cen.arr", "img.arr"}));
    }
}

}  // namespace
