#include "annotate/run.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "annotate/draw.h"
#include "arrayfile/fileio.h"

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

void say(const char* text) { std::fputs(text, stdout); }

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
// marks are set through the mapping.
constexpr int64_t kBandBytes = 4 << 20;

// The output's header and marked data. A regular image file is copied in the kernel, header and
// all (a file that holds its data holds all eight header bytes, so they are the ones encoded), band
// by band, and each band's marks are set through a mapping of the output: the data never passes
// through memory of ours. Where the output cannot be mapped the data is read into memory after all.
int write_marked_data(const RunSettings& s, ImageBuffer& image, InputFile& image_file, OutputFile& out,
                      bool copy_in_kernel, std::vector<Marker>& markers) {
    const ArrayHeader& h = image.header;
    uint64_t count = data_byte_count(h);
    sort_markers(markers.data(), markers.size());
    OutputMapping map;
    if (copy_in_kernel && count > 0 && output_map(out, kHeaderBytes + count, map)) {
        Pixels pixels{{}, h.extent1, h.extent2};
        // Markers taller than a band would be drawn again in every band they cross: one band then.
        int64_t band_rows = s.half_length < kBandBytes / h.extent1 ? kBandBytes / h.extent1 : h.extent2;
        uint64_t copied = 0;
        for (int64_t row = 0; copied < kHeaderBytes + count; row += band_rows) {
            bool last = row + band_rows >= h.extent2;
            uint64_t until = last ? kHeaderBytes + count : kHeaderBytes + uint64_t(row + band_rows) * h.extent1;
            if (!output_copy(out, image_file, copied, until - copied)) break;
            copied = until;
            uint64_t band_start = std::min<uint64_t>(count, uint64_t(row) * h.extent1);
            pixels.data = {map.bytes + kHeaderBytes + band_start, size_t(count - band_start)};
            pixels.first_row = row;
            pixels.end_row = last ? INT64_MAX : row + band_rows;
            draw_markers_in_band(pixels, s.half_length, markers.data(), markers.size());
        }
        output_unmap(map);
        return 0;
    }
    if (copy_in_kernel && !report_data_read(read_exact(image_file, count, image.data))) {
        output_discard(out);
        return 1;
    }
    uint8_t head[kHeaderBytes];
    encode_header(h, head);
    output_write(out, head, sizeof head);
    draw_markers_in_band({image.data, h.extent1, h.extent2}, s.half_length, markers.data(), markers.size());
    output_write(out, image.data.data(), image.data.size());
    return 0;
}

int run(const RunSettings& s, ImageBuffer& image, InputFile& image_file, InputFile& centres_file, OutputFile& out) {
    if (!open_input(s.image_path, image_file) || !open_input(s.centres_path, centres_file)) {
        say("\nError al abrir el archivo");
        return 1;
    }
    uint8_t head[kHeaderBytes];
    image.header = decode_header(head, read_up_to(image_file.fd, head, sizeof head));
    const ArrayHeader& h = image.header;
    uint64_t count = data_byte_count(h);
    std::printf("capacidad=%dX%d=%" PRIu64 "\n", int(h.extent1), int(h.extent2), count);

    // A regular image file only has its size checked here; its data is copied at the end. Other
    // streams are read into memory now, as they can be read only once.
    bool copy_in_kernel = image_file.regular && output_replaced(s.output_path);
    if (!report_data_read(copy_in_kernel ? data_available(image_file, count) : read_exact(image_file, count, image.data)))
        return 1;

    if (!output_create(s.output_path, out)) {
        say("\nError al crear el archivo");
        return 1;
    }
    std::vector<CentreRecord> records;
    if (!read_centres(centres_file, records)) {
        output_discard(out);
        say("\nError en el archivo");
        return 1;
    }

    // Every record is reported before any mark is set: nobody sees the output before the rename.
    int result = 0;
    std::vector<Marker> markers;
    markers.reserve(records.size());
    for (size_t k = 0; k < records.size(); ++k) {
        const CentreRecord& r = records[k];
        Marker m = marker_of(r.x, r.y, r.angle);
        int32_t x = m.x, y = m.y;
        if (!marker_inside(m, h.extent1, h.extent2)) {
            std::printf("\nError: coordenadas fuera de rango. %d=>(%d,%d)", int(k), x, y);
            result = 1;
            continue;
        }
        // "Centro (%d,%d)\tEje %f\n", at the pace of a file copy for many centres.
        char line[128] = "Centro (";
        char* p = std::to_chars(line + 8, line + 20, x).ptr;
        *p++ = ',';
        p = std::to_chars(p, p + 12, y).ptr;
        p = std::copy_n(")\tEje ", 6, p);
        p = format_fixed6(p, r.angle);
        *p++ = '\n';
        std::fwrite(line, 1, size_t(p - line), stdout);
        markers.push_back(m);
    }

    if (write_marked_data(s, image, image_file, out, copy_in_kernel, markers) != 0) return 1;
    if (!output_commit(out)) {
        say("\nError de archivo");
        return 1;
    }
    return result;
}

}  // namespace

int annotation_run(const RunSettings& settings, ImageBuffer& image) {
    InputFile image_file, centres_file;
    OutputFile out;
    int result = run(settings, image, image_file, centres_file, out);
    close_input(image_file);
    close_input(centres_file);
    return result;
}
