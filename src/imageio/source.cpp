/*
 * Serves bytes at a given offset either from an open descriptor through a sliding 256 KiB window
 * or from a vector that holds everything; a negative fd_ marks the second case. open chooses
 * between them, read_at does the copying for both, and read adds a moving position on top. A
 * read_at elsewhere may replace the window, but the position stays, so the next read still
 * continues where it was.
 */
#include "imageio/source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileio.h"

namespace {

constexpr size_t kBufferBytes = 256 << 10;

}  // namespace

ByteSource::~ByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool ByteSource::open(const std::string& path, std::string& error) {
    InputFile in;
    // Cleared so that a zero after a failed open_input can be told from a system error, and is
    // worded as a directory.
    errno = 0;
    if (!open_input(path, in)) {
        error = std::string("cannot open: ") + (errno ? std::strerror(errno) : "is a directory");
        return false;
    }
    if (in.regular) {
        // The descriptor changes owner here: the destructor closes it, so this path skips
        // close_input.
        fd_ = in.fd;
        size_ = in.size;
        buffer_.resize(kBufferBytes);
        return true;
    }
    std::vector<uint8_t> bytes;
    DataRead r = read_to_end(in, bytes);
    close_input(in);
    if (r != DataRead::ok) {
        error = "not enough memory to read it";
        return false;
    }
    open_memory(std::move(bytes));
    return true;
}

void ByteSource::open_memory(std::vector<uint8_t> bytes) {
    buffer_ = std::move(bytes);
    size_ = buffered_ = buffer_.size();
    buffer_at_ = pos_ = 0;
}

size_t ByteSource::read_at(uint64_t at, uint8_t* out, size_t n) {
    if (at >= size_) return 0;
    // With 100 bytes in the source, 20 wanted at 90 become 10.
    n = size_t(std::min<uint64_t>(n, size_ - at));
    if (fd_ < 0) {
        std::memcpy(out, buffer_.data() + at, n);
        return n;
    }
    size_t got = 0;
    while (got < n) {
        // Served from the buffer where it holds the bytes; large reads go straight to the file.
        uint64_t here = at + got;
        if (here >= buffer_at_ && here < buffer_at_ + buffered_) {
            size_t k = size_t(std::min<uint64_t>(n - got, buffer_at_ + buffered_ - here));
            std::memcpy(out + got, buffer_.data() + (here - buffer_at_), k);
            got += k;
            continue;
        }
        if (n - got >= buffer_.size()) {
            ssize_t r = ::pread(fd_, out + got, n - got, off_t(here));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
            continue;
        }
        ssize_t r = ::pread(fd_, buffer_.data(), buffer_.size(), off_t(here));
        if (r < 0 && errno == EINTR) continue;
        // Offset and count change together, so a failed read leaves an empty window, not old bytes
        // under a new offset.
        buffer_at_ = here;
        buffered_ = r > 0 ? uint64_t(r) : 0;
        if (r <= 0) break;
    }
    return got;
}

size_t ByteSource::read(uint8_t* out, size_t n) {
    size_t got = read_at(pos_, out, n);
    pos_ += got;
    return got;
}
