/*
 * Carries the input, output and error handling that the commands share. Failures travel upwards as
 * a false result with an error text, and the output writers turn them into one line on standard
 * error and an exit status. An output is created, filled by the caller's function and then either
 * committed or discarded. copy_bands fits inside such a fill: its in_failed flag lets
 * write_output_from name the input rather than the output.
 */
#include "convert/common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>

#include "platform/pool.h"


int fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "arrayconv: %s: %s\n", name.c_str(), why.c_str());
    return kExitFailed;
}


bool load_file(const std::string& path, bool dash_is_stdin, std::vector<uint8_t>& bytes, std::string& error) {
    InputFile in;
    // Cleared so that a value left by an earlier call is not reported as the cause of this
    // failure.
    errno = 0;
    if (dash_is_stdin && path == "-") {
        in.fd = 0;
    } else if (!open_input(path, in)) {
        error = "cannot open: " + errno_text("is a directory");
        return false;
    }
    DataRead r = read_to_end(in, bytes);
    // Standard input was not opened here, so it is left open.
    if (in.fd != 0) close_input(in);
    if (r != DataRead::ok) error = "not enough memory to read it";
    return r == DataRead::ok;
}

int write_output(const std::string& path, const std::function<bool(OutputFile&, std::string&)>& fill) {
    return write_output_from(path, path, [&](OutputFile& out, std::string& error, bool&) { return fill(out, error); });
}

int write_output_from(const std::string& in, const std::string& path,
                      const std::function<bool(OutputFile&, std::string&, bool& in_failed)>& fill) {
    OutputFile out;
    errno = 0;
    if (!output_create(path, out)) return fail(path, "cannot create: " + errno_text("is a directory"));
    std::string error;
    bool in_failed = false;
    if (!fill(out, error, in_failed)) {
        output_discard(out);
        if (in_failed) return fail(in, error);
        // A fill that returns false with an empty error means a plain write failure, described
        // from errno. write_array relies on this and never sets a text.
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

bool probe_file(const std::string& path, uint8_t head[12], size_t& head_bytes, uint64_t& size, std::string& error) {
    InputFile in;
    errno = 0;
    if (!open_input(path, in)) {
        error = "cannot open: " + errno_text("is a directory");
        return false;
    }
    head_bytes = read_up_to(in.fd, head, 12);
    size = in.size;
    // The size of a pipe or the like is found only by reading it to its end, which uses it up; the
    // count starts with the bytes already taken for the head.
    if (!in.regular) {
        uint8_t buffer[1 << 16];
        size = head_bytes;
        for (size_t r; (r = read_up_to(in.fd, buffer, sizeof buffer)) > 0;) size += r;
    }
    close_input(in);
    return true;
}

bool copy_bands(uint32_t height, size_t row_bytes, uint32_t band_rows,
                const std::function<bool(uint8_t*, uint32_t, std::string&)>& read,
                const std::function<bool(const uint8_t*, uint32_t, std::string&)>& write, std::string& error,
                bool& in_failed) {
    std::vector<uint8_t> bands[2];
    try {
        // A picture shorter than a band needs only its own height in each buffer.
        for (auto& b : bands) b.resize(row_bytes * std::min(band_rows, std::max(height, 1u)));
    } catch (const std::bad_alloc&) {
        error = "not enough memory for a band of rows";
        return false;
    }
    // Band k is written by a worker of the pool (or, where none can be had, here) while band
    // k ^ 1 is read.
    TaskGroup writing;
    bool written = true;
    std::string write_error;
    // The writing task sets `written` and `write_error`, so they may be read only after this has
    // waited for it.
    auto wait = [&] {
        std::string failure;
        if (!writing.wait(failure)) {
            write_error = failure;
            written = false;
        }
        return written;
    };
    // Ten rows in bands of 4 go as 4, 4 and 2, using buffers 0, 1 and 0.
    for (uint32_t y = 0, n, k = 0; y < height; y += n, k ^= 1) {
        n = std::min(band_rows, height - y);
        if (!read(bands[k].data(), n, error)) {
            // The task still uses the buffers and variables of this call, so it must end before
            // the return. The read's error is the one reported.
            wait();
            in_failed = true;
            return false;
        }
        // Waiting here allows one write at a time, which keeps the bands in order and frees the
        // other buffer for the next read.
        if (!wait()) break;
        // k and n are captured by value because the loop changes them while the task runs.
        writing.add([&, k, n] { written = write(bands[k].data(), n, write_error); });
    }
    if (!wait()) {
        error = write_error;
        return false;
    }
    return true;
}

// `apply` is set during parsing, so it must live until then; without the option it keeps the
// caller's value.
void add_orientation_option(CLI::App& cmd, bool& apply) {
    cmd.add_option_function<std::string>(
           "--orientation", [&apply](const std::string& v) { apply = v == "apply"; },
           "a JPEG whose EXIF orientation says it is stored turned: stored (the default) reads it as stored; "
           "apply turns it as browsers and OpenCV show it (in memory, at most 1 GiB of 8-bit rows)")
        ->check(CLI::IsMember({"stored", "apply"}))
        ->type_name("stored|apply");
}
