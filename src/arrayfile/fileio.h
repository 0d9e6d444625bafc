// The small POSIX layer under the array files: inputs that are read no further than they really
// reach, and outputs that replace their target only once they are complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct InputFile {
    int fd = -1;
    bool regular = false;  // a regular file, whose size is known before reading
    uint64_t size = 0;     // st_size of a regular file
};

// Opens for reading; a directory counts as a file that cannot be opened.
bool open_input(const std::string& path, InputFile& in);
void close_input(InputFile& in);

// Reads until `n` bytes or end of file; a read error ends the read like end of file.
size_t read_up_to(int fd, uint8_t* buffer, size_t n);

enum class DataRead { ok, short_data, no_memory };

// Reads exactly `count` more bytes into `out`. A regular file that does not hold them is refused
// before anything is allocated; other streams are read in growing chunks, so memory follows what
// really arrives rather than what a header announced.
DataRead read_exact(InputFile& in, uint64_t count, std::vector<uint8_t>& out);

// Whether a regular file holds `count` more bytes after its read position; nothing is read.
DataRead data_available(const InputFile& in, uint64_t count);

struct OutputFile {
    std::string target;  // the file that is replaced: output path with symbolic links followed
    std::string temp;    // the temporary file beside it; empty when writing directly
    int fd = -1;
    bool failed = false; // a write failed; the output must not be committed
};

// Creates a temporary file beside the output path, which keeps the path's old content until
// output_commit. An existing output that is not a regular file (a device, a FIFO) is written
// directly. False where nothing can be created there or the path is a directory.
bool output_create(const std::string& path, OutputFile& out);
bool output_write(OutputFile& out, const uint8_t* data, size_t n);
// Closes and renames over the target. On any failure the temporary file is removed.
bool output_commit(OutputFile& out);
// Removes the temporary file; the target stays as it was.
void output_discard(OutputFile& out);

// Reads everything up to end of file into `out`, growing with what arrives.
DataRead read_to_end(InputFile& in, std::vector<uint8_t>& out);

// True where output_create replaces the path through a temporary regular file (the path is absent
// or names a regular file, links followed), which can be copied into and changed in place.
bool output_replaced(const std::string& path);

// Appends `count` bytes of the regular file `in`, from byte `from` on, to the output. The kernel
// copies them where it can (splice: no pass through this process); elsewhere they are read and
// written in chunks. The read position of `in` does not move.
bool output_copy(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count);
// The same through a buffer of ours: where the kernel cannot splice, or what it left.
bool output_copy_by_reading(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count);

// The first `length` bytes of a replaced output, mapped shared: bytes set through it are the file's.
struct OutputMapping {
    uint8_t* bytes = nullptr;
    size_t length = 0;
};
bool output_map(OutputFile& out, uint64_t length, OutputMapping& map);
void output_unmap(OutputMapping& map);
