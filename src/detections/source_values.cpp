#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detections/detections.h"

namespace {

// An unnamed file in $TMPDIR (else /tmp), gone when closed; -1 with errno.
int temporary_file() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = std::string(dir) + "/centremark-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k, n -= size_t(k);
    }
    return true;
}

}  // namespace

SourceValues::~SourceValues() {
    if (fd_ >= 0) ::close(fd_);
}

void SourceValues::add(double x, double y, double angle) {
    if (!error_.empty()) return;
    if (buffer_.size() + 3 > kBuffered && !flush()) return;
    buffer_.push_back(x), buffer_.push_back(y), buffer_.push_back(angle);
    ++count_;
}

bool SourceValues::flush() {
    if (buffer_.empty()) return true;
    if (fd_ < 0 && (fd_ = temporary_file()) < 0) {
        error_ = std::string("cannot make a temporary file for the report's table columns: ") + std::strerror(errno);
        return false;
    }
    if (!write_all(fd_, reinterpret_cast<const char*>(buffer_.data()), buffer_.size() * sizeof(double))) {
        error_ = std::string("cannot write the report's table columns to a temporary file: ") +
                 (errno ? std::strerror(errno) : "no space");
        return false;
    }
    buffer_.clear();
    return true;
}

bool SourceValues::rewind(std::string& error) {
    // A table small enough never leaves memory; a larger one's tail joins the file.
    if (!reading_ && fd_ >= 0) flush();
    reading_ = true;
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    read_ = 0;
    at_ = 0;
    if (fd_ >= 0) {
        buffer_.clear();  // refilled from the file
        if (::lseek(fd_, 0, SEEK_SET) != 0) {
            error = std::string("cannot read back the report's table columns: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool SourceValues::next(double& x, double& y, double& angle, std::string& error) {
    x = y = angle = NAN;
    if (read_ >= count_) return true;
    if (fd_ >= 0 && at_ == buffer_.size()) {
        uint64_t left = count_ - read_;
        size_t n = size_t(std::min<uint64_t>(left * 3, kBuffered));
        buffer_.resize(n);
        size_t got = 0;
        char* p = reinterpret_cast<char*>(buffer_.data());
        while (got < n * sizeof(double)) {
            ssize_t k = ::read(fd_, p + got, n * sizeof(double) - got);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                error = std::string("cannot read back the report's table columns: ") +
                        (k < 0 ? std::strerror(errno) : "the temporary file is short");
                return false;
            }
            got += size_t(k);
        }
        at_ = 0;
    }
    x = buffer_[at_], y = buffer_[at_ + 1], angle = buffer_[at_ + 2];
    at_ += 3;
    ++read_;
    return true;
}
