#include "convert/arrayconv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arrayfile/arrayfile.h"
#include "arrayfile/fileio.h"
#include "convert/arraycheck.h"
#include "convert/centres_text.h"
#include "convert/images.h"

#ifndef CENTREMARK_VERSION
#define CENTREMARK_VERSION "unknown"
#endif

namespace {

const char kHelp[] =
    "Usage: arrayconv COMMAND ARGUMENTS\n"
    "Converts between centremark's array files and ordinary images and text.\n"
    "\n"
    "  image-to-array IN.png|IN.pgm OUT.arr\n"
    "      Any PNG (gray, colour, palette, with alpha, 1 to 16 bits, interlaced) or\n"
    "      binary PGM (P5, maxval up to 255) becomes an 8-bit gray image file with\n"
    "      the header W H 1 1. Colour is weighted to gray, alpha is dropped, 16 bits\n"
    "      are cut to 8. At most 65535 pixels on each side.\n"
    "  array-to-image [--highlight] IN.arr OUT.png|OUT.pgm\n"
    "      The first W x H data bytes as an 8-bit gray picture, by OUT's extension.\n"
    "      --highlight writes an RGB PNG in which every pixel of value 127, the\n"
    "      value of the markers, is red; any pixel of the image that happens to be\n"
    "      127 is painted red too.\n"
    "  centres-to-array IN.txt|IN.csv|- OUT.arr\n"
    "      One centre a line, x y angle, separated by blanks, tabs or commas. Blank\n"
    "      lines and lines starting with # are skipped, and so is one header line\n"
    "      x,y,angle. - reads standard input. At most 21844 centres.\n"
    "  array-to-centres IN.arr [OUT.txt]\n"
    "      The inverse: one line \"x y angle\" per centre, to standard output when OUT\n"
    "      is missing or -. Every number reads back as exactly the same float.\n"
    "  info FILE.arr\n"
    "      The header fields, the data byte count, the file size, and whether FILE\n"
    "      is a valid image file and a valid centres file. Exit status 1 when it is\n"
    "      neither.\n"
    "  --help, --version\n"
    "\n"
    "An output is replaced only once it is complete: after an error it is left as\n"
    "it was. Exit status: 0 success, 1 failure, 2 wrong usage.\n"
    "\n"
    "Example, from a PNG to a marked PNG:\n"
    "  arrayconv image-to-array photo.png photo.arr\n"
    "  arrayconv centres-to-array centres.csv centres.arr\n"
    "  centremark x 2 1 ./ 12 photo.arr centres.arr marked.arr </dev/null\n"
    "  arrayconv array-to-image --highlight marked.arr marked.png\n";

int usage(const std::string& message) {
    std::fprintf(stderr, "arrayconv: %s\nTry 'arrayconv --help'.\n", message.c_str());
    return 2;
}

int fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "arrayconv: %s: %s\n", name.c_str(), why.c_str());
    return 1;
}

std::string errno_text(const char* fallback) { return errno ? std::strerror(errno) : fallback; }

// The whole of `path` ("-": standard input when `dash_is_stdin`).
bool load_file(const std::string& path, bool dash_is_stdin, std::vector<uint8_t>& bytes, std::string& error) {
    InputFile in;
    errno = 0;
    if (dash_is_stdin && path == "-") {
        in.fd = 0;
    } else if (!open_input(path, in)) {
        error = "cannot open: " + errno_text("is a directory");
        return false;
    }
    DataRead r = read_to_end(in, bytes);
    if (in.fd != 0) close_input(in);
    if (r != DataRead::ok) error = "not enough memory to read it";
    return r == DataRead::ok;
}

// Writes `path` through a temporary file: `fill` writes the content; only when it and the commit
// succeed does the result replace `path`.
template <class Fill>
int write_output(const std::string& path, Fill fill) {
    OutputFile out;
    errno = 0;
    if (!output_create(path, out)) return fail(path, "cannot create: " + errno_text("is a directory"));
    std::string error;
    if (!fill(out, error)) {
        output_discard(out);
        return fail(path, error.empty() ? "cannot write: " + errno_text("write failed") : error);
    }
    errno = 0;
    if (!output_commit(out)) return fail(path, "cannot write: " + errno_text("write failed"));
    return 0;
}

int write_array(const std::string& path, const ArrayHeader& header, const std::vector<uint8_t>& data) {
    return write_output(path, [&](OutputFile& out, std::string&) {
        uint8_t head[kHeaderBytes];
        encode_header(header, head);
        return output_write(out, head, sizeof head) && output_write(out, data.data(), data.size());
    });
}

int image_to_array(const std::string& in, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    GrayImage image;
    switch (sniff_format(file.data(), file.size())) {
    case ImageFormat::png:
        if (!decode_png(file, image, error)) return fail(in, "not a usable PNG: " + error);
        break;
    case ImageFormat::pgm:
        if (!decode_pgm(file, image, error)) return fail(in, "not a usable PGM: " + error);
        break;
    case ImageFormat::unknown:
        if (file.empty()) return fail(in, "the file is empty");
        if (file.size() >= 2 && file[0] == 'P' && file[1] >= '1' && file[1] <= '7')
            return fail(in, std::string("a Netpbm P") + char(file[1]) + " file; only binary PGM (P5) and PNG are read");
        return fail(in, "neither a PNG nor a binary PGM (P5) file");
    }
    return write_array(out, {uint16_t(image.width), uint16_t(image.height), 1, 1}, image.pixels);
}

int array_to_image(const std::string& in, const std::string& out, ImageFormat format, bool highlight) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    ArrayCheck check = check_array(file.data(), std::min(file.size(), kCentresHeadBytes), file.size());
    if (!check.image_problem.empty()) return fail(in, "not a valid image file: " + check.image_problem);
    GrayImage image;
    image.width = check.header.extent1;
    image.height = check.header.extent2;
    if (image.width == 0 || image.height == 0)
        return fail(in, "the image is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                            " pixels; a picture needs at least 1 x 1");
    image.pixels.assign(file.begin() + kHeaderBytes, file.begin() + kHeaderBytes + image.width * image.height);
    file = {};
    return write_output(out, [&](OutputFile& o, std::string& e) {
        return format == ImageFormat::png ? write_png(o, image, highlight, e) : write_pgm(o, image, e);
    });
}

int centres_to_array(const std::string& in, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, true, file, error)) return fail(in, error);
    std::vector<CentreRecord> records;
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (!parse_centres_text(text, in == "-" ? "(standard input)" : in, records, error)) {
        std::fprintf(stderr, "arrayconv: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> data(kCountBytes + records.size() * kRecordBytes);
    store_f32le(data.data(), float(records.size()));
    for (size_t k = 0; k < records.size(); ++k) encode_centre_record(records[k], data.data() + kCountBytes + k * kRecordBytes);
    return write_array(out, {uint16_t(3 * records.size() + 1), 1, 1, 4}, data);
}

int array_to_centres(const std::string& in, const std::string& out) {
    std::vector<uint8_t> file;
    std::string error;
    if (!load_file(in, false, file, error)) return fail(in, error);
    ArrayCheck check = check_array(file.data(), std::min(file.size(), kCentresHeadBytes), file.size());
    if (!check.centres_problem.empty()) return fail(in, "not a valid centres file: " + check.centres_problem);
    std::vector<CentreRecord> records(check.records);
    for (size_t k = 0; k < records.size(); ++k)
        records[k] = decode_centre_record(file.data() + kCentresHeadBytes + k * kRecordBytes);
    std::string text = format_centres_text(records);
    if (out.empty() || out == "-") {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            return fail("(standard output)", "cannot write: " + errno_text("write failed"));
        return 0;
    }
    return write_output(out, [&](OutputFile& o, std::string&) {
        return output_write(o, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
}

// The first 12 bytes and the size, without reading a large file whole.
bool probe_file(const std::string& path, uint8_t head[kCentresHeadBytes], size_t& head_bytes, uint64_t& size,
                std::string& error) {
    InputFile in;
    errno = 0;
    if (!open_input(path, in)) {
        error = "cannot open: " + errno_text("is a directory");
        return false;
    }
    head_bytes = read_up_to(in.fd, head, kCentresHeadBytes);
    size = in.size;
    if (!in.regular) {
        uint8_t buffer[1 << 16];
        size = head_bytes;
        for (size_t r; (r = read_up_to(in.fd, buffer, sizeof buffer)) > 0;) size += r;
    }
    close_input(in);
    return true;
}

int info(const std::string& path) {
    uint8_t head[kCentresHeadBytes];
    size_t head_bytes = 0;
    uint64_t size = 0;
    std::string error;
    if (!probe_file(path, head, head_bytes, size, error)) return fail(path, error);
    ArrayCheck c = check_array(head, head_bytes, size);
    const ArrayHeader& h = c.header;
    std::string image = c.image_problem.empty()
                            ? "valid, " + std::to_string(h.extent1) + " x " + std::to_string(h.extent2) + " pixels"
                            : "not valid: " + c.image_problem;
    std::string centres = c.centres_problem.empty() ? "valid, " + std::to_string(c.records) + " records"
                                                    : "not valid: " + c.centres_problem;
    std::printf("%s\n", path.c_str());
    if (size < kHeaderBytes) std::printf("  (the header is incomplete: missing fields show their initial values)\n");
    std::printf("  extent1       %u\n", unsigned(h.extent1));
    std::printf("  extent2       %u\n", unsigned(h.extent2));
    std::printf("  extent3       %u\n", unsigned(h.extent3));
    std::printf("  element_size  %u\n", unsigned(h.element_size));
    std::printf("  data bytes    %llu\n", (unsigned long long)c.data_bytes);
    std::printf("  file size     %llu\n", (unsigned long long)size);
    std::printf("  image file    %s\n", image.c_str());
    std::printf("  centres file  %s\n", centres.c_str());
    return c.image_problem.empty() || c.centres_problem.empty() ? 0 : 1;
}

}  // namespace

int run_arrayconv(int argc, char** argv) {
    if (argc < 2) return usage("no command given");
    std::string command = argv[1];
    std::vector<std::string> files;
    bool highlight = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") command = a;
        else if (a == "--highlight" && command == "array-to-image") highlight = true;
        else if (a.size() > 1 && a[0] == '-') return usage("unknown option " + a + " for " + command);
        else files.push_back(a);
    }
    auto count_is = [&](size_t low, size_t high) { return files.size() >= low && files.size() <= high; };
    if (command == "--help" || command == "-h") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("arrayconv (centremark) %s\n", CENTREMARK_VERSION);
        return 0;
    }
    if (command == "image-to-array") {
        if (!count_is(2, 2)) return usage("image-to-array takes IN.png|IN.pgm OUT.arr");
        return image_to_array(files[0], files[1]);
    }
    if (command == "array-to-image") {
        if (!count_is(2, 2)) return usage("array-to-image takes [--highlight] IN.arr OUT.png|OUT.pgm");
        ImageFormat format = format_of_name(files[1]);
        if (format == ImageFormat::unknown) return usage(files[1] + ": the output name must end in .png or .pgm");
        if (highlight && format != ImageFormat::png) return usage("--highlight writes a colour PNG, not a PGM");
        return array_to_image(files[0], files[1], format, highlight);
    }
    if (command == "centres-to-array") {
        if (!count_is(2, 2)) return usage("centres-to-array takes IN.txt|IN.csv|- OUT.arr");
        return centres_to_array(files[0], files[1]);
    }
    if (command == "array-to-centres") {
        if (!count_is(1, 2)) return usage("array-to-centres takes IN.arr [OUT.txt]");
        return array_to_centres(files[0], files.size() == 2 ? files[1] : "");
    }
    if (command == "info") {
        if (!count_is(1, 1)) return usage("info takes FILE.arr");
        return info(files[0]);
    }
    return usage("unknown command " + command);
}
