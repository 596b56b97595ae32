// SPDX-License-Identifier: MIT
// EXR pieces placed by their data windows: the grid that their edges make,
// given to the layout as a -g list of column widths and row heights and an
// order of the inputs, so that the layout learns nothing of EXR.
#pragma once

#include <cstddef>
#include <vector>

#include "images/input.h"
#include "layout/geometry.h"

struct Exr_Grid {
    Geometry geometry;
    std::vector<size_t> order;  // order[n]: the input that fills cell n
};

// Checks, in this order, that every input has the first one's display
// window, that their data windows clipped to it form a grid (their distinct
// left and top edges make the columns and rows, and each ends where its
// column and row end or in no other's), and that each cell is covered by
// exactly one input. Calls Error() for the first fault.
Exr_Grid grid_from_data_windows(const Input_Table &input_table);

// Puts the inputs in the order given: input order[n] becomes input n.
void reorder_inputs(Input_Table &input_table, const std::vector<size_t> &order);
