// SPDX-License-Identifier: MIT
#include "base/file_handle.h"

#include <unistd.h>

// A descriptor has one owner at a time: giving it up or closing it leaves -1, which close() takes
// as nothing to do.
File_Handle &File_Handle::operator=(File_Handle &&other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int File_Handle::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool File_Handle::close()
{
    if (fd_ < 0)
        return true;
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
}
