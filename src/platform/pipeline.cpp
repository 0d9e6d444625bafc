#include "platform/pipeline.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "platform/pool.h"

namespace {

// What the workers and the taker share.
struct Pipeline {
    size_t n, window;
    const PipelineStep& make;
    const PipelineStep& take;  // empty: each item is finished where it is made
    std::vector<std::vector<uint8_t>> slots = {};  // made, not yet taken: item k at k % window
    std::vector<char> ready = {};
    std::mutex mutex = {};
    // Each waits for its own: the taker for the item it takes next, a worker for room in the
    // window. A wake-up is dear (docs/stacks.md), so each wakes one.
    std::condition_variable item_ready = {}, room = {};
    size_t next = 0, taken = 0;  // the next item to make; items taken (or, unordered, done)
    std::string failure = {};
    size_t failed_item = SIZE_MAX;

    // Every item before a failed one was handed out before it, and ends: the failure kept is the
    // first item's, whatever the workers' timing.
    void fail(const std::string& why, size_t k) {  // with `mutex` held
        if (k < failed_item) failure = why, failed_item = k;
        item_ready.notify_all();
        room.notify_all();
    }
};

// One of the workers: makes the next item while there is room in the window.
void make_items(Pipeline& p) {
    std::vector<uint8_t> item;
    for (;;) {
        size_t k;
        {
            std::unique_lock lock(p.mutex);
            p.room.wait(lock, [&] { return !p.failure.empty() || p.next >= p.n || p.next < p.taken + p.window; });
            if (!p.failure.empty() || p.next >= p.n) return;
            k = p.next++;
            // Workers beyond the window sleep here; once the last item is out, every one of them
            // must wake to leave, more than the items still in flight would wake.
            if (p.next == p.n) p.room.notify_all();
        }
        std::string why;
        try {
            why = p.make(k, item);
        } catch (...) {  // the taker waits for this item: it must hear of any failure
            why = exception_text(std::current_exception());
        }
        std::unique_lock lock(p.mutex);
        if (!why.empty()) {
            p.fail(why, k);
            return;
        }
        if (!p.take) {
            ++p.taken;  // finished where it was made: no order
            lock.unlock();
            p.room.notify_one();
            continue;
        }
        std::swap(p.slots[k % p.window], item);  // takes back a taken item's buffer
        p.ready[k % p.window] = 1;
        const bool awaited = k == p.taken;
        lock.unlock();
        if (awaited) p.item_ready.notify_one();
    }
}

// The items to `take`, in order, on this thread.
void take_items(Pipeline& p) {
    std::vector<uint8_t> item;
    for (size_t k = 0; k < p.n; ++k) {
        {
            std::unique_lock lock(p.mutex);
            p.item_ready.wait(lock, [&] { return !p.failure.empty() || p.ready[k % p.window]; });
            if (!p.failure.empty()) return;
            std::swap(item, p.slots[k % p.window]);
            p.ready[k % p.window] = 0;
        }
        std::string why;
        try {
            why = p.take(k, item);
        } catch (...) {  // the workers wait for room: they must hear of it too
            why = exception_text(std::current_exception());
        }
        if (!why.empty()) {
            std::lock_guard lock(p.mutex);
            p.fail(why, k);
            return;
        }
        {
            std::lock_guard lock(p.mutex);
            ++p.taken;
        }
        p.room.notify_one();
    }
}

// Where the pool gives no worker: this thread makes and takes each item itself.
std::string run_here(size_t n, const PipelineStep& make, const PipelineStep& take) {
    std::vector<uint8_t> item;
    for (size_t k = 0; k < n; ++k) {
        std::string why = make(k, item);
        if (why.empty() && take) why = take(k, item);
        if (!why.empty()) return why;
    }
    return "";
}

}  // namespace

std::string run_ordered(size_t n, unsigned workers, size_t window, const PipelineStep& make, const PipelineStep& take) {
    Pipeline p{n, window, make, take};
    p.slots.resize(take ? window : 0);
    p.ready.assign(window, 0);
    TaskGroup group;
    unsigned started = 0;
    while (started < workers && group.start([&p] { make_items(p); })) ++started;
    if (started == 0) return run_here(n, make, take);
    if (take) take_items(p);
    std::string thrown;
    if (!group.wait(thrown) && p.failure.empty()) p.failure = thrown;
    return p.failure;
}
