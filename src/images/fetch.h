// SPDX-License-Identifier: MIT
// Reading pixels of a loaded input: where a pixel lies in its file, and runs
// of consecutive pixels read at once, through a read-ahead window or spread
// straight into their places in the output. A read that fails ends the run;
// a file that ends early gives fewer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "images/input.h"

// The byte position of pixel (x, y) of image, counted from the start of the
// file. x and y are not checked against the raster. False when the position
// does not fit 64 bits, which callers treat as behind the end of the file.
bool pixel_position(const Input_Image &image, int64_t x, int64_t y, int64_t &position);

// The file position of a stretch of `bytes` bytes from pixel (x, y) of
// image. False when the stretch does not end within 64 bits: it then lies
// behind any file, and is black.
inline bool stretch_position(const Input_Image &image, int64_t x, int64_t y, int64_t bytes, int64_t &position)
{
    return pixel_position(image, x, y, position) && position <= INT64_MAX - bytes;
}

// Reads up to length bytes of image at position, leaving the file offset
// alone. Returns how many were read: fewer only at the end of the file.
// Calls Error() when a read fails.
size_t read_at(const Input_Image &image, int64_t position, uint8_t *buffer, size_t length);

// The bytes of a file between the pieces of a read_spread(), which are read
// and thrown away: `bytes` of them after each piece, read into `buffer` (of
// `room` bytes, at least 1 when bytes is not 0) over and over.
struct Spread_Gap {
    size_t bytes = 0;
    uint8_t *buffer = nullptr;
    size_t room = 0;
};

// Like read_at() for count pieces of `piece` bytes from position on, each
// followed in the file by gap.bytes bytes that are skipped, put at out,
// out + stride, out + 2 * stride and so on: the rows of a tile straight into
// their places in the output, in as few preadv() calls as the kernel takes.
// Returns how many bytes of the pieces were read, counted as if they lay one
// after another.
size_t read_spread(const Input_Image &image, int64_t position, uint8_t *out, size_t stride, size_t piece, size_t count,
                   const Spread_Gap &gap = {});

// A read-ahead buffer for one input at a time. The writer keeps one per tile
// column, so that the rows of a tile are read in large pieces instead of one
// small read per row.
class Run_Window {
public:
    explicit Run_Window(size_t capacity) : capacity_(capacity) {}

    // Returns the length bytes of image at position. valid is set to how
    // many of them exist in the file; the bytes behind those are undefined.
    // The window may read ahead up to, but not beyond, the position
    // read_limit. When the bytes are not in the window and cannot be put
    // there, they are read into scratch (at least length bytes) and scratch is
    // returned.
    const uint8_t *fetch(const Input_Image &image, int64_t position, size_t length, int64_t read_limit,
                         uint8_t *scratch, size_t &valid);

private:
    size_t capacity_;
    std::unique_ptr<uint8_t[]> buffer_;
    const Input_Image *owner_ = nullptr;
    int64_t start_ = 0;       // file position of buffer_[0]
    size_t filled_ = 0;       // bytes of the file held from start_
    bool ends_file_ = false;  // the file ends at start_ + filled_
};
