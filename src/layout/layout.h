// SPDX-License-Identifier: MIT
// The checks of the inputs against the tiling geometry, and where each input
// is read. Decided from what the headers and the files' lengths told when
// the inputs were opened: the layout does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout/geometry.h"
#include "layout/placement.h"

// What the layout needs of an input, as its reader told it: the layout
// knows nothing of files or their formats.
struct Piece {
    const char *name = "";  // for messages
    int32_t width = 0;
    int32_t height = 0;
    int32_t rgb = 0;     // 1 for colour
    int32_t colors = 0;  // the maximum sample value
    int32_t alpha = 0;   // 1 with an alpha channel
    // The whole rows of the raster its file held when it was opened; -1
    // where its length says nothing of its rows (a compressed format).
    int64_t rows_held = 0;
};

// The inputs, in input order: tile number n is piece n.
class Pieces {
public:
    virtual size_t size() const = 0;
    virtual Piece operator[](size_t n) const = 0;

protected:
    ~Pieces() = default;
};

struct Tiling {
    int32_t total_width = 0;   // of the whole image
    int32_t total_height = 0;
    int32_t rgb_output = 0;    // 1 when any input is colour
    int32_t max_colors = 0;    // the largest maximum sample value of all inputs
    int32_t alpha = 0;         // 1 when any input has an alpha channel (an output that holds alpha keeps it)
    // The tile size of an axis given as one tile size: an input there may
    // be that size even where the image's edge cuts its cell. 0 on an axis
    // whose columns (rows) have sizes of their own.
    int32_t tile_width = 0;
    int32_t tile_height = 0;
    int32_t margin = 0;  // that tiles may carry around their cells (-m)

    // Tile number n is input n: left to right along the top row of tiles,
    // then along each following row.
    Placement placement;

    int32_t tiles_across() const { return static_cast<int32_t>(placement.columns.size()); }
    int32_t tiles_down() const { return static_cast<int32_t>(placement.rows.size()); }
    // The inputs the image needs, one per tile.
    int64_t tiles_required() const { return int64_t{tiles_across()} * tiles_down(); }
};

// Checks every input against the geometry, tells the partial renders, fills
// in the whole image size when it was left out, checks that there are
// enough inputs and places them. Calls Error() for the first fault.
Tiling layout_tiles(const Pieces &pieces, const Geometry &geometry);

// Whether a piece of width x height for the cell at (column, row) is the
// cell with the tiling's margin, in one of two shapes: grown on every side
// the picture allows, as a region rendered with the margin and cropped, or
// only to the right and below, as a dicer cuts tiles that overlap. Sets x
// and y to where the cell begins in it: behind the margins before it, or at
// its top left corner. With no margin, the shape is the cell.
bool carries_margin(const Tiling &tiling, size_t column, size_t row, int64_t width, int64_t height, int32_t &x,
                    int32_t &y);
