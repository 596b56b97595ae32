// SPDX-License-Identifier: MIT
// A move-only owner of a POSIX file descriptor.
#pragma once

// Tiles are held as bare descriptors read by position, not as stdio
// streams: a mosaic may have thousands of them, and a stream's buffer each
// would make memory grow with the number of tiles. The output uses one too.
class File_Handle {
public:
    File_Handle() = default;
    explicit File_Handle(int fd) : fd_(fd) {}
    File_Handle(File_Handle &&other) noexcept : fd_(other.release()) {}
    File_Handle &operator=(File_Handle &&other) noexcept;
    File_Handle(const File_Handle &) = delete;
    File_Handle &operator=(const File_Handle &) = delete;
    ~File_Handle() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release();
    // Closes the descriptor; returns false when close() reported an error.
    bool close();

private:
    int fd_ = -1;
};
