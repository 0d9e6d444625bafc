#include "annotate/run.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "annotate/paint.h"
#include "platform/fileio.h"
#include "platform/release.h"

char* format_fixed6(char* out, float value) {
    // Not finite, or too large for value * 10^6 to fit in 64 bits: printf itself (rare).
    if (!std::isfinite(value) || std::fabs(value) >= 0x1p43f) return out + std::snprintf(out, 64, "%f", double(value));
    if (std::signbit(value)) *out++ = '-';
    // |value| = m * 2^-shift exactly, with m below 2^24: a float's significand.
    int exponent;
    float fraction = std::frexp(std::fabs(value), &exponent);
    uint64_t m = uint64_t(std::ldexp(fraction, 24));
    int shift = 24 - exponent;
    // q = |value| * 10^6 rounded to the nearest integer, ties to even, as printf rounds.
    uint64_t q;
    if (shift <= 0) {
        q = (m << -shift) * 1000000;  // below 2^43 * 10^6 < 2^63
    } else if (shift >= 45) {
        q = 0;  // m * 10^6 < 2^44: below half of 2^shift
    } else {
        uint64_t n = m * 1000000, half = uint64_t(1) << (shift - 1), rest = n & ((half << 1) - 1);
        q = n >> shift;
        if (rest > half || (rest == half && (q & 1))) ++q;
    }
    out = std::to_chars(out, out + 24, q / 1000000).ptr;
    *out++ = '.';
    uint64_t decimals = q % 1000000;
    for (int i = 5; i >= 0; --i, decimals /= 10) out[i] = char('0' + decimals % 10);
    return out + 6;
}

namespace {

// The report on standard output, written here rather than through stdio: a write that fails (a
// closed pipe, a full disk) loses only what it carried and the next text is tried again, and one
// that would block (a console left non-blocking) waits. Buffered like stdio: by lines on a
// terminal, else in large blocks.
struct StdoutBuffer {
    char bytes[1 << 16];
    size_t used = 0;
    bool by_lines = false;
    bool waited = false;  // a write would have blocked
};
StdoutBuffer console;

void console_flush() {
    const char* p = console.bytes;
    size_t n = console.used;
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            console.waited = true;
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0) continue;
        }
        if (w <= 0) break;  // what this write carried is lost; the run goes on
        p += w;
        n -= size_t(w);
    }
    console.used = 0;
}

void say(const char* text, size_t n) {
    while (n > 0) {
        size_t take = std::min(n, sizeof console.bytes - console.used);
        std::memcpy(console.bytes + console.used, text, take);
        console.used += take;
        text += take;
        n -= take;
        if (console.used == sizeof console.bytes) console_flush();
    }
    if (console.by_lines && console.used > 0 && std::memchr(console.bytes, '\n', console.used)) console_flush();
}

void say(const char* text) { say(text, std::strlen(text)); }

// Header, count and every announced record, or nothing: a centres file that ends early is refused
// like an invalid header rather than marking made-up centres.
bool read_centres(InputFile& in, std::vector<CentreRecord>& records) {
    uint8_t head[kHeaderBytes + kCountBytes];
    if (read_up_to(in.fd, head, sizeof head) != sizeof head) return false;
    auto n = centres_record_count(decode_header(head, kHeaderBytes), load_f32le(head + kHeaderBytes));
    if (!n) return false;
    std::vector<uint8_t> bytes(size_t(*n) * kRecordBytes);
    if (read_up_to(in.fd, bytes.data(), bytes.size()) != bytes.size()) return false;
    records.resize(*n);
    for (uint32_t k = 0; k < *n; ++k) records[k] = decode_centre_record(bytes.data() + size_t(k) * kRecordBytes);
    return true;
}

bool report_data_read(DataRead got) {
    switch (got) {
    case DataRead::ok: return true;
    case DataRead::short_data: say("\nError de archivo"); return false;
    case DataRead::no_memory: say("\nError: memoria insuficiente"); return false;
    }
    return false;
}

// A band of rows small enough that what the kernel has just copied is still in the cache when its
// marks are set, and that a mapping of it stays small whatever the image.
constexpr uint64_t kBandBytes = 4 << 20;

// Where the image data is when the marking begins.
enum class DataAt {
    image_file,  // a regular image file: copied band by band into the output
    output,      // already in the output file (a stream received into it, or the image itself)
    memory,      // in image.data (a stream, for an output that cannot take it before the checks)
};

struct Marking {
    const RunSettings& settings;
    const ArrayHeader& header;
    const InputFile& image_file;
    OutputFile& out;
    DataAt data;
    int read_fd;  // where the band's bytes are read when the output cannot be mapped
    const std::vector<Marker>& markers;
    uint64_t copied;  // of a regular image file, the bytes copied so far
    std::vector<uint8_t> buffer = {};
    std::vector<uint8_t> blank = {};  // all zero between bands: where a hole band's marks are painted
    // The image file's first run of data from byte `seen_at` on, [data_first, data_last): looked up
    // once for all the bands it spans.
    uint64_t seen_at = 0, data_first = 0, data_last = 0;
};

// The kernel copies and the mappings go by whole large pages of the page cache (folios), however
// the rows fall: a copy that starts inside one splits the folios, and then a fault maps a page,
// not a folio.
constexpr uint64_t kFolioBytes = 256 << 10;

uint64_t folio_floor(uint64_t at) { return at & ~(kFolioBytes - 1); }

// The image file's first run of data at or after `at`, as [first, last).
void image_data(Marking& m, uint64_t at, uint64_t& first, uint64_t& last) {
    if (at < m.seen_at || at >= m.data_last) {
        input_next_data(m.image_file, at, m.data_first, m.data_last);
        m.seen_at = at;
    }
    first = std::max(m.data_first, at);
    last = m.data_last;
}

// Whether output bytes [start, end) are a hole of the image file, and so of the output, but for
// data in [start, lead_end) of at most a page (the header's block of an image that is all hole).
bool mostly_hole(Marking& m, uint64_t start, uint64_t end, uint64_t& lead_end) {
    if (m.data != DataAt::image_file || m.out.way == OutputWay::stream) return false;
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    uint64_t first, last;
    image_data(m, start, first, last);
    lead_end = start;
    if (first == start) {
        lead_end = last;
        if (lead_end >= end || lead_end - start > page) return false;
        image_data(m, lead_end, first, last);
    }
    return first >= end;
}

// Rows of a hole band are painted this many bytes at a time, into a buffer that stays in the core's
// own cache while its marks are found again.
constexpr uint64_t kHoleChunkBytes = 256 << 10;

// How many bytes of p[0, n) come before the first that is not 0, and after the last; n where none is.
uint64_t first_set(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    for (uint64_t word; i + 8 <= n; i += 8) {
        std::memcpy(&word, p + i, 8);
        if (word != 0) return i + uint64_t(__builtin_ctzll(le64toh(word)) / 8);
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}
uint64_t first_set_from_end(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    for (uint64_t word; i + 8 <= n; i += 8) {
        std::memcpy(&word, p + n - i - 8, 8);
        if (word != 0) return i + uint64_t(__builtin_clzll(le64toh(word)) / 8);
    }
    while (i < n && p[n - i - 1] == 0) ++i;
    return i;
}

// Gathers the marked bytes of a chunk, painted into m.blank (output byte `base` at blank[0]), into
// writes: the set bytes of each piece, with those of the next pieces in the same page, or close by
// in the next (never across a page they do not touch).
struct MarkWriter {
    Marking& m;
    uint64_t base;
    uint64_t page;
    uint64_t first = 0, end = 0;  // the write gathered so far

    // Writes the gathered bytes and blanks them again.
    bool flush() {
        if (end <= first) return true;
        bool ok = output_write_at(m.out, first, m.blank.data() + (first - base), size_t(end - first));
        std::memset(m.blank.data() + (first - base), 0, size_t(end - first));
        first = end = 0;
        return ok;
    }
    // Takes what is set of output bytes [from, to), which lie in one page; pieces come in file order.
    bool take(uint64_t from, uint64_t to) {
        const uint8_t* p = m.blank.data() + (from - base);
        uint8_t any = 0;
        for (uint64_t i = 0; i < to - from; ++i) any |= p[i];  // no early exit: vectorised
        if (any == 0) return true;
        from += first_set(p, to - from);
        to -= first_set_from_end(m.blank.data() + (from - base), to - from);
        uint64_t last_page = (end - 1) / page;
        if (end > first && (from / page == last_page || (from / page == last_page + 1 && from <= end + kNearBytes))) {
            end = std::max(end, to);
            return true;
        }
        if (!flush()) return false;
        first = from;
        end = to;
        return true;
    }
    // Bytes between two marks that cost less to write than a call of their own.
    static constexpr uint64_t kNearBytes = 512;
};

// Output bytes [start, end), a hole in the image file and so in the output, marked without mapping
// them: the marks are painted into a blank buffer of ours, chunk by chunk of rows, and only the set
// bytes are written, in file order, at most one write a page they touch. Pages that no mark touches
// stay holes, and a touched page costs one small write rather than a fault that reads the hole in
// and then allocates it. The set bytes are found again on each row within columns x - L to x + L of
// the markers that reach it (their bars and axis lines lie there). Not done (false, nothing
// written) where that search would cost more than the band's bytes: long markers, many of them.
bool write_around_marks(Marking& m, uint64_t start, uint64_t end, uint64_t lead_end, int64_t first_row, int64_t end_row,
                        uint64_t rows_at, bool& ok) {
    const int64_t L = m.settings.half_length, W = m.header.extent1;
    auto below = [](const Marker& k, int64_t row) { return k.y < row; };
    const Marker* all = m.markers.data();
    const Marker* all_end = all + m.markers.size();
    const Marker* from = L > 0 ? std::lower_bound(all, all_end, first_row - L, below) : all;
    const Marker* to = L > 0 ? std::lower_bound(from, all_end, end_row + L, below) : all;
    double rows = double(std::max<int64_t>(end_row - first_row, 0));
    if (double(to - from) * rows * double(std::min(2 * L + 1, W)) > 2 * double(end - start)) return false;
    int64_t chunk_rows = std::max<int64_t>(1, int64_t(kHoleChunkBytes) / std::max<int64_t>(W, 1));
    try {
        m.blank.resize(std::max<size_t>(m.blank.size(), size_t(std::min<uint64_t>(end - start, kHeaderBytes + uint64_t(chunk_rows * W)))));
    } catch (const std::bad_alloc&) {
        return false;
    }
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    ok = true;
    std::vector<std::pair<int64_t, int64_t>> spans;
    int64_t row = first_row;
    do {
        // The chunk: its rows, and the bytes before the first row in the band's first chunk (the header).
        int64_t rows_end = std::min(end_row, row + chunk_rows);
        uint64_t base = row == first_row ? start : rows_at + uint64_t(row - first_row) * uint64_t(W);
        uint64_t chunk_end = rows_end == end_row ? end : rows_at + uint64_t(rows_end - first_row) * uint64_t(W);
        MarkWriter writer{m, base, page};
        if (row == first_row) {
            // The band's leading data, and then the header, written whole whatever they hold.
            if (read_up_to_at(m.image_file.fd, start, m.blank.data(), size_t(lead_end - start)) != lead_end - start) {
                ok = false;
                m.out.failed = true;  // the input ended before its data did
                break;
            }
            if (start == 0) encode_header(m.header, m.blank.data());
            writer.first = start;
            writer.end = std::max(lead_end, start == 0 ? kHeaderBytes : start);
        }
        uint64_t row_at = rows_at + uint64_t(row - first_row) * uint64_t(W);
        if (rows_end > row) {
            Pixels pixels{{m.blank.data() + (row_at - base), size_t(chunk_end - row_at)}, m.header.extent1,
                          m.header.extent2, row, rows_end};
            paint_markers(pixels, m.settings.half_length, m.markers.data(), m.markers.size(), {});
        }
        const Marker* near = L > 0 ? std::lower_bound(from, to, row - L, below) : to;
        const Marker* far = L > 0 ? std::lower_bound(near, to, rows_end + L, below) : to;
        for (; ok && row < rows_end; ++row, row_at += uint64_t(W)) {
            spans.clear();
            for (const Marker* k = near; k != far; ++k)
                if (k->y - L <= row && row <= k->y + L)
                    spans.push_back({std::max<int64_t>(0, k->x - L), std::min(W, k->x + L + 1)});
            std::sort(spans.begin(), spans.end());
            for (size_t i = 0; ok && i < spans.size();) {
                auto [a, b] = spans[i];
                for (++i; i < spans.size() && spans[i].first <= b; ++i) b = std::max(b, spans[i].second);
                uint64_t piece_end = std::min(row_at + uint64_t(b), chunk_end);
                for (uint64_t p = row_at + uint64_t(a), q; ok && p < piece_end; p = q) {
                    q = std::min(piece_end, (p / page + 1) * page);
                    ok = writer.take(p, q);
                }
            }
        }
        ok = ok && writer.flush();
        row = rows_end;
    } while (ok && row < end_row);
    if (!ok) std::fill(m.blank.begin(), m.blank.end(), uint8_t(0));  // the output failed: blank for no one
    m.copied = std::max(m.copied, end);
    return true;
}

// Output bytes [start, end), which hold rows [first_row, end_row) from byte `rows_at` on, with
// their marks: marked through a mapping of the output right after their copy, while still in the
// cache, or else read into a buffer, marked there and written.
bool write_band(Marking& m, uint64_t start, uint64_t end, int64_t first_row, int64_t end_row, uint64_t rows_at) {
    bool written;
    uint64_t lead_end;
    if (mostly_hole(m, start, end, lead_end) &&
        write_around_marks(m, start, end, lead_end, first_row, end_row, rows_at, written))
        return written;
    const ArrayHeader& h = m.header;
    uint8_t head[kHeaderBytes];
    encode_header(h, head);  // the header as decoded and printed, whatever the file holds now
    auto draw = [&](uint8_t* at_start) {
        if (end_row <= first_row) return;
        Pixels pixels{{at_start + (rows_at - start), size_t(end - rows_at)}, h.extent1, h.extent2, first_row, end_row};
        paint_markers(pixels, m.settings.half_length, m.markers.data(), m.markers.size(), {});
    };
    uint64_t map_from = folio_floor(start);
    OutputMapping map;
    if (output_map(m.out, map_from, folio_floor(end + kFolioBytes - 1) - map_from, map)) {
        if (m.data == DataAt::image_file && m.copied < end) {
            uint64_t until = std::min(m.out.size, folio_floor(end + kFolioBytes - 1));
            if (!output_copy(m.out, m.image_file, m.copied, until - m.copied)) {
                output_unmap(map);
                return false;
            }
            m.copied = until;
        }
        if (start == 0) std::memcpy(map.bytes, head, kHeaderBytes);
        draw(map.bytes + (start - map_from));
        output_unmap(map);
        return true;
    }
    uint64_t from = std::max<uint64_t>(start, kHeaderBytes);  // the header is ours
    try {
        m.buffer.resize(size_t(end - start));
    } catch (const std::bad_alloc&) {
        m.out.failed = true;
        return false;
    }
    if (read_up_to_at(m.read_fd, from, m.buffer.data() + (from - start), size_t(end - from)) != end - from) {
        m.out.failed = true;  // the input ended before its data did
        return false;
    }
    if (start == 0) std::memcpy(m.buffer.data(), head, kHeaderBytes);
    draw(m.buffer.data());
    return output_write_at(m.out, start, m.buffer.data(), m.buffer.size());
}

// The output's header and marked data, band by band of rows, then any bytes after the first
// W x H (not marked). A file output is first given its whole size as a hole, so that what the
// image file does not hold (its holes) stays a hole and the marks allocate only the pages they
// touch. A stream output already holds the header.
void write_marked_data(const RunSettings& s, ImageBuffer& image, const InputFile& image_file, OutputFile& out,
                       DataAt data, std::vector<Marker>& markers) {
    const ArrayHeader& h = image.header;
    uint64_t count = data_byte_count(h), total = kHeaderBytes + count;
    uint64_t pixels = std::min<uint64_t>(count, uint64_t(h.extent1) * h.extent2);
    bool stream = out.way == OutputWay::stream;
    sort_markers(markers.data(), markers.size());
    if (data == DataAt::memory) {
        paint_markers({image.data, h.extent1, h.extent2}, s.half_length, markers.data(), markers.size(), {});
        uint8_t head[kHeaderBytes];
        encode_header(h, head);
        if (!stream) {
            // The existing file is written over: cut first, so that none of its old bytes stay.
            if (out.way == OutputWay::overwrite) output_resize(out, 0);
            output_write_at(out, 0, head, sizeof head);
        }
        output_write_at(out, kHeaderBytes, image.data.data(), image.data.size());
        return;
    }
    if (!stream) {
        // None of an overwritten file's bytes may stay. (Not on a new file: ext4 takes a cut to
        // zero for a rewrite of the file and flushes it all at the close.)
        if (data == DataAt::image_file && out.way == OutputWay::overwrite) output_resize(out, 0);
        output_resize(out, total);
    }
    // An image file shorter than a header (no data) cannot give one; ours is written anyway.
    Marking m{s, h, image_file, out, data, data == DataAt::output && !output_is(out, image_file) ? out.fd : image_file.fd,
              markers, image_file.regular && image_file.size < kHeaderBytes ? kHeaderBytes : 0};
    int64_t band_rows = int64_t(std::max<uint64_t>(1, kBandBytes / std::max<uint64_t>(h.extent1, 1)));
    uint64_t start = stream ? kHeaderBytes : 0;
    for (int64_t row = 0; !out.failed && start < kHeaderBytes + pixels; row += band_rows) {
        int64_t end_row = std::min<int64_t>(row + band_rows, h.extent2);
        uint64_t end = std::min(kHeaderBytes + uint64_t(end_row) * h.extent1, kHeaderBytes + pixels);
        if (!write_band(m, start, end, row, end_row, kHeaderBytes + uint64_t(row) * h.extent1)) return;
        start = end;
    }
    // The rest of the data (more planes) is only copied, in bands too.
    for (; !out.failed && start < total; start += kBandBytes) {
        uint64_t end = std::min(total, start + kBandBytes);
        if (!write_band(m, start, end, 0, 0, start)) return;
    }
}

// Where the image data goes before the centres are read: a regular image file only has its size
// checked, as it is copied at the end; a stream is read now, as it can be read only once, into a
// new output file where there is one, else into memory. The output is created here too, after
// the data is known to be there (a FIFO output is not opened for an image that is short).
bool take_image_data(const RunSettings& s, ImageBuffer& image, InputFile& image_file, OutputFile& out, DataAt& data) {
    uint64_t count = data_byte_count(image.header);
    OutputTarget target;
    bool located = output_locate(s.output_path, target);
    bool created = false, tried = false;
    if (!image_file.regular && located && (!target.exists || S_ISREG(target.st.st_mode))) {
        tried = true;
        created = output_create(std::move(target), out, true);
        if (created && out.way == OutputWay::replace) {
            // Straight into the new file: memory does not grow with the image.
            data = DataAt::output;
            if (report_data_read(output_receive(out, image_file, kHeaderBytes, count))) return true;
            output_discard(out);
            return false;
        }
    }
    data = image_file.regular ? DataAt::image_file : DataAt::memory;
    if (!report_data_read(image_file.regular ? data_available(image_file, count)
                                             : read_exact(image_file, count, image.data))) {
        if (created) output_discard(out);
        if (!tried) output_release(target);
        return false;
    }
    if (!tried) created = located && output_create(std::move(target), out, true);
    if (!created) {
        say("\nError al crear el archivo");
        return false;
    }
    // The image itself, written over where its directory takes no new file: its data is in place.
    if (out.way == OutputWay::overwrite && output_is(out, image_file)) data = DataAt::output;
    return true;
}

int run(const RunSettings& s, ImageBuffer& image, InputFile& image_file, InputFile& centres_file, OutputFile& out) {
    if (!open_input(s.image_path, image_file) || !open_input(s.centres_path, centres_file)) {
        say("\nError al abrir el archivo");
        return 1;
    }
    uint8_t head[kHeaderBytes];
    image.header = decode_header(head, read_up_to(image_file.fd, head, sizeof head));
    const ArrayHeader& h = image.header;
    char line[128];
    say(line, size_t(std::snprintf(line, sizeof line, "capacidad=%dX%d=%" PRIu64 "\n", int(h.extent1),
                                   int(h.extent2), data_byte_count(h))));

    DataAt data;
    if (!take_image_data(s, image, image_file, out, data)) return 1;
    // A device or a FIFO gets the header at once, as a plain run writes it; a failure shows at the end.
    if (out.way == OutputWay::stream) {
        encode_header(h, head);
        output_write(out, head, sizeof head);
    }
    // In place, a power cut must leave the old input or the new output, never an empty file.
    out.sync = output_is(out, image_file) || output_is(out, centres_file);
    std::vector<CentreRecord> records;
    if (!read_centres(centres_file, records)) {
        output_discard(out);
        say("\nError en el archivo");
        return 1;
    }

    // Every record is reported before any mark is set: nobody sees the output before the rename.
    CentreSplit split = split_centres(records, h.extent1, h.extent2);
    release(records);
    auto outside = split.outside.begin();
    auto marker = split.inside.begin();
    for (uint64_t k = 0; outside != split.outside.end() || marker != split.inside.end(); ++k) {
        if (outside != split.outside.end() && outside->index == k) {
            say(line, size_t(std::snprintf(line, sizeof line, "\nError: coordenadas fuera de rango. %d=>(%d,%d)",
                                           int(k), outside->column, outside->row)));
            ++outside;
            continue;
        }
        // "Centro (%d,%d)\tEje %f\n", at the pace of a file copy for many centres.
        const Marker& m = *marker++;
        std::memcpy(line, "Centro (", 8);
        char* p = std::to_chars(line + 8, line + 20, m.x).ptr;
        *p++ = ',';
        p = std::to_chars(p, p + 12, m.y).ptr;
        p = std::copy_n(")\tEje ", 6, p);
        p = format_fixed6(p, m.angle);
        *p++ = '\n';
        say(line, size_t(p - line));
    }
    int result = split.outside.empty() ? 0 : 1;
    std::vector<Marker>& markers = split.inside;

    write_marked_data(s, image, image_file, out, data, markers);
    if (!output_commit(out)) {
        say("\nError de archivo");
        return 1;
    }
    return result;
}

// Standard input, output and error open, so that no file of the run takes their numbers (and the
// report cannot land in the output).
void keep_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return;
}

}  // namespace

int annotation_run(const RunSettings& settings, ImageBuffer& image) {
    keep_standard_descriptors();
    // A closed console (`| head`) must not end the run: the output is still written.
    ::signal(SIGPIPE, SIG_IGN);
    console.by_lines = ::isatty(STDOUT_FILENO);
    InputFile image_file, centres_file;
    OutputFile out;
    int result = run(settings, image, image_file, centres_file, out);
    console_flush();
    if (console.waited) {
        // The prompt that follows goes through stdio, which drops what would block: room for it.
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
    }
    close_input(image_file);
    close_input(centres_file);
    return result;
}
