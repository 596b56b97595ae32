// panquilt: joins tiles and partial renders into one binary PGM or PPM image.
//
// The run: banner, options in command-line order (each input, named by -i, by
// an operand or in a -l list, is opened and its header checked at once), then
// the tile layout and the mosaic writer. Any fatal condition arrives here as
// a Fatal exception; the inputs close as the table is destroyed.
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

// -i, -g, -o and -l take an argument. The leading '-' makes getopt() return
// every operand in its place as option 1, so that it is an input as if it had
// its own -i. At "--" it stops, and the arguments after it, inputs too, are
// those from optind on.
static const char option_string[] = "-d?vhqi:g:o:l:";

static const char banner[] = "Panoret Tile 0.1 alpha\n";

// True when -q stands anywhere among the options: a first, silent pass of
// the parser, so that the banner, which comes before everything else, is left
// out also when -q follows an option that ends the run.
static bool quiet_requested(int argc, char **argv)
{
    bool quiet = false;
    opterr = 0;
    for (int option; (option = getopt(argc, argv, option_string)) != -1;)
        if (option == 'q')
            quiet = true;
    opterr = 1;
    optind = 0;  // the next getopt() starts again at the first argument
    return quiet;
}

static int run(int argc, char **argv, unsigned closed_at_start)
{
    Settings settings;
    settings.closed_at_start = closed_at_start;
    settings.Quiet = quiet_requested(argc, argv);
    if (!settings.Quiet)
        std::fputs(banner, stderr);

    Input_Table input_table;
    for (;;) {
        optopt = 0;
        int option = getopt(argc, argv, option_string);
        if (option == -1)
            break;
        switch (option) {
        case 'd':
            settings.Debug = 1;
            break;
        case 'g':
            settings.dimensions_string = optarg;
            break;
        case 1:  // an operand
        case 'i':
            create_input(optarg, input_table);
            break;
        case 'l':
            read_input_list(optarg, input_table);
            break;
        case 'o':
            settings.write_filename = optarg;
            break;
        case 'q':  // taken by quiet_requested()
            break;
        case 'v':
            if (settings.Quiet)
                std::fputs(banner, stderr);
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
    for (; optind < argc; ++optind)
        create_input(argv[optind], input_table);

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
