// The one worker pool: what a task throws becomes its group's error, the threads stay few and are
// reused, work goes on where no thread can be made; the ordered pipeline over it; and on the real arrayconv, the same PNG bytes
// at any -j, a picture under a small address-space limit, and a run with no thread at all.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "picture_dir.h"
#include "platform/pipeline.h"
#include "platform/pool.h"

namespace {

namespace fs = std::filesystem;

TEST(Pool, WhatATaskThrowsBecomesItsGroupsErrorAndTheOtherTasksStillRun) {
    const struct {
        const char* what;
        std::function<void()> fault;
        const char* error;
    } faults[] = {
        {"out of memory", [] { throw std::bad_alloc(); }, "not enough memory"},
        {"a string too long", [] { std::string().reserve(std::string().max_size() + 1); }, "not enough memory"},
        {"a runtime error", [] { throw std::runtime_error("band 7 could not be compressed"); }, "band 7 could not be compressed"},
        {"not an exception at all", [] { throw 7; }, "an unexpected failure"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        std::atomic<int> ran{0};
        TaskGroup group;
        for (int k = 0; k < 40; ++k)
            group.add([&, k] {
                ++ran;
                if (k == 7) f.fault();
            });
        std::string error;
        EXPECT_FALSE(group.wait(error));
        EXPECT_EQ(error, f.error);
        EXPECT_EQ(ran.load(), 40);
    }
}

// The ordered pipeline: items taken in order whatever the workers' timing, at most `window` made
// ahead of the one taken next, the first failing item's failure kept (a later one that fails first
// too), and the caller doing it all where no worker runs.
TEST(Pool, TheOrderedPipelineTakesItemsInOrderAndKeepsTheFirstFailure) {
    const size_t none = SIZE_MAX;
    const struct {
        const char* what;
        unsigned workers;
        size_t window;
        bool ordered;
        size_t fails;  // this item and the one 40 after it fail; the later one fails sooner
    } cases[] = {
        {"four workers", 4, 3, true, none},
        {"no worker: the caller", 0, 2, true, none},
        {"in any order", 4, 3, false, none},
        {"four workers, a failure", 4, 8, true, 30},
        {"the caller, a failure", 0, 2, true, 30},
        {"in any order, a failure", 4, 8, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = 100;
        std::mutex mutex;
        std::vector<size_t> taken;
        std::atomic<size_t> made{0};
        bool past_window = false;
        auto make = [&](size_t k, std::vector<uint8_t>& item) -> std::string {
            {
                std::lock_guard lock(mutex);
                past_window = past_window || (c.ordered && k >= taken.size() + c.window);
            }
            // Uneven times, so that items end out of order.
            std::this_thread::sleep_for(std::chrono::microseconds(k == c.fails ? 20000 : (k * 7919) % 5 * 200));
            item.assign(1, uint8_t(k));
            ++made;
            if (c.fails != none && (k == c.fails || k == c.fails + 40)) return "item " + std::to_string(k);
            if (!c.ordered) {
                std::lock_guard lock(mutex);
                taken.push_back(k);
            }
            return "";
        };
        auto take = [&](size_t k, std::vector<uint8_t>& item) -> std::string {
            if (item.size() != 1 || item[0] != uint8_t(k)) return "item " + std::to_string(k) + " is another's";
            std::lock_guard lock(mutex);
            taken.push_back(k);
            return "";
        };
        const std::string failure = run_ordered(n, c.workers, c.window, make, c.ordered ? PipelineStep(take) : PipelineStep());
        EXPECT_FALSE(past_window);
        if (c.fails == none) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(made.load(), n);
            if (!c.ordered) std::sort(taken.begin(), taken.end());
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(taken.at(k), k);
            continue;
        }
        EXPECT_EQ(failure, "item " + std::to_string(c.fails));
        if (!c.ordered) continue;
        ASSERT_EQ(taken.size(), c.fails);  // every item before the failed one, none after
        for (size_t k = 0; k < taken.size(); ++k) ASSERT_EQ(taken[k], k);
    }
}

TEST(Pool, ThreadsStayWithinTheLimitAndAreReused) {
    pool_set_jobs(16);
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned limit = std::min(2 * 16u + 2, 2 * cores + 2);
    for (int round = 0; round < 3; ++round) {
        TaskGroup group;
        for (int k = 0; k < 500; ++k) group.add([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
        EXPECT_TRUE(group.wait());
        EXPECT_LE(pool_threads(), limit);
    }
    unsigned made = pool_threads();
    TaskGroup again;
    for (int k = 0; k < 500; ++k) again.add([] {});
    EXPECT_TRUE(again.wait());
    EXPECT_EQ(pool_threads(), made);  // the same threads, none more
}

TEST(Pool, AForkedChildRunsItsTasksOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process with threads";
#endif
    // The parent's workers, idle, do not exist in a child: handed a task, it waited for ever.
    TaskGroup warm;
    for (int k = 0; k < 50; ++k) warm.add([] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    ASSERT_TRUE(warm.wait());
    ASSERT_GT(pool_threads(), 0u);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        std::atomic<int> ran{0};
        TaskGroup group;
        for (int k = 0; k < 50; ++k) group.add([&] { ++ran; });
        _exit(group.wait() && ran == 50 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    TaskGroup after;  // and the parent's pool goes on
    for (int k = 0; k < 50; ++k) after.add([] {});
    EXPECT_TRUE(after.wait());
}

// arrayconv with its standard streams on /dev/null (standard error into `errors` where named);
// `limits` and `refusals` set in the child.
int arrayconv(const std::vector<std::string>& args, const std::vector<std::pair<int, rlim_t>>& limits = {},
              const std::vector<e2e::Refusal>& refusals = {}, const std::string& errors = "") {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null, fd);
        if (!errors.empty()) dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        for (const auto& [resource, value] : limits) {
            rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer's check at exit needs a thread of its own, which the refusals forbid.
        if (!refusals.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
        if (!e2e::install_refusals(refusals)) _exit(125);
        std::vector<char*> argv{const_cast<char*>(ARRAYCONV_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ARRAYCONV_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PoolRuns : public PictureDir {
protected:
    // A gray picture of `width` x `height` with some texture, as a PNG, and a table of centres.
    void make_picture(uint32_t width, uint32_t height) {
        std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        for (uint64_t k = 0; k < uint64_t(width) * height; ++k) pgm += char((k % width) ^ (k / width) ^ (k * 2654435761u >> 28));
        std::ofstream(at("p.pgm"), std::ios::binary) << pgm;
        ASSERT_EQ(arrayconv({"image-to-array", at("p.pgm"), at("p.arr")}), 0);
        ASSERT_EQ(arrayconv({"array-to-image", at("p.arr"), at("p.png")}), 0);
        for (const char* table : {"t.csv", "p.csv"})
            std::ofstream(at(table)) << "x,y,angle\n10,10,0\n" << width / 2 << "," << height / 2 << ",30\n";
    }
};

TEST_F(PoolRuns, ThePngIsTheSameAtAnyNumberOfThreads) {
    make_picture(1500, 1200);
    std::string first;
    for (const char* jobs : {"1", "2", "7", "16"}) {
        SCOPED_TRACE(jobs);
        std::string out = at(std::string("o") + jobs + ".png");
        ASSERT_EQ(arrayconv({"mark", "-q", "-j", jobs, at("p.png"), at("t.csv"), out}), 0);
        std::string bytes = text_of(out);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << "the PNG at -j " << jobs << " differs from the one at -j 1";
    }
}

// Where not one thread can be made (clone refused, as at the task limit), the work is done in the
// one thread there is: the same review picture, status 0, for one picture, a folder and a stack.
TEST_F(PoolRuns, WithNoThreadToBeHadTheRunStillCompletes) {
    make_picture(800, 600);
    ASSERT_EQ(arrayconv({"mark", "-q", at("p.png"), at("t.csv"), at("threaded.png")}), 0);
    const std::vector<e2e::Refusal> no_threads = {{SYS_clone, EAGAIN}, {SYS_clone3, EAGAIN}};
    EXPECT_EQ(arrayconv({"mark", "-q", "-j", "8", at("p.png"), at("t.csv"), at("alone.png")}, {}, no_threads), 0);
    EXPECT_TRUE(text_of(at("alone.png")) == text_of(at("threaded.png")));
    fs::create_directory(dir / "out");
    EXPECT_EQ(arrayconv({"mark", "-q", "-j", "4", "--out-dir", at("out"), at("p.png")}, {}, no_threads), 0);
    EXPECT_TRUE(text_of(at("out/p.png")) == text_of(at("threaded.png")));
    // A stack's pages: taken in order into one TIFF, and each written where it is marked into a folder.
    for (const char* frame : {"s0.png", "s1.png", "s2.png"}) fs::copy_file(dir / "p.png", dir / frame);
    std::ofstream(at("s.csv")) << "x,y,angle,frame\n10,10,0,0\n300,200,30,1\n500,400,60,2\n";
    for (const char* out : {"threaded.tif", "threaded/"})
        ASSERT_EQ(arrayconv({"mark", "-q", "--series", at("s%d.png"), at("s.csv"), at(out)}), 0) << out;
    for (const char* out : {"alone.tif", "alone/"})
        EXPECT_EQ(arrayconv({"mark", "-q", "-j", "4", "--series", at("s%d.png"), at("s.csv"), at(out)}, {}, no_threads), 0)
            << out;
    EXPECT_FALSE(text_of(at("threaded.tif")).empty());
    EXPECT_TRUE(text_of(at("alone.tif")) == text_of(at("threaded.tif")));
    for (const char* frame : {"frame_00000.png", "frame_00001.png", "frame_00002.png"})
        EXPECT_TRUE(text_of(at(std::string("alone/") + frame)) == text_of(at(std::string("threaded/") + frame))) << frame;
}

// An ordinary 2000 x 2000 PNG in 256 MiB of address space, at the default -j and at -j 64.
TEST_F(PoolRuns, APictureIsMarkedUnderASmallAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves far more address space than the limit";
#endif
    make_picture(2000, 2000);
    const std::vector<std::pair<int, rlim_t>> small = {{RLIMIT_AS, rlim_t(262144) << 10}};
    EXPECT_EQ(arrayconv({"mark", at("p.png"), at("t.csv"), at("o.png")}, small), 0);
    EXPECT_EQ(arrayconv({"mark", "-j", "64", at("p.png"), at("t.csv"), at("o64.png")}, small), 0);
    fs::create_directory(dir / "out");
    EXPECT_EQ(arrayconv({"mark", "-q", "--out-dir", at("out"), at("p.png")}, small), 0);
    // A gzipped table too: inflated beside the reader where a worker can be had, else by the reader.
    ASSERT_EQ(std::system(("gzip -c '" + at("t.csv") + "' > '" + at("t.csv.gz") + "'").c_str()), 0);
    EXPECT_EQ(arrayconv({"mark", at("p.png"), at("t.csv.gz"), at("gz.png")}, small), 0);
    EXPECT_EQ(text_of(at("gz.png")), text_of(at("o.png")));
}

// A table too large for the memory there is: status 1 and a message that names the table, never
// an abort, and never the picture blamed.
TEST_F(PoolRuns, ATablesFailureNamesTheTable) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves far more address space than the limit";
#endif
    make_picture(300, 200);
    {
        std::ofstream big(at("big.csv"), std::ios::binary);
        big << "x,y,angle\n10,10,";
        const std::string zeros(1 << 20, '0');
        for (int k = 0; k < 300; ++k) big << zeros;  // one field of 300 MB
    }
    const std::vector<std::pair<int, rlim_t>> small = {{RLIMIT_AS, rlim_t(262144) << 10}};
    EXPECT_EQ(arrayconv({"mark", at("p.png"), at("big.csv"), at("o.png")}, small, {}, at("err")), 1);
    std::string said = text_of(at("err"));
    EXPECT_EQ(said.rfind("arrayconv: " + at("big.csv") + ":", 0), 0u) << said;
    EXPECT_EQ(arrayconv({"centres-to-array", at("big.csv"), at("o.arr")}, small, {}, at("err")), 1);
    EXPECT_FALSE(fs::exists(at("o.png")) || fs::exists(at("o.arr")));
}

}  // namespace
