// The one pool of worker threads of the process, shared by the pictures of a batch, a picture's
// pipeline stages and its band compression. Threads are made when work needs them, up to the
// size set from -j, kept and reused; each has a small stack (kWorkerStack), so that many cores
// cost little address space. Where a thread cannot be made the pool stays smaller and the caller
// does the work itself: nothing waits on a thread that does not exist.
//
// Tasks never end the process: whatever a task throws is caught at the pool's edge and becomes the
// error its group reports.
//
//   TaskGroup bands;
//   for (...) bands.add([&, k] { compress(k); });   // queued; run by workers or by wait()
//   std::string error;
//   if (!bands.wait(error)) ...                      // "not enough memory", or what was thrown
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Each worker's stack. The deepest task is one picture of a batch (its codec's calls: libpng,
// libjpeg, libtiff keep their state on the heap); 1 MiB leaves ample room for them.
constexpr size_t kWorkerStack = size_t(1) << 20;

// The most threads the pool holds: 2 x `jobs` + 2, and never more than 2 x cores + 2, so that one
// picture (the caller, its pipeline stage and its compression) uses at most 2 x cores + 4.
void pool_set_jobs(unsigned jobs);
unsigned pool_jobs();  // the -j in force: the cores unless set
unsigned pool_threads();  // threads made so far (for tests and figures)

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup();  // waits for the tasks started
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues `task`: an idle worker takes it, or a new one where the pool may grow, or else the
    // first call to wait() runs it in its own thread.
    void add(std::function<void()> task);
    // Starts `task` on a worker now, beside the caller (a stage that must run while the caller
    // works, such as the encoder that the caller's reading feeds). False where no worker can be
    // had: the caller then does that work itself.
    bool start(std::function<void()> task);
    // Runs the tasks still queued here, then waits for the others. False where a task threw; the
    // first such failure is in `error`.
    bool wait(std::string& error);
    bool wait();

private:
    friend struct PoolAccess;
    void finished(const std::string* failure);

    std::mutex mutex_;
    std::condition_variable done_;
    size_t running_ = 0;  // started on workers, not yet finished
    std::string error_;
    bool failed_ = false;
};

// The address-space limit (ulimit -v) in bytes, 0 where there is none: some reservations (malloc's
// arenas, threads' stacks) are bounded by it.
uint64_t address_space_limit();

// What an exception becomes at the pool's edge (and wherever else the same rule applies).
std::string exception_text(std::exception_ptr e);

// Runs fn(0) .. fn(n - 1) on up to `threads` threads; the first false (with its error) wins.
bool run_parallel(size_t n, unsigned threads, const std::function<bool(size_t, std::string&)>& fn, std::string& error);
