#include <cstdio>

#include "arrayfile/arraycheck.h"
#include "convert/common.h"

namespace {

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
    return c.image_problem.empty() || c.centres_problem.empty() ? kExitOk : kExitFailed;
}

}  // namespace

void add_info(CLI::App& app, int& status) {
    auto* cmd = app.add_subcommand("info", "What a file is: the header fields, sizes, and what it is valid as");
    auto path = std::make_shared<std::string>();
    cmd->add_option("FILE", *path, "the file to look at")->required();
    cmd->callback([&status, path] { status = info(*path); });
}
