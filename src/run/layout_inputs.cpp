// SPDX-License-Identifier: MIT
#include "run/layout_inputs.h"

// Gives the layout each input as a Piece built on demand from the table, which must outlive the
// Input_Pieces.
Piece Input_Pieces::operator[](size_t n) const
{
    const Input_Image &image = table_[n];
    return {image.filename, image.width, image.height, image.rgb, image.colors, image.alpha(), image.rows_held()};
}

Tiling layout_tiles(const Input_Table &input_table, const Geometry &geometry)
{
    return layout_tiles(Input_Pieces(input_table), geometry);
}
