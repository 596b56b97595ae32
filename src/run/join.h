// SPDX-License-Identifier: MIT
// The join: the output opened, the header, the raster, the output put in
// place, then the warnings.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "images/input.h"
#include "layout/layout.h"
#include "raster/writer.h"

struct Join_Options {
    bool quiet = false;                          // only warnings and errors
    bool strict = false;                         // what would be a warning is an error, and nothing is put in place
    std::optional<std::string> write_filename;   // absent: standard output
    unsigned closed_at_start = 0;                // bit n: descriptor n (0 to 2) was closed at start
    Buffer_Sizes sizes;
};

// Opens the output, writes the whole image, puts it in place and closes
// every input; then warns, input by input, of a render that lies in another
// cell than its own, of a file cut short and of alpha dropped from a PGM or
// PPM output, and then of inputs not used. A PNG output (a name that ends in
// .png) refuses inputs it cannot hold before the output is opened; a strict
// PGM or PPM output refuses alpha there.
// With quiet, the warnings are the only messages. Calls Error() when the
// output cannot be opened or a read or a write fails; with strict, also for
// the first thing it would warn of, before the output is put in place.
void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Join_Options &options);

// The warnings of a join that is not strict, on standard error, input by
// input: a render that lies in another cell than its own (named from 1),
// then a file cut short, then its alpha dropped; then the inputs not used. With quiet, each warning
// ends its line, else each starts one.
void write_warnings(const Input_Table &input_table, const Tiling &tiling, const Raster_Result &raster, bool quiet);

// What every join does once its output is open and begun: runs `raster`,
// which writes the rows and tells rows_done the first row not yet written,
// with the progress lines; with strict, fails for what the raster found
// before `finish` puts the image in place; then the warnings, every input
// closed, and "Finished!". An error after progress lines starts on a line
// of its own.
void write_rows_and_finish(Input_Table &input_table, const Tiling &tiling, const Join_Options &options,
                           const std::function<Raster_Result(const std::function<void(int32_t)> &)> &raster,
                           const std::function<void()> &finish);
