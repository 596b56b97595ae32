// The tiling geometry and the checks of the inputs against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/settings.h"
#include "images/input.h"
#include "mosaic/placement.h"

struct Tiling {
    int32_t tile_width = 0;    // the first number of its geometry field
    int32_t tile_height = 0;
    int32_t total_width = 0;   // of the whole image
    int32_t total_height = 0;
    int32_t tiles_across = 0;  // tile columns
    int32_t tiles_down = 0;    // tile rows
    int32_t rgb_output = 0;    // 1 when any input is colour
    int32_t max_colors = 0;    // the largest maximum sample value of all inputs

    // Tile number n is input n: left to right along the top row of tiles,
    // then along each following row. Filled once the inputs are found to
    // cover the image.
    Placement placement;

    // The inputs the image needs, one per tile.
    int64_t tiles_required() const { return int64_t{tiles_across} * tiles_down; }
};

// The four numbers of tile_width:tile_height[:total_width:total_height].
// Missing fields are 0. Either of the first two fields may be a list of
// the widths of the tile columns (heights of the tile rows), such as
// 233,234,234; its first number is then the tile size, and a given total
// is its sum. Calls Error() for values no tiling can have.
struct Geometry {
    int32_t tile_width = 0;
    int32_t tile_height = 0;
    int32_t total_width = 0;   // as given: 0 when left out
    int32_t total_height = 0;
    std::vector<int32_t> widths;   // the list of the first field, or empty
    std::vector<int32_t> heights;  // the list of the second field, or empty
};
Geometry parse_geometry(const std::string &dimensions_string);

// Parses the geometry, checks every input against it, tells the partial
// renders, fills in the whole image size when it was left out, checks that
// there are enough inputs and places them; with Debug, prints the settings
// report.
Tiling layout_tiles(Input_Table &input_table, const Settings &settings);

// The -d report of the inputs and the output, on standard error.
void report_settings(const Input_Table &input_table, const Tiling &tiling, const Settings &settings);
