// SPDX-License-Identifier: MIT
// The signals that end the run and can be caught, and their one handler.
//
// Before the run ends by such a signal, the handler removes the temporary
// file that a new output has under its hidden name, and gives back the
// blocks allocated beyond what was written into a file that stays. Once
// the new image is in place, the run has done its work: the handler then
// ends it with status 0 instead, so that a status by signal always means
// that the old output was kept.
//
// The handler is installed while any of these is set, for each signal that
// the caller of panquilt did not ignore (an ignored signal stays ignored),
// and the actions found are restored when none is. Each is set with the
// signals blocked (Signals_Blocked), so that the handler never sees one half
// made.
#pragma once

#include <csignal>

// Blocks the cleanup signals in this thread for its lifetime; one that
// arrives meanwhile is delivered when it ends. Keeps errno.
class Signals_Blocked {
public:
    Signals_Blocked();
    ~Signals_Blocked();
    Signals_Blocked(const Signals_Blocked &) = delete;
    Signals_Blocked &operator=(const Signals_Blocked &) = delete;

private:
    sigset_t old_;
};

// The file to remove: a copy of path is kept; nullptr for none.
void remove_on_signal(const char *path);
// The file whose blocks past its end are given back; -1 for none.
void trim_on_signal(int fd);
// Whether the new image is in place, so that a signal ends the run with
// status 0. A fault of the program itself (SIGSEGV, SIGBUS, ...) still
// ends it by its signal.
void succeed_on_signal(bool image_in_place);

// Gives back the blocks allocated past the end of the file fd, without
// changing its length or its bytes. Async-signal-safe; false with errno set
// when the file system refuses.
bool release_blocks_past_end(int fd);
