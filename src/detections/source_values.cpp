/*
 * Keeps triples of doubles in the order they were added, in memory while they fit the buffer and
 * otherwise in a temporary file. All adds come first, then rewind, then one next a triple; another
 * rewind starts a new pass. The same buffer collects the writes and later serves the reads. The
 * first error stops further adds, and rewind reports it.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "detections/detections.h"
#include "platform/fileio.h"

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
    if (fd_ < 0 && (fd_ = scratch_file()) < 0) {
        error_ = std::string("cannot make a temporary file for the report's table columns: ") + errno_text();
        return false;
    }
    const size_t bytes = buffer_.size() * sizeof(double);  // read back by this process alone
    if (!write_all_at(fd_, file_bytes_, reinterpret_cast<const uint8_t*>(buffer_.data()), bytes)) {
        error_ = std::string("cannot write the report's table columns to a temporary file: ") + errno_text("no space");
        return false;
    }
    file_bytes_ += bytes;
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
    file_read_ = 0;
    if (fd_ >= 0) buffer_.clear();  // refilled from the file
    return true;
}

bool SourceValues::next(double& x, double& y, double& angle, std::string& error) {
    x = y = angle = NAN;
    // Past the last triple this still returns true, with NANs; false means a failed read.
    if (read_ >= count_) return true;
    if (fd_ >= 0 && at_ == buffer_.size()) {
        uint64_t left = count_ - read_;
        // kBuffered must be a multiple of 3, or a refill would end inside a triple.
        size_t n = size_t(std::min<uint64_t>(left * 3, kBuffered));
        buffer_.resize(n);
        const size_t bytes = n * sizeof(double);
        errno = 0;
        if (read_up_to_at(fd_, file_read_, reinterpret_cast<uint8_t*>(buffer_.data()), bytes) != bytes) {
            error = std::string("cannot read back the report's table columns: ") +
                    errno_text("the temporary file is short");
            return false;
        }
        file_read_ += bytes;
        at_ = 0;
    }
    x = buffer_[at_], y = buffer_[at_ + 1], angle = buffer_[at_ + 2];
    at_ += 3;
    ++read_;
    return true;
}
