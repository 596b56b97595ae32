// SPDX-License-Identifier: MIT
// The mosaic writer: the raster of the whole image, from the inputs where
// the placement table puts each pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "images/input.h"
#include "layout/layout.h"
#include "raster/raster.h"

class Output;

// Writes the raster, row by row from the top, to output, with buffers of
// the given sizes. After each stretch of rows, rows_done is told the first
// row not yet written. Each input that is not open is opened again when its
// row of tiles comes (reopen_input), and each is closed after its row.
// Calls Error() when an input cannot be opened again or is another file
// now, and when a read or a write fails: for the first input, in input
// order, whose reopening or read failed. Any reader threads are finished (joined) when it returns or
// throws.
Raster_Result write_raster(Input_Table &input_table, const Tiling &tiling, Output &output,
                           const Buffer_Sizes &sizes, const std::function<void(int32_t)> &rows_done);
