// Files written into a folder that is being built: each created new, written whole, closed and
// checked. The folder itself belongs to its owner, which removes it when it is not committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Creates `name` (relative to `dir_fd`, new) with `n` bytes.
bool write_new_file(int dir_fd, const std::string& name, const void* data, size_t n, std::string& error);

// The same a piece at a time, for a file too large to hold whole: every write checked, then the
// close. The destructor closes a file that was not finished (the folder is then discarded).
class NewFile {
public:
    NewFile(int dir_fd, std::string name);
    ~NewFile();
    bool ok() const { return fd_ >= 0 && error_.empty(); }
    bool write(const void* data, size_t n);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    bool finish(std::string& error);

private:
    int fd_ = -1;
    std::string name_, error_;
};
bool make_folder(int dir_fd, const std::string& name, std::string& error);
// Copies the regular files of the folder `from` (recursively) to `name` under `dir_fd`.
bool copy_folder(const std::string& from, int dir_fd, const std::string& name, std::string& error);

// Runs fn(0) .. fn(n - 1) on up to `threads` threads; the first false (with its error) wins.
bool run_parallel(size_t n, unsigned threads, const std::function<bool(size_t, std::string&)>& fn, std::string& error);

// Why `path` cannot be a folder output (an existing file, or a folder that no review wrote), or
// empty: checked before anything is read, so that such a name is a usage error.
std::string folder_refusal(const std::string& path);
