// SPDX-License-Identifier: MIT
// The new file that replaces a named output, or makes it.
//
// It is made in the target's directory, unnamed (O_TMPFILE) where the file
// system allows it, so that a killed run leaves nothing behind; elsewhere
// (NFS, FUSE) under a hidden temporary name that a signal ending the run
// removes. Only once it is complete and closed without error is it renamed
// over the target; until then the old file is as it was. An unnamed file
// must get its hidden name before it is closed, so a SIGKILL in the last
// step can leave a .panquilt-* file beside the output, or the new image in
// place with the signal's status.
#pragma once

#include <string>

#include "images/input.h"

class New_File {
public:
    New_File() = default;
    // A file that was not put in place is removed.
    ~New_File();
    New_File(const New_File &) = delete;
    New_File &operator=(const New_File &) = delete;

    // Makes the file in directory. One that takes a new name gets the mode
    // that open() would give it (0666 less the umask; with O_TMPFILE, the
    // directory's default ACL too). False, with errno set, when neither kind
    // of file can be made.
    bool create(const std::string &directory, bool new_name);
    int fd() const { return file_.get(); }
    bool is_open() const { return file_.is_open(); }

    // Closes the file and renames it over target. False, with errno set,
    // when any of that fails; the target is then as it was, and the file is
    // removed. From here on a signal ends the run with status 0.
    bool put_in_place(const std::string &target);

    // Removes the file.
    void discard();

private:
    bool link_unnamed();

    File_Handle file_;
    std::string directory_;
    std::string hidden_name_;  // the name it has, if any
    bool in_place_ = false;
};
