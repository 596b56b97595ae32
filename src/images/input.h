// SPDX-License-Identifier: MIT
// The input table: one record per tile file named with -i, in command-line
// order. A record's index is its tile number.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/file_handle.h"
#include "images/exr_input.h"
#include "images/header.h"
#include "images/png_input.h"

// What fstat() told of a file when its header was read: its type, for the
// checks that only other kinds of file need, its identity, for refusing an
// output that is one of the inputs, and its times, by which a file written
// again during the join is told from the one whose header was read (ext4
// gives a file made anew the inode number just set free).
struct File_Identity {
    dev_t device = 0;    // st_dev
    ino_t inode = 0;     // st_ino
    dev_t special = 0;   // st_rdev: the device a device node stands for
    int64_t modified = 0;  // st_mtim, in nanoseconds since the epoch
    int64_t changed = 0;   // st_ctim, likewise
    mode_t type = 0;     // st_mode & S_IFMT; last, so that a record may use the room behind it
};

// The header's fields (width, height, rgb, colors, data_offset) and the file
// they were read from. A PNG tile fills them from its own header (data_offset
// 0: its rows are decoded, not read in place) and keeps that header too.
// A mosaic may have tens of thousands of these: each field costs memory.
struct Input_Image : Image_Header {
    const char *filename = "";  // as it was named, of any length: held by the table's names
    // Open for reading while the header is read. Then the first inputs stay
    // open while the process is well below its open-file limit (kept), and
    // the others are closed and opened again while the writer is at their
    // row of tiles (reopen_input); every input is closed behind its row
    // (close_input). So however many tiles there are, only a row of tiles
    // is bound by the limit. An input named for a descriptor this process
    // holds stays open from create_input to the end of the run.
    [[no_unique_address]] File_Identity identity;  // the descriptor below takes its padding
    File_Handle stream;
    // The file's length when it was opened: the size of a regular file, the
    // end of a block device; 0 for other kinds, which report none.
    int64_t file_bytes = 0;
    // A PNG tile's header as read_png_header() gave it; null for PGM and
    // PPM (held apart, so that a table of thousands of PNM tiles does not
    // carry room for it in every record).
    std::unique_ptr<Png_Header> png;

    // Named -, /dev/stdin, /dev/fd/N or /proc/self/fd/N.
    bool stays_open() const;
    // 1 when the input has an alpha channel (only a PNG can).
    int32_t alpha() const { return png ? png->alpha : 0; }

    // How many whole rows of the raster the file held when it was opened;
    // -1 where its length says nothing about its rows (a PNG).
    int64_t rows_held() const;
    // The name of its kind in messages.
    const char *type_name() const;
};

// The inputs' names, one after another in blocks that never move, so that a
// record holds a pointer instead of a string and its own allocation.
class Input_Names {
public:
    // A copy of name that lives as long as the store.
    const char *add(const std::string &name);

private:
    // Blocks of 64 KiB and more, each holding a few thousand names; held
    // apart, so that the names stay where they are when the table moves.
    std::unique_ptr<std::pmr::monotonic_buffer_resource> store_ =
        std::make_unique<std::pmr::monotonic_buffer_resource>(size_t{64} << 10);
};

// The input table: a record per input, in blocks of a fixed number of
// records, so that it grows without moving its records or holding two
// copies of them at once, and without a block per few records.
class Input_Table {
public:
    Input_Image &operator[](size_t n) { return blocks_[n / block_records][n % block_records]; }
    const Input_Image &operator[](size_t n) const { return blocks_[n / block_records][n % block_records]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Input_Image &front() { return (*this)[0]; }
    const Input_Image &front() const { return (*this)[0]; }
    Input_Image &back() { return (*this)[size_ - 1]; }
    const Input_Image &back() const { return (*this)[size_ - 1]; }
    // A new record at the end.
    Input_Image &emplace_back();

    // In input order, for range-for.
    template <typename Table, typename Image>
    struct Iterator {
        Table *table;
        size_t n;
        Image &operator*() const { return (*table)[n]; }
        Iterator &operator++()
        {
            ++n;
            return *this;
        }
        bool operator!=(const Iterator &other) const { return n != other.n; }
    };
    Iterator<Input_Table, Input_Image> begin() { return {this, 0}; }
    Iterator<Input_Table, Input_Image> end() { return {this, size_}; }
    Iterator<const Input_Table, const Input_Image> begin() const { return {this, 0}; }
    Iterator<const Input_Table, const Input_Image> end() const { return {this, size_}; }

    Input_Names names;
    // The colour chunks of the first input, when it is a PNG, for a PNG
    // output to copy; empty otherwise.
    Png_Chunks png_chunks;
    // The header of each EXR input, by input number, up to the last one;
    // null for the others. Held apart, as for a PNG's.
    std::vector<std::unique_ptr<Exr_Header>> exr;
    const Exr_Header *exr_header(size_t n) const { return n < exr.size() ? exr[n].get() : nullptr; }
    // Inputs 0 to kept - 1 were kept open after their header (or stay open);
    // every later one was closed. Where descriptors run short, the last of
    // them are closed first (create_input, make_room).
    size_t kept = 0;
    // An input whose descriptor is numbered below keep_below is kept open
    // after its header, while every input before it was. -1: three
    // quarters of the open-file limit at the first input, which as a rule
    // leaves room for the output and a row of tiles (where it does not,
    // make_room closes the last). The kernel gives the lowest free number,
    // so it counts the descriptors in use, whoever opened them.
    long long keep_below = -1;

private:
    static constexpr size_t block_records = 256;
    std::vector<std::unique_ptr<Input_Image[]>> blocks_;
    size_t size_ = 0;
};
