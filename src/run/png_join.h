// SPDX-License-Identifier: MIT
// What a join with PNG tiles or a PNG output decides before it starts.
#pragma once

#include "images/input.h"
#include "layout/layout.h"
#include "output/png_output.h"

// Refuses a PNG output of an input the image needs whose maximum value a PNG
// cannot hold (a PNG holds 255 and 65535): calls Error() with "  file %s has
// maxval %d, which a PNG cannot hold\n" for the first such input.
void refuse_maxvals_a_png_cannot_hold(const Input_Table &input_table, const Tiling &tiling);

// Under -s, refuses alpha that a PGM or PPM output would drop: calls Error()
// with "  file %s has an alpha channel, which a PGM/PPM image cannot hold\n"
// for the first input the image needs that has it.
void refuse_alpha_strictly(const Input_Table &input_table, const Tiling &tiling);

// The PNG output of the tiling: grey or RGB as the inputs are, with alpha
// when any input has it; 8 bits when the largest maximum value is 255, else
// 16 (8-bit samples keep their values).
Png_Format png_format(const Tiling &tiling);

// The chunks a PNG output copies from the first input: its colour chunks
// when it is a PNG, else none.
const Png_Chunks &first_input_chunks(const Input_Table &input_table);
