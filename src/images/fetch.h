// Reading pixels of a loaded input: where a pixel lies in its file, and runs
// of consecutive pixels read at once, through a read-ahead window or spread
// straight into their places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "images/input.h"

// The byte position of pixel (x, y) of image, counted from the start of the
// file. x and y are not checked against the raster. False when the position
// does not fit 64 bits, which callers treat as behind the end of the file.
bool pixel_position(const Input_Image &image, int64_t x, int64_t y, int64_t &position);

// Reads up to length bytes at position, leaving the file offset alone.
// Returns how many were read; fewer at the end of the file, and fewer
// (possibly 0) on a read error, which callers treat the same way.
size_t read_at(int fd, int64_t position, uint8_t *buffer, size_t length);

// Like read_at() for count * piece bytes at position, put in pieces of
// `piece` bytes at out, out + stride, out + 2 * stride and so on: the rows
// of a tile straight into their places in the output. Returns how many
// bytes were read, counted as if they lay one after another.
size_t read_spread(int fd, int64_t position, uint8_t *out, size_t stride, size_t piece, size_t count);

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
    bool ends_file_ = false;  // the file (or what could be read of it) ends at start_ + filled_
};

// A read-only mapping of part of one input at a time, for runs that are a
// small part of long rows, such as the regions of full-size region renders:
// reading ahead would read the other regions' bytes too, and a read for each
// run costs a system call each; from a mapping, only the pages the runs
// touch are copied. The writer keeps one per tile column.
class Run_Map {
public:
    explicit Run_Map(size_t capacity) : capacity_(capacity) {}
    ~Run_Map() { unmap(); }
    Run_Map(Run_Map &&other) noexcept;
    Run_Map(const Run_Map &) = delete;
    Run_Map &operator=(const Run_Map &) = delete;
    Run_Map &operator=(Run_Map &&) = delete;

    // Like read_at(): copies up to length bytes of image at position into
    // out and returns how many of them exist in the file. Bytes that cannot
    // be mapped are read with read_at(); so are all of them once a file was
    // found to shrink under its mapping.
    size_t read(const Input_Image &image, int64_t position, uint8_t *out, size_t length);

private:
    bool remap(const Input_Image &image, int64_t position, int64_t end);
    void unmap();

    size_t capacity_;
    const Input_Image *owner_ = nullptr;
    const uint8_t *base_ = nullptr;  // the mapping, of mapped_ bytes from file position start_
    int64_t start_ = 0;
    size_t mapped_ = 0;
    bool shrunk_ = false;
};
