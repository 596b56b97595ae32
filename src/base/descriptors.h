// SPDX-License-Identifier: MIT
// The standard descriptors at start.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the run opens takes one of their numbers: an output on descriptor
// 2 would otherwise receive the messages, an input on descriptor 1 the
// image. Returns the closed ones as bits (bit n for descriptor n), so that
// the output can refuse to write into what stands in for a closed standard
// output.
unsigned open_closed_standard_descriptors();
