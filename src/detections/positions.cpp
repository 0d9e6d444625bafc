/*
 * Keeps a growing list of positions: full buffers move to a temporary file and the newest part
 * stays in memory. Index i lies in the file while it is below in_file_, and in the buffer from
 * there on. Reading joins the two parts and applies the flip on the way out, so the stored values
 * stay as they were pushed. The first failure is kept in error_, and reads report it from then on.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "detections/detections.h"
#include "platform/fileio.h"

Positions::~Positions() {
    if (fd_ >= 0) ::close(fd_);
}

Positions::Positions(Positions&& other) noexcept { *this = std::move(other); }

Positions& Positions::operator=(Positions&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    buffer_ = std::move(other.buffer_);
    fd_ = other.fd_, size_ = other.size_, in_file_ = other.in_file_, flip_ = other.flip_;
    error_ = std::move(other.error_);
    chunk_ = std::move(other.chunk_), chunk_first_ = other.chunk_first_;
    other.chunk_.clear();
    // The descriptor now belongs to this object; with -1 left behind, the other's destructor does
    // not close it.
    other.fd_ = -1, other.size_ = other.in_file_ = 0, other.flip_ = NAN;
    other.buffer_.clear(), other.error_.clear();
    return *this;
}

void Positions::push_back(Position p) {
    if (buffer_.size() == kBuffered) flush();
    buffer_.push_back(p);
    ++size_;
}

void Positions::flush() {
    if (!error_.empty()) {
        in_file_ += buffer_.size();  // lost: a read of them gives the error
        buffer_.clear();
        return;
    }
    errno = 0;
    if (fd_ < 0 && (fd_ = scratch_file()) < 0) {
        error_ = std::string("cannot make a temporary file for the outlines' positions: ") + errno_text();
    } else if (!write_all_at(fd_, in_file_ * sizeof(Position), reinterpret_cast<const uint8_t*>(buffer_.data()),
                             buffer_.size() * sizeof(Position))) {  // read back by this process alone
        error_ = std::string("cannot write the outlines' positions to a temporary file: ") +
                 errno_text("no space");
    }
    in_file_ += buffer_.size();
    buffer_.clear();
}

bool Positions::read(uint64_t first, uint64_t count, std::vector<Position>& out, std::string& error) const {
    out.resize(count);
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    // From the file, then from the buffer's tail.
    const uint64_t from_file = first < in_file_ ? std::min(count, in_file_ - first) : 0;
    // With 100 positions in the file and 20 buffered, first 90 and count 15 take 10 from the file;
    // the loop below then fills out[10] to out[14] from buffer_[0] to buffer_[4].
    if (from_file > 0) {
        const size_t bytes = from_file * sizeof(Position);
        errno = 0;
        if (read_up_to_at(fd_, first * sizeof(Position), reinterpret_cast<uint8_t*>(out.data()), bytes) != bytes) {
            error = std::string("cannot read back the outlines' positions: ") +
                    errno_text("the temporary file is short");
            return false;
        }
    }
    for (uint64_t i = from_file; i < count; ++i) out[i] = buffer_[first + i - in_file_];
    if (!std::isnan(flip_))
        for (Position& p : out) p.y = flip_ - p.y;
    return true;
}

Position Positions::operator[](uint64_t i) const {
    if (i >= in_file_) {
        Position p = buffer_[i - in_file_];
        if (!std::isnan(flip_)) p.y = flip_ - p.y;
        return p;
    }
    // Up to 65536 positions from i on are kept, so a walk forwards reads the file once a chunk.
    // They come through read and are flipped already. This const call changes the cache, so
    // threads must not share the object without a lock.
    if (i < chunk_first_ || i >= chunk_first_ + chunk_.size()) {
        std::string error;
        chunk_first_ = i;
        if (!read(i, std::min<uint64_t>(uint64_t(1) << 16, in_file_ - i), chunk_, error)) {
            chunk_.clear();
            return {NAN, NAN};
        }
    }
    return chunk_[i - chunk_first_];
}
