// A folder output (a review folder, a folder of frames): written beside its target under a
// temporary name, then exchanged with the old folder in one rename. Until the commit the old
// folder stays as it was; a failure, a discard, the owner going away or an ending signal removes
// the new folder.
//
//   OutputFolder folder;
//   if (!folder_create("slide.zoom", folder)) ...          // status 2 where it names another folder
//   OutputFile page;
//   folder_add_file(folder, "index.html", page);  ...  output_commit(page);
//   folder_add_file(folder, "tiles/0/0_0.png", tile); ...
//   if (!folder_commit(folder)) ...                         // the old folder is still there
#pragma once

#include <cstddef>
#include <string>

#include "platform/fileio.h"

// The file every folder output carries: only a folder holding it may be replaced.
constexpr const char kFolderMarker[] = ".centremark-output";

// The owner of one folder output; not committed means removed. Moved, never copied.
struct OutputFolder {
    OutputTarget target;  // where the folder goes; `exists`: an earlier folder output, marked
    std::string temp;     // the new folder's name beside it
    int fd = -1;          // the new folder (O_PATH), where its files are made
    int pending = -1;     // its entry in the table of pending outputs

    OutputFolder() = default;
    OutputFolder(OutputFolder&& other) noexcept { *this = std::move(other); }
    OutputFolder& operator=(OutputFolder&& other) noexcept;
    ~OutputFolder();
};

enum class FolderRefusal {
    none,
    not_ours,    // an existing folder without the marker: never replaced
    not_folder,  // something other than a folder has the name
    not_removable,  // another user's folder (or one we may not empty): the old one could not go
    failed,      // errno says why
};

// Makes the new folder (with its marker) beside `path`; a trailing slash is allowed.
FolderRefusal folder_create(const std::string& path, OutputFolder& folder);
// What folder_create would say of `path`, nothing made (`failed` only where it cannot be found).
FolderRefusal folder_check(const std::string& path);

// A file in the new folder at `name` (a relative path; its folders made as needed), written and
// committed into the folder as any output file is (output_commit).
bool folder_add_file(const OutputFolder& folder, const std::string& name, OutputFile& file);

// Exchanges the new folder with the old one (renameat2 RENAME_EXCHANGE; where the file system
// refuses it, the old one renamed aside, the new one in), then removes the old one. On failure the
// old folder is as it was and the new one is removed.
bool folder_commit(OutputFolder& folder);
// The folder and files that belong with it (its report) committed together, as
// output_commit_together commits files: the files go in, then the folder; a failure of any leaves
// every old one. `failed`: the index of the file that failed, or `count` for the folder.
bool folder_commit_with(OutputFolder& folder, OutputFile* const* outs, size_t count, size_t* failed = nullptr);
void folder_discard(OutputFolder& folder);

// Why `path` cannot be a folder output (an existing file, or a folder that no review wrote), or
// empty: checked before anything is read, so that such a name is a usage error.
std::string folder_refusal(const std::string& path);

// Files written into a folder that is being built (OutputFolder::fd, or a folder below it): each
// created new, written whole, closed and checked. The folder itself belongs to its owner, which
// removes it when it is not committed.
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
