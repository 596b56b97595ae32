// SPDX-License-Identifier: MIT
// A PNG tile's rows, decoded in order (libspng), in the layout that
// png_input.h describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "images/png_input.h"

// Decodes the rows of one PNG file strictly from the top down, holding one
// row and libspng's state (about 60 KB, most of it zlib's window) however
// large the image is. It reads nothing, and holds nothing of that, until the
// first row is asked for, so that it can stand for a file not yet open; and
// it may be given another descriptor of the same file between rows (a file
// reopened), since the position it reads from is its own.
//
// Damage found while decoding (a bad CRC, a bad zlib stream, a bad filter
// type, a palette index behind the palette, a file whose header is no longer
// the one read before) calls Error() with "  Error reading from file %s:
// %s\n" and libspng's message or the fault. A file that ends early is not
// damage: it is cut short, and the rows before its end are given.
//
// Before its chunks were read, a file is walked by its chunk headers, and the
// decoder sees only the chunks it needs (IHDR, PLTE, tRNS, the critical ones
// and the image data): text and colour profiles are read neither into memory
// nor from the disk. Behind the last row it reads only the rest of the IDAT
// chunks, which checks the last chunk's CRC: a file that ends there (or that
// ends anywhere behind the image data) holds every row.
class Png_Rows {
public:
    // header is what read_png_header() gave for this file; name is the
    // file's name in messages.
    Png_Rows(const Png_Header &header, std::string name);
    ~Png_Rows();
    Png_Rows(Png_Rows &&other) noexcept;
    Png_Rows &operator=(Png_Rows &&other) noexcept;
    Png_Rows(const Png_Rows &) = delete;
    Png_Rows &operator=(const Png_Rows &) = delete;

    // The descriptor to read from from now on; its offset does not matter.
    void set_descriptor(int fd);

    // The header's row_bytes() bytes of row y, valid until the next call.
    // Rows are decoded in order: the rows between the last one asked for and
    // y are decoded and dropped, and y must not be above the last row asked
    // for (asking for that one again gives it again). Null when the file ends
    // before row y: it is cut short, and held() tells how many rows it holds.
    const uint8_t *row(int32_t y);

    // The rows the file holds: its height until it was found cut short
    // (which only decoding up to its end can tell), then the rows decoded
    // before its end.
    int32_t held() const { return held_; }

    // True once the image data was decoded to the end and checked, or was
    // found cut short: the decoder's memory has then been released.
    bool done() const { return done_; }

    // Releases the decoder and the row: no row can be asked for after this.
    // Asking for a row out of order, or after close(), throws std::logic_error.
    void close();

private:
    struct Decoder;
    void start();
    void decode_next();
    void expand_palette();
    void to_big_endian();
    void finish_image();
    [[noreturn]] void fail(int code) const;
    void release();

    Png_Header header_;
    std::string name_;
    int fd_ = -1;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<uint8_t[]> raw_;      // a row as libspng gives it
    std::unique_ptr<uint8_t[]> layout_;   // a palette's row, expanded
    size_t raw_bytes_ = 0;
    int32_t next_ = 0;                    // rows decoded so far; raw_ holds row next_ - 1
    int32_t held_;
    bool done_ = false;
    bool closed_ = false;
};
