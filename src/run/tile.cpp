// SPDX-License-Identifier: MIT
// panquilt: joins tiles and partial renders into one image: binary PGM or
// PPM, or PNG.
//
// The run: banner, options in command-line order (each input, named by -i, by
// an operand or in a -l list, is opened and its header checked at once), then
// either the tile plan of -p, or the tile layout, the strict checks of -s and
// the mosaic writer. Any fatal condition arrives here as a Fatal exception;
// the inputs close as the table is destroyed.
#include <cstdio>
#include <new>
#include <unistd.h>

#include "base/descriptors.h"
#include "base/fatal.h"
#include "images/input.h"
#include "images/open_input.h"
#include "layout/layout.h"
#include "run/exr_join.h"
#include "run/join.h"
#include "run/layout_inputs.h"
#include "run/report.h"
#include "run/strict.h"
#include "run/command_line.h"
#include "run/geometry_text.h"
#include "run/plan.h"

static int run(int argc, char **argv, unsigned closed_at_start)
{
    Command_Line command_line;
    Input_Table input_table;
    if (const std::optional<int> status = read_command_line(argc, argv, command_line, input_table))
        return *status;
    if (command_line.plan) {
        const bool closed = (closed_at_start & (1u << STDOUT_FILENO)) != 0;
        write_plan(read_geometry(command_line), input_table, stdout, "<stdout>", closed);
        return 0;
    }
    if (input_table.empty()) {
        usage();
        std::fputs("  no input files specified\n\n", stderr);
        return 1;
    }
    Join_Options options;
    options.quiet = command_line.Quiet != 0;
    options.strict = command_line.strict;
    options.write_filename = command_line.write_filename;
    options.closed_at_start = closed_at_start;
    if (is_exr_join(input_table, command_line.write_filename)) {
        join_exr(input_table, command_line, options);
        return 0;
    }
    const Geometry geometry = read_geometry(command_line);
    const Tiling tiling = layout_tiles(input_table, geometry);
    if (command_line.Debug == 1)
        report_settings(input_table, tiling, command_line.write_filename);
    if (command_line.strict)
        check_inputs_strictly(input_table, tiling);
    write_mosaic(input_table, tiling, options);
    return 0;
}

int main(int argc, char **argv)
{
    const unsigned closed_at_start = open_closed_standard_descriptors();
    raise_open_file_limit();
    try {
        return run(argc, argv, closed_at_start);
    } catch (const Fatal &fatal) {
        std::fprintf(stderr, "Error: %s\n", fatal.what());
        return 1;
    } catch (const std::bad_alloc &) {
        std::fputs("Error:   out of memory\n", stderr);
        return 1;
    }
}
