// SPDX-License-Identifier: MIT
// The join of EXR pieces into an EXR image: the refusals, the placement (by
// -g or -n, or by the data windows), then the output, the raster and the
// warnings, in that order.
#pragma once

#include <optional>
#include <string>

#include "images/input.h"
#include "run/command_line.h"
#include "run/join.h"

// Whether the run is an EXR join: an EXR among the inputs, or an output
// named with .exr at its end.
bool is_exr_join(const Input_Table &input_table, const std::optional<std::string> &write_filename);

// Before the output is opened: refuses EXR inputs into another output, or
// standard output ("  file %s is an EXR image: name an output ending in
// .exr\n"), and an EXR output of another input ("  EXR output needs EXR
// inputs: file %s is not an EXR image\n"); then inputs whose channels differ
// from the first's ("  file %s has channels %s, but file %s has %s\n").
// Places the pieces by the geometry of -g or -n when one was given, else by
// their data windows. Then writes the image as write_mosaic() does, and
// warns as it does.
void join_exr(Input_Table &input_table, const Command_Line &command_line, const Join_Options &options);
