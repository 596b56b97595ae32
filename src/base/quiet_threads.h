// SPDX-License-Identifier: MIT
// Threads that take no signals: each blocks every signal from its start, so
// that the output's handlers only ever run on the thread that joins the
// image, which sets what they act on with the signals blocked.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Starts up to count threads, the i-th running body(i). Stops at the first
// one the system refuses to start: fewer come back then, or none, and the
// caller does their share. The calling thread's signal mask is kept.
std::vector<std::thread> start_quiet_threads(size_t count, const std::function<void(size_t)> &body);
