#include "detections/byte_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fileio.h"
#include "platform/pool.h"

namespace {

class FileSource : public ByteStream {
public:
    explicit FileSource(InputFile in) : in_(in) {}
    ~FileSource() override {
        if (in_.fd > 0) close_input(in_);
    }
    size_t read(char* buffer, size_t n) override {
        for (;;) {
            ssize_t k = ::read(in_.fd, buffer, n);
            if (k >= 0) return size_t(k);
            if (errno == EINTR) continue;
            error = std::string("cannot read: ") + std::strerror(errno);
            return 0;
        }
    }

private:
    InputFile in_;
};

// Chunks of inflated bytes from the inflating thread to the reader, at most a few waiting.
class GzipSource : public ByteStream {
public:
    GzipSource(std::unique_ptr<ByteStream> in, uint64_t max_inflate) : in_(std::move(in)), max_(max_inflate) {
        thread_ = std::thread([this] { run(); });
    }
    ~GzipSource() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            cond_.notify_all();
        }
        thread_.join();
    }
    size_t read(char* buffer, size_t n) override {
        while (at_ == chunk_.size()) {
            std::unique_lock lock(mutex_);
            cond_.wait(lock, [&] { return !chunks_.empty() || done_; });
            if (chunks_.empty()) {
                if (!failure_.empty()) error = failure_;
                return 0;
            }
            chunk_ = std::move(chunks_.front());
            chunks_.pop_front();
            at_ = 0;
            cond_.notify_all();
        }
        size_t k = std::min(n, chunk_.size() - at_);
        std::memcpy(buffer, chunk_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    static constexpr size_t kChunk = 1 << 20;
    static constexpr size_t kWaiting = 4;

    bool put(std::vector<char> chunk) {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return chunks_.size() < kWaiting || stop_; });
        if (stop_) return false;
        chunks_.push_back(std::move(chunk));
        cond_.notify_all();
        return true;
    }
    void finish(const std::string& why) {
        std::lock_guard lock(mutex_);
        failure_ = why;
        done_ = true;
        cond_.notify_all();
    }
    void run() {
        std::string why;
        try {
            why = inflate_all();
        } catch (const std::bad_alloc&) {
            why = "not enough memory to inflate it";
        } catch (...) {  // a thread of its own: nothing may leave it
            why = exception_text(std::current_exception());
        }
        finish(why);
    }
    // "" at the end of the last member, else why not.
    std::string inflate_all() {
        z_stream z{};
        if (inflateInit2(&z, 15 + 16) != Z_OK) return "cannot start inflating";
        std::vector<char> in(kChunk);
        std::vector<char> out(kChunk);
        uint64_t read = 0, inflated = 0;
        bool member_ended = false, any = false;
        std::string why;
        for (;;) {
            if (z.avail_in == 0) {
                size_t n = in_->read(in.data(), in.size());
                if (n == 0) {
                    if (!in_->error.empty()) why = in_->error;
                    else if (!member_ended || !any) why = "the gzip data ends early (truncated)";
                    break;
                }
                read += n;
                z.next_in = reinterpret_cast<Bytef*>(in.data());
                z.avail_in = uInt(n);
            }
            if (member_ended) {
                // Zeros after a member are padding (a tape's or dd's blocks), which gzip itself skips.
                while (z.avail_in && *z.next_in == 0) ++z.next_in, --z.avail_in;
                if (z.avail_in == 0) continue;
                // Another member follows, as concatenated gzip files have.
                inflateReset(&z);
                member_ended = false;
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            int r = inflate(&z, Z_NO_FLUSH);
            any = true;
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                why = std::string("not valid gzip data: ") + (z.msg ? z.msg : "inflate failed");
                break;
            }
            size_t produced = out.size() - z.avail_out;
            inflated += produced;
            if (inflated > max_ && inflated > 100 * read) {
                why = "inflates to more than " + std::to_string(max_ >> 20) + " MiB and 100 times its size (" +
                      std::to_string(read) + " bytes so far): refused as a gzip bomb; --max-inflate SIZE raises the cap";
                break;
            }
            if (produced && !put(std::vector<char>(out.data(), out.data() + produced))) break;
            if (r == Z_STREAM_END) member_ended = true;
        }
        inflateEnd(&z);
        return why;
    }

    std::unique_ptr<ByteStream> in_;
    uint64_t max_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::vector<char>> chunks_;
    std::vector<char> chunk_;
    size_t at_ = 0;
    bool done_ = false, stop_ = false;
    std::string failure_;
};

// The bytes peeked, then the rest of the source.
class PrefixedSource : public ByteStream {
public:
    PrefixedSource(std::string head, std::unique_ptr<ByteStream> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
    size_t read(char* buffer, size_t n) override {
        if (at_ < head_.size()) {
            size_t k = std::min(n, head_.size() - at_);
            std::memcpy(buffer, head_.data() + at_, k);
            at_ += k;
            return k;
        }
        size_t k = rest_->read(buffer, n);
        if (k == 0) error = rest_->error;
        return k;
    }

private:
    std::string head_;
    size_t at_ = 0;
    std::unique_ptr<ByteStream> rest_;
};

}  // namespace

std::unique_ptr<ByteStream> fd_source(int fd, std::string already) {
    InputFile in;
    in.fd = fd;
    return std::make_unique<PrefixedSource>(std::move(already), std::make_unique<FileSource>(in));
}

std::unique_ptr<ByteStream> inflate_source(std::unique_ptr<ByteStream> compressed, uint64_t max_inflate) {
    return std::make_unique<GzipSource>(std::move(compressed), max_inflate);
}

std::string PeekedSource::peek(size_t n) {
    while (head_.size() < n) {
        char buffer[4096];
        size_t k = source_->read(buffer, std::min(sizeof buffer, n - head_.size()));
        if (k == 0) break;
        head_.append(buffer, k);
    }
    return head_.substr(0, n);
}

size_t PeekedSource::read(char* buffer, size_t n) {
    if (taken_ < head_.size()) {
        size_t k = std::min(n, head_.size() - taken_);
        std::memcpy(buffer, head_.data() + taken_, k);
        taken_ += k;
        return k;
    }
    return source_->read(buffer, n);
}

bool PeekedSource::read_all(std::string& text) {
    text.assign(head_, taken_);
    taken_ = head_.size();
    std::vector<char> buffer(1 << 20);
    for (size_t k; (k = source_->read(buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), k);
    return source_->error.empty();
}

std::unique_ptr<ByteStream> PeekedSource::release() {
    return std::make_unique<PrefixedSource>(head_.substr(taken_), std::move(source_));
}
