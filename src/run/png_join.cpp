// SPDX-License-Identifier: MIT
#include "run/png_join.h"

#include "base/fatal.h"

// Checks the inputs against what the output format can hold, ending the run at the first unfit one
// in cell order, and derives a PNG's sample format from the tiling and its copied chunks from the
// input table.
void refuse_maxvals_a_png_cannot_hold(const Input_Table &input_table, const Tiling &tiling)
{
    // Walks the cells, not the table, so an input that no cell uses cannot cause a refusal.
    for (const Cell &cell : tiling.placement.cells) {
        const Input_Image &image = input_table[cell.input];
        if (image.colors != 255 && image.colors != 65535)
            Error("  file %s has maxval %d, which a PNG cannot hold\n", image.filename, image.colors);
    }
}

void refuse_alpha_strictly(const Input_Table &input_table, const Tiling &tiling)
{
    for (const Cell &cell : tiling.placement.cells)
        if (input_table[cell.input].alpha())
            Error("  file %s has an alpha channel, which a PGM/PPM image cannot hold\n",
                  input_table[cell.input].filename);
}

Png_Format png_format(const Tiling &tiling)
{
    // RGB with alpha gives 3 + 1 = 4 channels; a maximum of 65535 gives 16 bits.
    return {tiling.total_width, tiling.total_height, (tiling.rgb_output ? 3 : 1) + tiling.alpha,
            tiling.max_colors > 255 ? 16 : 8};
}

// The reference points into the table, which must outlive its use.
const Png_Chunks &first_input_chunks(const Input_Table &input_table)
{
    return input_table.png_chunks;
}
