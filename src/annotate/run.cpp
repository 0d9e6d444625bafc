#include "annotate/run.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "annotate/draw.h"
#include "arrayfile/fileio.h"

int32_t truncate_to_int32(double value) {
    // Range-checked first: converting an out-of-range double is undefined behaviour.
    if (std::isnan(value)) return INT32_MIN;
    if (value >= 2147483648.0) return INT32_MAX;
    if (value <= -2147483649.0) return INT32_MIN;
    return int32_t(value);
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

    switch (read_exact(image_file, count, image.data)) {
    case DataRead::ok: break;
    case DataRead::short_data: say("\nError de archivo"); return 1;
    case DataRead::no_memory: say("\nError: memoria insuficiente"); return 1;
    }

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

    int result = 0;
    Pixels pixels{image.data, h.extent1, h.extent2};
    for (size_t k = 0; k < records.size(); ++k) {
        const CentreRecord& r = records[k];
        int32_t x = truncate_to_int32(r.x);
        int32_t y = truncate_to_int32(r.y);
        if (uint32_t(x) >= h.extent1 || uint32_t(y) >= h.extent2) {
            std::printf("\nError: coordenadas fuera de rango. %d=>(%d,%d)", int(k), x, y);
            result = 1;
            continue;
        }
        std::printf("Centro (%d,%d)\tEje %f\n", x, y, double(r.angle));
        draw_marker(pixels, s.half_length, x, y, r.angle);
    }

    uint8_t out_head[kHeaderBytes];
    encode_header(h, out_head);
    output_write(out, out_head, sizeof out_head);
    output_write(out, image.data.data(), image.data.size());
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
