#include "arrayfile/fileio.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <algorithm>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool open_input(const std::string& path, InputFile& in) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    in.fd = fd;
    in.regular = S_ISREG(st.st_mode);
    in.size = in.regular ? uint64_t(st.st_size) : 0;
    return true;
}

void close_input(InputFile& in) {
    if (in.fd >= 0) ::close(in.fd);
    in.fd = -1;
}

size_t read_up_to(int fd, uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t want = n - got;
        if (want > SSIZE_MAX) want = SSIZE_MAX;
        ssize_t r = ::read(fd, buffer + got, want);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

namespace {

constexpr uint64_t kFirstChunk = 1 << 16;

// Reads until `limit` bytes or end of file, growing `out` by what has already arrived, so memory
// follows what really comes rather than what a header announced.
void read_growing(int fd, uint64_t limit, uint64_t first_chunk, std::vector<uint8_t>& out) {
    size_t got = 0;
    while (got < limit) {
        uint64_t grow = std::max<uint64_t>(got, first_chunk);  // doubles what has arrived
        size_t next = size_t(std::min<uint64_t>(limit, got + grow));
        out.resize(next);
        got += read_up_to(fd, out.data() + got, next - got);
        if (got < next) break;
    }
    out.resize(got);
}

template <class Read>
DataRead guard_memory(std::vector<uint8_t>& out, Read read) {
    out.clear();
    try {
        return read();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    out = {};
    return DataRead::no_memory;
}

}  // namespace

DataRead read_exact(InputFile& in, uint64_t count, std::vector<uint8_t>& out) {
    return guard_memory(out, [&] {
        if (in.regular) {
            if (data_available(in, count) != DataRead::ok) return DataRead::short_data;
            out.resize(count);
            if (read_up_to(in.fd, out.data(), count) != count) return DataRead::short_data;
            return DataRead::ok;
        }
        read_growing(in.fd, count, kFirstChunk, out);
        return out.size() == count ? DataRead::ok : DataRead::short_data;
    });
}

DataRead read_to_end(InputFile& in, std::vector<uint8_t>& out) {
    return guard_memory(out, [&] {
        // A regular file's size is known: one read of it and one more byte that finds the end.
        read_growing(in.fd, UINT64_MAX, in.regular ? std::max<uint64_t>(in.size + 1, kFirstChunk) : kFirstChunk, out);
        return DataRead::ok;
    });
}

DataRead data_available(const InputFile& in, uint64_t count) {
    off_t at = ::lseek(in.fd, 0, SEEK_CUR);
    if (at < 0 || uint64_t(at) > in.size || in.size - uint64_t(at) < count) return DataRead::short_data;
    return DataRead::ok;
}

static std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links so that the file they point to is replaced, not the link.
static std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::string link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0) break;
        link.resize(size_t(n));
        path = link[0] == '/' ? link : directory_of(path) + link;
    }
    return path;
}

static mode_t creation_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool output_create(const std::string& path, OutputFile& out) {
    out = OutputFile{};
    out.target = resolve_links(path);
    mode_t mode = creation_mode();
    if (out.target.empty()) return false;
    struct stat st;
    bool exists = ::stat(out.target.c_str(), &st) == 0;
    // A link loop or a path through a regular file cannot be created either.
    if (!exists && errno != ENOENT) return false;
    if (exists) {
        if (S_ISDIR(st.st_mode)) return false;
        if (!S_ISREG(st.st_mode)) {
            out.fd = ::open(out.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            return out.fd >= 0;
        }
        if (::access(out.target.c_str(), W_OK) != 0) return false;
        mode = st.st_mode & 07777;
    }
    // Keep the temporary name within NAME_MAX whatever the output's name.
    std::string base = out.target.substr(directory_of(out.target).size()).substr(0, 100);
    std::string temp = directory_of(out.target) + base + ".centremark-tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // Keep the owner where we may (as root). Where we may not, the replacement is ours, as a new
    // file would be: no reason to fail the run.
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        static_cast<void>(::fchown(fd, st.st_uid, st.st_gid) == 0);
    out.fd = fd;
    out.temp = temp;
    return true;
}

bool output_write(OutputFile& out, const uint8_t* data, size_t n) {
    while (n > 0 && !out.failed) {
        size_t want = n > SSIZE_MAX ? SSIZE_MAX : n;
        ssize_t w = ::write(out.fd, data, want);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            out.failed = true;
            break;
        }
        data += w;
        n -= size_t(w);
    }
    return !out.failed;
}

bool output_commit(OutputFile& out) {
    bool ok = !out.failed;
    if (::close(out.fd) != 0) ok = false;
    out.fd = -1;
    if (out.temp.empty()) return ok;
    if (ok && ::rename(out.temp.c_str(), out.target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(out.temp.c_str());
    out.temp.clear();
    return ok;
}

void output_discard(OutputFile& out) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    if (!out.temp.empty()) ::unlink(out.temp.c_str());
    out.temp.clear();
}

bool output_replaced(const std::string& path) {
    struct stat st;
    return ::stat(resolve_links(path).c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

namespace {

// Moves what the pipe holds into the output; a failure is the output's.
void drain_pipe(OutputFile& out, int pipe_out, size_t n) {
    while (n > 0 && !out.failed) {
        ssize_t w = ::splice(pipe_out, nullptr, out.fd, nullptr, n, SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            out.failed = true;
        else
            n -= size_t(w);
    }
}

// Splices [at, at + count) of `in` to the output through a pipe of 256 KiB, where the kernel
// can, and returns what is left. The output then gets its pages 256 KiB a write, which the page
// cache keeps in large folios: marking them afterwards through a mapping takes a fault a folio,
// far fewer than after the 64 KiB writes of copy_file_range's own pipe. (Larger folios made small
// images slower: measured on 1 MiB.)
uint64_t splice_in_kernel(OutputFile& out, const InputFile& in, off_t& at, uint64_t count) {
    constexpr size_t kPipeBytes = 256 << 10;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return count;
    ::fcntl(pipe_fds[1], F_SETPIPE_SZ, int(kPipeBytes));  // a smaller pipe only makes more calls
    while (count > 0 && !out.failed) {
        ssize_t n = ::splice(in.fd, &at, pipe_fds[1], nullptr, size_t(std::min<uint64_t>(count, kPipeBytes)), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // Refused (file systems that cannot) or at the input's end: the caller finds out which.
        if (n <= 0) break;
        drain_pipe(out, pipe_fds[0], size_t(n));
        count -= uint64_t(n);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return count;
}

}  // namespace

bool output_copy(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count) {
    off_t at = off_t(from);
    count = splice_in_kernel(out, in, at, count);
    if (count == 0 || out.failed) return !out.failed;
    return output_copy_by_reading(out, in, uint64_t(at), count);
}

bool output_copy_by_reading(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count) {
    off_t at = off_t(from);
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(count, 1 << 20)));
    while (count > 0 && !out.failed) {
        ssize_t n = ::pread(in.fd, chunk.data(), size_t(std::min<uint64_t>(count, chunk.size())), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.failed = true;  // the input ended before its data did
            break;
        }
        output_write(out, chunk.data(), size_t(n));
        at += n;
        count -= uint64_t(n);
    }
    return !out.failed;
}

bool output_map(OutputFile& out, uint64_t length, OutputMapping& map) {
    map = OutputMapping{};
    if (out.failed || length == 0 || length > SIZE_MAX) return false;
    void* p = ::mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
    if (p == MAP_FAILED) return false;
    map.bytes = static_cast<uint8_t*>(p);
    map.length = size_t(length);
    return true;
}

void output_unmap(OutputMapping& map) {
    if (map.bytes) ::munmap(map.bytes, map.length);
    map = OutputMapping{};
}
