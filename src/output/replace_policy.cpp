// SPDX-License-Identifier: MIT
#include "output/replace_policy.h"

bool is_an_input(const struct stat &output, const Backing_File *backing, const Input_Table &input_table)
{
    if (!S_ISREG(output.st_mode) && !S_ISBLK(output.st_mode))
        return false;
    for (const Input_Image &image : input_table) {
        const File_Identity &input = image.identity;
        if (S_ISBLK(output.st_mode) ? (S_ISBLK(input.type) && input.special == output.st_rdev) ||
                                          (backing && input.device == backing->device && input.inode == backing->inode)
                                    : input.device == output.st_dev && input.inode == output.st_ino)
            return true;
    }
    return false;
}

bool is_the_same_file(const struct stat &image, const struct stat &messages)
{
    return (S_ISREG(image.st_mode) || S_ISFIFO(image.st_mode)) && image.st_dev == messages.st_dev &&
           image.st_ino == messages.st_ino;
}

// In a sticky directory such as /tmp, only the file's or the directory's
// owner (or root) may rename over the file. A file of another file system
// than its directory's is mounted on its name, as is one the statx() flag
// tells of (a bind mount from the same file system).
Replacement choose_replacement(const Output_Facts &facts)
{
    if (facts.through_proc)
        return Replacement::in_place;
    if (facts.absent)
        return Replacement::new_file;
    if (!facts.found || !S_ISREG(facts.file.st_mode) || facts.file.st_nlink != 1 || !facts.writable ||
        !facts.directory_found)
        return Replacement::in_place;
    if (facts.mount_root || facts.file.st_dev != facts.directory.st_dev)
        return Replacement::in_place;
    const bool sticky = facts.directory.st_mode & S_ISVTX;
    if (sticky && facts.user != 0 && facts.file.st_uid != facts.user && facts.directory.st_uid != facts.user)
        return Replacement::in_place;
    return Replacement::new_file;
}
