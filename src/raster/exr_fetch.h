// SPDX-License-Identifier: MIT
// The line blocks of an EXR join that are copied as they stand, read on a
// thread of their own two bands ahead of the one being written, so that the
// writing thread only writes. The thread takes no signals, which the
// output's handlers await on the calling thread; where no thread can be
// started, the calling thread reads each set as it asks for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "images/exr_input.h"

class Exr_Fetch {
public:
    // A block to read: line block `row` of source; none where source is null.
    struct Block {
        const Exr_Source *source = nullptr;
        int64_t row = 0;
    };

    Exr_Fetch();
    ~Exr_Fetch();
    Exr_Fetch(const Exr_Fetch &) = delete;
    Exr_Fetch &operator=(const Exr_Fetch &) = delete;

    // The sets of blocks that may be asked for at once, taken in turn.
    static constexpr size_t sets = 4;

    // Starts reading blocks into set (taken in turn, 0, 1, 2, 3, 0 ...). The
    // sources stay open until done() for it has returned.
    void start(size_t set, std::vector<Block> blocks);
    // Waits for the reads of set, and gives their bytes, block by block:
    // empty where nothing was asked, or the file holds no such block (it is
    // cut short there), or from the first block whose read failed on.
    std::vector<std::vector<uint8_t>> &done(size_t set);
    // The first block of set whose read failed (SIZE_MAX for none), and
    // its failure raised, once done() has returned.
    size_t failed_block(size_t set) const { return sets_[set].failed; }
    [[noreturn]] void raise(size_t set) const;

private:
    struct Set;
    void run();
    void read(Set &set);

    struct Set {
        std::vector<Block> blocks;
        std::vector<std::vector<uint8_t>> bytes;
        std::vector<std::vector<uint8_t>> spare;  // buffers kept, so that reads need not clear them
        bool asked = false;
        bool read = false;
        size_t failed = SIZE_MAX;
        std::exception_ptr failure;
    };
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    Set sets_[sets];
    bool stop_ = false;
    std::thread thread_;  // last: stopped before the rest goes
};
