// The outputs of every thread that are not committed yet, in one table of the process. A signal
// that ends the process (SIGINT, SIGTERM, SIGHUP, SIGXFSZ) walks it with async-signal-safe calls
// only, removes every temporary file and every folder written beside its target, and is then
// raised again, so the process ends as it would have. While nothing is pending the handlers that
// were there before (an ignored SIGHUP under nohup, Python's SIGINT) are back in place.
#pragma once

#include <signal.h>

#include <string>

enum class PendingKind { file, folder };

// Enters `name` in the directory `dir_fd` (kept open by the caller until pending_drop). Call it
// before the file or folder is made, so that no moment leaves it unlisted. The slot, or -1 with
// errno EMFILE where the table is full.
int pending_add(int dir_fd, const std::string& name, PendingKind kind);
// Takes the entry out once its name is gone (renamed in, or removed). -1 is ignored.
void pending_drop(int slot);

// Removes the folder `name` in `dir_fd` and all it holds (folders nested up to 8 deep), as the
// signal handler does. False where something was left.
bool remove_folder(int dir_fd, const char* name);

// Blocks the ending signals in this thread while it lives: the steps in between cannot be parted
// by a signal delivered here.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked();
    ~EndingSignalsBlocked();
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Held across steps that must not be parted from their entry in the table: the making of a named
// temporary, the renames of outputs committed together, a folder exchanged with the old one. An
// ending signal taken by any thread waits until every sequence is over, so it finds either none of
// a sequence's steps done or all of them; once it has begun, a new sequence waits for the end.
class CommitSequence {
public:
    CommitSequence();
    ~CommitSequence();
    CommitSequence(const CommitSequence&) = delete;
    CommitSequence& operator=(const CommitSequence&) = delete;

private:
    EndingSignalsBlocked blocked_;
};
