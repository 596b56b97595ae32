// SPDX-License-Identifier: MIT
#include "base/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

unsigned open_closed_standard_descriptors()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is this one, as those below are open.
        // Without /dev/null there is nothing better to do than go on.
        if (open("/dev/null", O_RDWR) == fd)
            closed |= 1u << fd;
    }
    return closed;
}
