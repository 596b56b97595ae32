// SPDX-License-Identifier: MIT
// Fuzz target: a whole join of fuzzed tiles. The input is a geometry text
// and up to three tile files, separated by the byte sequence "|||".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/fatal.h"
#include "images/input.h"
#include "images/open_input.h"
#include "layout/layout.h"
#include "run/layout_inputs.h"
#include "output/output.h"
#include "raster/writer.h"
#include "support.h"

// Cuts the input into a geometry text and tiles, puts each tile in a memory file, and joins them
// into another one through layout_tiles and write_mosaic. The files are named by their
// /proc/self/fd paths, so their descriptors stay open until the join is over. A Fatal from any
// step is an accepted end; a join that returns with too short an output traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        size_t next = text.find("|||", at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        // The fourth piece is the last: anything after a separator behind it is dropped.
        if (next == std::string::npos || parts.size() == 4)
            break;
        at = next + 3;
    }
    if (parts.size() < 2)
        return 0;

    std::vector<int> files;
    Input_Table table;
    Settings settings;
    settings.dimensions_string = parts[0];
    int output = memfd_create("out", 0);
    settings.write_filename = "/proc/self/fd/" + std::to_string(output);
    try {
        for (size_t i = 1; i < parts.size(); ++i) {
            int fd = memfd_create("tile", 0);
            // Listed before the write, so that the loop at the end closes it even when a short
            // write throws.
            files.push_back(fd);
            if (write(fd, parts[i].data(), parts[i].size()) != static_cast<ssize_t>(parts[i].size()))
                throw Fatal("short write");
            create_input("/proc/self/fd/" + std::to_string(fd), table);
        }
        Tiling tiling = layout_tiles(table, settings);
        // Keep each run small: the header may claim a huge raster.
        if (int64_t{tiling.total_width} * tiling.total_height <= 1 << 16) {
            write_mosaic(table, tiling, settings);
            // The raster alone, a lower bound since a header adds to it: 10 by 10 RGB pixels with
            // max_colors 1000 need 10 * 10 * 3 * 2 = 600 bytes.
            off_t expected = static_cast<off_t>(int64_t{tiling.total_width} * tiling.total_height *
                                                (tiling.rgb_output ? 3 : 1) * (tiling.max_colors > 255 ? 2 : 1));
            if (lseek(output, 0, SEEK_END) < expected)
                __builtin_trap();
        }
    } catch (const Fatal &) {
    }
    for (int fd : files)
        close(fd);
    close(output);
    return 0;
}
