// SPDX-License-Identifier: MIT
#include "run/exr_placement.h"

#include <algorithm>
#include <utility>

#include "base/fatal.h"

namespace {

// Turns the data windows of EXR inputs into a grid of cells. Each window is clipped to the display
// window, and the distinct left and top edges, sorted, become the starts of columns and rows. Each
// piece is then filed under the cell where it starts, and the cells are walked row by row to prove
// that one piece fills each. The resulting order of inputs is in the form that reorder_inputs()
// takes to permute the table.
struct Piece {
    size_t input;
    int64_t x0, y0, x1, y1;  // clipped to the display window, x1 and y1 excluded
    size_t column = 0, row = 0;
};

// The index of edge in edges (which holds it).
size_t index_of(const std::vector<int64_t> &edges, int64_t edge)
{
    // The edges must be sorted and free of duplicates, since the position found serves as the
    // column or row number.
    return static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), edge) - edges.begin());
}

[[noreturn]] void gap(int64_t x, int64_t y)
{
    Error("  no input covers pixel %lld,%lld of the display window\n", static_cast<long long>(x),
          static_cast<long long>(y));
}

[[noreturn]] void no_grid() { Error("  the data windows of the inputs do not form a grid of columns and rows\n"); }

[[noreturn]] void overlap(const Input_Table &input_table, size_t a, size_t b)
{
    Error("  files %s and %s overlap: give -n or -g to say where each cell is\n", input_table[a].filename,
          input_table[b].filename);
}

// The piece's far edge against the end of its column (row): `end` of the
// cell, edges all the columns' (rows') starts, and the limit the display
// window's end. A far edge on another column's start makes no grid.
bool spans_cells(int64_t far, int64_t end, const std::vector<int64_t> &edges)
{
    // With starts 0 and 100, a piece from 0 to 120 passes here, as 120 is no start; the walk over
    // the cells reports it later as an overlap.
    return far != end && std::binary_search(edges.begin(), edges.end(), far);
}

}  // namespace

// Needs at least one input, and an EXR header for each, as the headers are dereferenced unchecked.
Exr_Grid grid_from_data_windows(const Input_Table &input_table)
{
    const Exr_Window &display = input_table.exr_header(0)->display;
    for (size_t i = 1; i < input_table.size(); ++i) {
        const Exr_Window &other = input_table.exr_header(i)->display;
        if (!(other == display))
            Error("  file %s has display window %d,%d-%d,%d, but file %s has %d,%d-%d,%d\n", input_table[i].filename,
                  other.x0, other.y0, other.x1, other.y1, input_table[0].filename, display.x0, display.y0, display.x1,
                  display.y1);
    }
    // The windows include their last pixel, so 0 to 1919 gives 1920; widening first keeps the
    // addition from overflowing at the largest coordinate.
    const int64_t right = int64_t{display.x1} + 1, bottom = int64_t{display.y1} + 1;
    std::vector<Piece> pieces;
    std::vector<int64_t> xs, ys;
    for (size_t i = 0; i < input_table.size(); ++i) {
        const Exr_Window &data = input_table.exr_header(i)->data;
        Piece piece{i, std::max(data.x0, display.x0), std::max(data.y0, display.y0),
                    std::min<int64_t>(int64_t{data.x1} + 1, right), std::min<int64_t>(int64_t{data.y1} + 1, bottom)};
        // A data window wholly outside the display window is clipped to nothing and could fill no
        // cell.
        if (piece.x0 >= piece.x1 || piece.y0 >= piece.y1)
            no_grid();
        pieces.push_back(piece);
        xs.push_back(piece.x0);
        ys.push_back(piece.y0);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    auto column_end = [&](size_t c) { return c + 1 < xs.size() ? xs[c + 1] : right; };
    auto row_end = [&](size_t r) { return r + 1 < ys.size() ? ys[r + 1] : bottom; };
    // Runs only once the edges of all pieces are known, and before the search for gaps, so a
    // broken grid is reported first.
    for (Piece &piece : pieces) {
        piece.column = index_of(xs, piece.x0);
        piece.row = index_of(ys, piece.y0);
        if (spans_cells(piece.x1, column_end(piece.column), xs) || spans_cells(piece.y1, row_end(piece.row), ys))
            no_grid();
    }
    // Clipping keeps starts from lying before the display window, so a later first start leaves
    // its top left pixel uncovered.
    if (xs.front() > display.x0 || ys.front() > display.y0)
        gap(display.x0, display.y0);

    const size_t columns = xs.size(), rows = ys.size();
    std::vector<std::vector<size_t>> in_cell(columns * rows);
    for (size_t p = 0; p < pieces.size(); ++p)
        in_cell[pieces[p].row * columns + pieces[p].column].push_back(p);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) {
            const std::vector<size_t> &here = in_cell[r * columns + c];
            // Earlier cells were found to end exactly at their borders, so nothing reaches into
            // this one from the left or above.
            if (here.empty())
                gap(xs[c], ys[r]);
            // Pieces with the same top left corner meet here, such as inputs whose data windows
            // all span the whole display window.
            if (here.size() > 1)
                overlap(input_table, pieces[here[0]].input, pieces[here[1]].input);
            const Piece &piece = pieces[here[0]];
            if (piece.x1 < column_end(c))
                gap(piece.x1, piece.y0);
            // A piece past its cell into one that no other piece starts in
            // spans two cells: its pixels there are covered all the same.
            if (piece.x1 > column_end(c)) {
                // The next column exists: the last one ends at the display window's edge, which no
                // clipped piece passes.
                const std::vector<size_t> &next = in_cell[r * columns + c + 1];
                if (next.empty())
                    no_grid();
                overlap(input_table, piece.input, pieces[next[0]].input);
            }
            if (piece.y1 < row_end(r))
                gap(piece.x0, piece.y1);
            if (piece.y1 > row_end(r)) {
                const std::vector<size_t> &below = in_cell[(r + 1) * columns + c];
                if (below.empty())
                    no_grid();
                overlap(input_table, piece.input, pieces[below[0]].input);
            }
        }

    Exr_Grid grid;
    for (size_t c = 0; c < columns; ++c)
        grid.geometry.widths.push_back(static_cast<int32_t>(column_end(c) - xs[c]));
    for (size_t r = 0; r < rows; ++r)
        grid.geometry.heights.push_back(static_cast<int32_t>(row_end(r) - ys[r]));
    grid.geometry.tile_width = grid.geometry.widths.front();
    grid.geometry.tile_height = grid.geometry.heights.front();
    grid.geometry.total_width = static_cast<int32_t>(display.width());
    grid.geometry.total_height = static_cast<int32_t>(display.height());
    // Cells run row by row and hold one piece each by now, so the order names every input once.
    for (const std::vector<size_t> &here : in_cell)
        grid.order.push_back(pieces[here[0]].input);
    return grid;
}

void reorder_inputs(Input_Table &input_table, const std::vector<size_t> &order)
{
    // Where each input stands now, as records are swapped into place.
    std::vector<size_t> at(order.size()), holds(order.size());
    // at[i] is where input i stands, holds[n] which input stands at n; the two stay inverse. For
    // order 2,0,1 the first swap leaves 2,1,0 and the second 2,0,1.
    for (size_t i = 0; i < order.size(); ++i)
        at[i] = holds[i] = i;
    // Gives every input an EXR entry, so that both tables can be swapped at the same indices.
    input_table.exr.resize(input_table.size());
    for (size_t n = 0; n < order.size(); ++n) {
        const size_t from = at[order[n]];
        if (from == n)
            continue;
        std::swap(input_table[n], input_table[from]);
        std::swap(input_table.exr[n], input_table.exr[from]);
        const size_t moved = holds[n];
        holds[from] = moved;
        at[moved] = from;
        holds[n] = order[n];
        at[order[n]] = n;
    }
}
