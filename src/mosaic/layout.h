// The tiling geometry and the checks of the inputs against it.
#pragma once

#include <cstdint>
#include <string>

#include "base/settings.h"
#include "images/input.h"

struct Tiling {
    int32_t tile_width = 0;
    int32_t tile_height = 0;
    int32_t total_width = 0;   // of the whole image
    int32_t total_height = 0;
    int32_t tiles_across = 0;  // tile columns
    int32_t tiles_down = 0;    // tile rows
    int32_t rgb_output = 0;    // 1 when any input is colour
    int32_t max_colors = 0;    // the largest maximum sample value of all inputs

    // Tile number n is input n: left to right along the top row of tiles,
    // then along each following row.
    int64_t tile_at(int64_t col, int64_t row) const
    {
        return col / tile_width + row / tile_height * tiles_across;
    }
    // The inputs the image needs, one per tile.
    int64_t tiles_required() const { return int64_t{tiles_across} * tiles_down; }
};

// The four numbers of tile_width:tile_height[:total_width:total_height].
// Missing fields are 0. Calls Error() for values no tiling can have.
struct Geometry {
    int32_t tile_width = 0;
    int32_t tile_height = 0;
    int32_t total_width = 0;
    int32_t total_height = 0;
};
Geometry parse_geometry(const std::string &dimensions_string);

// Parses the geometry, checks every input against it, marks the partial
// renders, fills in the whole image size when it was left out and checks that
// there are enough inputs; with Debug, prints the settings report.
Tiling layout_tiles(Input_Table &input_table, const Settings &settings);

// The -d report of the inputs and the output, on standard error.
void report_settings(const Input_Table &input_table, const Tiling &tiling, const Settings &settings);
