// The tile header reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "images/input.h"

// Reads and checks the header of the already opened stream of image, filling
// width, height, rgb, colors and data_offset. Calls Error() on any fault,
// and at once, before reading anything, when the stream cannot be read by
// position (a pipe, socket or terminal).
void read_header(Input_Image &image);

// One "%d"-style number at text[at]: optional white space, an optional sign,
// decimal digits; at moves behind it. False when there are no digits. The
// value saturates far outside the 32-bit range instead of wrapping, so that
// the caller's range check refuses it.
bool scan_decimal(const std::string &text, size_t &at, int64_t &value);
