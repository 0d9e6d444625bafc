// Helpers for end-to-end tests: the real centremark binary in a temporary directory, standard input
// at end of file.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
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

// A system call the tool gets refused with `error` (by a seccomp filter), as a file system or a
// disk would refuse it: all calls, or those with `flag` set in argument `flag_argument`.
struct Refusal {
    long syscall;
    int error;
    int flag_argument = -1;
    uint32_t flag = 0;
};

// The file systems that take no unnamed file (O_TMPFILE), for the open calls glibc makes.
// (O_TMPFILE is this bit with O_DIRECTORY.)
constexpr uint32_t kTmpfileBit = 020000000;
inline const std::vector<Refusal> kNoUnnamedFiles = {{SYS_openat, EOPNOTSUPP, 2, kTmpfileBit},
                                                     {SYS_open, EOPNOTSUPP, 1, kTmpfileBit}};

// Faults to inflict on one run of the tool.
struct RunOptions {
    std::vector<std::pair<int, rlim_t>> limits = {};  // setrlimit in the child, soft and hard
    bool ignore_sigxfsz = false;                 // else SIGXFSZ keeps its default: the process dies
    std::function<bool()> kill_when = {};        // polled every millisecond; true sends SIGKILL
    // Polled every millisecond too, with the tool's process and the console so far; returns a
    // signal to send it, or 0.
    std::function<int(pid_t, const std::string&)> watch = {};
    size_t console_closed_after = SIZE_MAX;      // bytes read before the console is closed (`| head -c N`)
    bool console_nonblocking = false;            // the tool's standard output set O_NONBLOCK, read slowly
    std::string console_file = {};               // standard output goes to this file instead (/dev/full)
    bool as_nobody = false;                      // run as user and group 65534, no other groups
    // (source, target): the tool runs in a mount namespace of its own with `source` bind-mounted
    // on `target`, as a container volume is.
    std::vector<std::pair<std::string, std::string>> bind_mounts = {};
    std::vector<Refusal> refusals = {};
};

// User 65534 cannot reach a binary under a private build folder: a copy where it can.
inline const std::string& binary_for_nobody() {
    static const std::string path = [] {
        char dir[] = "/tmp/centremark-bin-XXXXXX";
        if (!mkdtemp(dir) || chmod(dir, 0755) != 0) return std::string(CENTREMARK_BIN);
        std::string copy = std::string(dir) + "/centremark";
        std::ifstream in(CENTREMARK_BIN, std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        chmod(copy.c_str(), 0755);
        static std::string remove_at_exit;
        remove_at_exit = dir;
        std::atexit([] { std::filesystem::remove_all(remove_at_exit); });
        return copy;
    }();
    return path;
}

// In the child: a filter that answers the refused calls with their error.
inline bool install_refusals(const std::vector<Refusal>& refusals) {
    if (refusals.empty()) return true;
    std::vector<sock_filter> code = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                                     BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                                     BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    for (const Refusal& r : refusals) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (r.flag_argument < 0) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(r.syscall), 0, 1));
        } else {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(r.syscall), 0, 3));
            code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args[r.flag_argument]))));
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.flag, 0, 1));
        }
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | uint32_t(r.error)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{uint16_t(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In the child: a mount namespace of its own with the bind mounts.
inline bool make_bind_mounts(const std::vector<std::pair<std::string, std::string>>& mounts) {
    if (mounts.empty()) return true;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& [source, target] : mounts)
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    return true;
}

// Whether this process may bind-mount a file in a namespace of its own (root in CI, not in every
// container): tried once in a child.
inline bool can_bind_mount() {
    static const bool can = [] {
        char dir[] = "/tmp/centremark-mount-XXXXXX";
        if (!mkdtemp(dir)) return false;
        std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
        std::ofstream(a) << "a";
        std::ofstream(b) << "b";
        pid_t pid = fork();
        if (pid == 0) _exit(make_bind_mounts({{a, b}}) ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        std::filesystem::remove_all(dir);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return can;
}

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
    // Made here, not in the child: the copy for user 65534 is removed when this process ends.
    const std::string binary = options.as_nobody ? binary_for_nobody() : std::string(CENTREMARK_BIN);
    int out[2];
    if (pipe(out) != 0) return {};
    if (options.console_nonblocking) fcntl(out[1], F_SETFL, O_NONBLOCK);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        int console = options.console_file.empty() ? out[1] : open(options.console_file.c_str(), O_WRONLY);
        dup2(console, 1);
        dup2(out[1], 2);
        close(out[0]);
        for (const auto& [resource, value] : options.limits) {
            rlimit limit{value, value};
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
        signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);  // an ignored signal stays so across exec
        signal(SIGPIPE, SIG_DFL);
        if (!make_bind_mounts(options.bind_mounts) || !install_refusals(options.refusals)) _exit(125);
        std::vector<std::string> command{binary};
        if (options.as_nobody)
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        command.insert(command.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Outcome o;
    char buffer[4096];
    bool killed = false;
    for (;;) {
        if ((options.kill_when || options.watch) && !killed) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 1) == 0) {
                if (options.kill_when && options.kill_when()) killed = kill(pid, SIGKILL) == 0;
                if (int s = options.watch ? options.watch(pid, o.console) : 0) killed = kill(pid, s) == 0;
                continue;
            }
        }
        if (options.console_nonblocking) usleep(200);  // a slow reader: the pipe fills, writes would block
        ssize_t n = read(out[0], buffer, std::min(sizeof buffer, options.console_closed_after - o.console.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        o.console.append(buffer, size_t(n));
        if (o.console.size() == options.console_closed_after) break;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// Polled by a kill row: the tool holds its new output open (an unnamed file, or a temporary one),
// and it holds `bytes` or more.
inline std::function<bool(pid_t)> output_open_holding(uintmax_t bytes) {
    return [bytes](pid_t pid) {
        std::error_code ec;
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            std::string target = fs::read_symlink(e.path(), ec).string();
            struct stat st;
            bool output = target.find(" (deleted)") != std::string::npos || target.find(".centremark-tmp-") != std::string::npos;
            if (output && !ec && stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && uintmax_t(st.st_size) >= bytes)
                return true;
        }
        return false;
    };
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
