#include "convert/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

int fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "arrayconv: %s: %s\n", name.c_str(), why.c_str());
    return kExitFailed;
}

std::string errno_text(const char* fallback) { return errno ? std::strerror(errno) : fallback; }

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

int write_output(const std::string& path, const std::function<bool(OutputFile&, std::string&)>& fill) {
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
    return kExitOk;
}

int write_array(const std::string& path, const ArrayHeader& header, const std::vector<uint8_t>& data) {
    return write_output(path, [&](OutputFile& out, std::string&) {
        uint8_t head[kHeaderBytes];
        encode_header(header, head);
        return output_write(out, head, sizeof head) && output_write(out, data.data(), data.size());
    });
}

int read_centres_table(const std::string& path, const TableOptions& options, std::vector<TableCentre>& centres) {
    std::vector<uint8_t> file;
    std::string error, note;
    if (!load_file(path, true, file, error)) return fail(path, error);
    std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    bool ok = read_table(text, path == "-" ? "(standard input)" : path, options, centres, error, note);
    for (size_t at = 0; !note.empty() && at <= note.size();) {
        size_t end = std::min(note.find('\n', at), note.size());
        std::fprintf(stderr, "arrayconv: %.*s\n", int(end - at), note.data() + at);
        at = end + 1;
    }
    if (!ok) std::fprintf(stderr, "arrayconv: %s\n", error.c_str());
    return ok ? kExitOk : kExitFailed;
}
