// Files written into a folder that is being built: each created new, written whole, closed and
// checked. The folder itself belongs to its owner, which removes it when it is not committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Creates `name` (relative to `dir_fd`, new) with `n` bytes.
bool write_new_file(int dir_fd, const std::string& name, const void* data, size_t n, std::string& error);
bool make_folder(int dir_fd, const std::string& name, std::string& error);
// Copies the regular files of the folder `from` (recursively) to `name` under `dir_fd`.
bool copy_folder(const std::string& from, int dir_fd, const std::string& name, std::string& error);

// Runs fn(0) .. fn(n - 1) on up to `threads` threads; the first false (with its error) wins.
bool run_parallel(size_t n, unsigned threads, const std::function<bool(size_t, std::string&)>& fn, std::string& error);

// A folder output: built beside its target under a temporary name, then exchanged with the old
// folder (renameat2 RENAME_EXCHANGE; where that is refused, the old one renamed aside and the new
// one renamed in) and the old one removed. Only a folder that carries `marker` is replaced.
struct FolderOutput {
    std::string path;  // the target
    std::string temp;  // the folder being built
    int fd = -1;       // of `temp`
};
// Why `path` cannot be a folder output (an existing file, or a folder without `marker`), or empty.
std::string folder_refusal(const std::string& path, const std::string& marker);
bool folder_begin(const std::string& path, FolderOutput& out, std::string& error);
bool folder_commit(FolderOutput& out, std::string& error);
// Removes the folder being built; the target stays as it was.
void folder_discard(FolderOutput& out);
// Removes a folder and everything in it.
void remove_tree(const std::string& path);
