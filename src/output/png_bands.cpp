// SPDX-License-Identifier: MIT
#include "output/png_bands.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <zlib.h>

#include "base/cores.h"
#include "base/quiet_threads.h"
#include "output/png_filter.h"

namespace {

constexpr size_t dictionary_bytes = 32 << 10;  // deflate's window

// Deflates length bytes of in into out (of capacity bytes, deflate's bound
// for them), ending on a full flush, or on the stream's end when last.
// Returns the bytes made. The counts of a z_stream are 32 bits wide: a band
// of one very long row goes in pieces.
size_t deflate_band(z_stream &z, const uint8_t *in, size_t length, bool last, uint8_t *out, size_t capacity)
{
    constexpr size_t piece = size_t{1} << 30;
    const int end = last ? Z_FINISH : Z_FULL_FLUSH;
    size_t made = 0;
    for (;;) {
        const size_t given = std::min(length, piece);
        z.next_in = const_cast<uint8_t *>(in);
        z.avail_in = static_cast<uInt>(given);
        in += given;
        length -= given;
        const int flush = length == 0 ? end : Z_NO_FLUSH;
        int result;
        do {
            z.next_out = out + made;
            z.avail_out = static_cast<uInt>(std::min(capacity - made, piece));
            result = deflate(&z, flush);
            made = static_cast<size_t>(z.next_out - out);
            if (result == Z_STREAM_ERROR || (z.avail_out == 0 && made == capacity)) // LCOV_EXCL_BR_LINE
                throw std::bad_alloc(); // LCOV_EXCL_LINE: the capacity is deflate's own bound, with room to spare
        } while (z.avail_out == 0 || z.avail_in > 0);
        if (length == 0)
            return made;
    }
}

}  // namespace

// A band of rows in the ring: filled by the calling thread, then filtered
// and deflated by a worker, then put by the calling thread.
struct Png_Bands::Slot {
    std::unique_ptr<uint8_t[]> raw;       // the row above the band, then its rows
    std::unique_ptr<uint8_t[]> filtered;  // each row's filter type and bytes
    std::unique_ptr<uint8_t[]> deflated;
    size_t deflated_capacity = 0;
    uint64_t band = 0;
    int32_t rows = 0;
    size_t filtered_bytes = 0, deflated_bytes = 0;
    uint32_t adler = 0, crc = 0;
    // What the calling thread waits on, guarded by the mutex: filtered, the
    // next band may take its dictionary from it; done, it may be put.
    bool filtered_done = false, done = false;
    bool dictionary_taken = false;  // by the next band: the filtered rows are free
    bool put = false;
    bool used = false;
    std::exception_ptr failure;
};

// One raw deflate compressor, reset for each band.
struct Png_Bands::Compressor {
    z_stream stream{};
    Compressor()
    {
        if (deflateInit2(&stream, png_compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) // LCOV_EXCL_BR_LINE
            throw std::bad_alloc(); // LCOV_EXCL_LINE
    }
    ~Compressor() { deflateEnd(&stream); }
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;
};

Png_Bands::Png_Bands(size_t row_bytes, size_t pixel_bytes, int32_t height, const Png_Encoding &encoding,
                     std::function<void(const Deflated_Band &)> put)
    : row_bytes_(row_bytes), pixel_bytes_(pixel_bytes), height_(height),
      band_rows_(static_cast<int32_t>(std::clamp<uint64_t>((encoding.band_bytes + row_bytes - 1) / row_bytes, 1,
                                                           static_cast<uint64_t>(height)))),
      bands_((static_cast<uint64_t>(height) + static_cast<uint64_t>(band_rows_) - 1) / static_cast<uint64_t>(band_rows_)),
      put_(std::move(put))
{
    const int threads = encoding.threads > 0 ? encoding.threads : usable_cores();
    workers_ = threads > 1 ? static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(threads), bands_)) : 0;
    if (workers_ < 2)
        workers_ = 0;
    slots_.resize(std::max<size_t>(2, workers_ + 1));
}

Png_Bands::~Png_Bands()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

// The workers take no signals, which the output's handlers await on the
// calling thread. A worker the system refuses to start leaves its share to
// the others; with none, the calling thread does it all.
void Png_Bands::start_workers()
{
    threads_ = start_quiet_threads(workers_, [this](size_t) { work(); });
    if (threads_.empty()) // LCOV_EXCL_BR_LINE
        workers_ = 0; // LCOV_EXCL_LINE
}

void Png_Bands::add_row(const uint8_t *row)
{
    Slot &slot = slots_[published_ % slots_.size()];
    if (rows_in_ == 0) {
        // The slot is free once its band was put and the band after it
        // took its dictionary; meanwhile, bands that are done are put.
        std::unique_lock<std::mutex> lock(mutex_);
        while (slot.used && !(slot.put && slot.dictionary_taken))
            if (!put_ready(lock))
                done_.wait(lock);
        lock.unlock();
        const size_t rows = static_cast<size_t>(band_rows_);
        if (!slot.raw) {
            slot.raw.reset(new uint8_t[(rows + 1) * row_bytes_]);
            slot.filtered.reset(new uint8_t[rows * (row_bytes_ + 1)]);
        }
        if (published_ == 0) {
            std::memset(slot.raw.get(), 0, row_bytes_);
        } else {
            // No worker writes a band's rows, and this slot is not that band's.
            const Slot &before = slots_[(published_ - 1) % slots_.size()];
            std::memcpy(slot.raw.get(), before.raw.get() + static_cast<size_t>(before.rows) * row_bytes_, row_bytes_);
        }
    }
    std::memcpy(slot.raw.get() + static_cast<size_t>(rows_in_ + 1) * row_bytes_, row, row_bytes_);
    ++rows_in_;
    const uint64_t rows_before = published_ * static_cast<uint64_t>(band_rows_);
    if (rows_in_ == band_rows_ || rows_before + static_cast<uint64_t>(rows_in_) == static_cast<uint64_t>(height_))
        publish();
}

// Gives the full band to the workers, or encodes it here when none runs,
// and puts what is done.
void Png_Bands::publish()
{
    Slot &slot = slots_[published_ % slots_.size()];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.band = published_;
        slot.rows = rows_in_;
        slot.used = true;
        slot.filtered_done = slot.done = slot.dictionary_taken = slot.put = false;
        slot.failure = nullptr;
        ++published_;
    }
    rows_in_ = 0;
    if (published_ == 1 && workers_ > 0)
        start_workers();
    if (workers_ == 0) {
        if (!own_compressor_)
            own_compressor_ = std::make_unique<Compressor>();
        ++next_task_;
        encode(slot, *own_compressor_);
    } else {
        work_.notify_one();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (put_ready(lock)) {
    }
}

void Png_Bands::finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (bands_put_ < published_)
        if (!put_ready(lock))
            done_.wait(lock);
}

// Puts the next band when it is done, with the lock let go meanwhile.
// Returns whether it did. A band that failed throws its failure.
bool Png_Bands::put_ready(std::unique_lock<std::mutex> &lock)
{
    if (bands_put_ == published_)
        return false;
    Slot &slot = slots_[bands_put_ % slots_.size()];
    if (!slot.done)
        return false;
    if (slot.failure)
        std::rethrow_exception(slot.failure);
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, slot.adler, static_cast<z_off_t>(slot.filtered_bytes)));
    const Deflated_Band band{slot.deflated.get(), slot.deflated_bytes, slot.crc, slot.band == 0,
                             slot.band + 1 == bands_, adler_};
    lock.unlock();
    put_(band);
    lock.lock();
    slot.put = true;
    if (slot.band + 1 == bands_)
        slot.dictionary_taken = true;
    ++bands_put_;
    return true;
}

// A worker: takes the next band published and encodes it.
void Png_Bands::work()
{
    Compressor compressor;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || next_task_ < published_; });
        if (stop_)
            return;
        Slot &slot = slots_[next_task_++ % slots_.size()];
        lock.unlock();
        encode(slot, compressor);
        lock.lock();
    }
}

// Filters the band's rows, takes its dictionary from the band before once
// that is filtered, and deflates them. Called without the lock.
void Png_Bands::encode(Slot &slot, Compressor &compressor)
{
    std::exception_ptr failure;
    bool dictionary_wanted = slot.band > 0;
    try {
        const size_t stride = row_bytes_ + 1;
        for (int32_t r = 0; r < slot.rows; ++r) {
            const uint8_t *above = slot.raw.get() + static_cast<size_t>(r) * row_bytes_;
            filter_row(above + row_bytes_, above, row_bytes_, pixel_bytes_, slot.filtered.get() + static_cast<size_t>(r) * stride);
        }
        slot.filtered_bytes = static_cast<size_t>(slot.rows) * stride;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slot.filtered_done = true;
        }
        done_.notify_all();

        z_stream &z = compressor.stream;
        deflateReset(&z);
        if (dictionary_wanted) {
            Slot &before = slots_[(slot.band - 1) % slots_.size()];
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] { return before.filtered_done || stop_; });
            if (stop_)
                return;
            lock.unlock();
            const size_t length = std::min(dictionary_bytes, before.filtered_bytes);
            deflateSetDictionary(&z, before.filtered.get() + before.filtered_bytes - length, static_cast<uInt>(length));
            lock.lock();
            before.dictionary_taken = true;
            dictionary_wanted = false;
            lock.unlock();
            done_.notify_all();
        }
        const size_t bound = deflateBound(&z, static_cast<uLong>(slot.filtered_bytes)) + 64;
        if (slot.deflated_capacity < bound) {
            slot.deflated.reset(new uint8_t[bound]);
            slot.deflated_capacity = bound;
        }
        slot.deflated_bytes = deflate_band(z, slot.filtered.get(), slot.filtered_bytes, slot.band + 1 == bands_,
                                           slot.deflated.get(), slot.deflated_capacity);
        slot.adler = static_cast<uint32_t>(adler32_z(1, slot.filtered.get(), slot.filtered_bytes));
        slot.crc = static_cast<uint32_t>(crc32_z(0, slot.deflated.get(), slot.deflated_bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.failure = failure;
        slot.filtered_done = true;
        if (dictionary_wanted)
            slots_[(slot.band - 1) % slots_.size()].dictionary_taken = true;
        slot.done = true;
    }
    done_.notify_all();
}
