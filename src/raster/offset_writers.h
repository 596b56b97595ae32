// SPDX-License-Identifier: MIT
// The other way to write a row of tiles that are all partial renders with
// their rows in place (band_readers.h): the output's rows, in bands, shared
// out among a few threads, the calling one among them, each reading a
// band's runs into a buffer of its own and writing it where it goes in the
// output file, with pwrite(). Nothing is copied from a reader's buffer into
// the writer's, and no thread waits for another's band, which on two cores
// the ring cannot give: its one reader and the writer take turns.
//
// Only for an output written by position: a regular file, not opened to
// append (Output::writes_at_offsets()). A failure, of a read or of a write,
// is the one of the first band in the output that failed, the first tile
// column in it, as the ring and one thread tell it: a thread stops behind a
// band that failed, and the bands before it are all done first. The
// threads take no signals, and are joined before a row of tiles is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "layout/layout.h"
#include "raster/band_readers.h"
#include "output/output.h"
#include "raster/raster.h"

// Writes len bytes at the output's offset `at`; throws (Error()) when it
// cannot. Called on several threads at once.
using Offset_Sink = std::function<void(const uint8_t *bytes, size_t length, uint64_t at)>;

class Offset_Writers {
public:
    // `threads` threads (the calling one among them) for bands of
    // sizes.band bytes of output rows of row_bytes each, `columns` tile
    // columns a band.
    Offset_Writers(Band_Source &source, const Buffer_Sizes &sizes, size_t threads, size_t columns, size_t row_bytes);

    // Tile rows first to end - 1 of rows, the inputs of first open, output
    // row rows[first].start at offset `at`. Between rows of tiles, once
    // every band of one is written, source.next_tile_row() opens the next.
    // rows_done is told, on the calling thread, the first row not yet
    // written.
    void write(const std::vector<Span> &rows, size_t first, size_t end, uint64_t at, const Offset_Sink &sink,
               const std::function<void(int32_t)> &rows_done);

private:
    void write_tile_row(const Span &rows, uint64_t at, const Offset_Sink &sink,
                        const std::function<void(int32_t)> &rows_done);

    Band_Source &source_;
    const Buffer_Sizes &sizes_;
    const size_t threads_;
    const size_t columns_;
    const size_t row_bytes_;
};

// Tile rows first to end - 1 of rows, the inputs of first open, on
// `threads` Offset_Writers into output, from the next byte it would write
// on; output goes on behind them.
void write_at_offsets(Band_Source &source, Output &output, const Buffer_Sizes &sizes, size_t threads, size_t columns,
                      size_t row_bytes, const std::vector<Span> &rows, size_t first, size_t end,
                      const std::function<void(int32_t)> &rows_done);
