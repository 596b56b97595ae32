// SPDX-License-Identifier: MIT
// Reading by position until the bytes asked for are in, the file ends, or a
// read fails: a single pread() may give fewer bytes than asked for (a
// signal, a file system that reads in pieces) without either.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads length bytes at position of the file open on fd into dest. Returns
// how many it got, fewer only at the end of the file, or -1 with errno set.
// The descriptor's offset is neither used nor moved.
int64_t read_full(int fd, int64_t position, void *dest, size_t length);
