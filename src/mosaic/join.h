// The join: the output opened, the header, the raster, the output put in
// place, then the warnings.
#pragma once

#include <optional>
#include <string>

#include "images/input.h"
#include "mosaic/layout.h"
#include "mosaic/writer.h"

struct Join_Options {
    bool quiet = false;                          // only warnings and errors
    std::optional<std::string> write_filename;   // absent: standard output
    unsigned closed_at_start = 0;                // bit n: descriptor n (0 to 2) was closed at start
    Buffer_Sizes sizes;
};

// Opens the output, writes the whole image, puts it in place and closes
// every input; then warns of inputs cut short and of inputs not used. With
// quiet, the warnings are the only messages. Calls Error() when the output
// cannot be opened or a read or a write fails.
void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Join_Options &options);
