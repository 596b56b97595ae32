// SPDX-License-Identifier: MIT
// EXR output: one scanline part, its line blocks compressed on the threads
// of a pool (base/work_pool.h) and written in increasing order (OpenEXR's
// core library), or copied as an input holds them.
//
// The lines given are in the layout of images/exr_input.h: line after line,
// channel after channel within a line, as an uncompressed chunk holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/work_pool.h"
#include "images/exr_input.h"

using Exr_Pool = Work_Pool;

struct Exr_Format {
    Exr_Window window;  // the data window and the display window
    std::vector<Exr_Channel> channels;
    int compression = 0;  // exr_compression_t
};

// The zip level of the line blocks: OpenEXR 3.1's default.
constexpr int exr_zip_level = 4;

// Runs task(0) to task(count - 1) on the pool's threads and waits for all of
// them; the first exception a task threw (by index) is thrown again here.
void run_on_pool(Exr_Pool &pool, size_t count, const std::function<void(size_t)> &task);

// Tasks handed to the pool's threads one by one, run while the caller goes
// on; wait() waits for every task added so far and throws again the first
// exception that one of them threw (in the order they were added).
class Exr_Batch {
public:
    explicit Exr_Batch(Exr_Pool &pool);
    ~Exr_Batch();
    Exr_Batch(const Exr_Batch &) = delete;
    Exr_Batch &operator=(const Exr_Batch &) = delete;

    void add(std::function<void()> task);
    void wait();

    struct State;

private:
    Exr_Pool &pool_;
    std::unique_ptr<State> state_;
};

class Exr_Writer {
public:
    // Writes the header at once through fd, from position start, the
    // stream named name in messages: format's windows, channels and
    // compression, increasing line order, and every other attribute of
    // first (an input's Exr_Source context; may be null) but those of its
    // own layout. Calls Error() when that fails.
    Exr_Writer(const Exr_Format &format, const void *first, int fd, uint64_t start, std::string name,
               Exr_Pool &pool);
    ~Exr_Writer();
    Exr_Writer(const Exr_Writer &) = delete;
    Exr_Writer &operator=(const Exr_Writer &) = delete;

    int32_t lines_per_block() const { return lines_per_block_; }
    uint64_t line_bytes() const { return line_bytes_; }

    // Writes the blocks of `lines` lines from line `first` on (counted from
    // the window's top, a multiple of lines_per_block()): block i is
    // raw[i] as it stands when that is not empty, else compressed from
    // pixels, on the pool's threads. Calls Error() when a write fails.
    void write_blocks(int64_t first, int64_t lines, const uint8_t *pixels,
                      const std::vector<std::vector<uint8_t>> &raw);

    // Writes the offset table. Calls Error() when that fails.
    void finish();

    struct Sink;

private:
    [[noreturn]] void fail(int code) const;
    // Writes out what the sink has gathered; false, with its error set, on
    // failure.
    bool flush();

    std::unique_ptr<Sink> sink_;
    void *context_ = nullptr;
    std::string name_;
    Exr_Format format_;
    Exr_Pool &pool_;
    int32_t lines_per_block_ = 1;
    uint64_t line_bytes_ = 0;
    std::vector<std::vector<uint8_t>> compressed_;
};

// Whether an output of this name is written as an EXR: a name that ends in
// ".exr" in any case.
bool is_exr_name(const std::string &name);
