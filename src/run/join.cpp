// SPDX-License-Identifier: MIT
#include "run/join.h"

#include <cstdio>

#include "base/fatal.h"
#include "images/open_input.h"
#include "output/image_format.h"
#include "output/output.h"
#include "run/progress.h"
#include "run/strict.h"

namespace {

// Before the output is opened: room for its descriptors (its own, a
// duplicate, the old file whose owner and mode it takes), the directory
// that inputs are opened again from, and the inputs of the first row of
// tiles that are not open, at the cost of inputs of later rows kept open
// after their header. Each later row needs no more than the row before
// gives back.
void make_room_for_first_row(Input_Table &input_table, const Tiling &tiling)
{
    const size_t columns = tiling.placement.columns.size();
    size_t closed = 0;
    for (size_t column = 0; column < columns; ++column)
        closed += !input_table[tiling.placement.cell(column, 0).input].stream.is_open();
    make_room(input_table, closed + 4, columns);
}

}  // namespace

void write_warnings(const Input_Table &input_table, const Tiling &tiling, const Raster_Result &raster, bool quiet)
{
    // Each warning starts a line of its own and "Finished!" ends the last;
    // in a quiet run each ends its line.
    const char *const before = quiet ? "" : "\n";
    const char *const after = quiet ? "\n" : "";
    for (size_t i = 0; i < input_table.size(); ++i) {
        const char *const name = input_table[i].filename;
        if (const Raster_Result::Misplaced misplaced = raster.misplaced_at(i); misplaced.found)
            std::fprintf(stderr,
                         "%sWarning: file %s holds nothing in its cell: its render lies in the cell at column %lld, "
                         "row %lld%s",
                         before, name, static_cast<long long>(misplaced.column + 1),
                         static_cast<long long>(misplaced.row + 1), after);
        if (raster.missing[i] > 0)
            std::fprintf(stderr, "%sWarning: file %s is cut short: %lld missing pixels were written black%s", before,
                         name, static_cast<long long>(raster.missing[i]), after);
        if (raster.alpha_dropped[i])
            std::fprintf(stderr, "%sWarning: file %s has an alpha channel, which a PGM/PPM image cannot hold: it was dropped%s",
                         before, name, after);
    }
    const int64_t needed = tiling.tiles_required();
    const int64_t unused = static_cast<int64_t>(input_table.size()) - needed;
    if (unused > 0)
        std::fprintf(stderr, "%sWarning: %lld of the input files are not used (the image needs %lld)%s", before,
                     static_cast<long long>(unused), static_cast<long long>(needed), after);
}

void write_mosaic(Input_Table &input_table, const Tiling &tiling, const Join_Options &options)
{
    // A quiet run writes only the warnings, each on a line of its own.
    const bool quiet = options.quiet;
    if (!quiet)
        std::fputs("\n", stderr);
    const Image_Format &format = image_format_for(options.write_filename);
    format.refuse_inputs(input_table, tiling);
    if (options.strict && !format.holds_alpha())
        refuse_alpha_strictly(input_table, tiling);
    make_room_for_first_row(input_table, tiling);
    Output output(options.write_filename, input_table, options.closed_at_start, options.sizes.output);
    if (!quiet)
        std::fprintf(stderr, "Combining %d tiles into one image...\n", static_cast<int>(input_table.size()));
    format.start(output, input_table, tiling);
    write_rows_and_finish(
        input_table, tiling, options,
        [&](const std::function<void(int32_t)> &rows_done) {
            return write_raster(input_table, tiling, output, options.sizes, rows_done);
        },
        [&] { output.finish(); });
}

void write_rows_and_finish(Input_Table &input_table, const Tiling &tiling, const Join_Options &options,
                           const std::function<Raster_Result(const std::function<void(int32_t)> &)> &raster,
                           const std::function<void()> &finish)
{
    const bool quiet = options.quiet;
    bool line_open = false;
    Raster_Result result;
    try {
        int32_t reported = 0;
        result = raster([&](int32_t end) {
            for (; reported < end; ++reported)
                line_open = (!quiet && report_progress(reported, tiling.total_height)) || line_open;
        });
        // A strict run fails before the image is put in place, so that an
        // existing output file stays as it was.
        if (options.strict)
            check_raster_strictly(input_table, result);
        finish();
    } catch (const Fatal &) {
        if (line_open)
            std::fputs("\n", stderr);
        throw;
    }
    write_warnings(input_table, tiling, result, quiet);
    for (Input_Image &image : input_table)
        image.stream.close();
    if (!quiet)
        std::fputs("\nFinished!\n", stderr);
}
