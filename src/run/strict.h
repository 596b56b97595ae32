// SPDX-License-Identifier: MIT
// The checks of a strict run (-s), where every doubt about the inputs is an
// error: those that the headers and the files' lengths decide, made before
// anything is written, and those that only the writer finds.
#pragma once

#include <cstdint>

#include "images/input.h"
#include "layout/layout.h"
#include "raster/writer.h"

// One needed input after another, in input order: its size (the whole
// image's, its cell's, or on an axis of one tile size that tile size, or
// its cell's with the margin in one of the shapes of carries_margin()), then
// its type and maximum value (the first input's); then inputs the image does
// not need; then each needed input cut short, as its file's length tells.
// Calls Error() for the first that fails.
void check_inputs_strictly(const Input_Table &input_table, const Tiling &tiling);

// Refuses alpha that the output would drop: calls Error() with "  file %s
// has an alpha channel, which a PGM/PPM image cannot hold\n" for the first
// input the image needs that has it.
void refuse_alpha_strictly(const Input_Table &input_table, const Tiling &tiling);

// What the writer found, in input order: a render whose cell held nothing
// while it lies in another cell, then a file that gave fewer pixels than its
// cell needs. Calls Error() for the first.
void check_raster_strictly(const Input_Table &input_table, const Raster_Result &raster);

// The pixels of the cell at (column, row) that lie behind the end of its
// input's file as it was opened, as the writer counts them. -1 when its
// length cannot tell: a PNG, a file of a kind that reports no length, or an older
// partial render below the top row of cells, which the writer reads in place
// when its rows are all zero.
int64_t pixels_known_missing(const Input_Table &input_table, const Tiling &tiling, size_t column, size_t row);
