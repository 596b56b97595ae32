// The mosaic writer: the header and the raster of the whole image.
#pragma once

#include "images/input.h"
#include "mosaic/layout.h"
#include "run/options.h"

// Opens the output (write_filename, or standard output when it is absent),
// writes the whole image and closes the output and every input. Calls
// Error() when the output cannot be opened or a write to it fails.
void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Settings &settings);
