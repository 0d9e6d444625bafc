#include "imageio/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/fileio.h"

namespace {

constexpr size_t kBufferBytes = 256 << 10;
// A window's first fill: a reader that opens a page of a stack reads its header and one directory,
// and a whole window for each would read a page's worth of pixels for nothing.
constexpr size_t kFirstFill = 16 << 10;

}  // namespace

ByteSource::~ByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool ByteSource::open(const std::string& path, std::string& error) {
    InputFile in;
    errno = 0;
    if (!open_input(path, in)) {
        error = std::string("cannot open: ") + (errno ? std::strerror(errno) : "is a directory");
        return false;
    }
    if (in.regular) {
        fd_ = in.fd;
        size_ = in.size;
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
    memory_ = std::move(bytes);
    size_ = memory_.size();
    pos_ = 0;
}

size_t ByteSource::read_at(uint64_t at, uint8_t* out, size_t n) {
    if (at >= size_) return 0;
    n = size_t(std::min<uint64_t>(n, size_ - at));
    if (fd_ < 0) {
        std::memcpy(out, memory_.data() + at, n);
        return n;
    }
    size_t got = 0;
    while (got < n) {
        // Served from a buffer where one holds the bytes; large reads go straight to the file.
        uint64_t here = at + got;
        bool served = false;
        for (size_t i : {last_, 1 - last_}) {
            const Window& w = windows_[i];
            if (here < w.at || here >= w.at + w.size) continue;
            size_t k = size_t(std::min<uint64_t>(n - got, w.at + w.size - here));
            std::memcpy(out + got, w.bytes.get() + (here - w.at), k);
            got += k;
            last_ = i;
            served = true;
            break;
        }
        if (served) continue;
        if (n - got >= kBufferBytes) {
            ssize_t r = ::pread(fd_, out + got, n - got, off_t(here));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
            continue;
        }
        // The window not used last takes the bytes: twice what the window before them held where
        // they follow it (a file read through), else a small first fill.
        size_t fill = kFirstFill;
        for (const Window& before : windows_)
            if (before.size > 0 && before.at + before.size == here) fill = size_t(std::min<uint64_t>(2 * before.size, kBufferBytes));
        fill = std::max(fill, n - got);
        Window& w = windows_[1 - last_];
        // Not zeroed: only read bytes are used. Where it cannot be had, the bytes are read
        // straight: the codecs call this from their C frames, which nothing thrown may cross.
        if (!w.bytes) w.bytes.reset(new (std::nothrow) uint8_t[kBufferBytes]);
        if (!w.bytes) {
            ssize_t r = ::pread(fd_, out + got, n - got, off_t(here));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += size_t(r);
            continue;
        }
        ssize_t r = ::pread(fd_, w.bytes.get(), fill, off_t(here));
        if (r < 0 && errno == EINTR) continue;
        w.at = here;
        w.size = r > 0 ? uint64_t(r) : 0;
        last_ = 1 - last_;
        if (r <= 0) break;
    }
    return got;
}

size_t ByteSource::read(uint8_t* out, size_t n) {
    size_t got = read_at(pos_, out, n);
    pos_ += got;
    return got;
}
