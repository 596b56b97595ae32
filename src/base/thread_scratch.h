// SPDX-License-Identifier: MIT
// Scratch memory of the calling thread's own, taken at its first use and
// kept until the thread ends, left as the allocator gives it (not cleared).
// A thread_local array would serve as well, but every thread the process
// starts, whatever it runs, has all of the program's thread-local arrays
// cleared for it as it starts: 180 KiB a thread, which made starting the
// EXR pool's threads a tenth of a row-strip join. Each use names a type of
// its own, so that no two uses share the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

template <typename T>
T &thread_scratch()
{
    thread_local std::unique_ptr<T> held;
    if (!held)
        held.reset(new T);
    return *held;
}

// Bytes of the calling thread's own, for the use that Tag names.
template <typename Tag, size_t Bytes>
uint8_t *thread_bytes()
{
    struct Held {
        uint8_t bytes[Bytes];
    };
    return thread_scratch<Held>().bytes;
}
