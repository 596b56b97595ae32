// SPDX-License-Identifier: MIT
#include "output/cleanup_signals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the handler does; changed only with the cleanup signals blocked.
char *pending_path = nullptr;
int trimmed_fd = -1;
bool image_in_place = false;

// The actions found for the signals the handler was installed for.
struct sigaction previous_actions[NSIG];
bool handled[NSIG];
bool installed = false;

// The signals whose default action ends the process and that can be caught.
// SIGXFSZ comes from a file size limit; SIGPIPE reaches a run that writes a
// file only when someone sends it, as a closed pipe involves no such file.
bool is_cleanup_signal(int signal_number)
{
    switch (signal_number) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS: case SIGFPE:
    case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGPIPE: case SIGALRM: case SIGTERM: case SIGSTKFLT:
    case SIGXCPU: case SIGXFSZ: case SIGVTALRM: case SIGPROF: case SIGPOLL: case SIGPWR: case SIGSYS:
        return true;
    default:
        return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    }
}

// LCOV_EXCL_START: the handler, whose process ends by the signal or by _exit(), which write no coverage counters
// The signals by which the program's own faults end it.
bool is_fault(int signal_number)
{
    switch (signal_number) {
    case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS: case SIGFPE: case SIGSEGV: case SIGSYS:
        return true;
    default:
        return false;
    }
}

extern "C" void end_run(int signal_number)
{
    if (image_in_place && !is_fault(signal_number))
        _exit(0);
    if (pending_path)
        unlink(pending_path);
    if (trimmed_fd >= 0)
        release_blocks_past_end(trimmed_fd);
    // The signal is blocked while its handler runs; once the handler
    // returns it is delivered again with the default action, so the exit
    // status still tells the signal.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}
// LCOV_EXCL_STOP

// Installs the handler while there is something for it to do, and restores
// the actions found once there is not.
void update_handlers()
{
    const bool wanted = pending_path || trimmed_fd >= 0 || image_in_place;
    if (wanted == installed)
        return;
    const int error = errno;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!is_cleanup_signal(signal_number))
            continue;
        if (!wanted) {
            if (handled[signal_number])
                sigaction(signal_number, &previous_actions[signal_number], nullptr);
            handled[signal_number] = false;
            continue;
        }
        if (sigaction(signal_number, nullptr, &previous_actions[signal_number]) != 0 ||
            previous_actions[signal_number].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = end_run;
        sigemptyset(&action.sa_mask);
        handled[signal_number] = sigaction(signal_number, &action, nullptr) == 0;
    }
    installed = wanted;
    errno = error;
}

}  // namespace

Signals_Blocked::Signals_Blocked()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (is_cleanup_signal(signal_number))
            sigaddset(&set, signal_number);
    const int error = errno;
    sigprocmask(SIG_BLOCK, &set, &old_);
    errno = error;
}

Signals_Blocked::~Signals_Blocked()
{
    const int error = errno;
    sigprocmask(SIG_SETMASK, &old_, nullptr);
    errno = error;
}

void remove_on_signal(const char *path)
{
    const int error = errno;
    std::free(pending_path);
    pending_path = path ? strdup(path) : nullptr;
    errno = error;
    update_handlers();
}

void trim_on_signal(int fd)
{
    trimmed_fd = fd;
    update_handlers();
}

void succeed_on_signal(bool in_place)
{
    image_in_place = in_place;
    update_handlers();
}

// Cutting a file to the length it has frees the blocks allocated beyond it
// (FALLOC_FL_KEEP_SIZE), and nothing else.
bool release_blocks_past_end(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && ftruncate(fd, info.st_size) == 0;
}
