// SPDX-License-Identifier: MIT
#include "base/quiet_threads.h"

#include <csignal>
#include <pthread.h>
#include <system_error>

std::vector<std::thread> start_quiet_threads(size_t count, const std::function<void(size_t)> &body)
{
    std::vector<std::thread> threads;
    threads.reserve(count);
    // A new thread starts with the mask of the thread that starts it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back([body, i] { body(i); });
        } catch (const std::system_error &) { // LCOV_EXCL_LINE: a thread that cannot be started
            break; // LCOV_EXCL_LINE
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return threads;
}
