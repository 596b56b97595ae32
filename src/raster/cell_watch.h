// SPDX-License-Identifier: MIT
// What the writer finds of the cells of a row of tiles while it writes
// them: the pixels each input was missing, and the partial renders whose
// cell held nothing. While a cell is looked at, each stretch of its output
// bytes is checked for a non-zero one until one is found; the cells that
// showed none are told once their row of tiles is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "images/input.h"
#include "layout/layout.h"
#include "raster/pixel_format.h"
#include "raster/raster.h"

class Cell_Watch {
public:
    Cell_Watch(size_t columns, size_t inputs, Format out_format);

    // Tile column `column` of tile row `tile_row` comes next, in `cell`: a
    // render read in place and an older strip below the top row of tiles
    // are looked at, other cells are not.
    void start(size_t column, const Cell &cell, size_t tile_row);
    bool seen(size_t column) const { return seen_[column].load(std::memory_order_relaxed); }
    void mark_seen(size_t column) { seen_[column].store(true, std::memory_order_relaxed); }

    // Looks at bytes written for the cell of tile column `column`, or at
    // the input's own pixels, in its format, that gave them: a pixel whose
    // alpha is zero is empty (has_colour()), so an input's alpha is looked at
    // also where the output drops it, and an output's alpha that is full
    // where an input has none is not. Safe on several threads, each with its
    // own column.
    void look_at(size_t column, const uint8_t *bytes, size_t length) { look_at(column, bytes, length, out_format_); }
    void look_at(size_t column, const uint8_t *bytes, size_t length, Format format);
    void look_at_rows(size_t column, const uint8_t *out, size_t stride, size_t run_bytes, int64_t rows);

    // What the cells of tile row `tile_row` that held only zeros tell,
    // while their inputs are still open: an older strip is a region render
    // cut at its row's height, its whole cell missing; a render read in
    // place is searched for the cell its render lies in.
    void finish(const Input_Table &table, const Tiling &tiling, size_t tile_row, uint8_t *scratch,
                size_t scratch_bytes);

    std::vector<int64_t> missing;  // by input number
    std::map<size_t, Raster_Result::Misplaced> misplaced;

private:
    // For each tile column of the open row: a non-zero byte was read for
    // its cell, or the cell is not looked at.
    std::unique_ptr<std::atomic<bool>[]> seen_;
    const Format out_format_;
};
