/*
 * New files and folders are created relative to an open folder descriptor, and a name already
 * there is an error. A failure becomes text made of the name, the step and errno's message;
 * NewFile keeps it until finish(), so the writes between need no checks of their own.
 * copy_folder() builds on these calls and recurses with longer relative names. run_parallel()
 * shares indexes out among pool threads, and folder_refusal() judges an output name beforehand.
 */
#include "pyramid/files.h"

#include "platform/folder.h"
#include "platform/pool.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Where errno was cleared and the call did not set it, the text is "failed" rather than the
// message of an older error.
std::string reason() { return errno ? std::strerror(errno) : "failed"; }

// Replaces what `bytes` held. clear() keeps the capacity, so copy_folder() can use one buffer for
// file after file.
bool read_whole(const std::string& path, std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes.clear();
    uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // Zero marks the end of the file, a negative count a read error.
            return n == 0;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace

NewFile::NewFile(int dir_fd, std::string name) : name_(std::move(name)) {
    errno = 0;
    // O_EXCL fails on a name that exists, even as a symbolic link, so nothing is overwritten.
    fd_ = ::openat(dir_fd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = name_ + ": cannot create: " + reason();
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool NewFile::write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    // write() may take less than it was given: if it takes 60 of 100 bytes, p moves on by 60 and
    // 40 remain. After an earlier failure the loop does not start.
    while (ok() && n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error_ = name_ + ": cannot write: " + reason();
            break;
        }
        p += w;
        n -= size_t(w);
    }
    return ok();
}

bool NewFile::finish(std::string& error) {
    if (fd_ >= 0) {
        int fd = fd_;
        // Given up before the close, so that the destructor cannot close the same number again
        // when it may belong to another file.
        fd_ = -1;
        errno = 0;
        // Some file systems report a failed write only at the close. An earlier error is kept in
        // preference to this one.
        if (::close(fd) != 0 && error_.empty()) error_ = name_ + ": cannot write: " + reason();
    }
    if (error_.empty()) return true;
    error = error_;
    return false;
}

bool write_new_file(int dir_fd, const std::string& name, const void* data, size_t n, std::string& error) {
    NewFile file(dir_fd, name);
    // The result can be dropped: an error from opening or writing stays in `file`, and finish()
    // returns it.
    file.write(data, n);
    return file.finish(error);
}

bool make_folder(int dir_fd, const std::string& name, std::string& error) {
    errno = 0;
    if (::mkdirat(dir_fd, name.c_str(), 0755) == 0) return true;
    error = name + ": cannot create the folder: " + reason();
    return false;
}

bool copy_folder(const std::string& from, int dir_fd, const std::string& name, std::string& error) {
    DIR* dir = ::opendir(from.c_str());
    if (!dir) {
        error = from + ": cannot read the folder: " + reason();
        return false;
    }
    bool ok = make_folder(dir_fd, name, error);
    std::vector<uint8_t> bytes;
    while (ok) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) break;
        std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        std::string source = from + "/" + entry;
        struct stat st;
        // stat() follows links, so a link to a file is copied as that file's content.
        if (::stat(source.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ok = copy_folder(source, dir_fd, name + "/" + entry, error);
        } else if (S_ISREG(st.st_mode)) {
            if (!read_whole(source, bytes)) {
                error = source + ": cannot read: " + reason();
                ok = false;
            } else {
                ok = write_new_file(dir_fd, name + "/" + entry, bytes.data(), bytes.size(), error);
            }
        }
    }
    ::closedir(dir);
    return ok;
}

// Each thread draws its next index from one counter, so a slow item does not hold up the others.
// After a failure no new index is handed to fn, but calls already running finish.
bool run_parallel(size_t n, unsigned threads, const std::function<bool(size_t, std::string&)>& fn, std::string& error) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    auto work = [&] {
        std::string why;
        for (size_t k; !failed && (k = next++) < n;) {
            bool ok = false;
            try {
                ok = fn(k, why);
            } catch (...) {
                why = exception_text(std::current_exception());
            }
            if (!ok) {
                std::lock_guard lock(mutex);
                // exchange() tells the first failure from later ones, so a later one cannot
                // replace its text.
                if (!failed.exchange(true)) error = why;
            }
        }
    };
    // For n = 3 and threads = 8 this is 3: the caller and two workers. threads = 0 counts as 1.
    unsigned count = unsigned(std::min<size_t>(std::max(1u, threads), n));
    TaskGroup workers;  // this thread and up to count - 1 of the pool's, as many as it can give
    for (unsigned i = 1; i < count && workers.start(work); ++i) {
    }
    work();
    // The workers use this function's locals by reference, so they must end before it returns.
    workers.wait();
    return !failed;
}

std::string folder_refusal(const std::string& path) {
    OutputTarget t;
    if (!folder_locate(path, t)) {
        // Only ENOTDIR is refused here; other failures to locate the path give an empty result.
        return errno == ENOTDIR ? path + " exists and is not a folder: remove it or choose another name" : "";
    }
    struct stat st;
    // A new name passes; an existing folder passes only if its marker is a regular file, not a
    // link.
    bool ours = !t.exists || (::fstatat(t.dir_fd, (t.name + "/" + kFolderMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(st.st_mode));
    output_release(t);
    return ours ? "" : path + " is a folder that no review wrote: it is left alone; choose another name";
}
