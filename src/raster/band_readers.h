// SPDX-License-Identifier: MIT
// The reader threads of a row of tiles that are all partial renders with
// their rows in place (region renders, each file the whole picture), read
// on a few threads since each file is read whole for a part of its bytes:
// the readers fill bands of rows in a ring of buffers, a tile column of a
// band at a time, and the calling thread copies each band, once it is
// whole, into the output buffer and writes it, in order (while it waits for
// a band, it reads a tile column of it too). A read that fails on a reader
// is raised by the writer when it comes to that band, so the first failure
// in input order is the one told, as with one thread. The readers are
// started once, at the first such row, and joined before the raster is
// given back or a failure leaves the writer.
//
// The ring has a fixed number of bands of a fixed size, so its memory does
// not depend on the image.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/aligned_bytes.h"
#include "layout/layout.h"
#include "raster/raster.h"

// The threads to read on: sizes.reader_threads, or for -1 one fewer than
// the cores the process may use (usable_cores()), at most two: a third
// measured slower into tmpfs and into ext4, its copies slowing the writes.
int reader_threads(const Buffer_Sizes &sizes);

// What the ring asks of the writer. read_column() is called on the readers
// and the writer's thread without the ring's lock, count_missing() on them
// with it held; the others on the writer's thread only, without it.
class Band_Source {
public:
    // Reads tile column `column` of output rows row to row + rows - 1 into
    // its place in band, a buffer of those whole rows, with scratch (of
    // scratch_bytes) for the bytes between the rows and for samples to
    // convert. Returns how many of its pixels were missing (black).
    virtual int64_t read_column(size_t column, int32_t row, int64_t rows, uint8_t *band, uint8_t *scratch,
                                size_t scratch_bytes) = 0;
    // Counts pixels of tile column `column` in output row `row` as missing.
    virtual void count_missing(size_t column, int32_t row, int64_t pixels) = 0;
    // The file position of the first byte of output row `row`, as far as it
    // is known (else 0): a band's buffer is lined up with it.
    virtual int64_t first_byte(int32_t row) = 0;
    // Writes out a whole band of rows row to row + rows - 1.
    virtual void write_band(const uint8_t *bytes, int32_t row, int32_t rows) = 0;
    // Finishes the open row of tiles and opens row `band`'s inputs.
    virtual void next_tile_row(size_t band) = 0;

protected:
    ~Band_Source() = default;
};

class Band_Readers {
public:
    // `threads` readers for the ring's bands of sizes.band bytes, of output
    // rows of row_bytes each, `columns` tile columns a band.
    Band_Readers(Band_Source &source, const Buffer_Sizes &sizes, size_t threads, size_t columns, size_t row_bytes);
    Band_Readers(const Band_Readers &) = delete;
    Band_Readers &operator=(const Band_Readers &) = delete;
    ~Band_Readers() { stop_readers(); }

    // Tile rows first to end - 1 of rows on the readers, the inputs of
    // first open. The writer publishes bands into free slots while their
    // row's inputs are open, and writes them out in order as each is whole,
    // telling rows_done the first row not yet written. Once every band of a
    // row is read (written out or not), it closes that row's inputs and
    // opens the next row's: a failure to open is raised when the writer
    // comes to that row's first band, after every band before it. Reads a
    // tile column itself with scratch while it waits.
    void write(const std::vector<Span> &rows, size_t first, size_t end, uint8_t *scratch, size_t scratch_bytes,
               const std::function<void(int32_t)> &rows_done);

private:
    // A band of output rows, all in one row of tiles, in a buffer of the
    // ring, filled by the readers a tile column at a time.
    struct Slot {
        uint8_t *memory = nullptr;  // within ring_memory_
        uint8_t *bytes = nullptr;   // within memory, lined up as the output buffer is
        int32_t row = 0;
        int32_t rows = 0;
        size_t pending = 0;  // tile columns not yet read
        size_t failed_column = SIZE_MAX;  // the first tile column whose read failed
        std::exception_ptr failure;
    };

    bool all_read() const;
    void start_readers();
    void stop_readers();
    void read_bands(uint8_t *scratch);
    void read_task(std::unique_lock<std::mutex> &lock, uint8_t *scratch, size_t scratch_bytes);

    static constexpr size_t cache_line_bytes = 64;

    Band_Source &source_;
    const Buffer_Sizes &sizes_;
    const size_t readers_;  // reader threads to start when a row of tiles needs them
    const size_t columns_;
    const size_t row_bytes_;  // of the output

    // The readers' state, guarded by mutex_. Bands are counted from the
    // start of the rows on the readers: band n is in slot n % slots_.size().
    std::mutex mutex_;
    std::condition_variable work_;  // for the readers: a band published, or stop_
    std::condition_variable done_;  // for the writer: a band read
    Aligned_Bytes ring_memory_;  // the slots' buffers, one after another
    std::vector<Slot> slots_;
    const size_t reader_scratch_bytes_;
    std::vector<std::unique_ptr<uint8_t[]>> reader_scratch_;
    uint64_t published_ = 0;  // bands given to slots
    uint64_t written_ = 0;    // bands written out, whose slots are free again
    uint64_t next_task_ = 0;  // band * tile columns + tile column: the next to read
    bool stop_ = false;
    std::vector<std::thread> threads_;  // last: stopped before the rest goes
};
