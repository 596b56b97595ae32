// SPDX-License-Identifier: MIT
// The PNG filters of a row, and the choice among them.
#pragma once

#include <cstddef>
#include <cstdint>

// Filters row (row_bytes bytes of pixels of pixel_bytes bytes each) into out:
// the filter's type byte, then row_bytes filtered bytes. prior is the row
// above; above the image's first row, a row of zeros, as the format has it. The filter is chosen for each
// row from the row's own bytes and those above it alone, so that the same
// image always gives the same bytes, however it is cut into bands.
void filter_row(const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes, uint8_t *out);

// The filter types of the PNG format.
enum class Png_Filter : uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// The filter filter_row() takes for the row.
Png_Filter choose_filter(const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes);

// Filters row with filter into out (row_bytes bytes, without the type byte).
void apply_filter(Png_Filter filter, const uint8_t *row, const uint8_t *prior, size_t row_bytes, size_t pixel_bytes,
                  uint8_t *out);
