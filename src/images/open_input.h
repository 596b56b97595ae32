// SPDX-License-Identifier: MIT
// Opening the inputs: each once for its header, and again for its row of
// tiles when it was not kept open, within the process's open-file limit.
#pragma once

#include <cstddef>
#include <string>

#include "base/file_handle.h"
#include "images/input.h"

// Appends a record for given_name, opens the file (path, when given, else
// given_name) and reads its header: a PNG header when the file starts with
// the PNG signature, whatever its name, an EXR header when it starts with the
// EXR magic number (the record then has its data window's size, rgb 1 and
// colors 0), else a PGM or PPM header; then closes
// it unless it is kept open or stays open. Out of descriptors, it closes the
// last input kept open and tries again. On failure the record stays in the
// table and Error() is called.
void create_input(const std::string &given_name, Input_Table &input_table, const char *path = nullptr);

// The directory of the input last opened again, held open: the next input
// named in the same directory is opened by its last name from there, which
// spares a walk of the whole path for each of thousands of tiles.
class Input_Directory {
public:
    // Opens name with flags, as open() does.
    int open(const char *name, int flags);

private:
    std::string path_;  // up to its last slash, which it includes
    File_Handle directory_;
};

// Opens the input again, unless it is open. Calls Error() when it cannot be
// opened, and when the name now leads to another file than the one whose
// header was read, or to that file changed: another device, inode or kind
// of file, another length, or another modification or status-change time.
void reopen_input(Input_Image &image);
void reopen_input(Input_Image &image, Input_Directory &directory);
// Makes room for count more descriptors: where the process cannot open that
// many more, closes the inputs kept open after their header that are
// numbered last, down to input `later`. Says nothing when there is too
// little room even so: the opens that need it fail with their messages.
void make_room(Input_Table &input_table, size_t count, size_t later);
// Calls Error() when the open input is no longer as its header was read,
// by the same tests as reopen_input(): once its last row has been read, so
// that a file written over in place while it was read is named.
void check_unchanged(const Input_Image &image);
// Closes the input, unless it stays open.
void close_input(Input_Image &image);

// Raises the soft limit of open files to the hard limit, so that a row of
// thousands of tiles can be open at once.
void raise_open_file_limit();
// The current soft limit of open files, for the messages that blame it.
unsigned long long open_file_limit();
