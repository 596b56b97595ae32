// SPDX-License-Identifier: MIT
// Where the name given for the output leads: the file it names once its
// symbolic links are followed, or a descriptor of this process.
#pragma once

#include <string>

// Whether name ends in suffix (lower case), in any case: how an output's
// name tells its format.
bool ends_in_ignoring_case(const std::string &name, const char *suffix);

// The directory part of path, with its slash; "./" for a bare name.
std::string directory_of(const std::string &path);

struct Route {
    // The file the name leads to, which need not exist yet: a dangling link
    // leads to the file it would create.
    std::string target;
    int descriptor = -1;        // the descriptor of this process it names
    bool through_proc = false;  // it leads through another link of /proc, an open file of some process
    int error = 0;              // errno of a link that could not be read
};

// Follows the symbolic links of path, in the directory each lies in.
Route follow_links(std::string path);
