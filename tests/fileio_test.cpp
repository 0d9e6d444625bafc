// Copying image data into an output: through the kernel, and through a buffer where the kernel
// cannot; holes kept; a stream received into a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fileio.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the caller.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// GoogleTest builds a new fixture for each test, so files of the same name in different tests
// never meet.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, which needs a writable array rather than a string
        // literal.
        char name[] = "/tmp/centremark-fileio-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

using Copy = bool (*)(OutputFile&, const InputFile&, uint64_t, uint64_t);
const struct {
    const char* way;
    Copy copy;
} kWays[] = {{"splice", output_copy}, {"read and write", output_copy_by_reading}};

TEST_F(FileIo, BothWaysCopyTheRangeAndRefuseAnInputThatEndsEarly) {
    const std::string input = dir + "/in", output = dir + "/out";
    std::string bytes;
    // i * 7 alone repeats every 256 bytes; i / 251 grows by 1 or 2 over that distance, so data
    // taken from 256 bytes off still differs.
    for (int i = 0; i < 3'000'000; ++i) bytes += char(i * 7 + i / 251);  // more than one 1 MiB chunk
    std::ofstream(input, std::ios::binary) << bytes;

    for (const auto& w : kWays) {
        SCOPED_TRACE(w.way);
        InputFile in;
        ASSERT_TRUE(open_input(input, in));
        std::ofstream(output, std::ios::binary) << "earlier";

        OutputFile out;
        ASSERT_TRUE(output_create(output, out));
        // The arguments are offset and length: 5 + 2'000'000 ends at 2'000'005, where the next
        // call starts, and 999'995 more reach 3'000'000.
        EXPECT_TRUE(w.copy(out, in, 5, 2'000'000));
        EXPECT_TRUE(w.copy(out, in, 2'000'005, 999'995));  // on where the first stopped, to the end
        EXPECT_EQ(out.size, 3'000'000u);
        EXPECT_TRUE(output_commit(out));
        // The first five bytes were never copied and must read as zeros, not as the start of
        // "earlier". Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
        EXPECT_TRUE(read_all(output) == std::string(5, '\0') + bytes.substr(5)) << "at the same offsets";
        EXPECT_EQ(lseek(in.fd, 0, SEEK_CUR), 0) << "the read position stays";

        std::ofstream(output, std::ios::binary) << "earlier";
        ASSERT_TRUE(output_create(output, out));
        EXPECT_FALSE(w.copy(out, in, 2'999'000, 1001));  // one byte past the end of the input
        // A failed copy makes the commit fail too, and the file already at that path keeps its
        // content.
        EXPECT_FALSE(output_commit(out));
        EXPECT_EQ(read_all(output), "earlier");
        close_input(in);
    }
}

TEST_F(FileIo, TheKernelCopyKeepsHolesAndBothWaysGiveTheSameBytes) {
    // 16 MiB: data in the first page, at 10 MiB and in the last page; holes between.
    const std::string input = dir + "/sparse", output = dir + "/out";
    const uint64_t size = 16 << 20;
    int fd = open(input.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data, so what the three small writes below leave
    // untouched can stay a hole.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    for (uint64_t at : {uint64_t(0), uint64_t(10) << 20, size - 100})
        ASSERT_EQ(pwrite(fd, "data", 4, off_t(at)), 4);
    ASSERT_EQ(close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(input.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes: fully stored, 16 MiB would take 32768 of them, while
    // three 4 KiB pages take 24.
    if (st.st_blocks * 512 > 1 << 20) GTEST_SKIP() << "this file system keeps no holes";

    for (const auto& w : kWays) {
        SCOPED_TRACE(w.way);
        InputFile in;
        ASSERT_TRUE(open_input(input, in));
        OutputFile out;
        ASSERT_TRUE(output_create(output, out));
        // The full length is set before copying, so a range the copy skips as a hole still reads
        // as zeros.
        ASSERT_TRUE(output_resize(out, size));
        EXPECT_TRUE(w.copy(out, in, 0, size));
        EXPECT_TRUE(output_commit(out));
        close_input(in);
        EXPECT_TRUE(read_all(output) == read_all(input));
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        // Only the kernel copy has to keep the holes; the other way is held to equal bytes alone.
        if (w.copy == output_copy) {
            EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written";
        }
    }

    // A hole that runs past the end of a file that was cut short is no hole: the input ended.
    InputFile in;
    ASSERT_TRUE(open_input(input, in));
    // Cut to 8 MiB while already open, the input also loses its data at 10 MiB.
    ASSERT_EQ(truncate(input.c_str(), off_t(size / 2)), 0);
    OutputFile out;
    ASSERT_TRUE(output_create(output, out));
    ASSERT_TRUE(output_resize(out, size));
    EXPECT_FALSE(output_copy(out, in, 0, size));
    output_discard(out);
    close_input(in);
}

TEST_F(FileIo, AStreamIsReceivedIntoTheFileOrFoundShort) {
    const std::string output = dir + "/out";
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 253);
    const struct {
        const char* what;
        size_t sent;
        DataRead expected;
    } cases[] = {{"all of it", bytes.size(), DataRead::ok}, {"one byte short", bytes.size() - 1, DataRead::short_data}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // 3 MiB is more than a pipe normally holds, so write blocks until the other end is read;
        // sending and receiving need separate threads.
        std::thread writer([&] {
            for (size_t at = 0; at < c.sent;) {
                ssize_t n = write(p[1], bytes.data() + at, c.sent - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            // Closing the write end is what signals the end of the stream; without it the short
            // case would wait forever for its last byte.
            close(p[1]);
        });
        InputFile in;
        in.fd = p[0];
        OutputFile out;
        ASSERT_TRUE(output_create(output, out));
        EXPECT_EQ(output_receive(out, in, 8, bytes.size()), c.expected);
        // Joined before the read end closes, since a write to a pipe without a reader raises
        // SIGPIPE.
        writer.join();
        close(p[0]);
        // Unlike a failed copy, a short stream can still be committed, and the bytes that arrived
        // are kept after the 8 zeros.
        EXPECT_TRUE(output_commit(out));
        EXPECT_TRUE(read_all(output) == std::string(8, '\0') + bytes.substr(0, c.sent));
    }
}

}  // namespace
