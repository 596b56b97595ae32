// SPDX-License-Identifier: MIT
#include "images/input.h"

#include <cstring>
#include <fcntl.h>

// The names that stand for a descriptor this process holds, whose file
// could not be opened again as it was.
bool Input_Image::stays_open() const
{
    if (std::strcmp(filename, "-") == 0 || std::strcmp(filename, "/dev/stdin") == 0)
        return true;
    for (const char *directory : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(directory);
        if (std::strncmp(filename, directory, length) == 0 && filename[length] != '\0' &&
            filename[length + std::strspn(filename + length, "0123456789")] == '\0')
            return true;
    }
    return false;
}

#if UINTPTR_MAX == UINT64_MAX
// 16 bytes of it are the two times that tell a file written again.
static_assert(sizeof(Input_Image) <= 96, "a record for each of tens of thousands of tiles");
#endif

Input_Image &Input_Table::emplace_back()
{
    if (size_ == blocks_.size() * block_records)
        blocks_.push_back(std::make_unique<Input_Image[]>(block_records));
    return (*this)[size_++];
}

const char *Input_Names::add(const std::string &name)
{
    const size_t bytes = name.size() + 1;
    char *const copy = static_cast<char *>(store_->allocate(bytes, 1));
    std::memcpy(copy, name.c_str(), bytes);
    return copy;
}

int64_t Input_Image::rows_held() const
{
    // A PNG's length says nothing about its rows.
    if (png)
        return -1;
    const int64_t row_bytes = int64_t{width} * pixel_bytes();
    return file_bytes > data_offset ? (file_bytes - data_offset) / row_bytes : 0;
}

const char *Input_Image::type_name() const { return rgb ? "PPM" : "PGM"; }
