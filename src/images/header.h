// SPDX-License-Identifier: MIT
// The tile header reader.
#pragma once

#include <cstdint>
#include <sys/types.h>

// What a tile's header tells of its raster.
struct Image_Header {
    int32_t width = 0;        // raster size, both at least 1
    int32_t height = 0;
    int32_t rgb = 0;          // 1 for P6 (three samples per pixel), 0 for P5
    int32_t colors = 0;       // maximum sample value, 1 to 65535
    int64_t data_offset = 0;  // file position of the first raster byte

    int sample_bytes() const { return colors > 255 ? 2 : 1; }
    int pixel_bytes() const { return sample_bytes() * (rgb ? 3 : 1); }
};

// Reads and checks the header of the tile open on fd, of file type `type`
// (st_mode & S_IFMT) and length file_bytes (0 for kinds that report none),
// from the descriptor's offset, which must be the file's start. Calls
// Error() with name on any fault, and at once, before reading anything, when
// the file cannot be read by position (a pipe, socket or terminal).
Image_Header read_header(int fd, mode_t type, int64_t file_bytes, const char *name);
