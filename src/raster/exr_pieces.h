// SPDX-License-Identifier: MIT
// The chunks of the inputs that an EXR join decodes, and what it does with
// their pixels: copied into the band of lines being assembled, and looked
// into for the misplaced-render check.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "images/exr_input.h"
#include "layout/layout.h"

// Where a cell's pixels lie in its input: pixel (X, Y) of the picture,
// counted from its top left corner, is pixel (X + dx, Y + dy) of the input
// in its data window's coordinates. Read in the picture's coordinates, an
// input's pixels of the cell outside its data window are missing; the
// misplaced-render check applies to it.
struct Exr_Cell {
    int64_t dx = 0;
    int64_t dy = 0;
    bool in_picture = false;
};

// One decode and copy: the part of chunk (column, row) of an input that
// falls into a rectangle of the band.
struct Chunk_Piece {
    size_t cell;
    uint32_t input;
    int64_t column, row;              // the chunk
    int64_t x0, x1, y0, y1;           // the rectangle, in the input's data coordinates, x1 and y1 excluded
    // Of a block copied as it stands, its bytes as the file holds them:
    // they are only checked, and looked into.
    const std::vector<uint8_t> *copied = nullptr;
};

struct Band_Context {
    const Tiling &tiling;
    const std::vector<Exr_Cell> &cells;
    const Exr_Header &layout;   // of the output: its channels
    uint64_t line_bytes;        // of the output
    int64_t width;              // of the output
    int64_t band_start;
    uint8_t *band;
    std::vector<std::atomic<int64_t>> &missing;
    std::vector<std::atomic<bool>> &holds;    // by cell
    std::vector<std::atomic<bool>> &looking;  // by cell: a copied block of it being decoded to look into
};

// Decodes piece's chunk, and copies it into the band (or, for a chunk
// copied as it stands, only checks it, and while its cell is not yet seen
// to hold something and no other block of the cell is being looked into,
// decodes it to look into it); the pixels of a chunk that the file does
// not hold are counted missing. Runs on the pool's threads.
void decode_piece(const Band_Context &band, const Chunk_Piece &piece, const Exr_Source &source);

// Whether a pixel holds something: a sample other than alpha that is not
// zero (either zero of half or float), while its alpha, where it has one,
// is not zero. pixel is the first sample of the pixel at a line's x, in the
// layout of images/exr_input.h, of a line `width` pixels wide.
bool exr_pixel_holds(const Exr_Header &header, const uint8_t *line, int64_t width, int64_t x);
