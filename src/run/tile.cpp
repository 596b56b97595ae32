// panquilt: joins tiles and partial renders into one binary PGM or PPM image.
//
// The run: banner, options in command-line order (each -i is opened and its
// header checked at once), then the tile layout and the mosaic writer. Any
// fatal condition arrives here as a Fatal exception; the inputs close as the
// table is destroyed.
#include <cstdio>
#include <new>
#include <unistd.h>

#include "base/descriptors.h"
#include "base/fatal.h"
#include "base/settings.h"
#include "images/input.h"
#include "mosaic/layout.h"
#include "mosaic/writer.h"
#include "run/options.h"

static int run(int argc, char **argv, unsigned closed_at_start)
{
    std::fputs("Panoret Tile 0.1 alpha\n", stderr);

    Settings settings;
    settings.closed_at_start = closed_at_start;
    Input_Table input_table;
    for (;;) {
        optopt = 0;
        int option = getopt(argc, argv, "d?vhi:g:o:");
        if (option == -1)
            break;
        switch (option) {
        case 'd':
            settings.Debug = 1;
            break;
        case 'g':
            settings.dimensions_string = optarg;
            break;
        case 'i':
            create_input(optarg, input_table);
            break;
        case 'o':
            settings.write_filename = optarg;
            break;
        case 'v':
            return 0;
        case 'h':
            usage();
            return 0;
        default:
            // getopt() returns '?' for -? itself and for a rejected option;
            // only a rejection sets optopt to something other than '?'.
            usage();
            return option == '?' && (optopt == 0 || optopt == '?') ? 0 : 1;
        }
    }

    if (input_table.empty()) {
        usage();
        std::fputs("  no input files specified\n\n", stderr);
        return 1;
    }
    Tiling tiling = layout_tiles(input_table, settings);
    write_mosaic(input_table, tiling, settings);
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
