// SPDX-License-Identifier: MIT
#include "run/strict.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/fatal.h"

namespace {

// Whether size fits a cell of `cell` pixels on an axis whose tile size is
// `tile` (0 when its cells have sizes of their own).
bool fits(int64_t size, int64_t cell, int64_t tile) { return size == cell || (tile > 0 && size == tile); }

}  // namespace

int64_t pixels_known_missing(const Input_Table &input_table, const Tiling &tiling, size_t column, size_t row)
{
    const Placement &placement = tiling.placement;
    const Cell &cell = placement.cell(column, row);
    const Input_Image &image = input_table[cell.input];
    // An EXR join reads its pieces\' offset tables instead.
    if (image.rows_held() < 0 || input_table.exr_header(cell.input) || (!S_ISREG(image.identity.type) && !S_ISBLK(image.identity.type)))
        return -1;
    if (cell.reading == Reading::strip && row > 0)
        return -1;
    const int64_t width = placement.columns[column].size, height = placement.rows[row].size;
    // Pixel (x, y) of the input is wholly in its file when y * its width + x
    // is below the number of whole pixels the file holds behind its header.
    // A row of the cell is no wider than the input, so at most one of them
    // is cut.
    const int64_t held = std::max<int64_t>(image.file_bytes - image.data_offset, 0) / image.pixel_bytes();
    const int64_t first = int64_t{cell.y} * image.width + cell.x;  // below 2^62
    if (held <= first)
        return width * height;
    const int64_t rows_reached = std::min(height, (held - first - 1) / image.width + 1);
    const int64_t in_last_row = std::min(width, held - (first + (rows_reached - 1) * image.width));
    return width * height - ((rows_reached - 1) * width + in_last_row);
}

namespace {

// A condition that a strict run refuses: an error there, a warning in any
// other run, of the same words.
void doubt(bool strict, const std::string &text)
{
    if (strict)
        Error("  %s\n", text.c_str());
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
}

// Whether the input for tile n has a size its cell takes: the whole image's,
// its cell's (on an axis of one tile size, also that size: an edge tile
// padded to it), or its cell's with the margin of -m in one of the shapes of
// carries_margin().
bool size_taken(const Input_Image &image, size_t n, const Tiling &tiling)
{
    const Placement &placement = tiling.placement;
    const size_t columns = placement.columns.size();
    const int64_t width = placement.columns[n % columns].size, height = placement.rows[n / columns].size;
    const bool whole = image.width == tiling.total_width && image.height == tiling.total_height;
    int32_t x, y;
    return whole || (fits(image.width, width, tiling.tile_width) && fits(image.height, height, tiling.tile_height)) ||
           carries_margin(tiling, n % columns, n / columns, image.width, image.height, x, y);
}

// Each needed input that is the same regular file as an earlier needed one
// (the same device and inode, so that two names of one file are one), in
// input order, with the first such. The identities are looked up in a hash
// table open-addressed by input number, at most half full: one allocation
// of 4 bytes a slot, however many tiles, where a node a tile would cost
// more than the look-up.
void check_same_files(const Input_Table &input_table, size_t needed, bool strict)
{
    size_t capacity = 16;
    while (capacity < 2 * needed)
        capacity *= 2;
    std::vector<uint32_t> slots(capacity, 0);  // input number + 1; 0: free
    const auto same = [&](size_t a, size_t b) {
        const File_Identity &x = input_table[a].identity, &y = input_table[b].identity;
        return x.device == y.device && x.inode == y.inode;
    };
    for (size_t n = 0; n < needed; ++n) {
        const File_Identity &identity = input_table[n].identity;
        if (!S_ISREG(identity.type))
            continue;
        const uint64_t key = static_cast<uint64_t>(identity.inode) * 0x9E3779B97F4A7C15u ^ identity.device;
        size_t slot = static_cast<size_t>(key ^ key >> 29) & (capacity - 1);
        while (slots[slot] != 0 && !same(slots[slot] - 1, n))
            slot = (slot + 1) & (capacity - 1);
        if (slots[slot] == 0) {
            slots[slot] = static_cast<uint32_t>(n + 1);
            continue;
        }
        const size_t earlier = slots[slot] - 1;
        doubt(strict, format_text("tiles %lld and %lld are the same file, %s", static_cast<long long>(earlier + 1),
                                  static_cast<long long>(n + 1), input_table[earlier].filename));
    }
}

}  // namespace

void check_inputs(const Input_Table &input_table, const Tiling &tiling, bool strict)
{
    const Placement &placement = tiling.placement;
    const size_t columns = placement.columns.size();
    const Input_Image &first = input_table.front();
    for (size_t n = 0; n < placement.cells.size(); ++n) {
        const Input_Image &image = input_table[n];
        const int64_t width = placement.columns[n % columns].size, height = placement.rows[n / columns].size;
        if (!size_taken(image, n, tiling))
            doubt(strict, format_text("file %s is %dx%d: tile %lld is %lldx%lld and the image %dx%d", image.filename,
                                      image.width, image.height, static_cast<long long>(n + 1),
                                      static_cast<long long>(width), static_cast<long long>(height),
                                      tiling.total_width, tiling.total_height));
        // Grey among colour of one maximum value is a conversion the user
        // means: refused only where every doubt is.
        if (image.colors != first.colors || (strict && image.rgb != first.rgb))
            doubt(strict, format_text("file %s is %s with maxval %d, but file %s is %s with maxval %d", image.filename,
                                      image.type_name(), image.colors, first.filename, first.type_name(),
                                      first.colors));
    }
    check_same_files(input_table, placement.cells.size(), strict);
    // The rest a run that is not strict tells once the image is written.
    if (!strict)
        return;
    const int64_t needed = tiling.tiles_required();
    const int64_t unused = static_cast<int64_t>(input_table.size()) - needed;
    if (unused > 0)
        Error("  %lld of the input files are not used (the image needs %lld)\n", static_cast<long long>(unused),
              static_cast<long long>(needed));
    for (size_t n = 0; n < placement.cells.size(); ++n) {
        const int64_t missing = pixels_known_missing(input_table, tiling, n % columns, n / columns);
        if (missing > 0)
            Error("  file %s is cut short: %lld pixels are missing\n", input_table[n].filename,
                  static_cast<long long>(missing));
    }
}

void refuse_alpha_strictly(const Input_Table &input_table, const Tiling &tiling)
{
    for (const Cell &cell : tiling.placement.cells)
        if (input_table[cell.input].alpha())
            Error("  file %s has an alpha channel, which a PGM/PPM image cannot hold\n",
                  input_table[cell.input].filename);
}

void check_raster_strictly(const Input_Table &input_table, const Raster_Result &raster)
{
    for (size_t n = 0; n < input_table.size(); ++n) {
        const Raster_Result::Misplaced misplaced = raster.misplaced_at(n);
        if (misplaced.found)
            Error("  file %s holds nothing in its cell: its render lies in the cell at column %lld, row %lld\n",
                  input_table[n].filename, static_cast<long long>(misplaced.column + 1),
                  static_cast<long long>(misplaced.row + 1));
        if (raster.missing[n] > 0)
            Error("  file %s is cut short: %lld pixels are missing\n", input_table[n].filename,
                  static_cast<long long>(raster.missing[n]));
    }
}
