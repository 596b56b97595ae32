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
#include "raster/writer.h"

// Where a cell's pixels lie in its input: pixel (X, Y) of the picture,
// counted from its top left corner, is pixel (X + dx, Y + dy) of the input
// in its data window's coordinates. Read in the picture's coordinates, an
// input's pixels of the cell outside its data window are missing; the
// misplaced-render check applies to it.
struct Exr_Cell {
    int64_t dx = 0;
    int64_t dy = 0;
    bool in_picture = false;
};

struct Exr_Raster_Sizes {
    // The band of lines assembled at once holds at most this many bytes,
    // and at least one line block.
    size_t band = size_t{12} << 20;
    // Line blocks in a band, at least: enough to keep every thread busy.
    size_t blocks = 2;
    // Copy line blocks without decoding where they line up.
    bool raw_copy = true;
};

// Writes the picture (tiling's size) through writer, cells placed as cells
// says (one per cell of the placement, in its order). Each input that is
// not open is opened again when its row of cells comes, and closed behind
// it. After each band, rows_done is told the first line not yet written.
// Calls Error() for damage, as Exr_Source::decode() does, and when a
// write fails.
Raster_Result write_exr_raster(Input_Table &input_table, const Tiling &tiling, const std::vector<Exr_Cell> &cells,
                               Exr_Writer &writer, Exr_Pool &pool, const Exr_Raster_Sizes &sizes,
                               const std::function<void(int32_t)> &rows_done);

// Whether a pixel holds something: a sample other than alpha that is not
// zero (either zero of half or float), while its alpha, where it has one,
// is not zero. pixel is the first sample of the pixel at a line's x, in the
// layout of images/exr_input.h, of a line `width` pixels wide.
bool exr_pixel_holds(const Exr_Header &header, const uint8_t *line, int64_t width, int64_t x);
