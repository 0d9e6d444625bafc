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
