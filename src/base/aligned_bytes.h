// SPDX-License-Identifier: MIT
// A buffer of bytes on a boundary of its own choosing (a page, a huge page),
// freed with the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

struct Free_Bytes {
    void operator()(uint8_t *memory) const { std::free(memory); }
};
using Aligned_Bytes = std::unique_ptr<uint8_t[], Free_Bytes>;

// At least `bytes` bytes starting on a multiple of `alignment` (a power of
// two), rounded up to whole multiples of it; throws std::bad_alloc when
// there is no memory for them.
inline Aligned_Bytes aligned_bytes(size_t alignment, size_t bytes)
{
    const size_t whole = (bytes + alignment - 1) / alignment * alignment;
    Aligned_Bytes memory(static_cast<uint8_t *>(std::aligned_alloc(alignment, whole)));
    if (!memory) // LCOV_EXCL_BR_LINE: an allocation of a few MiB that fails
        throw std::bad_alloc(); // LCOV_EXCL_LINE
    return memory;
}
