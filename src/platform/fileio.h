// The small POSIX layer under the array files: inputs that are read no further than they really
// reach, and outputs that replace their target only once they are complete.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct InputFile {
    int fd = -1;
    bool regular = false;  // a regular file, whose size is known before reading
    uint64_t size = 0;     // st_size of a regular file
    dev_t device = 0;      // which file it is, to know an output that replaces it
    ino_t inode = 0;
};

// Opens for reading; a directory counts as a file that cannot be opened.
bool open_input(const std::string& path, InputFile& in);
void close_input(InputFile& in);

// Reads until `n` bytes or end of file; a read error ends the read like end of file.
size_t read_up_to(int fd, uint8_t* buffer, size_t n);
// The same from byte `offset` on, without moving the read position.
size_t read_up_to_at(int fd, uint64_t offset, uint8_t* buffer, size_t n);

// A scratch file for what a run sets aside and reads back, gone once closed: unnamed, in the folder
// `dir_fd` where that is not -1 and its file system takes unnamed files, else in $TMPDIR (or /tmp);
// named there for an instant where no unnamed file can be had. -1 with errno.
int scratch_file(int dir_fd = -1);
// Writes all `n` bytes from byte `offset` on; false with errno (0 where nothing more could go).
bool write_all_at(int fd, uint64_t offset, const uint8_t* data, size_t n);
// The same for `count` parts that follow each other in the file from `offset` on, in one write
// where the kernel takes them whole.
bool write_all_at(int fd, uint64_t offset, const struct iovec* parts, size_t count);

enum class DataRead { ok, short_data, no_memory };

// Reads exactly `count` more bytes into `out`. A regular file that does not hold them is refused
// before anything is allocated; other streams are read in growing chunks, so memory follows what
// really arrives rather than what a header announced.
DataRead read_exact(InputFile& in, uint64_t count, std::vector<uint8_t>& out);

// Whether a regular file holds `count` more bytes after its read position; nothing is read.
DataRead data_available(const InputFile& in, uint64_t count);

// Reads everything up to end of file into `out`, growing with what arrives.
DataRead read_to_end(InputFile& in, std::vector<uint8_t>& out);

// errno's text, or `fallback` where errno is 0.
std::string errno_text(const char* fallback = "failed");

// A path as messages name it: "-" is "(standard input)".
std::string display_name(const std::string& path);

// Where an output path leads, links followed as the kernel follows them, except that in a sticky
// world-writable directory (a shared /tmp) a link is followed only when it belongs to the
// directory's owner or to us. Nothing is created or opened for writing.
// The owner of dir_fd: moved, never copied; the destructor closes it.
struct OutputTarget {
    int dir_fd = -1;   // the directory that holds the target (O_PATH)
    std::string name;  // the target's name in it
    bool exists = false;
    struct stat st = {};  // of the existing target

    OutputTarget() = default;
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;
    OutputTarget(OutputTarget&& other) noexcept { *this = std::move(other); }
    OutputTarget& operator=(OutputTarget&& other) noexcept;
    ~OutputTarget();
};
// False, errno set, where a plain open for writing could not create the path either (a missing
// directory, a link loop, a path through a regular file), for a directory and for a refused link.
bool output_locate(const std::string& path, OutputTarget& target);
// The same for a folder output: the target, when it exists, is a directory (ENOTDIR otherwise).
bool folder_locate(const std::string& path, OutputTarget& target);
void output_release(OutputTarget& target);

// Whether this process holds `capability` (CAP_FOWNER, CAP_DAC_OVERRIDE ...) in effect.
bool has_capability(int capability);

// "NAME.centremark-tmp-XXXXXX", a free name beside NAME for what is written before it replaces
// NAME; within NAME_MAX whatever NAME is.
std::string temp_name(const std::string& name);

enum class OutputWay {
    replace,    // a new unnamed file in the target's directory, given the target's name at the commit
    overwrite,  // the existing regular file, written directly: its directory cannot take a new file
    stream,     // a FIFO or a device, written directly
};

// The owner of one output file. Not committed means discarded: the destructor removes the new
// file (and its named temporary) on every path that does not reach output_commit, exceptions
// included. Moved, never copied.
struct OutputFile {
    OutputTarget target;
    OutputWay way = OutputWay::replace;
    int fd = -1;
    std::string temp;     // replace: a named temporary file, where the directory refuses unnamed ones
    int pending = -1;     // the temporary's entry in the process's table of pending outputs
    uint64_t size = 0;    // the bytes written so far reach this far; output_write appends here
    bool sync = false;    // replace: flush the file before the rename and the directory after
    bool failed = false;  // a write failed; the output must not be committed
    int pipe_fds[2] = {-1, -1};  // kept for the kernel copies of one output

    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();
};

// Creates the output for `path`: a new file where the target is absent or a regular file (given
// the target's mode, owner where we may, ACL and user extended attributes), the device or FIFO
// itself otherwise. With `may_overwrite`, a regular target whose directory cannot take a new file
// (not writable, sticky with another user's file, the target a bind mount) is opened for writing
// without being truncated; nothing is written to it before the caller writes. False where nothing
// can be created there.
bool output_create(OutputTarget target, OutputFile& out, bool may_overwrite);
bool output_create(const std::string& path, OutputFile& out, bool may_overwrite = false);

// Whether the output's existing target is `in` (the run writes over one of its inputs).
bool output_is(const OutputFile& out, const InputFile& in);

// Appends at out.size.
bool output_write(OutputFile& out, const uint8_t* data, size_t n);
// Writes at `offset` (a regular file) or next (a stream).
bool output_write_at(OutputFile& out, uint64_t offset, const uint8_t* data, size_t n);
// Cuts the output, or extends it with a hole, to `size` bytes.
bool output_resize(OutputFile& out, uint64_t size);
// Sets aside disk space for the first `bytes` of a regular file output, its size unchanged: a
// hint, for a large file written front to back, that spares the file system finding blocks as each
// page of the cache fills. Nothing where the file system cannot; a full disk shows in the writes.
void output_reserve(OutputFile& out, uint64_t bytes);

// Makes the output the target: for a new file, the flush where asked, then the name (link, then
// rename over the target). On any failure the new file is removed and the target stays.
bool output_commit(OutputFile& out);
// Removes the new file; the target stays as it was.
void output_discard(OutputFile& out);

// Commits outputs that belong together (a picture and its report): either every target is
// replaced or none is. The new files get temporary names beside their targets first; then, with
// the ending signals held off (CommitSequence), each is exchanged with its target in the order
// given (renameat2 RENAME_EXCHANGE; where the file system refuses it, the old file is linked aside
// and the new one renamed in); a failure puts back the targets already replaced and removes the
// new files; at the end the old files are removed. SIGINT, SIGTERM, SIGHUP or SIGXFSZ find none
// or all replaced; only SIGKILL or a power loss between two renames can leave one new output
// beside an old one. Streams and files written in place cannot wait: they are closed last.
// `failed`, where given, is set to the index of the output that failed. `with`, where given, puts
// one more output in place (a folder: folder_commit_with) under the same held signals once every
// file is in; its false puts the files' old targets back, and sets `failed` to `count`.
bool output_commit_together(OutputFile* const* outs, size_t count, size_t* failed = nullptr,
                            const std::function<bool()>& with = {});

// Copies bytes [from, from + count) of the regular file `in` to the same offsets of a file output.
// Holes of `in` stay holes (the output sized beforehand). The kernel copies the data where it can
// (splice: no pass through this process); elsewhere it is read and written in chunks.
bool output_copy(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count);
// The same through a buffer of ours, holes included: where the kernel cannot splice.
bool output_copy_by_reading(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count);

// The first run of data of the regular file `in` at or after `at`, as [first, last): holes before it
// are skipped; both are the file's size where only a hole follows. Where the file system cannot
// tell, all is data: [at, UINT64_MAX). The read position stays where it was.
void input_next_data(const InputFile& in, uint64_t at, uint64_t& first, uint64_t& last);

// Reads exactly `count` bytes of the stream `in` into a file output from `at` on, through a small
// buffer or none. A failed write does not stop the reading: whether the stream held the data is
// still known, and the output fails at its commit.
DataRead output_receive(OutputFile& out, InputFile& in, uint64_t at, uint64_t count);

// Bytes [offset, offset + length) of a file output, mapped shared: bytes set through it are the
// file's. The mapping starts at the page that holds `offset`.
struct OutputMapping {
    uint8_t* bytes = nullptr;  // byte `offset` of the file
    size_t length = 0;
    size_t lead = 0;           // bytes mapped before `offset`
};
bool output_map(OutputFile& out, uint64_t offset, uint64_t length, OutputMapping& map);
void output_unmap(OutputMapping& map);
