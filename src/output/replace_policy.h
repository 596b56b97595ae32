// SPDX-License-Identifier: MIT
// The output's decisions, made from what stat(), access() and the loop
// driver told, without any I/O of their own: whether the output is one of
// the inputs, whether the image would go where the messages go, and whether
// a named output is replaced by a new file or written in place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "images/input.h"

// The file behind a loop device (LOOP_GET_STATUS64).
struct Backing_File {
    dev_t device = 0;
    ino_t inode = 0;
};

// Whether writing into the file that output describes writes into one of
// the inputs: the same file (device and inode, as inode numbers repeat
// across file systems), the same block device under any device node, or a
// loop device backed by an input. backing is null when output is no loop
// device in use.
bool is_an_input(const struct stat &output, const Backing_File *backing, const Input_Table &input_table);

// Whether the image and the messages would go into the same regular file or
// pipe. A terminal, /dev/null or another device is no file to spoil.
bool is_the_same_file(const struct stat &image, const struct stat &messages);

// What the decision to replace is made from, about the file a named output
// leads to (its links followed).
struct Output_Facts {
    bool absent = false;        // stat() found no file (ENOENT)
    bool found = false;         // stat() told of one
    struct stat file {};        // what it told
    bool mount_root = false;    // a file mounted on its name (a bind mount)
    bool writable = false;      // access(W_OK) with the effective ids
    bool through_proc = false;  // the name leads to an open file of another process
    bool directory_found = false;
    struct stat directory {};   // the directory the file lies in
    uid_t user = 0;             // the effective user
};

enum class Replacement { new_file, in_place };

// A new file replaces the output, or makes it when it does not exist, where
// renaming it over the old name keeps everything of the old file: its other
// names, the mount on it, its protection. Otherwise the output is written in
// place, or opening it tells why it cannot be: a file that is not writable
// is never replaced, so that it keeps its protection.
Replacement choose_replacement(const Output_Facts &facts);
