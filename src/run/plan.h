// SPDX-License-Identifier: MIT
// The tile plan of -p: the cells of the geometry, for the script that has
// them rendered.
#pragma once

#include <cstdio>

#include "images/input.h"
#include "layout/geometry.h"

// Writes one line per cell to `to`, in input order (along the top row of
// cells, then each following row): the tile number, its column and row
// (each counted from 1), its left and top edges (pixels from 0), its width
// and height; with a margin, those of the cell grown by it on every side,
// as far as the picture reaches. The whole size is the geometry's totals,
// its lists' sums or the first input's size, as a join takes it; no input
// is checked. `name` is the stream's name in messages, and `closed` tells
// that it stands for a standard output closed at start. Calls Error() when
// the size is not known or a write fails.
void write_plan(const Geometry &geometry, const Input_Table &input_table, std::FILE *to, const char *name,
                bool closed);
