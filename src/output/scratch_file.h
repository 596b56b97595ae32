// SPDX-License-Identifier: MIT
// The image of an output written in place, held apart until it is whole.
//
// A file that must keep its inode (several links, or a directory that takes
// no new file from this user) is written through a scratch file in $TMPDIR
// (else /tmp), unnamed where the file system allows. Only when the image is
// whole and every check of the run has passed is it copied in: the old
// file's blocks for the new length reserved first, without changing its
// length or its bytes, so that a full disk is found before any byte
// changes; then the copy, with the cleanup signals blocked; then the cut to
// the new length. A run that fails before the copy leaves the old file as it
// was; an I/O error during the copy, or a full disk where the file system
// cannot reserve blocks, can still leave it part old, part new.
#pragma once

#include <string>

#include "base/file_handle.h"

class Scratch_File {
public:
    Scratch_File() = default;
    ~Scratch_File();
    Scratch_File(const Scratch_File &) = delete;
    Scratch_File &operator=(const Scratch_File &) = delete;

    // Makes the file in $TMPDIR, or /tmp where TMPDIR is unset or empty.
    // False, with errno set, when no file can be made there.
    bool create();
    int fd() const { return file_.get(); }
    bool is_open() const { return file_.is_open(); }
    // The directory it was made in, for messages.
    const std::string &directory() const { return directory_; }

    // Copies the whole file into target from its start and cuts target to
    // its length. Returns 0, or the errno of what failed. Once it has
    // succeeded, a cleanup signal ends the run with status 0.
    int copy_into(int target);

private:
    File_Handle file_;
    std::string directory_;
    bool in_place_ = false;
};
