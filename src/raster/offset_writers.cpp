// SPDX-License-Identifier: MIT
#include "raster/offset_writers.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "raster/pixel_format.h"

namespace {

// Writes rows of tiles by having several threads each read a band of output rows and hand it to a
// sink with the byte offset where it belongs, so bands may finish in any order. Threads claim
// bands from a shared counter, while one mutex guards the completion flags, the missing counts and
// the earliest failure. Rows of tiles go strictly one after another: the helpers are joined before
// the source moves on. The calling thread works as well, and alone reports progress.
constexpr size_t cache_line_bytes = 64;

}  // namespace

Offset_Writers::Offset_Writers(Band_Source &source, const Buffer_Sizes &sizes, size_t threads, size_t columns,
                               size_t row_bytes)
    : source_(source), sizes_(sizes), threads_(std::max<size_t>(1, threads)), columns_(columns), row_bytes_(row_bytes)
{
}

void Offset_Writers::write(const std::vector<Span> &rows, size_t first, size_t end, uint64_t at,
                           const Offset_Sink &sink, const std::function<void(int32_t)> &rows_done)
{
    for (size_t band = first; band < end; ++band) {
        // The source must already stand at row `first` when this is called; it is advanced only
        // for the later ones.
        if (band > first)
            source_.next_tile_row(band);
        write_tile_row(rows[band], at, sink, rows_done);
        at += static_cast<uint64_t>(rows[band].size) * row_bytes_;
    }
}

// The bands of one row of tiles, taken in turn by the threads. Band n holds
// output rows from rows.start + n * band_rows on.
void Offset_Writers::write_tile_row(const Span &rows, uint64_t at, const Offset_Sink &sink,
                                    const std::function<void(int32_t)> &rows_done)
{
    // With a band of 1000 bytes and rows of 300, a band is 3 rows, and 10 rows make 4 bands, the
    // last of 1 row. A row larger than the band size still gets a band of its own.
    const int64_t band_rows = std::max<int64_t>(1, static_cast<int64_t>(sizes_.band / row_bytes_));
    const uint64_t bands = static_cast<uint64_t>((rows.size + band_rows - 1) / band_rows);
    const size_t scratch_bytes = std::max(sizes_.reader_scratch, largest_pixel_bytes);
    std::atomic<uint64_t> next{0};
    std::mutex mutex;  // guards what follows, and the source's count_missing()
    uint64_t failed_band = UINT64_MAX;
    std::exception_ptr failure;
    std::vector<uint8_t> done(bands, 0);

    // Records the failure of band, when no band before it failed.
    const auto fail = [&](uint64_t band) {
        std::lock_guard<std::mutex> lock(mutex);
        // Keeping the lowest band makes the error that is raised independent of which thread
        // failed first.
        if (band < failed_band) {
            failed_band = band;
            failure = std::current_exception();
        }
    };
    const auto run = [&](bool reports) {
        std::unique_ptr<uint8_t[]> memory, scratch;
        try {
            memory.reset(new uint8_t[static_cast<size_t>(band_rows) * row_bytes_ + cache_line_bytes]);
            scratch.reset(new uint8_t[scratch_bytes]);
        } catch (...) { // LCOV_EXCL_START: memory of two buffers that cannot be had
            fail(0);
            return;
        } // LCOV_EXCL_STOP
        uint64_t reported = 0;  // the bands before it are all written
        for (;;) {
            const uint64_t band = next.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Bands before the failed one still run, as they may fail too and then take
                // precedence.
                if (band >= bands || band > failed_band)
                    return;
            }
            const int32_t row = static_cast<int32_t>(rows.start + static_cast<int64_t>(band) * band_rows);
            const int64_t count = std::min<int64_t>(band_rows, rows.start + rows.size - row);
            try {
                // The shift is at most 63 bytes, which the extra cache_line_bytes of the
                // allocation leave room for.
                uint8_t *const bytes = memory.get() + static_cast<uint64_t>(source_.first_byte(row)) % cache_line_bytes;
                for (size_t column = 0; column < columns_; ++column) {
                    const int64_t missing = source_.read_column(column, row, count, bytes, scratch.get(), scratch_bytes);
                    std::lock_guard<std::mutex> lock(mutex);
                    source_.count_missing(column, row, missing);
                }
                sink(bytes, static_cast<size_t>(count) * row_bytes_,
                     at + static_cast<uint64_t>(row - rows.start) * row_bytes_);
            } catch (...) {
                fail(band);
                return;
            }
            int64_t written;
            {
                std::lock_guard<std::mutex> lock(mutex);
                done[band] = 1;
                // With bands 0 and 2 done, this stops at 1; once band 1 is done it moves on to 3.
                // Rows are thus reported only when no gap lies before them.
                while (reported < bands && done[reported])
                    ++reported;
                written = std::min<int64_t>(rows.size, static_cast<int64_t>(reported) * band_rows);
            }
            if (reports)
                rows_done(static_cast<int32_t>(rows.start + written));
        }
    };

    std::vector<std::thread> helpers;
    {
        sigset_t all, old;
        sigfillset(&all);
        // Threads inherit the signal mask, so the helpers start with signals blocked and handlers
        // run elsewhere.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(threads_, bands)) - 1;
        // Reserved beforehand so that emplace_back cannot fail on growing the vector while helpers
        // already run.
        helpers.reserve(wanted);
        for (size_t i = 0; i < wanted; ++i) {
            try {
                helpers.emplace_back([&run] { run(false); });
            } catch (const std::system_error &) { // LCOV_EXCL_LINE: a thread that cannot be started
                // Fewer helpers only take more bands each.
                break; // LCOV_EXCL_LINE
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // A throw from here on would leave the helpers running: everything the
    // calling thread does is caught in run().
    run(true);
    // The helpers use locals of this call by reference, so they must end before it returns or
    // throws.
    for (std::thread &helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
    // The calling thread may have run out of bands while helpers were still writing theirs, so the
    // end is told here.
    rows_done(static_cast<int32_t>(rows.start + rows.size));
}

void write_at_offsets(Band_Source &source, Output &output, const Buffer_Sizes &sizes, size_t threads, size_t columns,
                      size_t row_bytes, const std::vector<Span> &rows, size_t first, size_t end,
                      const std::function<void(int32_t)> &rows_done)
{
    const uint64_t at = output.start_at_offsets();
    Offset_Writers(source, sizes, threads, columns, row_bytes)
        .write(rows, first, end, at,
               [&output](const uint8_t *bytes, size_t length, uint64_t to) { output.write_at(bytes, length, to); },
               rows_done);
    // The rows must adjoin: write() adds up their sizes, while this takes the distance from the
    // first start to the last end.
    output.skip_written(static_cast<uint64_t>(rows[end - 1].start + rows[end - 1].size - rows[first].start) * row_bytes);
}
