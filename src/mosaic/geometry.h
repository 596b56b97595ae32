// The tiling geometry as the command line gives it (-g or -n).
#pragma once

#include <cstdint>
#include <vector>

// tile_width:tile_height[:total_width:total_height]. Either of the first
// two fields may be a list of the widths of the tile columns (heights of
// the tile rows), such as 233,234,234; its first number is then the tile
// size, and a given total is its sum. A split by counts gives both lists and
// both totals.
struct Geometry {
    int32_t tile_width = 0;    // at least 1
    int32_t tile_height = 0;
    int32_t total_width = 0;   // as given: 0 when left out
    int32_t total_height = 0;
    std::vector<int32_t> widths;   // the list of the first field, or empty
    std::vector<int32_t> heights;  // the list of the second field, or empty
};
