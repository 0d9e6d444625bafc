/*
 * Judges an array file from its first bytes and its total size alone. The image and centres
 * verdicts come separately from one decoded header, so a file can pass both, one or neither, and
 * each refusal carries its reason as text. A separate look at the leading bytes names common
 * foreign formats.
 */
#include "arrayfile/arraycheck.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace {

// Why centres_record_count refused the header.
std::string invalid_centres_header(const ArrayHeader& h, float count) {
    if (h.element_size != 4) return "element_size is " + std::to_string(h.element_size) + ", not 4";
    // Must precede the truncation and comparisons below, which a NaN would slip through.
    if (!std::isfinite(count)) return "the record count is not a finite number";
    double n = std::trunc(double(count));
    if (n < 0) return "the record count " + short_number(count, 9) + " is negative";
    return "extent1 is " + std::to_string(h.extent1) + ", but a count of " + short_number(n, 9) + " records needs 3n + 1 = " +
           short_number(3 * n + 1, 9);
}

}  // namespace

const char* foreign_kind(const uint8_t* head, size_t n) {
    auto starts = [&](const char* magic, size_t m) { return n >= m && std::memcmp(head, magic, m) == 0; };
    if (starts("\x89PNG", 4)) return "PNG";
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    // Lengths are passed explicitly because these signatures contain a zero byte.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return "TIFF";
    if (starts("\x1F\x8B", 2)) return "gzip";
    // Without this an empty file would skip the loop and count as text.
    if (n == 0) return "";
    size_t from = starts("\xEF\xBB\xBF", 3) ? 3 : 0;
    for (size_t i = from; i < n; ++i)
        if (!((head[i] >= 0x20 && head[i] < 0x7F) || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' ||
              head[i] >= 0x80))
            return "";
    return "text";
}

ArrayCheck check_array(const uint8_t* head, size_t head_bytes, uint64_t file_size) {
    ArrayCheck c;
    c.header = decode_header(head, head_bytes);
    c.file_size = file_size;
    c.data_bytes = data_byte_count(c.header);
    c.image_problem = image_file_problem(c.header, file_size);

    // The first test keeps the subtraction below from wrapping, the second keeps the count's load
    // inside `head`.
    if (file_size < kCentresHeadBytes || head_bytes < kCentresHeadBytes) {
        c.centres_problem = "the file holds " + std::to_string(file_size) +
                            " bytes, less than the header and the record count (12)";
        return c;
    }
    float count = load_f32le(head + kHeaderBytes);
    std::optional<uint32_t> n = centres_record_count(c.header, count);
    if (!n) {
        // Whole records only: a 40-byte file has 28 bytes after the count, so 2 records, and a
        // count of 3 is refused.
        c.centres_problem = invalid_centres_header(c.header, count);
    } else if ((file_size - kCentresHeadBytes) / kRecordBytes < *n) {
        c.centres_problem = "the file holds " + std::to_string((file_size - kCentresHeadBytes) / kRecordBytes) +
                            " of the " + std::to_string(*n) + " records its count announces (truncated)";
    } else {
        c.records = *n;
    }
    return c;
}
