// SPDX-License-Identifier: MIT
// Zero checks of what the writer reads for a partial render's cell, and the
// search of a render whose cell held only zeros for the cell its render
// lies in: that of its file's first non-zero sample inside the image, in
// file order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "images/input.h"
#include "layout/layout.h"
#include "raster/pixel_format.h"
#include "raster/raster.h"

// The index of the first byte that is not zero, or length when none is.
size_t first_nonzero(const uint8_t *bytes, size_t length);

// Whether the pixels at bytes, of the format, hold one that is not empty: a
// pixel is empty when all its colour samples are zero, or its alpha (the
// last of an even number of samples) is. Renderers that write alpha leave
// it zero outside a region, whatever their colour samples hold there.
bool has_colour(const uint8_t *bytes, size_t length, Format format);

// Reads length bytes of image from position on through scratch (of
// scratch_bytes, at least one pixel), the first piece at most first_piece
// bytes, in whole pixels, up to the first byte that is not zero. Returns its
// offset from position, or -1 when the bytes, as far as the file holds them,
// are all zero.
int64_t find_nonzero(const Input_Image &image, int64_t position, int64_t length, size_t first_piece,
                     uint8_t *scratch, size_t scratch_bytes);

// The input's cell, at (column, row), held only zeros: the cell of the
// first non-zero sample of its file inside the image and outside the cell
// grown by the tiling's margin (which holds the neighbours' pixels of a
// render with margins), in file order, if it has one (found is then true).
// With a margin, that sample's cell is the one whose grown region begins
// there, if one does. Reads through scratch.
Raster_Result::Misplaced find_render(const Input_Image &image, const Tiling &tiling, size_t column, size_t row,
                                     uint8_t *scratch, size_t scratch_bytes);

// The cell of a render whose first pixel found, in file order, is the
// image's pixel (x, y): with a margin, the one whose grown region begins
// there, if one does; else the one that holds it.
Raster_Result::Misplaced place_render(const Tiling &tiling, int64_t x, int64_t y);

// The same for a PNG, whose rows are decoded again from the top: the first
// pixel that is not empty (has_colour()).
Raster_Result::Misplaced find_png_render(const Input_Image &image, const Tiling &tiling, size_t column, size_t row);
