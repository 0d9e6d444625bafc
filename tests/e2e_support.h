// Helpers for end-to-end tests: the real centremark binary in a temporary directory, standard input
// at end of file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "array_files.h"

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kPrompt = "\nPulse ENTER para seguir\n";

struct Outcome {
    int status = -1;
    std::string console;
};

// Faults to inflict on one run of the tool.
struct RunOptions {
    std::vector<std::pair<int, rlim_t>> limits = {};  // setrlimit in the child, soft and hard
    bool ignore_sigxfsz = false;                 // else SIGXFSZ keeps its default: the process dies
    std::function<bool()> kill_when = {};        // polled every millisecond; true sends SIGKILL
};

// Built once more with this set to 1: every run then gets its image through a FIFO, which the tool
// can only read as a stream, so the whole table also runs through that path.
#ifndef E2E_IMAGE_THROUGH_FIFO
#define E2E_IMAGE_THROUGH_FIFO 0
#endif

// For one run, puts a FIFO fed with the image file's bytes in the file's place, and the file back
// afterwards. Only a regular image file that is not also the output is handed over so.
class ImageThroughFifo {
public:
    ImageThroughFifo(const std::vector<std::string>& args, bool enabled) {
        if (!enabled || args.size() < 8) return;
        std::string directory = args[3];
        std::replace(directory.begin(), directory.end(), '*', ' ');
        std::string image = directory + args[5];
        struct stat st;
        if (args[5] == args[7] || lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        std::ifstream in(image, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        bytes_ = bytes.str();
        mode_ = st.st_mode & 07777;
        if (unlink(image.c_str()) != 0 || mkfifo(image.c_str(), mode_) != 0) return;
        path_ = image;
        writer_ = fork();
        if (writer_ == 0) {
            signal(SIGPIPE, SIG_IGN);  // the tool stops reading where the data ends
            int fd = open(image.c_str(), O_WRONLY);
            for (size_t at = 0; fd >= 0 && at < bytes_.size();) {
                ssize_t n = write(fd, bytes_.data() + at, bytes_.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            _exit(0);
        }
    }
    ~ImageThroughFifo() {
        if (path_.empty()) return;
        if (writer_ > 0) {
            kill(writer_, SIGKILL);  // the tool has ended: whatever is left to write goes nowhere
            waitpid(writer_, nullptr, 0);
        }
        unlink(path_.c_str());
        std::ofstream(path_, std::ios::binary) << bytes_;
        chmod(path_.c_str(), mode_);
    }

private:
    std::string path_, bytes_;
    mode_t mode_ = 0;
    pid_t writer_ = -1;
};

inline Outcome run_tool(const std::vector<std::string>& args, bool image_through_fifo = E2E_IMAGE_THROUGH_FIFO,
                        const RunOptions& options = {}) {
    ImageThroughFifo fifo(args, image_through_fifo);
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        for (const auto& [resource, value] : options.limits) {
            rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
        signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);  // an ignored signal stays so across exec
        std::vector<char*> argv{const_cast<char*>(CENTREMARK_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CENTREMARK_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    Outcome o;
    char buffer[4096];
    bool killed = false;
    for (;;) {
        if (options.kill_when && !killed) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1) == 0) {
                if (options.kill_when()) killed = kill(pid, SIGKILL) == 0;
                continue;
            }
        }
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        o.console.append(buffer, size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

class EndToEnd : public ::testing::Test {
public:
    void SetUp() override {
        char name[] = "/tmp/centremark-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    void write_file(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }

    std::optional<std::string> read_file(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    Outcome run(const std::string& half_length, const std::string& image = "img.arr",
                const std::string& centres = "cen.arr", const std::string& output = "out.arr") const {
        return run_tool({"x", "2", "1", dir + "/", half_length, image, centres, output});
    }

    std::string dir;
};

}  // namespace e2e
