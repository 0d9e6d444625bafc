#include "platform/fileio.h"

#include "platform/pending.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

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
    in.device = st.st_dev;
    in.inode = st.st_ino;
    return true;
}

void close_input(InputFile& in) {
    if (in.fd >= 0) ::close(in.fd);
    in.fd = -1;
}

size_t read_up_to(int fd, uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t want = std::min<size_t>(n - got, SSIZE_MAX);
        ssize_t r = ::read(fd, buffer + got, want);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

size_t read_up_to_at(int fd, uint64_t offset, uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        size_t want = std::min<size_t>(n - got, SSIZE_MAX);
        ssize_t r = ::pread(fd, buffer + got, want, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

int scratch_file(int dir_fd) {
    if (dir_fd >= 0) {
        int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = std::string(dir) + "/centremark-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

bool write_all_at(int fd, uint64_t offset, const uint8_t* data, size_t n) {
    for (size_t done = 0; done < n;) {
        errno = 0;
        ssize_t k = ::pwrite(fd, data + done, std::min<size_t>(n - done, SSIZE_MAX), off_t(offset + done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += size_t(k);
    }
    return true;
}

bool write_all_at(int fd, uint64_t offset, const struct iovec* parts, size_t count) {
    while (count > 0) {
        errno = 0;
        ssize_t k = ::pwritev(fd, parts, int(std::min<size_t>(count, IOV_MAX)), off_t(offset));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        // What went, whole parts first; a part cut short is finished on its own.
        size_t done = size_t(k);
        for (; count > 0 && done >= parts->iov_len; --count, ++parts) {
            done -= parts->iov_len;
            offset += parts->iov_len;
        }
        if (count > 0 && done > 0) {
            const uint8_t* rest = static_cast<const uint8_t*>(parts->iov_base) + done;
            if (!write_all_at(fd, offset + done, rest, parts->iov_len - done)) return false;
            offset += parts->iov_len;
            ++parts;
            --count;
        }
    }
    return true;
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

namespace {

// Splits a path into its names; a trailing slash becomes a last "." (the path must be a directory).
void push_names(const std::string& path, std::vector<std::string>& stack) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (!path.empty() && path.back() == '/') names.push_back(".");
    stack.insert(stack.end(), names.rbegin(), names.rend());  // the first name on top
}

// The rule of fs.protected_symlinks: in a directory that is sticky and writable by all, only a
// link owned by the directory's owner or by the one who follows it is followed.
bool may_follow(int dir_fd, const struct stat& link) {
    struct stat dir;
    if (::fstat(dir_fd, &dir) != 0) return false;
    bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || link.st_uid == dir.st_uid || link.st_uid == ::geteuid();
}

int open_directory(int at, const char* name) { return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }

}  // namespace

namespace {

bool locate(const std::string& path, OutputTarget& t, bool folder) {
    output_release(t);
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> stack;
    push_names(path, stack);
    int dir = open_directory(AT_FDCWD, path[0] == '/' ? "/" : ".");
    int links = 0;
    while (dir >= 0 && !stack.empty()) {
        std::string name = std::move(stack.back());
        stack.pop_back();
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !stack.empty()) break;
            t.dir_fd = dir;
            t.name = name;
            t.exists = false;
            t.st = {};
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = ++links > 40 ? ELOOP : EACCES;
            if (links > 40 || !may_follow(dir, st)) break;
            std::string link(size_t(PATH_MAX), '\0');
            ssize_t n = ::readlinkat(dir, name.c_str(), link.data(), link.size());
            if (n <= 0) break;
            link.resize(size_t(n));
            push_names(link, stack);
            if (link[0] == '/') {
                ::close(dir);
                dir = open_directory(AT_FDCWD, "/");
            }
            continue;
        }
        if (stack.empty()) {
            if (S_ISDIR(st.st_mode) != folder) {
                errno = folder ? ENOTDIR : EISDIR;
                break;
            }
            t.dir_fd = dir;
            t.name = name;
            t.exists = true;
            t.st = st;
            return true;
        }
        int next = open_directory(dir, name.c_str());
        ::close(dir);
        dir = next;
    }
    int saved = errno;
    if (dir >= 0) ::close(dir);
    errno = saved;
    return false;
}

}  // namespace

bool output_locate(const std::string& path, OutputTarget& t) { return locate(path, t, false); }

bool folder_locate(const std::string& path, OutputTarget& t) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {  // "/" itself, or nothing
        output_release(t);
        errno = path.empty() ? ENOENT : EBUSY;
        return false;
    }
    return locate(path.substr(0, end + 1), t, true);
}

OutputTarget& OutputTarget::operator=(OutputTarget&& other) noexcept {
    if (this != &other) {
        if (dir_fd >= 0) ::close(dir_fd);
        dir_fd = other.dir_fd;
        name = std::move(other.name);
        exists = other.exists;
        st = other.st;
        other.dir_fd = -1;
        other.name.clear();
        other.exists = false;
    }
    return *this;
}

OutputTarget::~OutputTarget() {
    if (dir_fd >= 0) ::close(dir_fd);
}

void output_release(OutputTarget& t) { t = OutputTarget{}; }

std::string errno_text(const char* fallback) { return errno ? std::strerror(errno) : fallback; }

std::string display_name(const std::string& path) { return path == "-" ? "(standard input)" : path; }

std::string temp_name(const std::string& name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint8_t random[6] = {};
    if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        uint64_t mix = uint64_t(::getpid()) * 0x9e3779b97f4a7c15ULL ^ uint64_t(uintptr_t(&random));
        for (uint8_t& r : random) r = uint8_t(mix >>= 8);
    }
    std::string temp = name.substr(0, 100) + ".centremark-tmp-";
    for (uint8_t r : random) temp += kLetters[r % (sizeof kLetters - 1)];
    return temp;
}

namespace {

// Where the directory cannot hold an unnamed file (or /proc, through which it gets its name, is
// missing), the file gets a name of its own from the start.
bool open_unnamed(OutputFile& out, mode_t mode) {
    if (::access("/proc/self/fd", X_OK) == 0) {
        out.fd = ::openat(out.target.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (out.fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return out.fd >= 0;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = temp_name(out.target.name);
        int slot = pending_add(out.target.dir_fd, temp, PendingKind::file);
        if (slot < 0) return false;
        {
            CommitSequence listed;
            out.fd = ::openat(out.target.dir_fd, temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        }
        if (out.fd >= 0) {
            out.temp = temp;
            out.pending = slot;
            return true;
        }
        int saved = errno;
        pending_drop(slot);
        if (saved != EEXIST) {
            errno = saved;
            return false;
        }
    }
    return false;
}

// A new name cannot replace the target: rename is refused over another user's file in a sticky
// directory, and over a mount point (a file bind-mounted into a container).
bool rename_refused(const OutputTarget& t) {
    struct stat dir;
    if (::fstat(t.dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) && t.st.st_uid != ::geteuid() &&
        dir.st_uid != ::geteuid() && !has_capability(CAP_FOWNER))
        return true;
    struct statx x;
    return ::statx(t.dir_fd, t.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &x) == 0 &&
           (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

bool wanted_attribute(const char* name) {
    return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// The ACL and the user attributes of the replaced file, onto the new one. A new file in a
// directory with a default ACL inherits one; the replaced file's (or none) wins.
bool copy_attributes(const OutputTarget& t, int to) {
    if (::fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA && errno != EOPNOTSUPP) return false;
    std::string from = "/proc/self/fd/" + std::to_string(t.dir_fd) + "/" + t.name;
    int fd = ::openat(t.dir_fd, t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    auto list = [&](char* b, size_t n) { return fd >= 0 ? ::flistxattr(fd, b, n) : ::llistxattr(from.c_str(), b, n); };
    auto get = [&](const char* a, void* b, size_t n) {
        return fd >= 0 ? ::fgetxattr(fd, a, b, n) : ::lgetxattr(from.c_str(), a, b, n);
    };
    bool ok = true;
    ssize_t n = list(nullptr, 0);
    std::vector<char> names(size_t(std::max<ssize_t>(n, 0)));
    if (n > 0 && (n = list(names.data(), names.size())) < 0) n = 0;
    std::vector<char> value;
    for (ssize_t at = 0; ok && at < n; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        const char* name = names.data() + at;
        if (!wanted_attribute(name)) continue;
        ssize_t size = get(name, nullptr, 0);
        value.resize(size_t(std::max<ssize_t>(size, 1)));
        if (size >= 0) size = get(name, value.data(), value.size());
        ok = size >= 0 && ::fsetxattr(to, name, value.data(), size_t(size), 0) == 0;
    }
    if (fd >= 0) ::close(fd);
    return ok;
}

// The new file carries what the replaced one did: owner where we may (as root; elsewhere the
// replacement is ours, as a new file would be), then the mode (chown clears set-id bits), then
// the ACL, which sets the group bits from its mask.
bool take_over(const OutputTarget& t, int fd) {
    if (!t.exists) return true;
    if (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid())
        static_cast<void>(::fchown(fd, t.st.st_uid, t.st.st_gid) == 0);
    return ::fchmod(fd, t.st.st_mode & 07777) == 0 && copy_attributes(t, fd);
}

void close_pipe(OutputFile& out) {
    for (int& fd : out.pipe_fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace

bool has_capability(int capability) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return data[capability / 32].effective & (1u << (capability % 32));
}

bool output_create(OutputTarget target, OutputFile& out, bool may_overwrite) {
    out = OutputFile{};
    out.target = std::move(target);
    const OutputTarget& t = out.target;
    if (t.exists && !S_ISREG(t.st.st_mode)) {
        out.way = OutputWay::stream;
        out.fd = ::openat(t.dir_fd, t.name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else if (t.exists && may_overwrite && rename_refused(t)) {
        out.way = OutputWay::overwrite;
    } else if (t.exists && ::faccessat(t.dir_fd, t.name.c_str(), W_OK, AT_EACCESS) != 0) {
        // A plain open would be refused too.
    } else if (open_unnamed(out, 0666)) {
        if (!take_over(t, out.fd)) output_discard(out);
    } else if (t.exists && may_overwrite && (errno == EACCES || errno == EPERM)) {
        out.way = OutputWay::overwrite;
    }
    if (out.way == OutputWay::overwrite) {
        // Not truncated: until the caller writes, the file keeps what it holds.
        out.fd = ::openat(t.dir_fd, t.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (out.fd < 0 && errno == EACCES) out.fd = ::openat(t.dir_fd, t.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (out.fd >= 0) return true;
    int saved = errno;
    output_release(out.target);
    errno = saved;
    return false;
}

bool output_create(const std::string& path, OutputFile& out, bool may_overwrite) {
    OutputTarget target;
    if (!output_locate(path, target)) {
        out = OutputFile{};
        return false;
    }
    return output_create(std::move(target), out, may_overwrite);
}

bool output_is(const OutputFile& out, const InputFile& in) {
    return out.target.exists && in.fd >= 0 && out.target.st.st_dev == in.device && out.target.st.st_ino == in.inode;
}

bool output_write_at(OutputFile& out, uint64_t offset, const uint8_t* data, size_t n) {
    bool stream = out.way == OutputWay::stream;
    while (n > 0 && !out.failed) {
        size_t want = std::min<size_t>(n, SSIZE_MAX);
        ssize_t w = stream ? ::write(out.fd, data, want) : ::pwrite(out.fd, data, want, off_t(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            out.failed = true;
            break;
        }
        data += w;
        n -= size_t(w);
        offset += uint64_t(w);
        out.size = std::max(out.size, offset);
    }
    return !out.failed;
}

bool output_write(OutputFile& out, const uint8_t* data, size_t n) { return output_write_at(out, out.size, data, n); }

bool output_resize(OutputFile& out, uint64_t size) {
    if (!out.failed && ::ftruncate(out.fd, off_t(size)) != 0) out.failed = true;
    if (!out.failed) out.size = size;
    return !out.failed;
}

void output_reserve(OutputFile& out, uint64_t bytes) {
    if (out.way != OutputWay::stream && bytes > 0 && bytes <= uint64_t(INT64_MAX))
        (void)::fallocate(out.fd, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes));
}

namespace {

// Gives the unnamed file the target's name: linked straight to it where the name is free, else
// linked beside it and renamed over it. A signal that ends the run cannot part the two steps.
bool name_unnamed(OutputFile& out) {
    const OutputTarget& t = out.target;
    std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
    bool ok = !t.exists && ::linkat(AT_FDCWD, proc.c_str(), t.dir_fd, t.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    for (int attempt = 0; !ok && attempt < 100; ++attempt) {
        std::string temp = temp_name(t.name);
        int slot = pending_add(t.dir_fd, temp, PendingKind::file);
        if (slot < 0) break;
        bool linked;
        {
            CommitSequence listed;
            linked = ::linkat(AT_FDCWD, proc.c_str(), t.dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
            ok = linked && ::renameat(t.dir_fd, temp.c_str(), t.dir_fd, t.name.c_str()) == 0;
            if (linked && !ok) ::unlinkat(t.dir_fd, temp.c_str(), 0);
        }
        int saved = errno;
        pending_drop(slot);
        errno = saved;
        if (!linked && errno == EEXIST) continue;
        break;
    }
    return ok;
}

void sync_directory(const OutputTarget& t) {
    int fd = ::openat(t.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The rename is done either way: a directory that cannot be synced is no reason to fail.
    static_cast<void>(::fsync(fd) == 0);
    ::close(fd);
}

}  // namespace

bool output_commit(OutputFile& out) {
    close_pipe(out);
    bool ok = !out.failed;
    if (out.way == OutputWay::replace) {
        if (ok && out.sync && ::fdatasync(out.fd) != 0) ok = false;
        if (out.temp.empty()) {
            ok = ok && name_unnamed(out);
            if (::close(out.fd) != 0) ok = false;
        } else {
            if (::close(out.fd) != 0) ok = false;
            {
                CommitSequence renamed;
                if (ok && ::renameat(out.target.dir_fd, out.temp.c_str(), out.target.dir_fd, out.target.name.c_str()) != 0)
                    ok = false;
                if (!ok) ::unlinkat(out.target.dir_fd, out.temp.c_str(), 0);
            }
            pending_drop(out.pending);
            out.pending = -1;
        }
        if (ok && out.sync) sync_directory(out.target);
    } else if (::close(out.fd) != 0) {
        ok = false;
    }
    out.fd = -1;
    out.temp.clear();
    output_release(out.target);
    return ok;
}

void output_discard(OutputFile& out) {
    close_pipe(out);
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    if (!out.temp.empty()) {
        ::unlinkat(out.target.dir_fd, out.temp.c_str(), 0);
        pending_drop(out.pending);
    }
    out.pending = -1;
    out.temp.clear();
    output_release(out.target);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0 || target.dir_fd >= 0 || pipe_fds[0] >= 0) output_discard(*this);
        target = std::move(other.target);
        way = other.way;
        fd = other.fd;
        temp = std::move(other.temp);
        pending = other.pending;
        size = other.size;
        sync = other.sync;
        failed = other.failed;
        pipe_fds[0] = other.pipe_fds[0];
        pipe_fds[1] = other.pipe_fds[1];
        other.fd = other.pending = other.pipe_fds[0] = other.pipe_fds[1] = -1;
        other.temp.clear();
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd >= 0 || target.dir_fd >= 0 || pipe_fds[0] >= 0) output_discard(*this);
}

namespace {

// A new file by a temporary name beside its target, ready to be renamed in with others.
bool give_temporary_name(OutputFile& out) {
    if (!out.temp.empty()) return true;
    const OutputTarget& t = out.target;
    std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = temp_name(t.name);
        int slot = pending_add(t.dir_fd, temp, PendingKind::file);
        if (slot < 0) return false;
        bool linked;
        {
            CommitSequence listed;
            linked = ::linkat(AT_FDCWD, proc.c_str(), t.dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }
        if (linked) {
            out.temp = temp;
            out.pending = slot;
            return true;
        }
        int saved = errno;
        pending_drop(slot);
        errno = saved;
        if (errno != EEXIST) return false;
    }
    return false;
}

// One output of a group on its way in: where the old target went, to be put back or removed.
struct Exchange {
    OutputFile* out;
    bool swapped = false;  // the old target now lies at out->temp (renamed or exchanged)
    std::string aside = {};  // or linked here, where the file system cannot exchange
    bool done = false;
};

bool exchange_in(Exchange& e) {
    const OutputTarget& t = e.out->target;
    const char* temp = e.out->temp.c_str();
    const char* name = t.name.c_str();
    // What has the name now: an exchange would take a folder aside as readily as the old file.
    struct stat now;
    bool exists = ::fstatat(t.dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(now.st_mode)) {
        errno = EISDIR;
        return false;
    }
    unsigned how = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(t.dir_fd, temp, t.dir_fd, name, how) == 0) {
        e.swapped = exists;
        return e.done = true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (!exists) return e.done = ::renameat(t.dir_fd, temp, t.dir_fd, name) == 0;
    for (int attempt = 0; attempt < 100 && e.aside.empty(); ++attempt) {
        std::string aside = temp_name(t.name);
        if (::linkat(t.dir_fd, name, t.dir_fd, aside.c_str(), 0) == 0)
            e.aside = aside;
        else if (errno != EEXIST)
            return false;
    }
    if (e.aside.empty()) return false;
    if (::renameat(t.dir_fd, temp, t.dir_fd, name) == 0) return e.done = true;
    int saved = errno;
    ::unlinkat(t.dir_fd, e.aside.c_str(), 0);
    e.aside.clear();
    errno = saved;
    return false;
}

// Puts the old target back where exchange_in took it away; the new file goes back to its temporary.
void put_back(Exchange& e) {
    const OutputTarget& t = e.out->target;
    const char* temp = e.out->temp.c_str();
    const char* name = t.name.c_str();
    if (e.swapped)
        ::renameat2(t.dir_fd, temp, t.dir_fd, name, RENAME_EXCHANGE);
    else if (!e.aside.empty())
        ::renameat(t.dir_fd, e.aside.c_str(), t.dir_fd, name);  // the new file goes with its name
    else
        ::renameat(t.dir_fd, name, t.dir_fd, temp);
    e.aside.clear();
    e.swapped = e.done = false;
}

}  // namespace

bool output_commit_together(OutputFile* const* outs, size_t count, size_t* failed, const std::function<bool()>& with) {
    bool ok = true;
    size_t failure = count;
    std::vector<Exchange> group;
    for (size_t k = 0; k < count; ++k) {
        OutputFile& out = *outs[k];
        if (out.way != OutputWay::replace) continue;
        close_pipe(out);
        bool ready = !out.failed && (!out.sync || ::fdatasync(out.fd) == 0) && give_temporary_name(out);
        if (::close(out.fd) != 0) ready = false;
        out.fd = -1;
        if (ok && !ready) failure = k;
        ok = ok && ready;
        group.push_back({&out});
    }
    if (ok) {
        CommitSequence renames;
        for (Exchange& e : group) {
            if (!exchange_in(e)) {
                int saved = errno;
                for (Exchange& back : group)
                    if (back.done) put_back(back);
                errno = saved;
                failure = size_t(std::find(outs, outs + count, e.out) - outs);
                ok = false;
                break;
            }
        }
        if (ok && with && !with()) {
            int saved = errno;
            for (Exchange& back : group)
                if (back.done) put_back(back);
            errno = saved;
            failure = count;
            ok = false;
        }
    }
    // The old targets (or, after a failure, the new files) are what is left at the temporary names.
    for (Exchange& e : group) {
        OutputFile& out = *e.out;
        if (!e.aside.empty()) ::unlinkat(out.target.dir_fd, e.aside.c_str(), 0);
        if (ok && out.sync) sync_directory(out.target);
        int saved = errno;
        output_discard(out);
        errno = saved;
    }
    for (size_t k = 0; k < count; ++k) {
        OutputFile& out = *outs[k];
        if (out.way == OutputWay::replace) continue;
        if (ok && !output_commit(out)) {
            failure = k;
            ok = false;
        }
        output_discard(out);
    }
    if (failed) *failed = failure;
    return ok;
}

namespace {

constexpr size_t kPipeBytes = 256 << 10;

// Moves what the pipe holds into the output at `at`; a failure is the output's.
void drain_pipe(OutputFile& out, off_t& at, size_t n) {
    while (n > 0 && !out.failed) {
        ssize_t w = ::splice(out.pipe_fds[0], nullptr, out.fd, &at, n, SPLICE_F_MOVE);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            out.failed = true;
        else
            n -= size_t(w);
    }
    out.size = std::max(out.size, uint64_t(at));
}

// Splices [from, from + count) of `in` to the same offsets of the output through a pipe of
// 256 KiB, where the kernel can, and returns what is left. The output then gets its pages 256 KiB
// a write, which the page cache keeps in large folios: marking them afterwards through a mapping
// takes a fault a folio, far fewer than after the 64 KiB writes of copy_file_range's own pipe.
// Why not larger: docs/speed.md.
uint64_t splice_in_kernel(OutputFile& out, const InputFile& in, uint64_t& from, uint64_t count) {
    if (out.pipe_fds[0] < 0) {
        if (::pipe2(out.pipe_fds, O_CLOEXEC) != 0) return count;
        ::fcntl(out.pipe_fds[1], F_SETPIPE_SZ, int(kPipeBytes));  // a smaller pipe only makes more calls
    }
    off_t at = off_t(from), to = off_t(from);
    while (count > 0 && !out.failed) {
        ssize_t n = ::splice(in.fd, &at, out.pipe_fds[1], nullptr, size_t(std::min<uint64_t>(count, kPipeBytes)),
                             SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // Refused (file systems that cannot) or at the input's end: the caller finds out which.
        if (n <= 0) break;
        drain_pipe(out, to, size_t(n));
        count -= uint64_t(n);
    }
    from = uint64_t(at);
    return count;
}

// The data in [at, end) of `in` that comes first, as [first, last): holes before it are skipped.
// Where the file system cannot tell, all is data. False where the input ends before `end`.
bool next_data(const InputFile& in, uint64_t at, uint64_t end, uint64_t& first, uint64_t& last) {
    off_t data = ::lseek(in.fd, off_t(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {  // a hole up to the end of the file
        struct stat st;
        first = last = end;
        return ::fstat(in.fd, &st) == 0 && uint64_t(st.st_size) >= end;
    }
    first = data < 0 ? at : std::min<uint64_t>(uint64_t(data), end);
    off_t hole = data < 0 ? -1 : ::lseek(in.fd, data, SEEK_HOLE);
    last = hole < 0 ? end : std::min<uint64_t>(uint64_t(hole), end);
    return true;
}

}  // namespace

bool output_copy(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count) {
    off_t position = ::lseek(in.fd, 0, SEEK_CUR);  // SEEK_DATA moves it; put back at the end
    uint64_t at = from, end = from + count;
    while (at < end && !out.failed) {
        uint64_t first, last;
        if (!next_data(in, at, end, first, last)) {
            out.failed = true;  // the input ended before its data did
            break;
        }
        uint64_t left = splice_in_kernel(out, in, first, last - first);
        if (left > 0 && !out.failed) output_copy_by_reading(out, in, first, left);
        at = last;
    }
    if (position >= 0) ::lseek(in.fd, position, SEEK_SET);
    return !out.failed;
}

void input_next_data(const InputFile& in, uint64_t at, uint64_t& first, uint64_t& last) {
    off_t position = ::lseek(in.fd, 0, SEEK_CUR);  // SEEK_DATA moves it
    off_t data = ::lseek(in.fd, off_t(at), SEEK_DATA);
    struct stat st;
    first = at;
    last = UINT64_MAX;
    if (data < 0 && errno == ENXIO && ::fstat(in.fd, &st) == 0) {  // a hole up to the end, or past the end
        first = last = std::max<uint64_t>(uint64_t(st.st_size), at);
    } else if (data >= 0) {
        first = std::max<uint64_t>(uint64_t(data), at);
        off_t hole = ::lseek(in.fd, data, SEEK_HOLE);
        if (hole >= 0) last = std::max<uint64_t>(uint64_t(hole), first);
    }
    if (position >= 0) ::lseek(in.fd, position, SEEK_SET);
}

bool output_copy_by_reading(OutputFile& out, const InputFile& in, uint64_t from, uint64_t count) {
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(count, 1 << 20)));
    while (count > 0 && !out.failed) {
        ssize_t n = ::pread(in.fd, chunk.data(), size_t(std::min<uint64_t>(count, chunk.size())), off_t(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.failed = true;  // the input ended before its data did
            break;
        }
        output_write_at(out, from, chunk.data(), size_t(n));
        from += uint64_t(n);
        count -= uint64_t(n);
    }
    return !out.failed;
}

DataRead output_receive(OutputFile& out, InputFile& in, uint64_t at, uint64_t count) {
    uint64_t got = 0;
    off_t to = off_t(at);
    bool by_splice = true;  // a FIFO is a pipe: straight into the file
    std::vector<uint8_t> chunk;
    while (got < count) {
        size_t want = size_t(std::min<uint64_t>(count - got, kPipeBytes));
        ssize_t n;
        if (by_splice && !out.failed) {
            n = ::splice(in.fd, nullptr, out.fd, &to, want, SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                by_splice = false;  // not a pipe, or the file refused: the buffer finds out which
                continue;
            }
        } else {
            if (chunk.empty()) chunk.resize(kPipeBytes);
            n = ssize_t(read_up_to(in.fd, chunk.data(), want));
            output_write_at(out, at + got, chunk.data(), size_t(n));  // once failed, only read on
        }
        if (n <= 0) break;
        got += uint64_t(n);
        out.size = std::max(out.size, at + got);
    }
    return got == count ? DataRead::ok : DataRead::short_data;
}

bool output_map(OutputFile& out, uint64_t offset, uint64_t length, OutputMapping& map) {
    map = OutputMapping{};
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    uint64_t lead = offset % page;
    if (out.failed || out.way == OutputWay::stream || length == 0 || length > SIZE_MAX - lead) return false;
    void* p = ::mmap(nullptr, size_t(lead + length), PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, off_t(offset - lead));
    if (p == MAP_FAILED) return false;
    // A fault reads no more than its page: a mark in a hole then allocates that page alone, not
    // the large folio that read-ahead would have filled around it.
    ::madvise(p, size_t(lead + length), MADV_RANDOM);
    map.bytes = static_cast<uint8_t*>(p) + lead;
    map.length = size_t(length);
    map.lead = size_t(lead);
    return true;
}

void output_unmap(OutputMapping& map) {
    if (map.bytes) ::munmap(map.bytes - map.lead, map.lead + map.length);
    map = OutputMapping{};
}
