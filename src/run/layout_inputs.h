// SPDX-License-Identifier: MIT
// The layout of the input table: each input as the layout sees it, a piece
// of the picture, from what its reader told.
#pragma once

#include "images/input.h"
#include "layout/geometry.h"
#include "layout/layout.h"

class Input_Pieces final : public Pieces {
public:
    explicit Input_Pieces(const Input_Table &input_table) : table_(input_table) {}
    size_t size() const override { return table_.size(); }
    Piece operator[](size_t n) const override;

private:
    const Input_Table &table_;
};

// layout_tiles() of the inputs.
Tiling layout_tiles(const Input_Table &input_table, const Geometry &geometry);
