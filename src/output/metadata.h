// SPDX-License-Identifier: MIT
// What the new file that replaces an output keeps of the old one: its
// owner, group and mode (the set-ID bits too), its extended attributes and
// its ACL, copied as cp copies them, with libattr's attr_copy_fd (which
// leaves out what /etc/xattr.conf tells it to skip) and libacl's
// perm_copy_fd.
#pragma once

#include <string>
#include <sys/stat.h>

// What the kernel takes away from a file at its first write, to be given
// again once the image is written: the set-ID bits and a file capability.
struct Privileges {
    mode_t mode = 0;          // the permission bits, when they hold a set-ID bit; else 0
    bool has_capability = false;
    std::string capability;   // the value of security.capability
};

// Gives the file fd what the file at path (of which existing is what stat()
// told) has, and tells in privileges what must be given again. Returns 0, or
// the errno of the first step that failed.
int copy_metadata(const std::string &path, const struct stat &existing, int fd, Privileges &privileges);

// Gives the file fd its privileges again. Returns 0 or errno.
int give_privileges_again(int fd, const Privileges &privileges);
