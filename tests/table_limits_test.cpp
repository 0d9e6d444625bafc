// Tables that would take the memory of the machine, through the real arrayconv under an address
// space limit: refused with a message naming the table, in memory that follows the longest record
// and not the file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "picture_dir.h"

namespace {

struct Outcome {
    int status = -1;     // the exit status, or 128 + the signal
    std::string errors;  // standard error
    long peak_kib = 0;   // the largest resident size
};

// `args` through arrayconv, its address space limited to `limit_bytes`.
Outcome run_limited(const std::vector<std::string>& args, rlim_t limit_bytes, const std::string& errors_path) {
    Outcome o;
    pid_t pid = fork();
    if (pid == 0) {
        rlimit limit{limit_bytes, limit_bytes};
        setrlimit(RLIMIT_AS, &limit);
        int err = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(ARRAYCONV_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ARRAYCONV_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.peak_kib = usage.ru_maxrss;
    std::ifstream in(errors_path);
    o.errors.assign(std::istreambuf_iterator<char>(in), {});
    return o;
}

// `head`, then `count` copies of `fill`.
void write_table(const std::string& path, const std::string& head, char fill, size_t count, const std::string& tail = "") {
    std::ofstream out(path, std::ios::binary);
    out << head;
    std::string block(1 << 20, fill);
    for (size_t left = count; left > 0; left -= std::min(left, block.size()))
        out.write(block.data(), std::streamsize(std::min(left, block.size())));
    out << tail;
}

class TableLimits : public PictureDir {};

// AddressSanitizer reserves terabytes of address space and keeps freed memory aside: its build runs
// the same cases without the limit and without the memory figures.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasured = false;
constexpr rlim_t k256MiB = RLIM_INFINITY;
#else
constexpr bool kMeasured = true;
constexpr rlim_t k256MiB = rlim_t(256) << 20;
#endif

TEST_F(TableLimits, HugeRecordsAreRefusedNamingTheTable) {
    write_table(at("digits.csv"), "x,y,angle\n10,10,", '0', 100'000'000, "\n");
    write_table(at("quote.csv"), "\"", '\n', 50'000'000);
    {
        std::ofstream picture(at("p.pgm"), std::ios::binary);
        picture << "P5\n4 4\n255\n" << std::string(16, '\x40');
    }
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"a field of 100 MB of digits", {"centres-to-array", at("digits.csv"), at("o.arr")},
         "arrayconv: " + at("digits.csv") + ":2: a record of more than 8 MiB starts on this line; no table of centres has one: \"10,10,000"},
        {"a quote never closed, then 50 MB of line ends", {"centres-to-array", at("quote.csv"), at("o.arr")},
         "arrayconv: " + at("quote.csv") + ":1: a record of more than 8 MiB starts on this line with a quote that is never closed"},
        {"mark blames the table, not the picture", {"mark", at("p.pgm"), at("digits.csv"), at("o.png")},
         "arrayconv: " + at("digits.csv") + ":2: a record of more than 8 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run_limited(c.args, k256MiB, at("errors.txt"));
        EXPECT_EQ(o.status, 1) << o.errors;
        EXPECT_EQ(o.errors.rfind(c.message, 0), 0u) << o.errors;
        EXPECT_LT(o.errors.size(), 1000u) << "one short line, not the record";
        // Two windows of the longest record allowed and the program itself.
        if (kMeasured) {
            EXPECT_LT(o.peak_kib, 48 << 10);
        }
        EXPECT_FALSE(std::filesystem::exists(at("o.arr")) || std::filesystem::exists(at("o.png")));
    }
}

TEST_F(TableLimits, MemoryFollowsTheRecordsNotTheFile) {
    // 21844 centres (the most a centres file holds) in 2 million lines with comments between them:
    // about 60 MB of text read in a few megabytes.
    {
        std::ofstream out(at("long.csv"), std::ios::binary);
        out << "x,y,angle\n";
        std::string comments;
        for (int i = 0; i < 90; ++i) comments += "# a comment line of some length, skipped\n";
        for (int k = 0; k < 21844; ++k) out << comments << k % 1000 << "," << k / 1000 << ",45\n";
    }
    Outcome o = run_limited({"centres-to-array", at("long.csv"), at("o.arr")}, k256MiB, at("errors.txt"));
    EXPECT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(std::filesystem::file_size(at("o.arr")), 8 + 4 + 12 * 21844u);
    if (kMeasured) {
        EXPECT_LT(o.peak_kib, 16 << 10);
    }
}

}  // namespace
