// SPDX-License-Identifier: MIT
#include "raster/band_readers.h"

#include <algorithm>
#include <sys/mman.h>

#include "base/cores.h"
#include "base/quiet_threads.h"
#include "raster/pixel_format.h"

namespace {

constexpr size_t huge_page_bytes = size_t{2} << 20;

}  // namespace

int reader_threads(const Buffer_Sizes &sizes)
{
    if (sizes.reader_threads >= 0)
        return sizes.reader_threads;
    return std::clamp(usable_cores() - 1, 0, 2);
}

Band_Readers::Band_Readers(Band_Source &source, const Buffer_Sizes &sizes, size_t threads, size_t columns,
                           size_t row_bytes)
    : source_(source), sizes_(sizes), readers_(threads), columns_(columns), row_bytes_(row_bytes),
      reader_scratch_bytes_(std::max(sizes.reader_scratch, largest_pixel_bytes))
{
}

void Band_Readers::write(const std::vector<Span> &rows, size_t first, size_t end, uint8_t *scratch,
                         size_t scratch_bytes, const std::function<void(int32_t)> &rows_done)
{
    start_readers();
    const int32_t band_rows = static_cast<int32_t>(sizes_.band / row_bytes_);
    const int32_t end_row = static_cast<int32_t>(rows[end - 1].start + rows[end - 1].size);
    int32_t next_row = static_cast<int32_t>(rows[first].start);
    size_t next_band = first;
    size_t open_band = first;  // the row of tiles whose inputs are open
    std::exception_ptr open_failure;
    std::unique_lock<std::mutex> lock(mutex_);
    written_ = published_ = next_task_ = 0;
    for (;;) {
        bool published = false;
        while (published_ - written_ < slots_.size() && next_row < end_row && next_band == open_band &&
               !open_failure) {
            Slot &slot = slots_[published_ % slots_.size()];
            const Span &band = rows[next_band];
            slot.row = next_row;
            // The first band a quarter of the others, so that the first
            // write need not wait for a whole band to be read.
            const int32_t wanted = published_ == 0 ? std::max<int32_t>(1, band_rows / 4) : band_rows;
            slot.rows = std::min<int32_t>(wanted, static_cast<int32_t>(band.start + band.size) - next_row);
            slot.pending = columns_;
            slot.failed_column = SIZE_MAX;
            slot.failure = nullptr;
            const int64_t first_byte = source_.first_byte(next_row);
            slot.bytes = slot.memory + static_cast<uint64_t>(first_byte) % cache_line_bytes;
            next_row += slot.rows;
            if (next_row == band.start + band.size)
                ++next_band;
            ++published_;
            published = true;
        }
        if (published)
            work_.notify_all();
        if (written_ == published_ && (next_row == end_row || open_failure)) {
            if (open_failure)
                std::rethrow_exception(open_failure);
            break;
        }
        if (next_row < end_row && next_band != open_band && !open_failure && all_read()) {
            // No reader touches these inputs now. The next row's are
            // opened before the bands still to be written go out, so that
            // the readers need not wait for them.
            lock.unlock();
            open_band = next_band;
            try {
                source_.next_tile_row(next_band);
            } catch (...) {
                open_failure = std::current_exception();
            }
            lock.lock();
            continue;
        }
        if (written_ < published_ && slots_[written_ % slots_.size()].pending == 0) {
            Slot &slot = slots_[written_ % slots_.size()];
            if (slot.failure)
                std::rethrow_exception(slot.failure);
            lock.unlock();
            source_.write_band(slot.bytes, slot.row, slot.rows);
            rows_done(slot.row + slot.rows);
            lock.lock();
            ++written_;
            continue;
        }
        // Waiting for a band, the writer reads a part of it itself.
        if (next_task_ < published_ * columns_ && (next_task_ / columns_ == written_ || threads_.empty())) {
            read_task(lock, scratch, scratch_bytes);
            continue;
        }
        done_.wait(lock);
    }
}

// Whether every band published is read. Called with mutex_ held.
bool Band_Readers::all_read() const
{
    for (uint64_t band = written_; band < published_; ++band)
        if (slots_[band % slots_.size()].pending > 0)
            return false;
    return true;
}

// Starts the readers, once for the run. They take no signals, which the
// output's handlers await on the calling thread.
// A thread the system refuses to start leaves its share to the others,
// or to the writer, which reads every band itself when none started.
void Band_Readers::start_readers()
{
    if (!slots_.empty())
        return;
    // The ring in one piece, in huge pages where the system gives them: a
    // few faults then take its memory, where pages of 4 KiB took a thousand
    // for the ring of 4 MiB, which cost as much as a tenth of a join on two
    // cores. With three readers, huge pages measured slower (bench/NOTES.md).
    slots_.resize(std::max<size_t>(2, sizes_.bands));
    const size_t stride = (sizes_.band + cache_line_bytes + cache_line_bytes - 1) / cache_line_bytes * cache_line_bytes;
    const size_t ring_bytes = (stride * slots_.size() + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
    ring_memory_ = aligned_bytes(huge_page_bytes, ring_bytes);
    if (readers_ <= 2 && madvise(ring_memory_.get(), ring_bytes, MADV_HUGEPAGE) != 0) {
        // Pages of the usual size, then.
    }
    for (size_t i = 0; i < slots_.size(); ++i)
        slots_[i].memory = ring_memory_.get() + i * stride;
    reader_scratch_.resize(readers_);
    for (std::unique_ptr<uint8_t[]> &scratch : reader_scratch_)
        scratch.reset(new uint8_t[reader_scratch_bytes_]);
    threads_ = start_quiet_threads(readers_, [this](size_t i) { read_bands(reader_scratch_[i].get()); });
}

void Band_Readers::stop_readers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
    threads_.clear();
}

// A reader: takes the next tile column of a band published, reads it into
// the band's slot, and tells the writer when the band is whole.
void Band_Readers::read_bands(uint8_t *scratch)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || next_task_ < published_ * columns_; });
        if (stop_)
            return;
        read_task(lock, scratch, reader_scratch_bytes_);
    }
}

// Reads the next tile column of a band published, with mutex_ held by
// lock, which it lets go while it reads.
void Band_Readers::read_task(std::unique_lock<std::mutex> &lock, uint8_t *scratch, size_t scratch_bytes)
{
    const uint64_t task = next_task_++;
    Slot &slot = slots_[task / columns_ % slots_.size()];
    const size_t column = task % columns_;
    const int32_t row = slot.row;
    const int64_t rows = slot.rows;
    uint8_t *const bytes = slot.bytes;
    lock.unlock();
    int64_t missing = 0;
    std::exception_ptr failure;
    try {
        missing = source_.read_column(column, row, rows, bytes, scratch, scratch_bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    source_.count_missing(column, row, missing);
    if (failure && column < slot.failed_column) {
        slot.failed_column = column;
        slot.failure = failure;
    }
    if (--slot.pending == 0)
        done_.notify_one();
}
