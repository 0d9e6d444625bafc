#include "platform/pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

struct PoolAccess {
    // Called with the pool locked, as an item leaves the queue or is given away, so whenever that
    // lock is free an accepted item is in the queue, counted in running_, or finished.
    static void count_started(TaskGroup& g) {
        std::lock_guard lock(g.mutex_);
        ++g.running_;
    }
    static void finished(TaskGroup& g, const std::string* failure) { g.finished(failure); }
};

namespace {

struct Item {
    TaskGroup* group = nullptr;
    std::function<void()> task;
};

struct Worker {
    std::condition_variable wake;
    Item item;
    // Tells a real hand-over from a spurious wake-up; set together with item under the pool's
    // mutex.
    bool given = false;
};

struct Pool {
    std::mutex mutex;
    std::deque<Item> queue;  // added, taken by the next worker free or by the group's wait()
    std::vector<Worker*> idle;
    unsigned jobs = 0;       // 0: the cores
    unsigned made = 0;
    bool refused = false;    // a thread could not be made: the pool stays as it is
};

// Never destroyed: idle workers wait on it until the process ends.
Pool* the_pool = nullptr;

// A process that forks (Python's multiprocessing, with the module loaded) leaves its workers
// behind: the child's pool starts empty, or it would hand tasks to threads it does not have. The
// lock is held across the fork, so that the child's copy is whole; the forking thread, the child's
// only one, releases it there.
void before_fork() { the_pool->mutex.lock(); }
void after_fork_in_parent() { the_pool->mutex.unlock(); }
void after_fork_in_child() {
    Pool& p = *the_pool;
    p.idle.clear();   // the parent's threads
    p.queue.clear();  // for groups of the parent's other threads
    p.made = 0;
    p.refused = false;
    p.mutex.unlock();
}

// Each malloc arena that a thread gets reserves 64 MiB of address space, used or not; with a
// thread a core, a few pictures at once reserve gigabytes. Under an address-space limit
// (ulimit -v) that alone made allocations fail at random, so there the arenas are bounded: one
// for every 512 MiB of the limit, at least one. Without a limit, glibc's own rule stands.
void bound_arenas() {
    if (uint64_t limit = address_space_limit(); limit) ::mallopt(M_ARENA_MAX, int(std::clamp<uint64_t>(limit >> 29, 1, 64)));
}

Pool& pool() {
    static const bool made = [] {
        bound_arenas();  // before the first worker
        the_pool = new Pool;
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return true;
    }();
    (void)made;
    return *the_pool;
}

}  // namespace

uint64_t address_space_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return limit.rlim_cur;
}

namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// With 8 cores, jobs 4 gives min(10, 18) = 10 threads and jobs 20 gives min(42, 18) = 18.
unsigned limit(const Pool& p) {
    unsigned jobs = p.jobs ? p.jobs : cores();
    return std::min(2 * jobs + 2, 2 * cores() + 2);
}

void run(Item& item) {
    std::string failure;
    bool failed = false;
    try {
        item.task();
    } catch (...) {
        failure = exception_text(std::current_exception());
        failed = true;
    }
    item.task = nullptr;  // what it holds goes before the group hears it is done
    PoolAccess::finished(*item.group, failed ? &failure : nullptr);
}

void* work(void* arg) {
    Worker* w = static_cast<Worker*>(arg);
    Pool& p = pool();
    // A new thread stops here until give() has filled its item and the caller has unlocked the
    // pool, so it finds given already true and skips both the queue and the wait.
    std::unique_lock lock(p.mutex);
    for (;;) {
        if (!w->given && !p.queue.empty()) {
            w->item = std::move(p.queue.front());
            p.queue.pop_front();
            PoolAccess::count_started(*w->item.group);
            w->given = true;
        }
        if (!w->given) {
            p.idle.push_back(w);
            w->wake.wait(lock, [&] { return w->given; });
        }
        Item item = std::move(w->item);
        w->given = false;
        lock.unlock();
        run(item);
        lock.lock();
    }
    return nullptr;
}

// Hands `item` to an idle worker or to a new one; false where neither can be had. Pool locked.
bool give(Pool& p, Item& item) {
    Worker* w = nullptr;
    if (!p.idle.empty()) {
        w = p.idle.back();
        p.idle.pop_back();
    } else {
        if (p.refused || p.made >= limit(p)) return false;
        w = new (std::nothrow) Worker;
        pthread_attr_t attr;
        bool made = w && pthread_attr_init(&attr) == 0;
        if (made) {
            pthread_t thread;
            made = pthread_attr_setstacksize(&attr, kWorkerStack) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attr, work, w) == 0;
            pthread_attr_destroy(&attr);
        }
        if (!made) {
            delete w;
            p.refused = true;  // address space or the thread limit reached: make do with those there are
            return false;
        }
        ++p.made;
    }
    PoolAccess::count_started(*item.group);
    // Moved from only on success: where give() returns false the item is still whole and add() can
    // queue it.
    w->item = std::move(item);
    w->given = true;
    w->wake.notify_one();
    return true;
}

}  // namespace

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    } catch (const std::length_error&) {
        return "not enough memory";
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "an unexpected failure";
}

void pool_set_jobs(unsigned jobs) {
    std::lock_guard lock(pool().mutex);
    pool().jobs = jobs;
}

unsigned pool_jobs() {
    std::lock_guard lock(pool().mutex);
    return pool().jobs ? pool().jobs : cores();
}

unsigned pool_threads() {
    std::lock_guard lock(pool().mutex);
    return pool().made;
}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::add(std::function<void()> task) {
    Pool& p = pool();
    Item item{this, std::move(task)};
    std::lock_guard lock(p.mutex);
    if (!give(p, item)) p.queue.push_back(std::move(item));
}

bool TaskGroup::start(std::function<void()> task) {
    Pool& p = pool();
    Item item{this, std::move(task)};
    std::lock_guard lock(p.mutex);
    return give(p, item);
}

void TaskGroup::finished(const std::string* failure) {
    std::lock_guard lock(mutex_);
    if (failure && !failed_) {
        failed_ = true;
        error_ = *failure;
    }
    --running_;
    // Notified with the mutex held: the waiter may destroy the group once it sees running_ at 0,
    // and it cannot see that before this call is done with done_.
    done_.notify_all();
}

bool TaskGroup::wait(std::string& error) {
    Pool& p = pool();
    for (;;) {
        Item item;
        {
            std::lock_guard lock(p.mutex);
            auto mine = std::find_if(p.queue.begin(), p.queue.end(), [&](const Item& i) { return i.group == this; });
            if (mine == p.queue.end()) break;
            item = std::move(*mine);
            p.queue.erase(mine);
            PoolAccess::count_started(*this);
        }
        run(item);
    }
    std::unique_lock lock(mutex_);
    // The loop above left no item of this group in the queue, and those that workers took were
    // counted under the pool's lock, so 0 here means that all are done.
    done_.wait(lock, [&] { return running_ == 0; });
    if (failed_) error = error_;
    return !failed_;
}

bool TaskGroup::wait() {
    std::string ignored;
    return wait(ignored);
}

bool run_parallel(size_t n, unsigned threads, const std::function<bool(size_t, std::string&)>& fn, std::string& error) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    auto work = [&] {
        std::string why;
        for (size_t k; !failed && (k = next++) < n;) {
            bool ok = false;
            try {
                ok = fn(k, why);
            } catch (...) {
                why = exception_text(std::current_exception());
            }
            if (!ok) {
                std::lock_guard lock(mutex);
                if (!failed.exchange(true)) error = why;
            }
        }
    };
    unsigned count = unsigned(std::min<size_t>(std::max(1u, threads), n));
    TaskGroup workers;  // this thread and up to count - 1 of the pool's, as many as it can give
    for (unsigned i = 1; i < count && workers.start(work); ++i) {
    }
    work();
    workers.wait();
    return !failed;
}
