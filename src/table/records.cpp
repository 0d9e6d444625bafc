#include "table/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fileio.h"
#include "table/fields.h"

namespace {

constexpr size_t kHeadBytes = 16;

std::string nul_message(uint64_t offset) {
    return "holds a NUL byte at offset " + std::to_string(offset) + ": a binary file, not a text table";
}

// Where the window can be cut after whole lines that hold no record: past its last line end
// that is surely whole (a CR at the very end may be half of a CRLF). 0 when there is none.
size_t whole_lines_end(std::string_view text, size_t from) {
    // For "#a\n#b" this gives 3, so the unfinished "#b" stays in the window and is seen again from
    // its '#'.
    for (size_t i = text.size(); i > from; --i) {
        char ch = text[i - 1];
        if (ch == '\n' || (ch == '\r' && i < text.size())) return i;
    }
    return 0;
}

}  // namespace

RecordReader::RecordReader(std::string_view text) : text_(text) {
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) error_ = nul_message(nul);
}

// A chunk of 0 is raised to 1: with 0, no read could come up short and the end of the file would
// never be noticed.
RecordReader::RecordReader(int fd, std::string_view already, size_t chunk)
    : fd_(fd), at_end_(false), chunk_(std::max<size_t>(chunk, 1)) {
    buffer_.assign(already.begin(), already.end());
    if (size_t nul = already.find('\0'); nul != std::string_view::npos) error_ = nul_message(nul);
}

size_t after_line_ends(std::string_view text, uint64_t most, uint64_t& count) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    count = 0;
    if (!std::memchr(begin, '\r', text.size())) {
        // LF alone, found by memchr: a loop over every byte would cost as much as reading the fields.
        while (count < most && (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))))) ++p, ++count;
        return count < most ? text.size() : size_t(p - begin);
    }
    for (; p < end && count < most; ++p)
        if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'))) ++count;
    return size_t(p - begin);
}

RecordReader::RecordReader(std::string_view lines, Delimiter delimiter, uint64_t first_line)
    : text_(lines), next_line_(first_line), delimiter_(delimiter), started_(true), found_delimiter_(true) {}

bool RecordReader::take_lines(const LinesWanted& want, std::string_view& lines, uint64_t& first_line) {
    if (!started_ || !found_delimiter_ || !error_.empty() || base_ + at_ < lines_again_at_) return false;
    record_ = {};  // the last record's text may move with the window
    // The window stays below the longest record it takes; it grows once, not a chunk at a time.
    const size_t bytes = std::min(want.most_bytes, kMaxRecordBytes / 2);
    if (fd_ >= 0 && !at_end_ && buffer_.capacity() < bytes + chunk_) buffer_.reserve(bytes + chunk_);
    while (fd_ >= 0 && !at_end_ && window().size() - at_ < bytes)
        if (!more() && !error_.empty()) return false;
    std::string_view ahead = window().substr(at_);
    size_t end = at_end_ ? ahead.size() : whole_lines_end(ahead, 0);
    // Up to the line of the first quote: the records from there on are read one by one.
    if (const void* quote = std::memchr(ahead.data(), '"', end)) {
        end = size_t(static_cast<const char*>(quote) - ahead.data());
        while (end > 0 && ahead[end - 1] != '\n' && ahead[end - 1] != '\r') --end;
    }
    uint64_t count;
    end = after_line_ends(ahead.substr(0, end), want.most_lines, count);
    if (end < want.fewest_bytes) {
        lines_again_at_ = base_ + at_ + end + want.most_bytes;
        return false;
    }
    lines = ahead.substr(0, end);
    first_line = next_line_;
    next_line_ += count;
    at_ += end;
    return true;
}

bool RecordReader::fail(uint64_t line, std::string why) {
    record_line_ = line;
    record_ = {};
    error_ = std::move(why);
    at_end_ = true;
    return false;
}

// Drops what has been read, then appends a chunk. False at the end of the file, or with error_.
bool RecordReader::more() {
    if (at_end_ || !error_.empty()) return false;
    // This moves the bytes and the next resize may reallocate, so views of the old window are void
    // afterwards; next() takes window() afresh on each pass.
    buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(at_));
    base_ += at_;
    at_ = 0;
    if (buffer_.size() >= kMaxRecordBytes) {
        fail(next_line_, "a record of more than " + std::to_string(kMaxRecordBytes >> 20) + " MiB starts on this line" +
                             (buffer_[0] == '"' ? " with a quote that is never closed" : "") +
                             "; no table of centres has one");
        // Set after fail(), which clears it, so that shown() can quote the start of the record.
        record_ = std::string_view(buffer_.data(), buffer_.size());
        return false;
    }
    size_t had = buffer_.size();
    // Exactly what is needed: a vector grown by doubling would hold twice the longest record.
    if (buffer_.capacity() < had + chunk_) buffer_.reserve(had + chunk_);
    buffer_.resize(had + chunk_);
    // A short read means either the end or a failure, and only errno tells them apart.
    errno = 0;
    size_t got = read_up_to(fd_, reinterpret_cast<uint8_t*>(buffer_.data()) + had, chunk_);
    buffer_.resize(had + got);
    if (got < chunk_) {
        at_end_ = true;
        if (errno != 0) return fail(0, std::string("cannot read: ") + std::strerror(errno));
    }
    if (const void* nul = std::memchr(buffer_.data() + had, 0, got))
        return fail(0, nul_message(base_ + uint64_t(static_cast<const char*>(nul) - buffer_.data())));
    // A file that ends exactly on a chunk boundary gives a last read of 0 bytes: false, yet no
    // error.
    return got > 0;
}

// Starts after the buffered bytes, which were checked as they came in. It reads into its own
// scratch space, so buffer_ and a record_ that points into it stay valid for shown().
std::string RecordReader::nul_ahead() {
    if (fd_ < 0 || at_end_) return "";
    std::vector<uint8_t> scratch(std::min<size_t>(chunk_, 64 << 10));
    uint64_t offset = base_ + buffer_.size();
    for (;;) {
        size_t got = read_up_to(fd_, scratch.data(), scratch.size());
        if (const void* nul = std::memchr(scratch.data(), 0, got))
            return nul_message(offset + uint64_t(static_cast<const uint8_t*>(nul) - scratch.data()));
        offset += got;
        if (got < scratch.size()) break;
    }
    at_end_ = true;
    return "";
}

std::string_view RecordReader::head() {
    while (fd_ >= 0 && !started_ && buffer_.size() < kHeadBytes && !at_end_ && error_.empty()) more();
    // A NUL byte ends the reading (the failure it is stays), yet the head is looked at whole, as
    // in memory: UTF-16 has one in its first four bytes, and they say which kind of file it is.
    if (fd_ >= 0 && !started_ && !error_.empty() && buffer_.size() < kHeadBytes) {
        const size_t had = buffer_.size();
        buffer_.resize(kHeadBytes);
        buffer_.resize(had + read_up_to(fd_, reinterpret_cast<uint8_t*>(buffer_.data()) + had, kHeadBytes - had));
    }
    std::string_view w = window();
    return w.substr(0, kHeadBytes);
}

bool RecordReader::next(std::vector<std::string>& fields) {
    fields.clear();
    if (!error_.empty()) return false;
    if (!started_) {
        head();
        if (!error_.empty()) return false;
        if (window().substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        started_ = true;
    }
    for (;;) {
        std::string_view text = window();
        // A scratch position: dropping it undoes the attempt.
        Cursor c{text, at_, next_line_};
        if (!skip_to_record(c)) {
            if (at_end_) {
                at_ = c.at;
                next_line_ = c.line;
                return false;
            }
            // Keep the lines skipped whole, then read on.
            if (size_t cut = whole_lines_end(text, at_); cut > at_) {
                // Skips again over the whole lines alone, to get the line count that belongs to
                // the cut.
                Cursor whole{text.substr(0, cut), at_, next_line_};
                skip_to_record(whole);
                at_ = whole.at;
                next_line_ = whole.line;
            }
            // False without an error is just the end of the file: the next pass parses what is
            // left with at_end_ set.
            if (!more() && !error_.empty()) return false;
            continue;
        }
        at_ = c.at;
        next_line_ = c.line;
        if (!found_delimiter_) {
            // The first record's line whole, for the delimiter.
            size_t end = text.find_first_of("\r\n", c.at);
            // A line end that is the window's last byte isn't enough: a CR there may be half of a
            // CRLF.
            if ((end == std::string_view::npos || end + 1 == text.size()) && !at_end_) {
                if (!more() && !error_.empty()) return false;
                continue;
            }
            delimiter_ = find_delimiter(c);
            found_delimiter_ = true;
            std::string_view sep = text.substr(c.at, 6);
            if (sep.size() >= 5 && sep.substr(0, 4) == "sep=" && (sep.size() == 5 || sep[5] == '\r' || sep[5] == '\n') &&
                (sep[4] == ',' || sep[4] == ';' || sep[4] == '\t')) {
                delimiter_ = sep[4] == ',' ? Delimiter::comma : sep[4] == ';' ? Delimiter::semicolon : Delimiter::tab;
                read_record(c, delimiter_, fields, record_);
                at_ = c.at;
                next_line_ = c.line;
                continue;
            }
        }
        record_line_ = c.line;
        std::string why = read_record(c, delimiter_, fields, record_);
        // With "1,2" at the window's end, the next byte could be a 3, making the field 23; an open
        // quote may still be closed. Both fields and why are dropped and the record is read again
        // from at_.
        if (c.at == text.size() && !at_end_) {
            // The record may go on past the window.
            fields.clear();
            if (!more() && !error_.empty()) return false;
            continue;
        }
        at_ = c.at;
        next_line_ = c.line;
        error_ = why;
        return why.empty();
    }
}

std::string RecordReader::shown() const { return shown_text(record_); }
