// SPDX-License-Identifier: MIT
// Bytes that go to the output as they stand: a stretch of an input's file
// copied inside the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "images/input.h"
#include "raster/cell_watch.h"
#include "raster/runs.h"

class Output;

// Rows run.y to run.y + rows - 1 of a run that is one stretch of its file
// in the output's format: what the file holds of it is copied inside the
// kernel, in whole pixels. Returns how many of the run's pixels went out;
// the caller writes the rest (what the copy left, and what lies behind the
// end of the file). The bytes copied are looked at, while the cell (tile
// column 0) has shown none that is not zero, from the file through scratch.
int64_t copy_stretch(const Input_Image &image, const Run &run, int64_t rows, Output &output, Cell_Watch &watch,
                     uint8_t *scratch, size_t scratch_bytes);
