/*
 * Builds an output folder under a temporary name beside its target and puts it in place with
 * renames, so that an old folder is replaced as a whole. folder_create makes and marks the new
 * folder, folder_add_file opens outputs inside it, and a commit swaps it in and removes the old
 * one; folder_discard ends either path. The marker file is what permits replacing an existing
 * folder: it is looked for at the start and again just before the swap. While a temporary folder
 * exists, its name stands in the process's table of pending outputs. The second half holds plain
 * helpers that write new files and copy a folder tree beneath an open directory, reporting errors
 * as text.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/pending.h"

// A folder still held here is discarded first, its temporary directory included. `other` then
// loses its temporary name, descriptor and pending slot, so that its destructor cannot remove what
// now belongs to this object.
OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
    if (this != &other) {
        if (target.dir_fd >= 0) folder_discard(*this);
        target = std::move(other.target);
        temp = std::move(other.temp);
        fd = other.fd;
        pending = other.pending;
        other.temp.clear();
        other.fd = other.pending = -1;
    }
    return *this;
}

OutputFolder::~OutputFolder() {
    if (target.dir_fd >= 0) folder_discard(*this);
}

namespace {

// The marker must itself be a regular file: AT_SYMLINK_NOFOLLOW makes a link of that name count as
// no marker.
bool has_marker(int dir_fd, const std::string& name) {
    struct stat st;
    return ::fstatat(dir_fd, (name + "/" + kFolderMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

// An old folder is removed once the new one is in: one that this process may not empty (another
// user's, in a folder that lets anyone rename it) is refused before anything is written, or it
// would be left beside the new one under a temporary name.
bool removable(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone: nothing to remove
    // Write permission through a group is not enough: the folder must be our own unless we hold
    // CAP_DAC_OVERRIDE.
    if (st.st_uid != ::geteuid() && !has_capability(CAP_DAC_OVERRIDE)) return false;
    // Deleting entries takes write and search permission on the folder. AT_EACCESS asks for the
    // effective ids, which the later removal runs under, where the default would ask for the real
    // ones.
    return ::faccessat(dir_fd, name.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The refusal of an existing target `t`, or none.
FolderRefusal refusal_of(const OutputTarget& t) {
    if (!t.exists) return FolderRefusal::none;
    if (!has_marker(t.dir_fd, t.name)) return FolderRefusal::not_ours;
    return removable(t.dir_fd, t.name) ? FolderRefusal::none : FolderRefusal::not_removable;
}

// O_PATH is enough for a base of further *at calls and needs no read permission on the folder.
// With O_NOFOLLOW a link put in the folder's place fails to open instead of leading elsewhere.
int open_folder(int at, const char* name) { return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

bool write_marker(int folder_fd) {
    OutputTarget t;
    // An OutputTarget closes its dir_fd, so it gets a duplicate and `folder_fd` stays the
    // caller's.
    t.dir_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    t.name = kFolderMarker;
    OutputFile marker;
    return t.dir_fd >= 0 && output_create(std::move(t), marker, false) && output_commit(marker);
}

}  // namespace

// Whatever `folder` held before is discarded. On `failed`, errno tells why; on each refusal
// nothing has been created.
FolderRefusal folder_create(const std::string& path, OutputFolder& folder) {
    folder_discard(folder);
    OutputTarget t;
    if (!folder_locate(path, t)) return errno == ENOTDIR ? FolderRefusal::not_folder : FolderRefusal::failed;
    if (FolderRefusal refused = refusal_of(t); refused != FolderRefusal::none) {
        output_release(t);
        return refused;
    }
    folder.target = std::move(t);
    const OutputTarget& target = folder.target;
    for (int attempt = 0; attempt < 100 && folder.temp.empty(); ++attempt) {
        std::string temp = temp_name(target.name);
        // Listed before it is made, so that the folder never exists without an entry in the table.
        // Where no slot can be had, none is made.
        int slot = pending_add(target.dir_fd, temp, PendingKind::folder);
        if (slot < 0) break;
        bool made;
        {
            CommitSequence listed;
            made = ::mkdirat(target.dir_fd, temp.c_str(), 0777) == 0;
        }
        int saved = errno;
        if (made) {
            folder.temp = temp;
            folder.pending = slot;
        } else {
            pending_drop(slot);
            // A name taken in the meantime is worth another try, up to 100 in all; another error
            // would only repeat itself.
            if (saved != EEXIST) break;
        }
        errno = saved;
    }
    if (!folder.temp.empty()) folder.fd = open_folder(target.dir_fd, folder.temp.c_str());
    // The marker goes in before the caller can add a file, so that a later run recognises the
    // folder as one it may replace.
    if (folder.fd >= 0 && write_marker(folder.fd)) return FolderRefusal::none;
    int saved = errno;
    folder_discard(folder);
    errno = saved;
    return FolderRefusal::failed;
}

// The same refusals as folder_create, with nothing created. The answer can age, which is why
// swap_in looks at the target again.
FolderRefusal folder_check(const std::string& path) {
    OutputTarget t;
    if (!folder_locate(path, t)) return errno == ENOTDIR ? FolderRefusal::not_folder : FolderRefusal::failed;
    FolderRefusal refused = refusal_of(t);
    output_release(t);
    return refused;
}

// Opens an output at `name` below the new folder, making the folders on the way. For "a/b/c.txt"
// the loop makes and enters "a" (at becomes 2), then "b" (at becomes 4), which leaves "c.txt" as
// the target's name. The caller commits `file` itself.
bool folder_add_file(const OutputFolder& folder, const std::string& name, OutputFile& file) {
    OutputTarget t;
    t.dir_fd = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    for (size_t slash; t.dir_fd >= 0 && (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
        std::string part = name.substr(at, slash - at);
        // These parts would climb out of the folder or name no entry; a leading or doubled slash
        // gives the empty one.
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            break;
        }
        // EEXIST is expected, since an earlier file may have made the same folder; if the entry is
        // no real directory, open_folder fails next.
        if (::mkdirat(t.dir_fd, part.c_str(), 0777) != 0 && errno != EEXIST) break;
        int next = open_folder(t.dir_fd, part.c_str());
        ::close(t.dir_fd);
        t.dir_fd = next;
    }
    t.name = name.substr(at);
    // False when the loop stopped with a slash still ahead, or when the last part is no file name,
    // as in "a/".
    bool named = name.find('/', at) == std::string::npos && !t.name.empty() && t.name != "." && t.name != "..";
    if (t.dir_fd >= 0 && named) return output_create(std::move(t), file, false);
    int saved = errno;
    if (t.dir_fd >= 0) ::close(t.dir_fd);
    errno = named ? saved : EINVAL;
    return false;
}

namespace {

// The new folder in its target's place, the old one (if any) then at `old`; under a CommitSequence
// held by the caller.
bool swap_in(OutputFolder& folder, std::string& old, int& old_slot) {
    const OutputTarget& t = folder.target;
    const char* temp = folder.temp.c_str();
    const char* name = t.name.c_str();
    // The folder found at the start may have been replaced since: only a marked one goes.
    struct stat st;
    bool exists = ::fstatat(t.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && (!S_ISDIR(st.st_mode) || !has_marker(t.dir_fd, t.name) || !removable(t.dir_fd, t.name))) {
        errno = EEXIST;
        return false;
    }
    if (!exists) {
        // NOREPLACE keeps a target that appeared after the fstatat from being overwritten. Where
        // the file system lacks the flag, plain renameat can still replace nothing but an empty
        // directory.
        if (::renameat2(t.dir_fd, temp, t.dir_fd, name, RENAME_NOREPLACE) == 0) return true;
        return (errno == EINVAL || errno == ENOSYS) && ::renameat(t.dir_fd, temp, t.dir_fd, name) == 0;
    }
    // The exchange is one step: the target's name never stands empty.
    if (::renameat2(t.dir_fd, temp, t.dir_fd, name, RENAME_EXCHANGE) == 0) {
        old = folder.temp;  // its entry now names the old folder: removed, also by a signal
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Without the exchange it takes two renames, and between them the target's name is absent; the
    // held signals keep the process from being ended there by one of them.
    std::string aside = temp_name(t.name);
    old_slot = pending_add(t.dir_fd, aside, PendingKind::folder);
    bool ok = old_slot >= 0 && ::renameat(t.dir_fd, name, t.dir_fd, aside.c_str()) == 0;
    if (ok && ::renameat(t.dir_fd, temp, t.dir_fd, name) != 0) {
        int saved = errno;
        ::renameat(t.dir_fd, aside.c_str(), t.dir_fd, name);
        errno = saved;
        ok = false;
    }
    // Set on success alone, because end_commit deletes whatever `old` names; after a rollback the
    // old folder is back under its own name.
    if (ok) old = aside;
    return ok;
}

// After the renames: the old folder removed, or the new one where it failed.
bool end_commit(OutputFolder& folder, bool ok, const std::string& old, int old_slot) {
    int saved = errno;
    if (!old.empty()) remove_folder(folder.target.dir_fd, old.c_str());
    pending_drop(old_slot);
    // After an exchange `old` and `temp` are the same name. Clearing it keeps folder_discard from
    // removing anything more, while on failure the name stays and the new folder is removed.
    if (ok) folder.temp.clear();  // renamed in, or the old folder there already removed
    folder_discard(folder);
    errno = saved;
    return ok;
}

}  // namespace

bool folder_commit(OutputFolder& folder) {
    std::string old;  // where the old folder lies once the new one is in
    int old_slot = -1;
    bool ok;
    {
        // The block ends before the old folder is deleted: signals are held for the renames, not
        // for a removal that may take long.
        CommitSequence renames;
        ok = swap_in(folder, old, old_slot);
    }
    return end_commit(folder, ok, old, old_slot);
}

bool folder_commit_with(OutputFolder& folder, OutputFile* const* outs, size_t count, size_t* failed) {
    std::string old;
    int old_slot = -1;
    // Kept apart from `ok`: it stays false when a file fails before the folder's turn, and
    // end_commit then removes the new folder.
    bool in = false;
    bool ok = output_commit_together(outs, count, failed, [&] { return in = swap_in(folder, old, old_slot); });
    // In, and still false: a stream among the files failed at its close, which comes last and
    // cannot be taken back; the folder stays.
    end_commit(folder, in, old, old_slot);
    return ok;
}

// The order matters: removal needs the target's directory descriptor, so that is released
// afterwards, and the pending entry is dropped once the folder is gone. The fields are reset, so a
// second call finds nothing to remove.
void folder_discard(OutputFolder& folder) {
    if (folder.fd >= 0) ::close(folder.fd);
    if (!folder.temp.empty()) remove_folder(folder.target.dir_fd, folder.temp.c_str());
    pending_drop(folder.pending);
    output_release(folder.target);
    folder.temp.clear();
    folder.fd = folder.pending = -1;
}

// The message for a target that must be left alone. Empty also for `failed`, so an empty text does
// not promise that the folder can be created.
std::string folder_refusal(const std::string& path) {
    switch (folder_check(path)) {
    case FolderRefusal::not_folder: return path + " exists and is not a folder: remove it or choose another name";
    case FolderRefusal::not_ours: return path + " is a folder that no review wrote: it is left alone; choose another name";
    case FolderRefusal::not_removable:
        return path + " is another user's review folder, which this user may not remove: it is left alone; choose "
                      "another name";
    case FolderRefusal::none:
    case FolderRefusal::failed: break;
    }
    return "";
}

namespace {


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
            return n == 0;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace

NewFile::NewFile(int dir_fd, std::string name) : name_(std::move(name)) {
    errno = 0;
    // O_EXCL refuses an existing entry, links included. A failure is kept in error_ for finish to
    // hand out.
    fd_ = ::openat(dir_fd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = name_ + ": cannot create: " + errno_text();
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

// A write may take fewer bytes than asked: if 4 of 10 go, the next round offers the remaining 6.
bool NewFile::write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (ok() && n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error_ = name_ + ": cannot write: " + errno_text();
            break;
        }
        p += w;
        n -= size_t(w);
    }
    return ok();
}

// Closing can bring up a write error that write() did not report, so success is known only here;
// the destructor closes silently. An earlier error is kept over the one from close.
bool NewFile::finish(std::string& error) {
    if (fd_ >= 0) {
        int fd = fd_;
        // Cleared before the close, so that the destructor does not close the descriptor again.
        fd_ = -1;
        errno = 0;
        if (::close(fd) != 0 && error_.empty()) error_ = name_ + ": cannot write: " + errno_text();
    }
    if (error_.empty()) return true;
    error = error_;
    return false;
}

bool write_new_file(int dir_fd, const std::string& name, const void* data, size_t n, std::string& error) {
    NewFile file(dir_fd, name);
    // The result can be ignored: finish returns the stored error.
    file.write(data, n);
    return file.finish(error);
}

bool make_folder(int dir_fd, const std::string& name, std::string& error) {
    errno = 0;
    if (::mkdirat(dir_fd, name.c_str(), 0755) == 0) return true;
    error = name + ": cannot create the folder: " + errno_text();
    return false;
}

// Copies the tree `from` to `name` below `dir_fd`, which must not exist yet. The first failure
// ends the copy, and what was already written stays for the caller to deal with.
bool copy_folder(const std::string& from, int dir_fd, const std::string& name, std::string& error) {
    DIR* dir = ::opendir(from.c_str());
    if (!dir) {
        error = from + ": cannot read the folder: " + errno_text();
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
        // stat follows links, so a linked file or folder is copied as its contents. A dangling
        // link is passed over without an error, as are entries that are neither folder nor regular
        // file.
        if (::stat(source.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Both paths grow together: with `from` "x" and `name` "y", the entry "sub" is read
            // from "x/sub" and made as "y/sub", still relative to the same `dir_fd`.
            ok = copy_folder(source, dir_fd, name + "/" + entry, error);
        } else if (S_ISREG(st.st_mode)) {
            if (!read_whole(source, bytes)) {
                error = source + ": cannot read: " + errno_text();
                ok = false;
            } else {
                ok = write_new_file(dir_fd, name + "/" + entry, bytes.data(), bytes.size(), error);
            }
        }
    }
    ::closedir(dir);
    return ok;
}
