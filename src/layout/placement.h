// SPDX-License-Identifier: MIT
// The picture as the layout decided it: its cells, and for each cell the
// input that fills it and where that input holds the cell's pixels. The
// writer copies rectangles from it; a uniform grid is the case of equal
// cells, the right-most column and the bottom row cut at the image's edge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A column's left edge and width, or a row's top edge and height, in
// pixels of the whole image.
struct Span {
    int64_t start = 0;
    int64_t size = 0;
};

// The span grown by `margin` pixels on both sides, as far as the picture's
// `total` pixels reach: what a tile that carries a margin covers.
inline Span grown(Span span, int64_t total, int64_t margin)
{
    const int64_t start = std::max<int64_t>(span.start - margin, 0);
    return {start, std::min(span.start + span.size + margin, total) - start};
}

// The cell at column c and row r of the picture is filled by `input`.
// Pixel (col, row) of the image, inside the cell, is pixel
// (x + col - columns[c].start, y + row - rows[r].start) of that input:
// x and y are 0 for a tile, read from its top left corner, or where its
// cell begins in it when it carries margins; the cell's left
// edge and top edge for a partial render with its rows in place; the left
// edge and 0 for an older partial render, which holds only its row's rows.
//
// How the input gives the cell's pixels, as the layout told it from its
// size and its file's length.
enum class Reading : uint8_t {
    tile,      // from its top left corner, or from inside its margins
    strip,     // an older partial render: at their column, at their row within the tile row
    region,    // a region render, the whole picture with its rows in place: at their column and row in it
};

struct Cell {
    uint32_t input = 0;
    int32_t x = 0;
    int32_t y = 0;
    Reading reading = Reading::tile;
};

struct Placement {
    std::vector<Span> columns;  // left to right, without gaps
    std::vector<Span> rows;     // top to bottom, without gaps
    std::vector<Cell> cells;    // along the top row of cells, then each following row
    // By input number, also for inputs the image does not need: 1 for a
    // partial render, as the -d report shows it.
    std::vector<uint8_t> partial;

    const Cell &cell(size_t column, size_t row) const { return cells[row * columns.size() + column]; }
    // The row of cells that holds image row y, which must lie in the image.
    size_t row_at(int64_t y) const
    {
        auto after = std::upper_bound(rows.begin(), rows.end(), y,
                                      [](int64_t value, const Span &span) { return value < span.start; });
        return static_cast<size_t>(after - rows.begin()) - 1;
    }
};
