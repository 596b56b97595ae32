// SPDX-License-Identifier: MIT
#include "raster/cell_watch.h"

#include "raster/render_search.h"

Cell_Watch::Cell_Watch(const Placement &placement, size_t inputs, Format out_format)
    : missing(inputs, 0), seen_(new std::atomic<bool>[placement.columns.size()]), out_format_(out_format),
      one_cell_(placement.cells.size() == 1)
{
}

void Cell_Watch::start(size_t column, const Cell &cell)
{
    const bool looked_at = !one_cell_ && (cell.reading == Reading::region || cell.reading == Reading::strip);
    seen_[column].store(!looked_at, std::memory_order_relaxed);
}

void Cell_Watch::look_at(size_t column, const uint8_t *bytes, size_t length, Format format)
{
    if (seen(column))
        return;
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
        const Input_Image &image = table[cell.input];
        // An older strip holds its tile row's rows, a render read in place
        // the whole picture's.
        const bool strip = cell.reading == Reading::strip;
        const Raster_Result::Misplaced found =
            image.png ? find_png_render(image, tiling, column, tile_row)
                      : find_render(image, tiling, column, tile_row, strip, scratch, scratch_bytes);
        if (found.found)
            misplaced[cell.input] = found;
        else if (strip && tile_row > 0)
            missing[cell.input] = placement.columns[column].size * placement.rows[tile_row].size;
    }
}
