// SPDX-License-Identifier: MIT
// The input table: one record per tile file named with -i, in command-line
// order. A record's index is its tile number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/file_handle.h"
#include "images/header.h"
#include "images/png_input.h"

// What fstat() told of a file when it was opened: its type, for the checks
// that only other kinds of file need, and its identity, for refusing an
// output that is one of the inputs.
struct File_Identity {
    mode_t type = 0;     // st_mode & S_IFMT
    dev_t device = 0;    // st_dev
    ino_t inode = 0;     // st_ino
    dev_t special = 0;   // st_rdev: the device a device node stands for
};

// The header's fields (width, height, rgb, colors, data_offset) and the file
// they were read from. A PNG tile fills them from its own header (data_offset
// 0: its rows are decoded, not read in place) and keeps that header too.
struct Input_Image : Image_Header {
    std::string filename;   // as it was named, of any length
    // Open for reading while the header is read, and again while the
    // writer is at the input's row of tiles (reopen_input, close_input), so
    // that the descriptors in use at once are about one row of tiles
    // however many tiles there are. An input named for a descriptor this
    // process holds stays open from create_input to the end of the run.
    File_Handle stream;
    bool stays_open = false;  // named -, /dev/stdin, /dev/fd/N or /proc/self/fd/N
    File_Identity identity;
    // The file's length when it was opened: the size of a regular file, the
    // end of a block device; 0 for other kinds, which report none.
    int64_t file_bytes = 0;
    // A PNG tile's header as read_png_header() gave it; null for PGM and
    // PPM (held apart, so that a table of thousands of PNM tiles does not
    // carry room for it in every record).
    std::unique_ptr<Png_Header> png;
    // The colour chunks of the first input, when it is a PNG, for a PNG
    // output to copy; null for every other input.
    std::unique_ptr<Png_Chunks> png_chunks;

    // 1 when the input has an alpha channel (only a PNG can).
    int32_t alpha() const { return png ? png->alpha : 0; }

    // How many whole rows of the raster the file held when it was opened
    // (for a PGM or PPM: a PNG's length says nothing about its rows).
    int64_t rows_held() const;
};

using Input_Table = std::vector<Input_Image>;

// Appends a record for given_name, opens the file (path, when given, else
// given_name) and reads its header: a PNG header when the file starts with
// the PNG signature, whatever its name, else a PGM or PPM header; then closes
// it unless it stays open. On failure the record stays in the table and
// Error() is called.
void create_input(const std::string &given_name, Input_Table &input_table, const char *path = nullptr);

// The directory of the input last opened again, held open: the next input
// named in the same directory is opened by its last name from there, which
// spares a walk of the whole path for each of thousands of tiles.
class Input_Directory {
public:
    // Opens name with flags, as open() does.
    int open(const std::string &name, int flags);

private:
    std::string path_;  // up to its last slash, which it includes
    File_Handle directory_;
};

// Opens the input again, unless it is open. Calls Error() when it cannot be
// opened, and when the name now leads to another file (another device or
// inode) than the one whose header was read.
void reopen_input(Input_Image &image);
void reopen_input(Input_Image &image, Input_Directory &directory);
// Closes the input, unless it stays open.
void close_input(Input_Image &image);

// Raises the soft limit of open files to the hard limit, so that a row of
// thousands of tiles can be open at once.
void raise_open_file_limit();
// The current soft limit of open files, for the messages that blame it.
unsigned long long open_file_limit();
