#include "platform/pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// A slot goes free -> filling -> ready -> free in the thread that owns it. The handler takes each
// ready slot (ready -> taken) and closes each free one (free -> closed), so that nothing is
// entered behind it; an owner that finds its slot taken waits for the end of the process.
enum SlotState : int { kFree, kFilling, kReady, kTaken, kClosed };

struct Slot {
    std::atomic<int> state{kFree};
    int dir_fd = -1;
    PendingKind kind = PendingKind::file;
    char name[NAME_MAX + 1] = {};
};

// Enough for a batch at any -j with a report each; full, a new output is refused, not lost.
constexpr size_t kSlots = 1024;
Slot g_slots[kSlots];

// How many commit sequences run, plus kEnding once the handler has begun.
constexpr int kEnding = 1 << 30;
std::atomic<int> g_commit{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Installing and restoring the handlers: ordinary code only, never the handler.
std::mutex g_watch_mutex;
size_t g_watched = 0;
struct sigaction g_previous[std::size(kEndingSignals)];

constexpr int kDepth = 8;
constexpr size_t kListBytes = 4096;
alignas(8) char g_handler_lists[kDepth * kListBytes];  // the handler's: only one thread ever walks

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

// Everything in the folder `name`, then the folder. `lists` holds kListBytes for each level left.
bool remove_tree(int dir_fd, const char* name, char* lists, int depth) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool ok = true;
    for (bool removed = true; removed;) {  // entries removed while listing: list again until none
        removed = false;
        ::lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::getdents64(fd, lists, kListBytes)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const struct dirent64* e = reinterpret_cast<const struct dirent64*>(lists + at);
                at += e->d_reclen;
                const char* entry = e->d_name;
                if (entry[0] == '.' && (entry[1] == 0 || (entry[1] == '.' && entry[2] == 0))) continue;
                bool folder = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st;
                    folder = ::fstatat(fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                bool gone = folder ? depth > 1 && remove_tree(fd, entry, lists + kListBytes, depth - 1)
                                   : ::unlinkat(fd, entry, 0) == 0;
                removed = removed || gone;
                ok = ok && gone;
            }
        }
        if (!ok) break;
    }
    ::close(fd);
    return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

void remove_entry(const Slot& s) {
    if (s.kind == PendingKind::folder)
        remove_tree(s.dir_fd, s.name, g_handler_lists, kDepth);
    else
        ::unlinkat(s.dir_fd, s.name, 0);
}

void remove_pending_and_end(int signal) {
    int saved = errno;
    // The commit sequences of other threads end first; a second ending signal waits for the first.
    for (;;) {
        int expected = 0;
        if (g_commit.compare_exchange_weak(expected, kEnding)) break;
        if (expected & kEnding) wait_for_the_end();
    }
    for (Slot& s : g_slots) {
        for (;;) {
            int state = s.state.load();
            if (state == kFilling) continue;  // another thread, signals blocked: a few stores away
            if (state == kFree && !s.state.compare_exchange_weak(state, kClosed)) continue;
            if (state == kReady) {
                if (!s.state.compare_exchange_weak(state, kTaken)) continue;
                remove_entry(s);
            }
            break;
        }
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered once the handler returns: the process ends as it would have
    errno = saved;
}

void watch() {
    std::lock_guard lock(g_watch_mutex);
    if (g_watched++ > 0) return;
    struct sigaction handler = {};
    handler.sa_handler = remove_pending_and_end;
    sigemptyset(&handler.sa_mask);
    for (int s : kEndingSignals) sigaddset(&handler.sa_mask, s);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
        // An ignored signal stays ignored (a run under nohup, SIGXFSZ ignored by the caller).
        if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &handler, nullptr);
    }
}

void unwatch() {
    std::lock_guard lock(g_watch_mutex);
    if (--g_watched > 0) return;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
}

}  // namespace

EndingSignalsBlocked::EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

CommitSequence::CommitSequence() {
    int running = g_commit.load();
    do {
        if (running & kEnding) wait_for_the_end();
    } while (!g_commit.compare_exchange_weak(running, running + 1));
}

CommitSequence::~CommitSequence() { g_commit.fetch_sub(1); }

int pending_add(int dir_fd, const std::string& name, PendingKind kind) {
    if (name.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    watch();
    EndingSignalsBlocked blocked;
    for (size_t k = 0; k < kSlots; ++k) {
        Slot& s = g_slots[k];
        int expected = kFree;
        if (!s.state.compare_exchange_strong(expected, kFilling)) continue;
        s.dir_fd = dir_fd;
        s.kind = kind;
        std::memcpy(s.name, name.c_str(), name.size() + 1);
        s.state.store(kReady);
        return int(k);
    }
    if (g_commit.load() & kEnding) wait_for_the_end();
    unwatch();
    errno = EMFILE;
    return -1;
}

void pending_drop(int slot) {
    if (slot < 0) return;
    int expected = kReady;
    if (!g_slots[slot].state.compare_exchange_strong(expected, kFree)) wait_for_the_end();
    unwatch();
}

bool remove_folder(int dir_fd, const char* name) {
    std::vector<char> lists(kDepth * kListBytes);
    return remove_tree(dir_fd, name, lists.data(), kDepth);
}
