// SPDX-License-Identifier: MIT
#include "raster/cell_watch.h"

#include "raster/render_search.h"

// Keeps one flag per tile column that says whether its cell needs no further look, set by start()
// for cells not looked at or by the first content found. finish() handles the columns whose flag
// is still clear. So start() must come before the looks at a row of tiles, and finish() after
// them.
Cell_Watch::Cell_Watch(size_t columns, size_t inputs, Format out_format)
    : missing(inputs, 0), seen_(new std::atomic<bool>[columns]), out_format_(out_format)
{
}

void Cell_Watch::start(size_t column, const Cell &cell, size_t tile_row)
{
    // A strip in tile row 0 counts as seen, so finish() never books it as missing, even when it is
    // all zeros.
    const bool looked_at = cell.reading == Reading::region || (cell.reading == Reading::strip && tile_row > 0);
    seen_[column].store(!looked_at, std::memory_order_relaxed);
}

void Cell_Watch::look_at(size_t column, const uint8_t *bytes, size_t length, Format format)
{
    if (seen(column))
        return;
    // An even channel count means the last channel is alpha; with an odd one, such as 3, any
    // non-zero byte is enough.
    if (format.channels % 2 == 0 ? has_colour(bytes, length, format) : first_nonzero(bytes, length) < length)
        mark_seen(column);
}

void Cell_Watch::look_at_rows(size_t column, const uint8_t *out, size_t stride, size_t run_bytes, int64_t rows)
{
    for (int64_t r = 0; r < rows && !seen(column); ++r)
        look_at(column, out + static_cast<size_t>(r) * stride, run_bytes);
}

void Cell_Watch::finish(const Input_Table &table, const Tiling &tiling, size_t tile_row, uint8_t *scratch,
                        size_t scratch_bytes)
{
    const Placement &placement = tiling.placement;
    for (size_t column = 0; column < placement.columns.size(); ++column) {
        if (seen(column))
            continue;
        const Cell &cell = placement.cell(column, tile_row);
        // Assigned, not added: a cell of 100 by 50 pixels gives 5000, whatever was counted before.
        if (cell.reading == Reading::strip)
            missing[cell.input] = placement.columns[column].size * placement.rows[tile_row].size;
        else if (const Raster_Result::Misplaced found = table[cell.input].png
                                                            ? find_png_render(table[cell.input], tiling, column, tile_row)
                                                            : find_render(table[cell.input], tiling, column, tile_row,
                                                                          scratch, scratch_bytes);
                 found.found)
            misplaced[cell.input] = found;
    }
}
