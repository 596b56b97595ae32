// SPDX-License-Identifier: MIT
// The raster of an EXR join: bands of line blocks assembled from the
// inputs' decoded chunks on the pool's threads, each cell from its own
// input, then compressed and written in order; a line block that one input
// holds as the output would is copied compressed, as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "images/input.h"
#include "layout/layout.h"
#include "output/exr_output.h"
#include "raster/exr_pieces.h"
#include "raster/writer.h"

// The line blocks' worth of memory that the join's buffers may take, however
// many cores there are: each thread of the pool holds about four (a chunk
// decoded, OpenEXR's buffers for it, or for the block it compresses), each
// line block of the band about two (its lines, and the block compressed).
constexpr unsigned exr_blocks_in_memory = 96;
// So the pool runs at most this many threads, and a band holds as many
// blocks as the pool has threads: each compresses one, all at once.
constexpr unsigned exr_thread_limit = exr_blocks_in_memory / 6;

struct Exr_Raster_Sizes {
    // The band of lines assembled at once holds at most this many bytes,
    // and at least one line block.
    size_t band = size_t{24} << 20;
    // Line blocks in a band, at most, and no more than the pool has
    // threads: enough to keep every thread busy.
    size_t blocks = 2;
    // Copy line blocks without decoding where they line up.
    bool raw_copy = true;
};

// Writes the picture (tiling's size) through writer, on at most
// exr_thread_limit of the pool's threads (it takes the pool down to that),
// cells placed as cells says (one per cell of the placement, in its order).
// Each input that is not open is opened again when its row of cells comes,
// and closed behind it. After each band, rows_done is told the first line not yet written.
// Calls Error() for damage, as Exr_Source::decode() does, and when a
// write fails.
Raster_Result write_exr_raster(Input_Table &input_table, const Tiling &tiling, const std::vector<Exr_Cell> &cells,
                               Exr_Writer &writer, Exr_Pool &pool, const Exr_Raster_Sizes &sizes,
                               const std::function<void(int32_t)> &rows_done);
