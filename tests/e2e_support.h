// Helpers for end-to-end tests: the real centremark binary in a temporary directory, standard input
// at end of file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

inline Outcome run_tool(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::vector<char*> argv{const_cast<char*>(CENTREMARK_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CENTREMARK_BIN, argv.data());
        _exit(127);
    }
    close(out[1]);
    Outcome o;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) o.console.append(buffer, size_t(n));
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
