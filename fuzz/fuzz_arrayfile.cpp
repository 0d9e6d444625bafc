// Fuzz target: arbitrary bytes through the header readers, the data byte count, the centres
// validity rule, the record reader, read_exact (from a regular file and from a pipe), and the
// fixed-point writer of the centre lines against printf's %f.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "annotate/run.h"
#include "arrayfile/arrayfile.h"
#include "platform/fileio.h"
#include "fuzz_check.h"
#include "scratch_file.h"

namespace {

const ArrayHeader kInitial{};

uint16_t field(const ArrayHeader& h, size_t i) {
    const uint16_t fields[] = {h.extent1, h.extent2, h.extent3, h.element_size};
    return fields[i];
}

// A file cut after n bytes keeps the fields it holds whole, the low byte of a field it cuts, and
// the initial values of the fields it does not reach.
void check_header_prefixes(const uint8_t* data, size_t size) {
    uint8_t full_bytes[kHeaderBytes] = {};
    std::memcpy(full_bytes, data, std::min(size, kHeaderBytes));
    ArrayHeader full = decode_header(full_bytes, kHeaderBytes);
    uint8_t again[kHeaderBytes];
    encode_header(full, again);
    FUZZ_CHECK(std::memcmp(again, full_bytes, kHeaderBytes) == 0);
    for (size_t n = 0; n <= std::min(size, kHeaderBytes); ++n) {
        ArrayHeader h = decode_header(data, n);
        for (size_t i = 0; i < 4; ++i) {
            if (n >= 2 * i + 2) FUZZ_CHECK(field(h, i) == field(full, i));
            else if (n == 2 * i + 1) FUZZ_CHECK(field(h, i) == (field(full, i) & 0xff));
            else FUZZ_CHECK(field(h, i) == field(kInitial, i));
        }
    }
}

void check_byte_count(const ArrayHeader& h) {
    uint64_t count = data_byte_count(h);
    const uint64_t fields[] = {h.extent1, h.extent2, h.extent3, h.element_size};
    uint64_t rest = count;
    for (uint64_t f : fields) {
        if (f == 0) {
            FUZZ_CHECK(count == 0);
            return;
        }
        FUZZ_CHECK(rest % f == 0);
        rest /= f;
    }
    FUZZ_CHECK(rest == 1);
}

// The validity rule in double arithmetic, apart from the integer arithmetic of the reader.
void check_centres(const ArrayHeader& h, float count, const uint8_t* records, size_t available) {
    double n = std::trunc(double(count));
    bool valid = h.element_size == 4 && std::isfinite(count) && n >= 0 && 3 * n + 1 == double(h.extent1);
    auto records_announced = centres_record_count(h, count);
    FUZZ_CHECK(records_announced.has_value() == valid);
    FUZZ_CHECK(centres_header_valid(h, count) == valid);
    if (!valid) return;
    FUZZ_CHECK(double(*records_announced) == n && *records_announced <= kMaxRecords);
    for (size_t k = 0; k < *records_announced && (k + 1) * kRecordBytes <= available; ++k) {
        const uint8_t* at = records + k * kRecordBytes;
        CentreRecord r = decode_centre_record(at);
        const float fields[] = {r.x, r.y, r.angle};
        for (size_t i = 0; i < 3; ++i) FUZZ_CHECK(std::memcmp(&fields[i], at + 4 * i, 4) == 0);
        uint8_t again[kRecordBytes];
        encode_centre_record(r, again);
        FUZZ_CHECK(std::memcmp(again, at, kRecordBytes) == 0);
    }
}

// read_exact after the header, as the run reads an image: all of the data or a refusal, and memory
// no larger than what the stream really held.
void check_read_exact(int fd, bool regular, const uint8_t* data, size_t size) {
    InputFile in;
    in.fd = fd;
    in.regular = regular;
    in.size = regular ? size : 0;
    uint8_t head[kHeaderBytes];
    size_t got = read_up_to(fd, head, sizeof head);
    FUZZ_CHECK(got == std::min(size, kHeaderBytes));
    uint64_t count = data_byte_count(decode_header(head, got));
    std::vector<uint8_t> out;
    DataRead r = read_exact(in, count, out);
    size_t held = size - got;
    if (count <= held) {
        FUZZ_CHECK(r == DataRead::ok);
        FUZZ_CHECK(out.size() == count);
        FUZZ_CHECK(count == 0 || std::memcmp(out.data(), data + got, count) == 0);
    } else {
        FUZZ_CHECK(r == DataRead::short_data);
        if (regular) FUZZ_CHECK(out.capacity() == 0);  // refused before allocating
        else FUZZ_CHECK(out.capacity() <= 4 * (held + (1u << 16)));
    }
}

// Every float of the input, as an angle in a centre line would be written.
void check_fixed6(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + 4 <= size && at < 4096; at += 4) {
        float value = load_f32le(data + at);
        char expected[64], got[64];
        int n = std::snprintf(expected, sizeof expected, "%f", double(value));
        char* end = format_fixed6(got, value);
        FUZZ_CHECK(end - got == n && std::memcmp(got, expected, size_t(n)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_header_prefixes(data, size);
    ArrayHeader h = decode_header(data, std::min(size, kHeaderBytes));
    check_byte_count(h);
    check_fixed6(data, size);
    if (size >= kHeaderBytes + kCountBytes)
        check_centres(h, load_f32le(data + kHeaderBytes), data + kHeaderBytes + kCountBytes,
                      size - kHeaderBytes - kCountBytes);

    const std::string& path = scratch_file("fuzz_arrayfile");
    int fd = open(path.c_str(), O_RDWR | O_TRUNC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, size) == ssize_t(size));
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
    check_read_exact(fd, true, data, size);
    close(fd);

    int pipe_fds[2];
    FUZZ_CHECK(pipe(pipe_fds) == 0);
    // Written whole before reading: a pipe holds 64 KiB, and fuzz inputs stay below that.
    if (size < (1u << 16)) {
        FUZZ_CHECK(write(pipe_fds[1], data, size) == ssize_t(size));
        close(pipe_fds[1]);
        check_read_exact(pipe_fds[0], false, data, size);
    } else {
        close(pipe_fds[1]);
    }
    close(pipe_fds[0]);
    return 0;
}
