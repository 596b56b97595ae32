// SPDX-License-Identifier: MIT
// The tiling geometry as the command line gives it (-g or -n).
#pragma once

#include <cstdint>
#include <vector>

// tile_width:tile_height[:total_width:total_height]. Either of the first
// two fields may be a list of the widths of the tile columns (heights of
// the tile rows), such as 233,234,234; its first number is then the tile
// size, and a given total is its sum. A split by counts gives the numbers of
// columns and rows and both totals.
struct Geometry {
    int32_t tile_width = 0;    // at least 1
    int32_t tile_height = 0;
    int32_t total_width = 0;   // as given: 0 when left out
    int32_t total_height = 0;
    std::vector<int32_t> widths;   // the list of the first field, or empty
    std::vector<int32_t> heights;  // the list of the second field, or empty
    // A split by counts: the image is cut into `columns` x `rows` cells with
    // borders at floor(i * total / count). Their sizes are worked out where
    // they are needed, not kept: a split may name billions of cells, and an
    // image that needs more inputs than were given is refused by their
    // number. 0 when the geometry is not one.
    int32_t columns = 0;
    int32_t rows = 0;
    // -m: the pixels each tile carries around its cell, rendered beyond it
    // for effects that reach across its border; 0 for none.
    int32_t margin = 0;
};

// The tile columns across the image, or the tile rows down it: equal tiles,
// the last one cut at the image's edge; the sizes of a list; or an even
// split by counts. A total left out is the list's sum, or else the first
// input's size. Holds the geometry's list by reference.
class Tile_Axis {
public:
    // first_input: the first input's size, 0 when there is none.
    Tile_Axis(int32_t tile, int32_t given_total, const std::vector<int32_t> &sizes, int32_t count, int32_t first_input);
    static Tile_Axis across(const Geometry &geometry, int32_t first_input)
    {
        return Tile_Axis(geometry.tile_width, geometry.total_width, geometry.widths, geometry.columns, first_input);
    }
    static Tile_Axis down(const Geometry &geometry, int32_t first_input)
    {
        return Tile_Axis(geometry.tile_height, geometry.total_height, geometry.heights, geometry.rows, first_input);
    }

    int32_t total() const { return total_; }
    // Whether the total is the first input's size: neither given nor a sum.
    bool total_from_input() const { return from_input_; }
    // Whether each column (row) has a size of its own, from a list or a
    // split by counts; else every one is the tile size, the last one cut.
    bool has_sizes() const { return count_ > 0 || !sizes_.empty(); }
    int64_t count() const;
    // The left edge and width (top edge and height) of column (row) i, of
    // those count() has.
    int64_t start(int64_t i) const;
    int64_t size(int64_t i) const;
    // The tile size the geometry names for column (row) i, before the
    // image's edge cuts it.
    int64_t named_size(int64_t i) const { return has_sizes() ? size(i) : tile_; }

private:
    int64_t tile_;
    int32_t total_;
    bool from_input_;
    const std::vector<int32_t> &sizes_;
    int64_t count_;
    std::vector<int64_t> starts_;
};
