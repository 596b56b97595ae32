// Where the image goes, and how it is put in place.
//
// A named output is replaced when the image is whole: the image is written
// into a new file in the target's directory, unnamed (O_TMPFILE) where the
// file system allows it, so that a killed run leaves nothing behind, else
// under a hidden temporary name that a fatal signal removes. Only once the
// new file is complete and closed without error is it renamed over the old
// name; until then the old file is as it was.
//
// Written in place instead, from the start and cut to its new length:
// a file with several links (every name sees the image), a device, a FIFO,
// another user's file in a sticky directory, a file whose owner, group,
// extended attributes or ACL the new file could not keep, and a writable
// file in a directory that takes no new file from this user.
//
// Standard output, and a name that leads to a descriptor this process holds
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), are written through that
// descriptor from where it stands: never cut, never replaced, so that ">>"
// appends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "images/input.h"

class Destination {
public:
    // Opens write_filename, or standard output when it is absent. Calls
    // Error() when the output is one of the inputs or cannot be opened.
    // closed_at_start tells which standard descriptors stand for closed ones
    // (bit n for descriptor n): the image is not written into those.
    Destination(const std::optional<std::string> &write_filename, const Input_Table &input_table,
                unsigned closed_at_start);
    // An output that was not put in place leaves no new file behind.
    ~Destination();
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    // The descriptor to write to; -1 for a standard descriptor that was
    // closed, so that every write fails with EBADF.
    int fd() const { return fd_; }
    // The output as the user named it, for messages.
    const std::string &name() const { return name_; }
    // Where the image starts in the stream: where a descriptor stood.
    uint64_t start() const { return start_; }
    // Whether the image goes into a new file that replaces the target: the
    // only output whose blocks may be allocated up front, as a failed run
    // leaves nothing of it.
    bool is_new_file() const { return placement_ == Placement::unnamed || placement_ == Placement::named; }

    // Closes a named output and puts a new file in place. False, with errno
    // set, when any of that fails; the old file is then as it was.
    bool put_in_place();

private:
    enum class Placement { descriptor, in_place, unnamed, named };

    void open_named(const std::string &name, const Input_Table &input_table, unsigned closed_at_start);
    bool open_new_file(const struct stat *existing);
    bool keep_what_the_old_file_had(const struct stat &existing);
    void discard_new_file();
    void open_in_place();

    Placement placement_ = Placement::descriptor;
    File_Handle file_;  // a file this output opened
    int fd_ = -1;
    uint64_t start_ = 0;
    std::string name_;
    std::string target_;  // the file a new file replaces
};
