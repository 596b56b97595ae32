// SPDX-License-Identifier: MIT
// A run: the pixels of one output row that come from one tile column, and
// the reading of a block of a run's rows straight into the output's rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "images/input.h"
#include "layout/placement.h"
#include "raster/pixel_format.h"

// The pixels of one output row that come from one tile column: count pixels
// from (x, y) of input number `input`. The rows of the same run down to
// last_y follow in later output rows.
struct Run {
    size_t input;
    int64_t x, y, last_y, count;
};

// The bytes of the run's input between the end of the run in one row and
// its start in the next.
inline int64_t gap_bytes(const Input_Image &image, const Run &run)
{
    return (int64_t{image.width} - run.count) * image.pixel_bytes();
}

// The output bytes of `rows` rows of run, from run.y on, at out, out +
// stride, out + 2 * stride and so on. An input in the output's format is
// read straight there: with one read_spread(), the bytes between its rows
// sent into scratch, when those are at most largest_gap, else with a read
// a row. Other inputs are read into scratch, a piece at a time, and
// converted. A pixel not wholly in the file is black. Returns how many
// pixels were.
int64_t read_block(const Input_Image &image, const Run &run, int64_t rows, Format out_format, int64_t largest_gap,
                   uint8_t *out, size_t stride, uint8_t *scratch, size_t scratch_bytes);

// The run of tile column tile_col in output row `row`, from the cell that
// holds it.
Run run_in(const Placement &placement, int32_t tile_col, int32_t row);
