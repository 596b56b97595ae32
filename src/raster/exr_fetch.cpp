// SPDX-License-Identifier: MIT
#include "raster/exr_fetch.h"

#include "base/quiet_threads.h"

// Reads sets of blocks on one background thread, or inside start() where there is none. start()
// marks a set asked, run() reads it and marks it read, and done() waits for that mark and frees
// the set. run() goes round the ring in fixed order, so a set asked for out of turn would wait
// until its turn came.
Exr_Fetch::Exr_Fetch()
{
    // Without it, the calling thread reads each set as it is asked for.
    std::vector<std::thread> started = start_quiet_threads(1, [this](size_t) { run(); });
    if (!started.empty())
        thread_ = std::move(started.front());
}

Exr_Fetch::~Exr_Fetch()
{
    {
        // Set under the lock, so that run() cannot miss the wake-up between testing stop_ and
        // going to sleep.
        const std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Exr_Fetch::start(size_t set, std::vector<Block> blocks)
{
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        Set &s = sets_[set];
        s.blocks = std::move(blocks);
        s.asked = true;
        s.read = false;
        s.failed = SIZE_MAX;
        s.failure = nullptr;
    }
    if (!thread_.joinable()) {
        read(sets_[set]);
        sets_[set].read = true;
        return;
    }
    work_.notify_all();
}

std::vector<std::vector<uint8_t>> &Exr_Fetch::done(size_t set)
{
    std::unique_lock<std::mutex> hold(mutex_);
    Set &s = sets_[set];
    finished_.wait(hold, [&] { return s.read; });
    // Only the marks are cleared: the bytes and any failure stay until the set's next start().
    s.asked = s.read = false;
    return s.bytes;
}

void Exr_Fetch::raise(size_t set) const { std::rethrow_exception(sets_[set].failure); }

// Reads the sets in the order they were asked for, which is their order.
void Exr_Fetch::run()
{
    size_t next = 0;
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        // A set read but not yet collected is still asked; testing read too keeps run() from
        // reading it twice when the ring comes round.
        work_.wait(hold, [&] { return stop_ || (sets_[next].asked && !sets_[next].read); });
        if (stop_)
            return;
        Set &s = sets_[next];
        hold.unlock();
        read(s);
        hold.lock();
        s.read = true;
        finished_.notify_all();
        next = (next + 1) % sets;
    }
}

void Exr_Fetch::read(Set &s)
{
    const size_t count = s.blocks.size();
    s.bytes.resize(count);
    s.spare.resize(count);
    // All blocks are emptied before any is read, so if block 2 of 5 fails, blocks 2 to 4 are
    // empty, not left from the last round.
    for (size_t i = 0; i < count; ++i) {
        s.bytes[i].swap(s.spare[i]);
        s.bytes[i].clear();
    }
    for (size_t i = 0; i < count; ++i) {
        try {
            int32_t first = 0;
            if (s.blocks[i].source &&
                s.blocks[i].source->raw(s.blocks[i].row, s.spare[i], first) == Exr_Chunk_State::decoded)
                s.bytes[i].swap(s.spare[i]);
        } catch (...) {
            // Kept for raise(), since an exception leaving the thread's function would end the
            // program.
            s.failed = i;
            s.failure = std::current_exception();
            return;
        }
    }
}
