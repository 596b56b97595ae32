// SPDX-License-Identifier: MIT
#include "run/exr_join.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/cores.h"
#include "base/fatal.h"
#include "images/open_input.h"
#include "layout/layout.h"
#include "output/destination.h"
#include "output/exr_output.h"
#include "raster/exr_raster.h"
#include "run/exr_placement.h"
#include "run/geometry_text.h"
#include "run/join.h"
#include "run/layout_inputs.h"
#include "run/report.h"
#include "run/strict.h"

namespace {

// Two passes: the first settles that output name and inputs agree on EXR, the second that every
// input has the channels of input 0. The second pass dereferences headers without a null test, so
// it relies on the first having stopped at any input without one, and on the table not being
// empty.
void refuse_formats(const Input_Table &input_table, const std::optional<std::string> &write_filename)
{
    const bool exr_output = write_filename && is_exr_name(*write_filename);
    for (size_t i = 0; i < input_table.size(); ++i) {
        const bool exr = input_table.exr_header(i) != nullptr;
        if (exr_output && !exr)
            Error("  EXR output needs EXR inputs: file %s is not an EXR image\n", input_table[i].filename);
        if (!exr_output && exr)
            Error("  file %s is an EXR image: name an output ending in .exr\n", input_table[i].filename);
    }
    const Exr_Header &first = *input_table.exr_header(0);
    for (size_t i = 1; i < input_table.size(); ++i) {
        const Exr_Header &other = *input_table.exr_header(i);
        // Channels are compared by position, so the same names in another order are refused too.
        // The counts are compared first, which keeps index c valid in both lists.
        bool same = other.channels.size() == first.channels.size();
        for (size_t c = 0; same && c < first.channels.size(); ++c)
            same = other.channels[c].name == first.channels[c].name && other.channels[c].type == first.channels[c].type;
        if (!same)
            Error("  file %s has channels %s, but file %s has %s\n", input_table[i].filename,
                  other.channel_list().c_str(), input_table[0].filename, first.channel_list().c_str());
    }
}

// The pieces sized for the layout: one whose display window is the
// picture's by its display window, as a region render is; any other by its
// data window, as a tile.
void size_pieces(Input_Table &input_table, const Geometry &geometry)
{
    // Display sizes go in for every piece first, because the totals below are worked out from the
    // front input's width and height.
    for (size_t i = 0; i < input_table.size(); ++i) {
        input_table[i].width = static_cast<int32_t>(input_table.exr_header(i)->display.width());
        input_table[i].height = static_cast<int32_t>(input_table.exr_header(i)->display.height());
    }
    const int64_t width = Tile_Axis::across(geometry, input_table.front().width).total();
    const int64_t height = Tile_Axis::down(geometry, input_table.front().height).total();
    // With a picture of 400x300, a piece whose display window is 400x300 keeps that size, while
    // one with a display window of 100x100 takes the size of its data window instead.
    for (size_t i = 0; i < input_table.size(); ++i) {
        const Exr_Header &header = *input_table.exr_header(i);
        if (header.display.width() != width || header.display.height() != height) {
            input_table[i].width = static_cast<int32_t>(header.data.width());
            input_table[i].height = static_cast<int32_t>(header.data.height());
        }
    }
}

// One entry per placement cell, in the same order. dx and dy are what must be added to a picture
// coordinate to get the coordinate in that input's own file.
std::vector<Exr_Cell> cells_of(const Input_Table &input_table, const Tiling &tiling)
{
    const Placement &placement = tiling.placement;
    std::vector<Exr_Cell> cells;
    for (size_t k = 0; k < placement.cells.size(); ++k) {
        const Exr_Header &header = *input_table.exr_header(placement.cells[k].input);
        Exr_Cell cell;
        cell.in_picture = header.display.width() == tiling.total_width && header.display.height() == tiling.total_height;
        if (cell.in_picture) {
            cell.dx = header.display.x0;
            cell.dy = header.display.y0;
        } else {
            // Cells run row by row, so with 4 columns k = 6 is column 2, row 1. If that column
            // starts at 200 and the data window at 0, dx is -200, and picture x 250 is read at x
            // 50 of the file.
            cell.dx = header.data.x0 - placement.columns[k % placement.columns.size()].start;
            cell.dy = header.data.y0 - placement.rows[k / placement.columns.size()].start;
        }
        cells.push_back(cell);
    }
    return cells;
}

// Under -s, pixels of a cell that its input's data window does not hold.
void refuse_pieces_short_of_their_cells(const Input_Table &input_table, const Tiling &tiling,
                                        const std::vector<Exr_Cell> &cells)
{
    const Placement &placement = tiling.placement;
    for (size_t k = 0; k < cells.size(); ++k) {
        const Exr_Window &data = input_table.exr_header(placement.cells[k].input)->data;
        const Span &column = placement.columns[k % placement.columns.size()];
        const Span &row = placement.rows[k / placement.columns.size()];
        // The cell is moved into file coordinates and cut to the data window. The window's x1 and
        // y1 are inclusive, hence the + 1 for an exclusive end, done in 64 bits so that it cannot
        // overflow.
        const int64_t x0 = std::max<int64_t>(column.start + cells[k].dx, data.x0);
        const int64_t x1 = std::min<int64_t>(column.start + column.size + cells[k].dx, int64_t{data.x1} + 1);
        const int64_t y0 = std::max<int64_t>(row.start + cells[k].dy, data.y0);
        const int64_t y1 = std::min<int64_t>(row.start + row.size + cells[k].dy, int64_t{data.y1} + 1);
        // Each side is clamped to 0 before multiplying, or a cell that misses the window in both
        // directions would give a positive product. A 100x100 cell whose input holds only 90 of
        // its columns has 9000 pixels held and 1000 missing.
        const int64_t held = std::max<int64_t>(0, x1 - x0) * std::max<int64_t>(0, y1 - y0);
        if (held < column.size * row.size)
            Error("  file %s is cut short: %lld pixels are missing\n", input_table[placement.cells[k].input].filename,
                  static_cast<long long>(column.size * row.size - held));
    }
}

}  // namespace

// One EXR name or input is enough, so a mixed set also comes here and refuse_formats() can name
// the file that does not fit.
bool is_exr_join(const Input_Table &input_table, const std::optional<std::string> &write_filename)
{
    if (write_filename && is_exr_name(*write_filename))
        return true;
    for (size_t i = 0; i < input_table.size(); ++i)
        if (input_table.exr_header(i))
            return true;
    return false;
}

// The geometry, layout and input checks all come before the Destination is made, so an input they
// refuse ends the run before the output is touched.
void join_exr(Input_Table &input_table, const Command_Line &command_line, const Join_Options &options)
{
    refuse_formats(input_table, options.write_filename);
    // The first input named, whose compression and attributes the output takes.
    const Exr_Header first_header = *input_table.exr_header(0);
    // Copied, like the header, because reorder_inputs() may put another input at index 0.
    const std::string first_name = input_table[0].filename;
    Geometry geometry;
    Exr_Window window;
    if (command_line.dimensions_string) {
        geometry = read_geometry(command_line);
        size_pieces(input_table, geometry);
    } else {
        // Without -g or -n the data windows give the grid, and the picture keeps the first input's
        // display window, whose origin need not be 0,0.
        const Exr_Grid grid = grid_from_data_windows(input_table);
        geometry = grid.geometry;
        // Read as with -g or -n, so that a margin's text is checked the same.
        if (command_line.margin_string)
            geometry.margin = parse_margin(*command_line.margin_string);
        window = first_header.display;
        // The order must be settled before the sizing, which takes its totals from the front
        // input, and before the layout.
        reorder_inputs(input_table, grid.order);
        size_pieces(input_table, geometry);
    }
    const Tiling tiling = layout_tiles(input_table, geometry);
    // Window ends are inclusive: a total width of 400 gives x from 0 to 399.
    if (command_line.dimensions_string)
        window = {0, 0, tiling.total_width - 1, tiling.total_height - 1};
    const std::vector<Exr_Cell> cells = cells_of(input_table, tiling);
    if (command_line.Debug == 1)
        report_settings(input_table, tiling, options.write_filename);
    check_inputs(input_table, tiling, options.strict);
    if (options.strict)
        refuse_pieces_short_of_their_cells(input_table, tiling, cells);
    Exr_Format format;
    format.window = window;
    format.channels = first_header.channels;
    format.compression = first_header.tiled ? 3 /* zip */ : first_header.compression;
    if (first_header.line_bytes(window.width()) > exr_line_limit)
        Error("  the image's lines would be more than %llu MiB\n", static_cast<unsigned long long>(exr_line_limit >> 20));

    const bool quiet = options.quiet;
    if (!quiet)
        std::fputs("\n", stderr);
    // Finds where the first named input stands after any reordering. The loop needs no bound
    // because the name came from this same table.
    size_t first_input = 0;
    while (first_name != input_table[first_input].filename)
        ++first_input;
    // The source below is given the raw stream pointer, so the input has to be open before it is
    // built.
    reopen_input(input_table[first_input]);
    const Exr_Source first(input_table[first_input].stream.get(), first_header, input_table[first_input].filename,
                           input_table[first_input].file_bytes);
    Destination destination(options.write_filename, input_table, options.closed_at_start);
    // Moves nothing, but fails on an output that cannot seek, such as a pipe, so that is reported
    // before any rows are written.
    if (lseek(destination.fd(), 0, SEEK_CUR) < 0)
        Error("  error writing output %s: %s\n", destination.name().c_str(), std::strerror(errno));
    if (!quiet)
        std::fprintf(stderr, "Combining %d tiles into one image...\n", static_cast<int>(input_table.size()));
    const int cores = usable_cores();
    // On one core the tasks run on this thread as they come: a worker beside
    // it would only take turns with it.
    Exr_Pool pool(cores > 1 ? static_cast<unsigned>(cores) : 0);
    // The writer is declared after the source, destination and pool it is given, so it is
    // destroyed before them.
    Exr_Writer writer(format, first.context(), destination.fd(), destination.start(), destination.name(), pool);
    Exr_Raster_Sizes sizes;
    // Two blocks per core: 16 on 8 cores, 2 on a single one.
    sizes.blocks = static_cast<size_t>(cores) * 2;
    // Both callables capture this function's locals by reference, so they may run only while it is
    // active. The second finishes the EXR file before the destination is put in place, so that
    // what lands there is complete.
    write_rows_and_finish(
        input_table, tiling, options,
        [&](const std::function<void(int32_t)> &rows_done) {
            return write_exr_raster(input_table, tiling, cells, writer, pool, sizes, rows_done);
        },
        [&] {
            writer.finish();
            if (!destination.put_in_place())
                Error("  error writing output %s: %s\n", destination.name().c_str(), std::strerror(errno));
        });
}
