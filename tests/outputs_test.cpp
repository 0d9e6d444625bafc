// The owners of outputs: a file or a folder not committed is gone, on every path; outputs that
// belong together are replaced together or not at all; an ending signal removes what every thread
// had pending. In-process through the platform layer, then on the real arrayconv.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "picture_dir.h"
#include "platform/fileio.h"
#include "platform/folder.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool write_text(OutputFile& out, const std::string& text) {
    return output_write(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

using Outputs = PictureDir;

TEST_F(Outputs, AnOutputNotCommittedIsGoneWhenItsOwnerGoesEvenThroughAnException) {
    put_text(at("kept"), "old");
    size_t before = open_descriptors();
    try {
        OutputFile out;
        ASSERT_TRUE(output_create(at("kept"), out));
        ASSERT_TRUE(write_text(out, "new"));
        throw std::runtime_error("a failure after the output was created");
    } catch (const std::runtime_error&) {
    }
    {
        OutputFile moved;
        {
            OutputFile out;
            ASSERT_TRUE(output_create(at("fresh"), out));
            moved = std::move(out);
        }
        EXPECT_GE(moved.fd, 0);  // the moved-from owner leaves it alone
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"kept"});
    EXPECT_EQ(text_of(at("kept")), "old");
}

// Two outputs committed together: a picture and its report, each new or replacing an old file.
TEST_F(Outputs, OutputsCommittedTogetherAreAllReplacedOrNoneIs) {
    const struct {
        const char* what;
        bool old_report, old_picture;
        bool report_becomes_folder;  // the report's path taken by a folder while it is written
        bool picture_becomes_folder;
    } cases[] = {
        {"both new", false, false, false, false},
        {"both replaced", true, true, false, false},
        {"report new, picture replaced", false, true, false, false},
        {"the report cannot go in", true, true, true, false},
        {"the picture cannot go in, after the report went in", true, true, false, true},
        {"the picture cannot go in, the report was new", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        if (c.old_report) put_text(at("r.csv"), "old report");
        if (c.old_picture) put_text(at("p.png"), "old picture");
        OutputFile report, picture;
        ASSERT_TRUE(output_create(at("r.csv"), report));
        ASSERT_TRUE(output_create(at("p.png"), picture));
        ASSERT_TRUE(write_text(report, "new report"));
        ASSERT_TRUE(write_text(picture, "new picture"));
        auto take = [&](const char* name) {
            fs::remove(at(name));
            fs::create_directory(at(name));
        };
        if (c.report_becomes_folder) take("r.csv");
        if (c.picture_becomes_folder) take("p.png");
        std::set<std::string> expected = names_in(dir);
        expected.insert({"r.csv", "p.png"});

        OutputFile* both[] = {&report, &picture};
        size_t failed = 99;
        bool fails = c.report_becomes_folder || c.picture_becomes_folder;
        EXPECT_EQ(output_commit_together(both, 2, &failed), !fails);
        EXPECT_EQ(names_in(dir), fails && !c.old_report && !c.report_becomes_folder
                                     ? std::set<std::string>{"p.png"}
                                     : expected);  // nothing else left beside them
        if (fails) {
            EXPECT_EQ(failed, c.report_becomes_folder ? 0u : 1u);
            if (!c.report_becomes_folder) {
                EXPECT_EQ(text_of(at("r.csv")), c.old_report ? "old report" : "");
            }
            if (!c.picture_becomes_folder) {
                EXPECT_EQ(text_of(at("p.png")), "old picture");
            }
        } else {
            EXPECT_EQ(text_of(at("r.csv")), "new report");
            EXPECT_EQ(text_of(at("p.png")), "new picture");
        }
    }
}

TEST_F(Outputs, AFolderReplacesOnlyAFolderOfOursAndAFailureLeavesTheOldOne) {
    auto write_folder = [&](const std::string& path, const std::string& content, bool commit) {
        OutputFolder folder;
        if (folder_create(path, folder) != FolderRefusal::none) return false;
        for (const char* name : {"index.html", "tiles/0/0_0.png", "tiles/1/0_0.png"}) {
            OutputFile file;
            if (!folder_add_file(folder, name, file) || !write_text(file, content) || !output_commit(file)) return false;
        }
        return !commit || folder_commit(folder);
    };
    ASSERT_TRUE(write_folder(at("a.zoom"), "first", true));
    EXPECT_EQ(text_of(at("a.zoom/tiles/1/0_0.png")), "first");
    EXPECT_TRUE(fs::exists(at(std::string("a.zoom/") + kFolderMarker)));

    ASSERT_TRUE(write_folder(at("a.zoom/"), "second", true));  // a trailing slash names the same folder
    EXPECT_EQ(text_of(at("a.zoom/tiles/1/0_0.png")), "second");

    ASSERT_TRUE(write_folder(at("a.zoom"), "third", false));  // written, never committed
    EXPECT_EQ(text_of(at("a.zoom/index.html")), "second");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.zoom"});

    fs::create_directory(at("mine"));
    put_text(at("mine/notes.txt"), "keep");
    put_text(at("plain"), "a file");
    OutputFolder refused;
    EXPECT_EQ(folder_create(at("mine"), refused), FolderRefusal::not_ours);
    EXPECT_EQ(folder_create(at("plain"), refused), FolderRefusal::not_folder);

    // The old folder's place taken by a folder of someone else's while the new one is written.
    OutputFolder late;
    ASSERT_EQ(folder_create(at("a.zoom"), late), FolderRefusal::none);
    fs::rename(at("a.zoom"), at("moved.zoom"));
    fs::create_directory(at("a.zoom"));
    EXPECT_FALSE(folder_commit(late));
    EXPECT_TRUE(fs::is_empty(at("a.zoom")));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.zoom", "moved.zoom", "mine", "plain"}));
}

// A folder and its report committed together: both replaced, or a failure of either leaves both
// old ones (and nothing beside them).
TEST_F(Outputs, AFolderAndItsReportAreReplacedTogetherOrNeitherIs) {
    const struct {
        const char* what;
        bool report_taken;  // the report's path taken by a folder while they are written
        bool folder_taken;  // the folder's place taken by a folder of someone else's
    } cases[] = {
        {"both replaced", false, false},
        {"the report cannot go in", true, false},
        {"the folder cannot go in, after the report went in", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directory(dir);
        for (const char* content : {"old", "new"}) {
            OutputFolder folder;
            ASSERT_EQ(folder_create(at("a.zoom"), folder), FolderRefusal::none);
            OutputFile page, report;
            ASSERT_TRUE(folder_add_file(folder, "index.html", page) && write_text(page, content) && output_commit(page));
            ASSERT_TRUE(output_create(at("r.csv"), report) && write_text(report, content));
            const bool late = std::string(content) == "new";
            if (late && c.report_taken) {
                fs::remove(at("r.csv"));
                fs::create_directory(at("r.csv"));
            }
            if (late && c.folder_taken) {
                fs::rename(at("a.zoom"), at("moved.zoom"));
                fs::create_directory(at("a.zoom"));
            }
            OutputFile* files[] = {&report};
            size_t failed = 99;
            const bool fails = late && (c.report_taken || c.folder_taken);
            EXPECT_EQ(folder_commit_with(folder, files, 1, &failed), !fails);
            if (fails) {
                EXPECT_EQ(failed, c.report_taken ? 0u : 1u);
            }
        }
        if (c.report_taken) {
            EXPECT_TRUE(fs::is_directory(at("r.csv")));
            EXPECT_EQ(text_of(at("a.zoom/index.html")), "old");
        } else if (c.folder_taken) {
            EXPECT_EQ(text_of(at("r.csv")), "old");
            EXPECT_TRUE(fs::is_empty(at("a.zoom")));
            EXPECT_EQ(text_of(at("moved.zoom/index.html")), "old");
        } else {
            EXPECT_EQ(text_of(at("r.csv")), "new");
            EXPECT_EQ(text_of(at("a.zoom/index.html")), "new");
        }
        std::set<std::string> expected{"a.zoom", "r.csv"};
        if (c.folder_taken) expected.insert("moved.zoom");
        EXPECT_EQ(names_in(dir), expected);  // no temporary left beside them
    }
}

// Several threads each with a folder output and a file in it, and a named temporary file of
// their own (as where the directory takes no unnamed file): one SIGTERM removes all of them.
TEST_F(Outputs, AnEndingSignalRemovesWhatEveryThreadHasPending) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        pid_t pid = fork();
        if (pid == 0) {
            if (!e2e::install_refusals(e2e::kNoUnnamedFiles)) _exit(2);
            std::vector<std::thread> threads;
            std::atomic<int> ready{0};
            std::vector<OutputFolder> folders(4);
            for (int k = 0; k < 4; ++k)
                threads.emplace_back([&, k] {
                    OutputFile inside, named;
                    if (folder_create(at("f" + std::to_string(k)), folders[size_t(k)]) != FolderRefusal::none ||
                        !folder_add_file(folders[size_t(k)], "page.html", inside) || !write_text(inside, "x") ||
                        !output_commit(inside) || !output_create(at("t" + std::to_string(k) + ".png"), named) ||
                        named.temp.empty())
                        _exit(3);
                    ++ready;
                    for (;;) pause();
                });
            while (ready < 4) std::this_thread::yield();
            raise(signal);
            _exit(4);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(fs::is_empty(dir)) << names_in(dir).size() << " left";
    }
}

// The real arrayconv, its standard streams on /dev/null; with `named`, every output gets a named
// temporary (the file system takes no unnamed file, or /proc is missing).
pid_t start_arrayconv(const std::vector<std::string>& args, bool named) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) dup2(null, fd);
        if (named && !e2e::install_refusals(e2e::kNoUnnamedFiles)) _exit(125);
        std::vector<char*> argv{const_cast<char*>(ARRAYCONV_BIN)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ARRAYCONV_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t temporaries_in(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".centremark-tmp-") != std::string::npos;
    return n;
}

// Waits (up to 20 s) until `done` holds, polling every millisecond.
bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

std::string pgm(uint32_t width, uint32_t height) {
    std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (uint64_t k = 0; k < uint64_t(width) * height; ++k) bytes += char((k * 2654435761u) >> 24);  // compresses badly
    return bytes;
}

const std::string kTable = "x,y,angle\n10,10,0\n50,40,30\n";

// SIGTERM while four pictures of a folder run (-j 4), and while one picture with its report runs:
// every temporary of every thread is removed, and the process ends by the signal.
TEST_F(Outputs, ArrayconvMarkKilledLeavesNoTemporaries) {
    fs::create_directories(dir / "big");
    fs::create_directories(dir / "out");
    const std::string picture = pgm(3000, 3000);
    std::vector<std::string> folder_run = {"mark", "-q", "-j", "4", "--out-dir", at("out")};
    for (const char* stem : {"a", "b", "c", "d"}) {
        put_text(dir / "big" / (std::string(stem) + ".pgm"), picture);
        put_text(dir / "big" / (std::string(stem) + ".csv"), kTable);
        folder_run.push_back(at(std::string("big/") + stem + ".pgm"));
    }
    const struct {
        const char* what;
        std::vector<std::string> args;
        size_t pending;  // temporaries seen before the signal
    } runs[] = {
        {"mark -j 4 --out-dir", folder_run, 4},
        {"mark --report", {"mark", "-q", "--report", at("out/r.csv"), at("big/a.pgm"), at("big/a.csv"), at("out/a.png")}, 2},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        pid_t pid = start_arrayconv(r.args, true);
        bool seen = wait_until([&] { return temporaries_in(dir / "out") >= r.pending; });
        kill(pid, SIGTERM);
        EXPECT_TRUE(seen);
        EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
        EXPECT_TRUE(fs::is_empty(dir / "out")) << names_in(dir / "out").size() << " left";
    }
}

// The report's commit fails after the picture is written (its path has become a folder while the
// picture was compressed): status 1, and neither output replaced.
TEST_F(Outputs, ArrayconvMarkReplacesThePictureOnlyWithItsReport) {
    put_text(at("in.pgm"), pgm(3000, 3000));
    put_text(at("t.csv"), kTable);
    put_text(at("out.png"), "old picture");
    pid_t pid = start_arrayconv({"mark", "-q", "-j", "1", "--report", at("r.csv"), at("in.pgm"), at("t.csv"), at("out.png")}, true);
    EXPECT_TRUE(wait_until([&] { return temporaries_in(dir) >= 2; }));  // both outputs created
    kill(pid, SIGSTOP);
    fs::create_directory(at("r.csv"));
    kill(pid, SIGCONT);
    EXPECT_EQ(wait_for(pid), 1);
    EXPECT_TRUE(text_of(at("out.png")) == "old picture") << "the picture was replaced";
    EXPECT_TRUE(fs::is_empty(at("r.csv")));
    EXPECT_EQ(temporaries_in(dir), 0u);
}

// Each input is opened once: an array file handed over through a FIFO, which a second open would
// wait on for ever, is marked like the file itself.
using Inputs = PictureDir;

TEST_F(Inputs, EachInputIsOpenedOnceSoAFifoServesAsThePicture) {
    put_text(at("p.pgm"), pgm(300, 200));
    put_text(at("t.csv"), kTable);
    ASSERT_EQ(wait_for(start_arrayconv({"image-to-array", at("p.pgm"), at("p.arr")}, false)), 0);
    ASSERT_EQ(wait_for(start_arrayconv({"mark", "-q", at("p.arr"), at("t.csv"), at("direct.png")}, false)), 0);
    ASSERT_EQ(mkfifo(at("f.arr").c_str(), 0600), 0);
    const std::string bytes = text_of(at("p.arr"));
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(at("f.arr").c_str(), O_WRONLY);
        for (size_t at = 0; fd >= 0 && at < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        _exit(0);
    }
    pid_t pid = start_arrayconv({"mark", "-q", at("f.arr"), at("t.csv"), at("fifo.png")}, false);
    int status = -1;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_TRUE(ended) << "arrayconv waited on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(text_of(at("fifo.png")) == text_of(at("direct.png")));
}

}  // namespace
