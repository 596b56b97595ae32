// SPDX-License-Identifier: MIT
// The image data of a PNG, filtered and deflated in bands of rows on worker
// threads, one zlib stream made of the bands' pieces in order.
//
// Each band is deflated on its own, as raw deflate data that continues the
// stream: its compressor starts with the last 32 KiB of the band before it
// as its dictionary, as if it had just compressed them, and ends on a full
// flush (the stream's end for the last band), so that the pieces joined are
// one stream that refers back across the joins as a single compressor's
// would. The stream's Adler-32 is combined from the bands' own. The bands'
// size is fixed by the rows' size, and each row's filter by its bytes and
// those above it, so the stream is the same however many threads make it.
//
// Memory: the bands in flight, one more than the workers, each its rows
// (and the row above), filtered and deflated, whatever the image's height.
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

// How the image data is made. Only band_bytes changes the bytes written.
struct Png_Encoding {
    // Worker threads, one for each core the process may use
    // (usable_cores()) when 0; with one, the calling thread does the work.
    int threads = 0;
    // A band is the fewest whole rows that hold this many bytes (one row at
    // least): well above the 32 KiB of a dictionary, which a band before
    // the last must hold, and large enough that starting a band costs
    // nothing to speak of.
    size_t band_bytes = size_t{1} << 20;
};

// zlib's level for the image data.
constexpr int png_compression_level = 6;

// A band's piece of the stream, as the workers made it.
struct Deflated_Band {
    const uint8_t *bytes;
    size_t length;
    uint32_t crc;  // zlib's crc32 of the piece
    bool first, last;
    uint32_t adler;  // the Adler-32 of the stream's uncompressed bytes up to the piece's end
};

class Png_Bands {
public:
    // For rows of row_bytes bytes, pixels of pixel_bytes bytes, height rows;
    // put takes each band's piece, in order, on the calling thread.
    Png_Bands(size_t row_bytes, size_t pixel_bytes, int32_t height, const Png_Encoding &encoding,
              std::function<void(const Deflated_Band &)> put);
    ~Png_Bands();
    Png_Bands(const Png_Bands &) = delete;
    Png_Bands &operator=(const Png_Bands &) = delete;

    // Takes the next row; puts the bands made meanwhile. What put throws,
    // and a worker's failure, comes out of it (or out of finish()).
    void add_row(const uint8_t *row);
    // Once every row was added: puts every band left.
    void finish();

private:
    struct Slot;
    struct Compressor;
    void publish();
    void encode(Slot &slot, Compressor &compressor);
    void work();
    bool put_ready(std::unique_lock<std::mutex> &lock);
    void start_workers();

    const size_t row_bytes_, pixel_bytes_;
    const int32_t height_;
    const int32_t band_rows_;
    const uint64_t bands_;  // in the image
    std::function<void(const Deflated_Band &)> put_;
    size_t workers_;
    std::unique_ptr<Compressor> own_compressor_;  // when no worker runs

    std::mutex mutex_;
    std::condition_variable work_;  // for the workers: a band published, or stop_
    std::condition_variable done_;  // a band filtered, deflated, or its dictionary taken
    std::vector<Slot> slots_;
    uint64_t published_ = 0;  // bands given to the workers
    uint64_t next_task_ = 0;  // the next band a worker takes
    uint64_t bands_put_ = 0;  // bands put
    uint32_t adler_ = 1;      // of the bands put
    int32_t rows_in_ = 0;     // rows of the band being filled
    bool stop_ = false;
    std::vector<std::thread> threads_;  // last: joined before the rest goes
};
