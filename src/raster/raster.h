// SPDX-License-Identifier: MIT
// What the writer, its band readers and the render search share: the sizes
// of the buffers, and what the writer found of the inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// The sizes of the writer's buffers. None depends on the image, so memory
// stays flat; tests and the fuzzers make them tiny, so that refills, flushes
// and the kernel copy's edges happen on small images.
struct Buffer_Sizes {
    size_t output = size_t{1} << 20;  // the output buffer
    size_t scratch = size_t{256} << 10;  // a run's pixels read for conversion
    // The read-ahead windows together hold at most window_memory. They aim
    // at window_cache, so that rows read ahead are still in the processor's
    // cache when they are converted, but each gets smallest_window while the
    // memory allows.
    size_t window_memory = size_t{2} << 20;
    size_t window_cache = size_t{512} << 10;
    size_t smallest_window = size_t{8} << 10;
    // Reading the bytes between the rows of a run along with them, and
    // throwing them away, pays while they are at most this many: up to it,
    // rows are read ahead through the windows, or read straight into the
    // output buffer with their gaps sent into the scratch buffer; behind it,
    // each run is read on its own.
    int64_t largest_read_ahead_gap = int64_t{16} << 10;
    // A band of rows that is one stretch of its input is copied inside the
    // kernel in pieces of up to kernel_copy bytes, when it has at least
    // smallest_kernel_copy bytes: below that, the two system calls of a copy
    // cost more than the buffered writer does.
    size_t kernel_copy = size_t{8} << 20;
    size_t smallest_kernel_copy = size_t{64} << 10;
    // Only into a pipe does the kernel's copy pay: into a file, on ext4 and
    // tmpfs, reading the band into the output buffer and writing it took
    // 0.61x to 0.75x of the copy's time, for strips whose rows lie at any
    // place within a page (bench/NOTES.md). The tests copy into files too.
    bool kernel_copy_into_files = false;
    // A row of tiles that are all partial renders with their rows in place,
    // two or more across, is read on reader_threads threads while the
    // calling thread writes: `bands` bands of rows at a time, each in a
    // buffer of band bytes (a row longer than that is read on the calling
    // thread), each reader with a buffer of reader_scratch bytes for the
    // bytes between the rows and for samples to convert. -1 takes one
    // thread fewer than the cores the process may use, at most two; 0
    // reads everything on the calling thread.
    int reader_threads = -1;
    size_t band = size_t{1} << 20;
    size_t bands = 4;
    size_t reader_scratch = size_t{64} << 10;
};
// What the writer found of the inputs while it wrote, by input number.
struct Raster_Result {
    // Pixels written black because the file ends before them; for an older
    // strip below the top row of tiles whose rows read are all zero (a
    // region render cut at its row's height), every pixel of its cell.
    std::vector<int64_t> missing;
    // For a render read in place whose cell held nothing (every sample zero)
    // while its file holds a non-zero sample inside the image: found, and
    // the cell (column and row, counted from 0) of the first such sample in
    // file order. Held only for the inputs found so, which are few, as a
    // table of tens of thousands of tiles should not carry one for each.
    struct Misplaced {
        bool found = false;
        int32_t column = 0;
        int32_t row = 0;
    };
    std::map<size_t, Misplaced> misplaced;
    Misplaced misplaced_at(size_t input) const
    {
        const auto found = misplaced.find(input);
        return found == misplaced.end() ? Misplaced{} : found->second;
    }
    // 1 for an input the image needs whose alpha channel a PGM or PPM
    // output dropped.
    std::vector<uint8_t> alpha_dropped;
};
