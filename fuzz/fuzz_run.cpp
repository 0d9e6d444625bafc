// Fuzz target: arbitrary bytes split into an image file, a centres file and a half-length, through a
// whole annotation run in a scratch folder. Beyond the sanitizers it checks what must always hold:
// an output is 8 + data byte count bytes, has the image's header and differs from the image's data
// only in bytes that are now 127; a failed run leaves the output path as it was; every console
// text is one of the tool's, a centre line showing its record's angle as printf's %f does.
//
// Input layout: half-length (int32 LE), a mode byte, the image file's length (uint16 LE), the image
// file, then the centres file (the rest). The mode's low two bits choose what the output path is;
// bit 2 hands the image over through a FIFO, which the run can only read as a stream.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annotate/draw.h"
#include "annotate/run.h"
#include "arrayfile/arrayfile.h"
#include "driver/driver.h"
#include "fuzz_check.h"

namespace {

enum OutputMode : uint8_t { absent, earlier_file, image_in_place, centres_replaced };
const std::string kEarlier = "earlier output";

void put(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()));
    FUZZ_CHECK(close(fd) == 0);
}

std::optional<std::string> get(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
    close(fd);
    return bytes;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Feeds `bytes` into a FIFO at `path` once the run opens it, then closes it. The writer waits
// for a reader without blocking, so that it can give up once `stop` is set: a run may end without
// opening the image (libFuzzer's SIGALRM interrupts the blocking open of a FIFO).
std::thread feed_fifo(const std::string& path, const std::string& bytes, const std::atomic<bool>& stop) {
    FUZZ_CHECK(mkfifo(path.c_str(), 0644) == 0);
    return std::thread([path, bytes, &stop] {
        int fd = -1;
        while (fd < 0 && !stop) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) usleep(50);
        }
        if (fd < 0) return;
        FUZZ_CHECK(fcntl(fd, F_SETFL, 0) == 0);
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;  // the run has stopped reading
            at += size_t(n);
        }
        close(fd);
    });
}

struct Scratch {
    std::string dir;
    int console_fd = -1;
};

const Scratch& scratch();

void remove_scratch() {
    const std::string& dir = scratch().dir;
    for (const std::string& name : names_in(dir)) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
    unlink((dir + ".console").c_str());
}

// One folder and one console capture for the whole fuzzing process; standard output goes there.
const Scratch& scratch() {
    static Scratch s = [] {
        Scratch s;
        std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fuzz_run-XXXXXX");
        FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
        s.dir = dir;
        std::string console = dir + ".console";
        s.console_fd = open(console.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(s.console_fd >= 0);
        std::fflush(stdout);
        FUZZ_CHECK(dup2(s.console_fd, 1) == 1);
        std::signal(SIGPIPE, SIG_IGN);  // a FIFO's writer learns so that the run stopped reading
        return s;
    }();
    // Registered once `s` is complete, so that it runs before `s` is destroyed.
    static const bool cleaned_at_exit = std::atexit(remove_scratch) == 0;
    (void)cleaned_at_exit;
    return s;
}

// A cursor over the console bytes that accepts only the tool's texts.
struct Console {
    const std::string& text;
    size_t at = 0;

    bool take(const char* literal) {
        size_t n = std::strlen(literal);
        if (text.compare(at, n, literal) != 0) return false;
        at += n;
        return true;
    }
    // Up to 20 digits, which holds any data byte count; more is not one of the tool's numbers.
    bool take_unsigned(uint64_t& value) {
        size_t start = at;
        value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - start == 20 || value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + uint64_t(text[at++] - '0');
        }
        return at > start;
    }
    bool take_int(int64_t& value) {
        bool negative = take("-");
        uint64_t magnitude;
        if (!take_unsigned(magnitude) || magnitude > uint64_t(INT32_MAX) + 1) return false;
        value = negative ? -int64_t(magnitude) : int64_t(magnitude);
        return true;
    }
    // The angle as printf's %f writes it.
    bool take_fixed(float value) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%f", double(value));
        return take(expected);
    }
};

struct Report {
    bool capacity = false;
    bool failed = false;  // ended on a file problem
    size_t centres = 0, rejected = 0;
};

// Parses the whole console; any byte that is not part of one of the tool's texts is a finding.
Report read_report(const std::string& text, const ArrayHeader& h, const std::string& centres) {
    Console c{text};
    Report r;
    if (c.take("\nError al abrir el archivo")) {
        FUZZ_CHECK(c.at == text.size());
        r.failed = true;
        return r;
    }
    uint64_t w, hh, count;
    FUZZ_CHECK(c.take("capacidad=") && c.take_unsigned(w) && c.take("X") && c.take_unsigned(hh) && c.take("=") &&
               c.take_unsigned(count) && c.take("\n"));
    FUZZ_CHECK(w == h.extent1 && hh == h.extent2 && count == data_byte_count(h));
    r.capacity = true;
    while (c.at < text.size()) {
        int64_t k, x, y;
        if (c.take("Centro (")) {
            // A centre line comes from a record the centres file holds.
            size_t k = r.centres + r.rejected, at = kHeaderBytes + kCountBytes + k * kRecordBytes;
            FUZZ_CHECK(at + kRecordBytes <= centres.size());
            CentreRecord record = decode_centre_record(reinterpret_cast<const uint8_t*>(centres.data()) + at);
            FUZZ_CHECK(c.take_int(x) && c.take(",") && c.take_int(y) && c.take(")\tEje ") && c.take_fixed(record.angle) &&
                       c.take("\n"));
            FUZZ_CHECK(x >= 0 && x < h.extent1 && y >= 0 && y < h.extent2);
            ++r.centres;
        } else if (c.take("\nError: coordenadas fuera de rango. ")) {
            FUZZ_CHECK(c.take_int(k) && c.take("=>(") && c.take_int(x) && c.take(",") && c.take_int(y) && c.take(")"));
            FUZZ_CHECK(uint64_t(k) == r.centres + r.rejected);
            FUZZ_CHECK(x <= INT32_MAX && y <= INT32_MAX);
            FUZZ_CHECK(!(x >= 0 && x < h.extent1 && y >= 0 && y < h.extent2));
            ++r.rejected;
        } else {
            // A file problem ends the report; only a failed write comes after the centres.
            bool before_centres = r.centres + r.rejected == 0;
            FUZZ_CHECK(c.take("\nError de archivo") ||
                       (before_centres && (c.take("\nError: memoria insuficiente") ||
                                           c.take("\nError al crear el archivo") || c.take("\nError en el archivo"))));
            FUZZ_CHECK(c.at == text.size());
            r.failed = true;
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Scratch& s = scratch();
    uint8_t head[7] = {};
    std::memcpy(head, data, std::min(size, sizeof head));
    size_t used = std::min(size, sizeof head);
    int32_t half_length;
    uint32_t bits = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    std::memcpy(&half_length, &bits, sizeof half_length);
    auto mode = OutputMode(head[4] & 3);
    // Not where the output is the image: the run would write into the pipe it reads.
    bool through_fifo = (head[4] & 4) && (mode == absent || mode == earlier_file);
    size_t image_size = std::min<size_t>(load_le16(head + 5), size - used);
    std::string image(reinterpret_cast<const char*>(data) + used, image_size);
    std::string centres(reinterpret_cast<const char*>(data) + used + image_size, size - used - image_size);

    for (const std::string& name : names_in(s.dir)) unlink((s.dir + "/" + name).c_str());
    std::thread writer;
    std::atomic<bool> run_ended = false;
    if (through_fifo) writer = feed_fifo(s.dir + "/img.arr", image, run_ended);
    else put(s.dir + "/img.arr", image);
    put(s.dir + "/cen.arr", centres);
    RunSettings settings;
    settings.directory = s.dir + "/";
    settings.half_length = half_length;
    settings.image_name = "img.arr";
    settings.centres_name = "cen.arr";
    settings.output_name = mode == image_in_place ? "img.arr" : mode == centres_replaced ? "cen.arr" : "out.arr";
    compose_paths(settings);
    if (mode == earlier_file) put(settings.output_path, kEarlier);
    std::optional<std::string> before = get(settings.output_path);

    FUZZ_CHECK(ftruncate(s.console_fd, 0) == 0 && lseek(s.console_fd, 0, SEEK_SET) == 0);
    ImageBuffer buffer;
    int result = annotation_run(settings, buffer);
    run_ended = true;
    if (writer.joinable()) writer.join();
    std::fflush(stdout);
    std::string console = get(s.dir + ".console").value_or("");

    ArrayHeader h = decode_header(reinterpret_cast<const uint8_t*>(image.data()), std::min(image.size(), kHeaderBytes));
    Report report = read_report(console, h, centres);
    std::optional<std::string> after = get(settings.output_path);
    std::vector<std::string> left = names_in(s.dir);
    // No temporary file stays behind, whatever the outcome.
    FUZZ_CHECK(left.size() == 2u + (after && settings.output_name == "out.arr"));

    if (report.failed) {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(after == before);
    } else {
        FUZZ_CHECK(result == (report.rejected > 0 ? 1 : 0));
        uint64_t count = data_byte_count(h);
        FUZZ_CHECK(image.size() >= std::min(image.size(), kHeaderBytes) + count);  // the data was all there
        FUZZ_CHECK(after && after->size() == kHeaderBytes + count);
        uint8_t expected_head[kHeaderBytes];
        encode_header(h, expected_head);
        FUZZ_CHECK(std::memcmp(after->data(), expected_head, kHeaderBytes) == 0);
        uint64_t markable = uint64_t(h.extent1) * h.extent2;
        for (uint64_t i = kHeaderBytes; i < after->size(); ++i)
            if ((*after)[i] != image[i]) FUZZ_CHECK(uint8_t((*after)[i]) == kMarkValue && i - kHeaderBytes < markable);
        auto n = centres.size() >= kHeaderBytes + kCountBytes
                     ? centres_record_count(decode_header(reinterpret_cast<const uint8_t*>(centres.data()), kHeaderBytes),
                                            load_f32le(reinterpret_cast<const uint8_t*>(centres.data()) + kHeaderBytes))
                     : std::nullopt;
        FUZZ_CHECK(n && report.centres + report.rejected == *n);
    }
    // An input that is not the output is only read.
    if (!through_fifo && (mode != image_in_place || report.failed)) FUZZ_CHECK(get(settings.image_path) == image);
    if (mode != centres_replaced || report.failed) FUZZ_CHECK(get(settings.centres_path) == centres);
    return 0;
}
