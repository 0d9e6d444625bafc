// Copying image data into an output: through the kernel, and through a buffer where the kernel
// cannot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "arrayfile/fileio.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(OutputCopy, BothWaysCopyTheRangeAndRefuseAnInputThatEndsEarly) {
    char name[] = "/tmp/centremark-fileio-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name, input = dir + "/in", output = dir + "/out";
    std::string bytes;
    for (int i = 0; i < 3'000'000; ++i) bytes += char(i * 7 + i / 251);  // more than one 1 MiB chunk
    std::ofstream(input, std::ios::binary) << bytes;

    using Copy = bool (*)(OutputFile&, const InputFile&, uint64_t, uint64_t);
    const struct {
        const char* way;
        Copy copy;
    } ways[] = {{"splice", output_copy}, {"read and write", output_copy_by_reading}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        InputFile in;
        ASSERT_TRUE(open_input(input, in));
        std::ofstream(output, std::ios::binary) << "earlier";

        OutputFile out;
        ASSERT_TRUE(output_create(output, out));
        EXPECT_TRUE(w.copy(out, in, 5, 2'000'000));
        EXPECT_TRUE(w.copy(out, in, 2'000'005, 999'995));  // appends where the first stopped, to the end
        EXPECT_TRUE(output_commit(out));
        EXPECT_TRUE(read_all(output) == bytes.substr(5));

        std::ofstream(output, std::ios::binary) << "earlier";
        ASSERT_TRUE(output_create(output, out));
        EXPECT_FALSE(w.copy(out, in, 2'999'000, 1001));  // one byte past the end of the input
        EXPECT_FALSE(output_commit(out));
        EXPECT_EQ(read_all(output), "earlier");
        close_input(in);
    }
    fs::remove_all(dir);
}

}  // namespace
