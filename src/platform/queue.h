// The one bounded queue between the threads of a pipeline: a producer waits for room, a consumer
// for an item. close() ends it once what is queued is taken; fail() ends it at once, for both
// sides. Each wakes every waiter, so that no wait is left without a way out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // False once failed: the producer stops.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return items_.size() < capacity_ || failed_; });
        if (failed_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // False at the end (closed, nothing left) or once failed.
    bool pop(T& item) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_ || failed_; });
        if (failed_ || items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        room_.notify_all();
        ready_.notify_all();
    }
    size_t capacity() const { return capacity_; }

private:
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<T> items_;
    const size_t capacity_;
    bool closed_ = false, failed_ = false;
};
