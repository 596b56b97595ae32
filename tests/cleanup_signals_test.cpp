// SPDX-License-Identifier: MIT
// The one handler of the signals that end the run, each case in a child
// process that the signal ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output/cleanup_signals.h"
#include "support.h"

namespace {

// Runs body in a child process and returns its wait status; a body that
// returns ends the child with status 99.
int in_child(const std::function<void()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool ended_by(int status, int signal_number) { return WIFSIGNALED(status) && WTERMSIG(status) == signal_number; }
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(CleanupSignals, RemoveThePendingFileAndEndTheRunByTheSignal)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGXFSZ, SIGRTMIN + 1}) {
        const std::string path = write_file("pending", "partial image");
        const int status = in_child([&] {
            Signals_Blocked blocked;
            remove_on_signal(path.c_str());
            raise(signal_number);  // delivered when the signals are unblocked
        });
        EXPECT_TRUE(ended_by(status, signal_number)) << signal_number << ": status " << status;
        EXPECT_NE(access(path.c_str(), F_OK), 0) << signal_number << ": the file was left";
    }
}

TEST(CleanupSignals, GiveBackTheBlocksPastTheEnd)
{
    const std::string path = write_file("trimmed", std::string(10000, 'x'));
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 64 << 20) != 0)
        GTEST_SKIP() << "no fallocate on the scratch directory's file system";
    const int status = in_child([&] {
        Signals_Blocked blocked;
        trim_on_signal(fd);
        raise(SIGTERM);
    });
    struct stat info;
    ASSERT_EQ(fstat(fd, &info), 0);
    close(fd);
    EXPECT_TRUE(ended_by(status, SIGTERM)) << status;
    EXPECT_EQ(info.st_size, 10000);
    EXPECT_LE(info.st_blocks * 512, 64 << 10) << "blocks left past the end";
}

// Once the image is in place the run has succeeded: a signal ends it with
// status 0. A fault of the program still ends it by its signal, and a
// signal ignored by panquilt's caller stays ignored.
TEST(CleanupSignals, EndWithSuccessOnceTheImageIsInPlace)
{
    const struct {
        const char *name;
        int signal_number;
        bool ignored;
        std::function<bool(int)> expected;
    } cases[] = {
        {"SIGTERM", SIGTERM, false, [](int status) { return exited_with(status, 0); }},
        {"SIGINT", SIGINT, false, [](int status) { return exited_with(status, 0); }},
        {"SIGRTMAX", SIGRTMAX, false, [](int status) { return exited_with(status, 0); }},
        {"SIGSEGV", SIGSEGV, false, [](int status) { return ended_by(status, SIGSEGV); }},
        {"SIGABRT", SIGABRT, false, [](int status) { return ended_by(status, SIGABRT); }},
        {"ignored SIGHUP", SIGHUP, true, [](int status) { return exited_with(status, 99); }},
    };
    for (const auto &c : cases) {
        const int status = in_child([&] {
            if (c.ignored)
                signal(c.signal_number, SIG_IGN);
            Signals_Blocked blocked;
            succeed_on_signal(true);
            raise(c.signal_number);
        });
        EXPECT_TRUE(c.expected(status)) << c.name << ": status " << status;
    }
}

extern "C" void own_handler(int) {}

// The handler stays while anything is left to do, and the actions found
// come back once nothing is.
TEST(CleanupSignals, RestoreTheActionsFoundOnceNothingIsLeft)
{
    struct sigaction own {}, now {}, saved {};
    own.sa_handler = own_handler;
    sigaction(SIGUSR2, &own, &saved);
    const std::string path = write_file("pending", "partial image");
    {
        Signals_Blocked blocked;
        remove_on_signal(path.c_str());
        trim_on_signal(STDOUT_FILENO);
        remove_on_signal(nullptr);
        sigaction(SIGUSR2, nullptr, &now);
        EXPECT_NE(now.sa_handler, own_handler) << "the handler went while a file was still to be trimmed";
        trim_on_signal(-1);
    }
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, own_handler);
    sigaction(SIGUSR2, &saved, nullptr);
}

}  // namespace
