// SPDX-License-Identifier: MIT
#include "layout/layout.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "base/fatal.h"

namespace {

// A placed tile need only cover its own cell, so that one in the right-most
// column or the bottom row of a grid may be as small as what is left of the
// image there, as dicers cut them. An input the image does not need must
// still be tile-sized.
void check_sizes(const Pieces &pieces, const Tile_Axis &across, const Tile_Axis &down,
                 const Geometry &geometry, int64_t required)
{
    const int64_t columns = across.count();
    for (size_t index = 0; index < pieces.size(); ++index) {
        const Piece image = pieces[index];
        const int64_t n = static_cast<int64_t>(index);
        const bool placed = n < required;
        const int64_t least_width = placed ? across.size(n % columns) : geometry.tile_width;
        const int64_t least_height = placed ? down.size(n / columns) : geometry.tile_height;
        if (image.width < least_width || image.height < least_height)
            Error("  image file %s is smaller than the given tile size\n", image.name);
    }
}

// A partial render holds the whole image's columns. An input narrower than
// the whole width cannot be one, even when the width was left out, or its
// tiles would be read from the following rows.
bool is_partial(const Piece &image, const Tile_Axis &across, const Geometry &geometry)
{
    return image.width >= across.total() && image.height >= geometry.total_height;
}

Reading classify(const Piece &image, bool partial, int64_t own_rows)
{
    if (!partial)
        return Reading::tile;
    // Where a file's length says nothing about its rows, a file of the whole
    // image's size is always the whole picture with its region in place.
    if (image.rows_held < 0)
        return Reading::region;
    // A partial render whose raster holds more rows than its tile row is
    // the whole picture with its rows in place, as POV-Ray 3.7 writes a
    // region render; others hold only their tile row's rows.
    return image.rows_held > own_rows ? Reading::region : Reading::strip;
}

}  // namespace

Tiling layout_tiles(const Pieces &pieces, const Geometry &geometry)
{
    const Tile_Axis across = Tile_Axis::across(geometry, pieces[0].width);
    const Tile_Axis down = Tile_Axis::down(geometry, pieces[0].height);
    const int64_t columns = across.count(), required = columns * down.count();
    check_sizes(pieces, across, down, geometry, required);

    Tiling tiling;
    tiling.total_width = across.total();
    tiling.total_height = down.total();
    tiling.tile_width = across.has_sizes() ? 0 : geometry.tile_width;
    tiling.tile_height = down.has_sizes() ? 0 : geometry.tile_height;
    tiling.margin = geometry.margin;
    Placement &placement = tiling.placement;
    placement.partial.reserve(pieces.size());
    for (size_t index = 0; index < pieces.size(); ++index) {
        const Piece image = pieces[index];
        placement.partial.push_back(is_partial(image, across, geometry));
        if (image.rgb)
            tiling.rgb_output = 1;
        if (image.colors > tiling.max_colors)
            tiling.max_colors = image.colors;
        if (image.alpha)
            tiling.alpha = 1;
    }

    const int64_t given = static_cast<int64_t>(pieces.size());
    if (given < required)
        Error("  Error:  %" PRId64 " input tiles required but only %" PRId64 " given\n", required, given);

    // Every edge and origin lies within the 32-bit sizes of the image, and
    // there are no more cells than inputs.
    placement.columns.reserve(static_cast<size_t>(columns));
    for (int64_t i = 0; i < columns; ++i)
        placement.columns.push_back({across.start(i), across.size(i)});
    placement.rows.reserve(static_cast<size_t>(down.count()));
    for (int64_t i = 0; i < down.count(); ++i)
        placement.rows.push_back({down.start(i), down.size(i)});
    placement.cells.reserve(static_cast<size_t>(required));
    for (int64_t n = 0; n < required; ++n) {
        const Span &column = placement.columns[static_cast<size_t>(n % columns)];
        const Span &row = placement.rows[static_cast<size_t>(n / columns)];
        const Piece image = pieces[static_cast<size_t>(n)];
        const Reading reading =
            classify(image, placement.partial[static_cast<size_t>(n)], down.named_size(n / columns));
        Cell cell{static_cast<uint32_t>(n), 0, 0, reading};
        if (reading != Reading::tile)
            cell.x = static_cast<int32_t>(column.start);
        if (reading == Reading::region)
            cell.y = static_cast<int32_t>(row.start);
        // Before the reading of an edge tile padded to the tile size, which
        // is the same from its top left corner.
        if (reading == Reading::tile && tiling.margin > 0)
            carries_margin(tiling, static_cast<size_t>(n % columns), static_cast<size_t>(n / columns), image.width,
                           image.height, cell.x, cell.y);
        placement.cells.push_back(cell);
    }
    return tiling;
}

bool carries_margin(const Tiling &tiling, size_t column, size_t row, int64_t width, int64_t height, int32_t &x,
                    int32_t &y)
{
    const Span across = tiling.placement.columns[column], down = tiling.placement.rows[row];
    const Span wide = grown(across, tiling.total_width, tiling.margin);
    const Span high = grown(down, tiling.total_height, tiling.margin);
    if (width == wide.size && height == high.size) {
        x = static_cast<int32_t>(across.start - wide.start);
        y = static_cast<int32_t>(down.start - high.start);
        return true;
    }
    // Where there is no margin before the cell on an axis, the two shapes
    // are one there, and read alike.
    if (width == wide.start + wide.size - across.start && height == high.start + high.size - down.start) {
        x = 0;
        y = 0;
        return true;
    }
    return false;
}
