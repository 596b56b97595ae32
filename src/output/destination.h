// SPDX-License-Identifier: MIT
// Where the image goes, and how it is put in place.
//
// A named output is replaced by a new file (output/new_file.h) that keeps
// what the old one had (output/metadata.h), where renaming it over the old
// name loses nothing (output/replace_policy.h). Otherwise it is written in
// place, from the start and cut to its new length: a file with several
// links (every name sees the image), a file mounted on its name, a device, a
// FIFO, another user's file in a sticky directory, a file whose owner,
// group, extended attributes or ACL the new file could not keep, and a
// writable file in a directory that takes no new file from this user. A
// regular file written in place gets the image only once it is whole and
// checked, from a scratch file (output/scratch_file.h).
//
// Standard output, and a name that leads to a descriptor this process holds
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N: output/output_name.h), are
// written through that descriptor from where it stands: never cut, never
// replaced, so that ">>" appends.
//
// Every check is made here, before any pixel is read: the output is none of
// the inputs, and the image does not go where the messages go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "images/input.h"
#include "output/metadata.h"
#include "output/new_file.h"
#include "output/scratch_file.h"

class Destination {
public:
    // Opens write_filename, or standard output when it is absent. Calls
    // Error() when the output is one of the inputs, would take the
    // messages too, or cannot be opened. closed_at_start tells which
    // standard descriptors stand for closed ones (bit n for descriptor n):
    // the image is not written into those.
    Destination(const std::optional<std::string> &write_filename, const Input_Table &input_table,
                unsigned closed_at_start);
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    // The descriptor to write to; -1 for a standard descriptor that was
    // closed, so that every write fails with EBADF.
    int fd() const { return fd_; }
    // The output as the user named it, for messages.
    const std::string &name() const { return name_; }
    // Where the image starts in the stream: where a descriptor stood.
    uint64_t start() const { return start_; }
    // Whether the image goes into a new file that replaces the target: a
    // failed run leaves nothing of it.
    bool is_new_file() const { return mode_ == Write_Mode::new_file; }
    // Whether the image goes through a descriptor the run was given.
    bool is_descriptor() const { return mode_ == Write_Mode::descriptor; }

    // Where the image is held until it is put in place, for messages about
    // writing it: empty, or " through a temporary file in DIR (TMPDIR)".
    std::string held_in() const;

    // Closes a named output and puts a new file in place, or copies the
    // scratch file into the file written in place; for a descriptor,
    // closes a duplicate of it, which reports what the file system reports
    // only at a close (NFS: ENOSPC, EDQUOT, EIO). False, with errno set,
    // when any of that fails; an old file that was to be replaced is then as
    // it was.
    bool put_in_place();

private:
    enum class Write_Mode { descriptor, in_place, new_file };

    void open_named(const std::string &name, const Input_Table &input_table, unsigned closed_at_start);
    void open_descriptor(int fd, const Input_Table &input_table, unsigned closed_at_start);
    int open_new_file(const struct stat *existing);
    void open_in_place(bool create, const Input_Table &input_table);
    struct stat check_file_written(const Input_Table &input_table) const;

    Write_Mode mode_ = Write_Mode::descriptor;
    New_File new_file_;
    Privileges privileges_;  // what the new file must be given again once written
    File_Handle file_;       // an output opened in place
    Scratch_File scratch_;   // its image until it is whole, when it is a regular file
    bool copying_ = false;   // the scratch file is being copied in
    File_Handle duplicate_;  // of a descriptor output, for its close at the end
    int fd_ = -1;
    uint64_t start_ = 0;
    std::string name_;
    std::string target_;  // the file a new file replaces
};
