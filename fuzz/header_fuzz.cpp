// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as one tile file through the header reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "base/fatal.h"
#include "images/input.h"
#include "images/open_input.h"

// Puts the input in a memory file, which create_input opens again through its /proc/self/fd path,
// and traps if the accepted tile has a side below 1, colors outside 1 to 65535 or a raster
// starting past the input's end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("tile", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        return 0;
    Input_Table table;
    try {
        create_input("/proc/self/fd/" + std::to_string(fd), table);
        const Input_Image &image = table.back();
        if (image.width < 1 || image.height < 1 || image.colors < 1 || image.colors > 65535 ||
            image.data_offset > static_cast<int64_t>(size))
            __builtin_trap();
    } catch (const Fatal &) {
    }
    close(fd);
    return 0;
}
