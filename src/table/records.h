// The records of a delimited text one at a time, as the table reader splits them: LF, CRLF or CR
// line ends, RFC 4180 quotes, '#' comment lines and blank lines skipped, a UTF-8 byte-order mark
// at the start ignored, the delimiter found on the first record (fields.h says how). For tables
// that share that syntax but are not tables of centres, such as mark's manifest of jobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Delimiter { tab, semicolon, comma, blanks };

// "tabs", "semicolons", "commas" or "blanks".
const char* delimiter_name(Delimiter d);

class RecordReader {
public:
    // Over `text`, which must outlive the reader.
    explicit RecordReader(std::string_view text);

    // The next record's fields; false at the end of the text, or for a malformed record (an open
    // quote, text after a closing one) with error() saying why; the reader is past it even then.
    bool next(std::vector<std::string>& fields);
    const std::string& error() const { return error_; }
    // The 1-based line on which the last record starts, and its text quoted for a message, its
    // invisible characters written out ("\"a,b\\t\"").
    uint64_t line() const { return record_line_; }
    std::string shown() const;
    Delimiter delimiter() const { return delimiter_; }

private:
    std::string_view text_;
    size_t at_ = 0;
    uint64_t next_line_ = 1;
    uint64_t record_line_ = 0;
    std::string_view record_;
    std::string error_;
    Delimiter delimiter_ = Delimiter::blanks;
    bool started_ = false;
};
