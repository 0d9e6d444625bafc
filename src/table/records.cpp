#include "table/records.h"

#include "table/fields.h"

RecordReader::RecordReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
}

bool RecordReader::next(std::vector<std::string>& fields) {
    fields.clear();
    error_.clear();
    Cursor c{text_, at_, next_line_};
    if (!skip_to_record(c)) {
        at_ = c.at;
        next_line_ = c.line;
        return false;
    }
    if (!started_) delimiter_ = find_delimiter(c);
    started_ = true;
    record_line_ = c.line;
    error_ = read_record(c, delimiter_, fields, record_);
    at_ = c.at;
    next_line_ = c.line;
    return error_.empty();
}

std::string RecordReader::shown() const {
    std::string s = "\"";
    s += visible(record_);
    return s += '"';
}
