// SPDX-License-Identifier: MIT
// Writes at increasing positions of a file, gathered so that a run of them
// goes out in one system call (pwritev): on ext4 each write takes the
// file's lock and updates its times, which for an EXR image's chunks, each
// with its 8-byte leader, cost a fifth of the time of writing them.
//
// A piece taken as kept (its bytes stay as they are until flush()) is
// written from where it lies; any other is copied. Whatever is added goes
// out at the latest at flush(), in the order added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Gathered_Writes {
public:
    // Writes into fd, at start plus the positions added.
    Gathered_Writes(int fd, uint64_t start) : fd_(fd), start_(start) {}

    // Adds length bytes at position. A position other than the end of what
    // is gathered writes that out first. Returns false, with error() set,
    // when a write failed; nothing more is written then.
    bool add(const void *bytes, size_t length, uint64_t position, bool kept);
    // Writes out what is gathered. False, with error() set, on failure.
    bool flush();

    // The errno of the write that failed (ENOSPC for one that wrote
    // nothing), 0 while none has.
    int error() const { return error_; }

private:
    struct Piece {
        const uint8_t *kept;  // null for bytes copied into copies_
        size_t at;            // in copies_, when copied
        size_t length;
    };

    int fd_;
    uint64_t start_;
    uint64_t position_ = 0;  // of the first byte gathered
    uint64_t end_ = 0;       // of the byte after the last one
    std::vector<Piece> pieces_;
    std::vector<uint8_t> copies_;
    int error_ = 0;
};
