// SPDX-License-Identifier: MIT
#include "base/read_full.h"

#include <cerrno>
#include <unistd.h>

// Each pread() asks only for what is still missing, at position + got, so short reads add up. An
// interrupted call is repeated, and a read of 0 bytes ends the loop with what came.
int64_t read_full(int fd, int64_t position, void *dest, size_t length)
{
    auto *bytes = static_cast<unsigned char *>(dest);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, bytes + got, length - got, static_cast<off_t>(position + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) // LCOV_EXCL_BR_LINE
            continue; // LCOV_EXCL_LINE
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}
