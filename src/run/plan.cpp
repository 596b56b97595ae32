// SPDX-License-Identifier: MIT
#include "run/plan.h"

#include <cerrno>
#include <cstring>

#include "base/fatal.h"
#include "layout/placement.h"

namespace {

// Prints the tile plan: the geometry becomes one axis across and one down, and each pairing of a
// row with a column gives one line of text. The regions on those lines are the cells grown by the
// margin. An image size that cannot be known and a failed write both end the run through Error(),
// the latter with the text of the current errno, so errno must still be that of the failed call.
[[noreturn]] void fail(const char *name)
{
    Error("  error writing output %s: %s\n", name, std::strerror(errno));
}

// Column (row) i of the axis, grown by the margin: the region that its tile
// is rendered from.
Span region(const Tile_Axis &axis, int64_t i, int64_t margin)
{
    // With margin 16 and a total of 250, the column at 100 of size 100 becomes start 84, size 132;
    // the last one, at 200 of size 50, becomes start 184, size 66, cut at the edge.
    return grown({axis.start(i), axis.size(i)}, axis.total(), margin);
}

}  // namespace

void write_plan(const Geometry &geometry, const Input_Table &input_table, std::FILE *to, const char *name,
                bool closed)
{
    const bool have_input = !input_table.empty();
    const Tile_Axis across = Tile_Axis::across(geometry, have_input ? input_table.front().width : 0);
    const Tile_Axis down = Tile_Axis::down(geometry, have_input ? input_table.front().height : 0);
    // Without an input the axes were built from a size of 0, which must not be used as a total.
    if (!have_input && (across.total_from_input() || down.total_from_input()))
        Error("  the plan needs the size of the whole image\n");
    // What stands in for a closed standard output takes every byte.
    if (closed) {
        // No call has failed here, so errno is set by hand for fail() to report.
        errno = EBADF;
        fail(name);
    }
    const int64_t columns = across.count(), rows = down.count();
    for (int64_t row = 0; row < rows; ++row) {
        const Span height = region(down, row, geometry.margin);
        for (int64_t column = 0; column < columns; ++column) {
            const Span width = region(across, column, geometry.margin);
            // With 3 columns, row 1 and column 0 give tile number 1 * 3 + 0 + 1 = 4.
            if (std::fprintf(to, "%lld %lld %lld %lld %lld %lld %lld\n",
                             static_cast<long long>(row * columns + column + 1), static_cast<long long>(column + 1),
                             static_cast<long long>(row + 1), static_cast<long long>(width.start),
                             static_cast<long long>(height.start), static_cast<long long>(width.size),
                             static_cast<long long>(height.size)) < 0)
                fail(name);
        }
    }
    // Lines may still sit in the stream's buffer, so a full device can show up only here.
    if (std::fflush(to) != 0)
        fail(name);
}
