// The bytes of a detections file as they arrive: read from the file, or inflated from gzip by a
// worker of the pool beside the reader (by the reader itself where no worker can be had), so that
// reading never holds the whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Up to n bytes; 0 at the end, or on failure with `error` set.
    virtual size_t read(char* buffer, size_t n) = 0;
    std::string error;
};

// The bytes `already` read from `fd`, then the rest of it; the source closes fd unless it is 0.
std::unique_ptr<ByteStream> fd_source(int fd, std::string already);

// The inflated bytes of `compressed` (gzip, members one after another). Refused, with the reason
// in error, once more than `max_inflate` bytes and more than 100 times the compressed bytes read
// so far have come out.
std::unique_ptr<ByteStream> inflate_source(std::unique_ptr<ByteStream> compressed, uint64_t max_inflate);

// A source with its first bytes looked at before anything is taken.
class PeekedSource {
public:
    explicit PeekedSource(std::unique_ptr<ByteStream> source) : source_(std::move(source)) {}
    // The first n bytes or fewer (at the end).
    std::string peek(size_t n);
    size_t read(char* buffer, size_t n);
    // Everything that is left.
    bool read_all(std::string& text);
    const std::string& error() const { return source_->error; }
    std::unique_ptr<ByteStream> release();  // the source with what was peeked put back

private:
    std::unique_ptr<ByteStream> source_;
    std::string head_;
    size_t taken_ = 0;
};
