/*
 * Byte sources that stack: a file descriptor is read raw, gzip data is inflated from another
 * source, and bytes already peeked are put in front of the rest. Each wrapper owns the source
 * below it and pulls from it on demand, or ahead of demand when a pool worker inflates. A read may
 * give fewer bytes than asked; 0 means the end or a failure, and `error` tells which. PeekedSource
 * looks at the first bytes, then reads on or hands the stream over through release().
 */
#include "detections/byte_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/fileio.h"
#include "platform/pool.h"
#include "platform/queue.h"

namespace {

class FileSource : public ByteStream {
public:
    explicit FileSource(InputFile in) : in_(in) {}
    ~FileSource() override {
        // Descriptor 0, standard input, is left open.
        if (in_.fd > 0) close_input(in_);
    }
    size_t read(char* buffer, size_t n) override {
        for (;;) {
            ssize_t k = ::read(in_.fd, buffer, n);
            if (k >= 0) return size_t(k);
            if (errno == EINTR) continue;
            error = std::string("cannot read: ") + errno_text();
            return 0;
        }
    }

private:
    InputFile in_;
};

// Inflated bytes a chunk at a time: made by a worker of the pool beside the reader, at most a few
// waiting, or by the reader itself where no worker can be had.
class GzipSource : public ByteStream {
public:
    GzipSource(std::unique_ptr<ByteStream> in, uint64_t max_inflate)
        : in_(std::move(in)), max_(max_inflate), queue_(kWaiting) {
        // Started in the body, when the members declared below inflater_ that run() uses have
        // their initial values. With no worker, read() inflates on the caller's thread.
        beside_ = inflater_.start([this] { run(); });
    }
    // The order matters: failing the queue releases a worker waiting to push, and z_ can be freed
    // only after wait(), as the worker may be inside inflate().
    ~GzipSource() override {
        queue_.fail();  // the worker stops at its next chunk
        inflater_.wait();
        if (started_) inflateEnd(&z_);
    }
    size_t read(char* buffer, size_t n) override {
        while (at_ == chunk_.size()) {
            at_ = 0;
            if (beside_ ? queue_.pop(chunk_) : next_here()) continue;
            // With chunk_ empty and at_ 0, a later read enters the loop again and ends the same
            // way.
            chunk_.clear();
            if (!failure_.empty()) error = failure_;
            return 0;
        }
        size_t k = std::min(n, chunk_.size() - at_);
        std::memcpy(buffer, chunk_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    static constexpr size_t kChunk = 1 << 20;
    static constexpr size_t kWaiting = 4;

    void run() {
        std::vector<char> chunk;
        try {
            while (next_chunk(chunk) && queue_.push(std::move(chunk))) chunk = {};
        } catch (const std::bad_alloc&) {
            failure_ = "not enough memory to inflate it";
        } catch (...) {
            failure_ = exception_text(std::current_exception());
        }
        queue_.close();  // whatever happened: the reader never waits for a chunk that cannot come
    }
    bool next_here() {
        try {
            return next_chunk(chunk_);
        } catch (const std::bad_alloc&) {
            failure_ = "not enough memory to inflate it";
            return false;
        }
    }
    bool end(std::string why) {
        failure_ = std::move(why);
        ended_ = true;
        return false;
    }
    // The next bytes inflated, into `chunk`; false at the end of the last member, or with failure_
    // saying why the data ends there.
    bool next_chunk(std::vector<char>& chunk) {
        if (ended_) return false;
        if (!started_) {
            if (inflateInit2(&z_, 15 + 16) != Z_OK) return end("cannot start inflating");
            started_ = true;
            in_bytes_.resize(kChunk);
            out_bytes_.resize(kChunk);
        }
        for (;;) {
            if (z_.avail_in == 0) {
                size_t n = in_->read(in_bytes_.data(), in_bytes_.size());
                if (n == 0) {
                    if (!in_->error.empty()) return end(in_->error);
                    // Input may end only after a finished member: the reason is then empty, which
                    // read() takes as a plain end. Empty input, or input that stops inside a
                    // member, is truncated.
                    return end(!member_ended_ || !any_ ? "the gzip data ends early (truncated)" : "");
                }
                read_ += n;
                z_.next_in = reinterpret_cast<Bytef*>(in_bytes_.data());
                z_.avail_in = uInt(n);
            }
            if (member_ended_) {
                // Zeros after a member are padding (a tape's or dd's blocks), which gzip itself skips.
                while (z_.avail_in && *z_.next_in == 0) ++z_.next_in, --z_.avail_in;
                // Still between members, so input that ends in zeros reaches the plain end above.
                if (z_.avail_in == 0) continue;
                // Another member follows, as concatenated gzip files have.
                inflateReset(&z_);
                member_ended_ = false;
            }
            z_.next_out = reinterpret_cast<Bytef*>(out_bytes_.data());
            z_.avail_out = uInt(out_bytes_.size());
            int r = inflate(&z_, Z_NO_FLUSH);
            any_ = true;
            // Z_BUF_ERROR only means that no progress was possible with this input and room, so
            // the loop goes on.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
                return end(std::string("not valid gzip data: ") + (z_.msg ? z_.msg : "inflate failed"));
            size_t produced = out_bytes_.size() - z_.avail_out;
            inflated_ += produced;
            // Both limits must be passed. With a cap of 512 MiB, 600 MiB inflated from 10 MiB read
            // goes on, as 100 times the input is 1000 MiB; from 5 MiB read it is refused, as that
            // gives 500. The chunk that passes the limits is not handed out.
            if (inflated_ > max_ && inflated_ > 100 * read_)
                return end("inflates to more than " + std::to_string(max_ >> 20) + " MiB and 100 times its size (" +
                           std::to_string(read_) +
                           " bytes so far): refused as a gzip bomb; --max-inflate SIZE raises the cap");
            if (r == Z_STREAM_END) member_ended_ = true;
            // A call can use up input, a header for instance, and produce nothing; then the loop
            // continues.
            if (produced) {
                chunk.assign(out_bytes_.data(), out_bytes_.data() + produced);
                return true;
            }
        }
    }

    std::unique_ptr<ByteStream> in_;
    uint64_t max_;
    BoundedQueue<std::vector<char>> queue_;
    TaskGroup inflater_;
    bool beside_ = false;  // inflated by a worker, through queue_
    std::vector<char> chunk_;
    size_t at_ = 0;
    std::string failure_;  // written before queue_ closes, read after
    // The inflater's state, touched by one thread only.
    z_stream z_{};
    bool started_ = false, ended_ = false, member_ended_ = false, any_ = false;
    std::vector<char> in_bytes_, out_bytes_;
    uint64_t read_ = 0, inflated_ = 0;
};

// The bytes peeked, then the rest of the source.
class PrefixedSource : public ByteStream {
public:
    PrefixedSource(std::string head, std::unique_ptr<ByteStream> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
    size_t read(char* buffer, size_t n) override {
        if (at_ < head_.size()) {
            // A read never spans the seam: with 6 bytes in head_ and n of 4, the reads give 4,
            // then 2, then bytes of rest_.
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

// The stream takes over `fd`; `already` holds bytes read from it earlier.
std::unique_ptr<ByteStream> fd_source(int fd, std::string already) {
    InputFile in;
    in.fd = fd;
    return std::make_unique<PrefixedSource>(std::move(already), std::make_unique<FileSource>(in));
}

std::unique_ptr<ByteStream> inflate_source(std::unique_ptr<ByteStream> compressed, uint64_t max_inflate) {
    return std::make_unique<GzipSource>(std::move(compressed), max_inflate);
}

// Counts from the start of head_, whatever read() has taken, and keeps what it fetched: peek(2)
// then peek(6) reads only 4 more. The result is shorter than n when the source ends or fails.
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

// Replaces `text` with what read() has not yet taken. On false it holds the bytes that came before
// the failure.
bool PeekedSource::read_all(std::string& text) {
    text.assign(head_, taken_);
    taken_ = head_.size();
    std::vector<char> buffer(1 << 20);
    for (size_t k; (k = source_->read(buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), k);
    return source_->error.empty();
}

// Bytes already taken are not repeated: after peek(6) and a read of 2, the new stream starts with
// the other 4. source_ is moved away, so this object must not be read afterwards.
std::unique_ptr<ByteStream> PeekedSource::release() {
    return std::make_unique<PrefixedSource>(head_.substr(taken_), std::move(source_));
}
