#include "review/same_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "review/output_kind.h"

namespace {

// What a path leads to: the file (device, inode), or for a file still to be made its folder and
// its name.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for an existing file
    bool operator<(const FileKey& o) const { return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name); }
};

std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// False when the path cannot be known (a folder that cannot be searched, a loop of links): the run
// then fails on it by itself.
bool key_of(std::string path, FileKey& key) {
    for (int links = 0; links < 40; ++links) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            key = {st.st_dev, st.st_ino, ""};
            return true;
        }
        if (errno != ENOENT) return false;
        // A link to a file still to be made leads to its target's place.
        char target[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n >= 0) {
            std::string to(target, size_t(n));
            path = to[0] == '/' ? to : folder_of(path) + "/" + to;
            continue;
        }
        std::string folder = folder_of(path), name = path.substr(path.find_last_of('/') + 1);
        if (name.empty() || name == "." || name == ".." || ::stat(folder.c_str(), &st) != 0) return false;
        key = {st.st_dev, st.st_ino, name};
        return true;
    }
    return false;
}

// Standard input or output: the file it is, when it is a regular file.
bool key_of_stream(int fd, FileKey& key) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    key = {st.st_dev, st.st_ino, ""};
    return true;
}

struct Use {
    std::string path;
    std::string what;  // "the picture of a.png", "the output of a.png"
};

// An output that is an input, or two outputs that are one file. The inputs and outputs found go
// into the maps.
std::string same_files(const std::vector<ReviewJob>& jobs, const std::string& manifest, std::map<FileKey, Use>& inputs,
                       std::map<FileKey, Use>& outputs) {
    auto add_input = [&](const std::string& path, const std::string& what) {
        FileKey key;
        if (path == "-" ? key_of_stream(0, key) : key_of(path, key)) inputs.emplace(key, Use{path, what});
    };
    if (!manifest.empty()) add_input(manifest, "the manifest");
    for (const ReviewJob& job : jobs) {
        add_input(job.image, "a picture");
        if (!job.centres.empty()) add_input(job.centres, "the table of " + job.image);
        if (!job.labels.empty()) add_input(job.labels, "the label image of " + job.image);
        if (!job.truth.empty()) add_input(job.truth, "the truth of " + job.image);
    }
    const FileKey standard_output{0, 0, "-"};
    for (const ReviewJob& job : jobs) {
        for (const std::string* path : {&job.output, &job.report, &job.metrics}) {
            if (path->empty()) continue;
            const std::string what = (path == &job.report    ? "the report of "
                                      : path == &job.metrics ? "the metrics of "
                                                             : "the review of ") +
                                     job.image;
            std::vector<FileKey> keys;
            FileKey key;
            if (*path == "-") {
                keys.push_back(standard_output);
                if (key_of_stream(1, key)) keys.push_back(key);
            } else if (key_of(*path, key)) {
                keys.push_back(key);
            }
            for (const FileKey& k : keys) {
                if (auto in = inputs.find(k); in != inputs.end())
                    return *path + " (" + what + ") would replace " + in->second.path + " (" + in->second.what +
                           "): an output cannot be one of the inputs";
                auto [out, fresh] = outputs.emplace(k, Use{*path, what});
                if (!fresh)
                    return out->second.path + " (" + out->second.what + ") and " + *path + " (" + what +
                           ") are one file: two outputs cannot be written to it";
            }
        }
    }
    return "";
}

// An output that is a folder now is replaced whole: no input may lie inside it.
std::string input_inside_output(const std::map<FileKey, Use>& inputs, const std::map<FileKey, Use>& outputs) {
    std::vector<std::pair<std::string, const Use*>> real_inputs;
    for (const auto& [key, use] : inputs)
        if (char* real = ::realpath(use.path.c_str(), nullptr)) {
            real_inputs.emplace_back(real, &use);
            std::free(real);
        }
    for (const auto& [key, use] : outputs) {
        struct stat st;
        if (key.name.empty() && use.path != "-" && ::stat(use.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            if (char* real = ::realpath(use.path.c_str(), nullptr)) {
                std::string folder = std::string(real) + "/";
                std::free(real);
                for (const auto& [path, in] : real_inputs)
                    if (path.compare(0, folder.size(), folder) == 0)
                        return use.path + " (" + use.what + ") would replace the folder that holds " + in->path + " (" +
                               in->what + "): an output cannot be one of the inputs";
            }
    }
    return "";
}

// A folder output (new or not) is written whole: no other output may lie inside it.
std::string output_inside_folder(const std::vector<ReviewJob>& jobs) {
    struct Place {
        std::string at;  // absolute, the links of what exists followed
        Use use;
        bool folder;
    };
    std::vector<Place> places;
    for (const ReviewJob& job : jobs)
        for (const std::string* path : {&job.output, &job.report}) {
            if (path->empty() || *path == "-") continue;
            std::error_code failed;
            std::string at = std::filesystem::weakly_canonical(std::filesystem::absolute(*path, failed), failed).string();
            OutputKind kind = choose_output(*path).kind;
            if (!failed)
                places.push_back({at, {*path, (path == &job.report ? "the report of " : "the review of ") + job.image},
                                  path == &job.output && (kind == OutputKind::zoom || kind == OutputKind::frames)});
        }
    for (const Place& folder : places) {
        if (!folder.folder) continue;
        std::string inside = folder.at.back() == '/' ? folder.at : folder.at + "/";
        for (const Place& other : places)
            if (&other != &folder && other.at.compare(0, inside.size(), inside) == 0)
                return other.use.path + " (" + other.use.what + ") would be written inside " + folder.use.path + " (" +
                       folder.use.what + "), a folder that is written whole: two outputs cannot be written to it";
    }
    return "";
}

}  // namespace

std::string outputs_overlap(const std::vector<ReviewJob>& jobs, const std::string& manifest) {
    std::map<FileKey, Use> inputs, outputs;
    if (std::string why = same_files(jobs, manifest, inputs, outputs); !why.empty()) return why;
    if (std::string why = input_inside_output(inputs, outputs); !why.empty()) return why;
    return output_inside_folder(jobs);
}
