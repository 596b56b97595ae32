// SPDX-License-Identifier: MIT
// The first input's attributes on an EXR output: which of them the output
// takes, and whether their names need the file's long-name flag.
#pragma once

#include <openexr.h>
#include <vector>

#include "images/exr_input.h"

// Whether channels, or an attribute of source (an input's context; may be
// null), have a name or a type name longer than 31 characters.
bool exr_needs_long_names(exr_const_context_t source, const std::vector<Exr_Channel> &channels);

// Sets every attribute of source's part 0 on part of out, but those that
// describe the input's own layout (windows, channels, compression, tiles,
// chunk count, line order, type, name, version, and the screen's
// attributes, which the output sets for itself). OpenEXR's result.
exr_result_t copy_exr_attributes(exr_const_context_t source, exr_context_t out, int part);
