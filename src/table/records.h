// The records of a delimited text one at a time, as the table reader splits them: LF, CRLF or CR
// line ends, RFC 4180 quotes, '#' comment lines and blank lines skipped, a UTF-8 byte-order mark
// at the start ignored, the delimiter found on the first record (fields.h says how) or named by
// Excel's first line "sep=;". For tables of centres and for others of the same syntax, such as
// mark's manifest of jobs.
//
// Read from a file descriptor, the text passes through a window of a chunk and the record being
// read (or the lines that take_lines gives), so memory follows the longest record and not the
// file; a record longer than kMaxRecordBytes is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Delimiter { tab, semicolon, comma, blanks };

// "tabs", "semicolons", "commas" or "blanks".
const char* delimiter_name(Delimiter d);

// Where the first `most` line ends of `text` (LF, CRLF or CR alone) end, or its size where it has
// fewer; `count` says how many. `text` does not end in the middle of a CRLF.
size_t after_line_ends(std::string_view text, uint64_t most, uint64_t& count);

// What RecordReader::take_lines gives at once.
struct LinesWanted {
    size_t most_bytes;
    uint64_t most_lines;
    size_t fewest_bytes;  // fewer are read one by one
};

constexpr size_t kMaxRecordBytes = size_t(8) << 20;
constexpr size_t kChunkBytes = size_t(1) << 20;

class RecordReader {
public:
    // Over `text`, which must outlive the reader.
    explicit RecordReader(std::string_view text);
    // Over what `fd` holds from its current position on, after `already` (bytes of it read
    // before, such as a look at its start), `chunk` bytes a read. The reader does not close `fd`.
    RecordReader(int fd, std::string_view already, size_t chunk = kChunkBytes);
    // Over lines that take_lines gave, their first numbered `first_line`, split at `delimiter`.
    RecordReader(std::string_view lines, Delimiter delimiter, uint64_t first_line);

    // The first 16 bytes of the text (fewer in a shorter one), before any record is read: for a
    // look at what kind of file it is.
    std::string_view head();

    // The next record's fields; false at the end of the text, or with error() saying why: a
    // malformed record (an open quote, text after a closing one; the reader is past it), a record
    // too long, a NUL byte, a failed read. line() is 0 for those about the whole text.
    bool next(std::vector<std::string>& fields);
    const std::string& error() const { return error_; }
    // The 1-based line on which the last record starts, and its text quoted for a message, its
    // invisible characters written out ("\"a,b\\t\""), cut after 200 bytes.
    uint64_t line() const { return record_line_; }
    std::string shown() const;
    Delimiter delimiter() const { return delimiter_; }

    // Once a record has been read: the whole lines ahead that hold no quote, so that each is one
    // record and they can be read apart, in parts at once; as many as `want` allows, and the
    // reader moves past them. `lines` lasts until the next call; `first_line` is the number of its
    // first line. False where a quote or the end comes before `want.fewest_bytes`: the records are
    // then read one by one, and the lines ahead are looked at again only `want.most_bytes` on.
    bool take_lines(const LinesWanted& want, std::string_view& lines, uint64_t& first_line);

    // After a failure about a record: "" or the message for a NUL byte in the text not read yet,
    // which says more (a binary file); the rest of the file is read to find it, a chunk at a time.
    std::string nul_ahead();

private:
    std::string_view window() const { return fd_ < 0 ? text_ : std::string_view(buffer_.data(), buffer_.size()); }
    bool more();
    bool fail(uint64_t line, std::string why);

    std::string_view text_;     // the whole text, without a file
    int fd_ = -1;
    std::vector<char> buffer_;  // from the file: the bytes from offset base_ on
    uint64_t base_ = 0;
    bool at_end_ = true;        // nothing more to read
    size_t at_ = 0;             // in the window
    uint64_t next_line_ = 1;
    uint64_t record_line_ = 0;
    std::string_view record_;
    std::string error_;
    Delimiter delimiter_ = Delimiter::blanks;
    size_t chunk_ = kChunkBytes;
    bool started_ = false;      // past the byte-order mark
    bool found_delimiter_ = false;
    uint64_t lines_again_at_ = 0;  // take_lines looks ahead again from this offset of the text on
};
