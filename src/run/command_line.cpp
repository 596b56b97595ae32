// SPDX-License-Identifier: MIT
// The options, read one at a time in command-line order.
#include "run/command_line.h"
#include "images/open_input.h"

#include <algorithm>
#include <cstring>
#include <getopt.h>

#include "panquilt_version.h"

namespace {

// -i, -g, -n, -m, -o and -l take an argument. The leading '-' makes getopt()
// return every operand in its place as option 1, so that it is an input as
// if it had its own -i. At "--" it stops, and the arguments after it, inputs
// too, are those from optind on.
const char option_string[] = "-d?vhqpsi:g:n:m:o:l:";

enum Long_Option { help = 256, version };
const option long_options[] = {
    {"help", no_argument, nullptr, help},
    {"version", no_argument, nullptr, version},
    {nullptr, 0, nullptr, 0},
};

const char banner[] = "Panoret Tile 0.1 alpha\n";

// What the real reading will find of -q and --version, found as getopt()
// would find them but without it, so that the parser's own state is fresh
// for the real reading: the banner, which comes before everything else, is
// left out also when they follow an option that ends the run.
struct Look_Ahead {
    bool quiet = false;
    bool version = false;
};

Look_Ahead look_ahead(int argc, char **argv)
{
    Look_Ahead found;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (argument[0] != '-' || argument[1] == '\0')
            continue;  // an operand
        if (argument[1] == '-') {
            if (argument[2] == '\0')
                break;  // "--": the rest are operands
            found.version = found.version || std::strcmp(argument, "--version") == 0;
            continue;  // no long option takes an argument
        }
        for (const char *c = argument + 1; *c; ++c) {
            found.quiet = found.quiet || *c == 'q';
            const char *known = std::strchr(option_string + 1, *c);
            if (known && *c != ':' && known[1] == ':') {
                // The rest of the argument, or the next one, is its value.
                if (c[1] == '\0')
                    ++i;
                break;
            }
        }
    }
    return found;
}

// A rejected long option: an unknown one, or one that was abbreviated
// (getopt_long() takes "--he" for "--help"; panquilt takes no
// abbreviations). Said as getopt_long() says an unknown one.
int reject_long_option(const char *program, const char *argument)
{
    std::fprintf(stderr, "%s: unrecognized option '%s'\n", program, argument);
    usage();
    return 1;
}

// An input named on the command line: "-" is standard input, read as
// /dev/stdin is (a file from its start; a pipe is refused), and named "-" in
// messages.
void create_named_input(const char *name, Input_Table &input_table)
{
    if (std::strcmp(name, "-") == 0)
        create_input(name, input_table, "/dev/stdin");
    else
        create_input(name, input_table);
}

}  // namespace

void usage(std::FILE *to)
{
    static const char *const text[] = {
        "\ncombines partial renders from POV-Ray into a large image \n\n",
        "Usage: \n",
        "  panquilt \\\n",
        "    -g tile_width:tile_height[:total_width:total_height] \\\n",
        "    -i input_file ... [-o <output_file>] [OPTIONS]\n",
        "\n",
        "  input_file has to be in binary ppm or pgm format, or png or exr,\n",
        "  if total_width and total_height are omitted they are\n",
        "  determined form the input files\n",
        "  if output_file is not specified output is written to stdout\n",
        "  -n may stand for -g, and input files may be named without -i or by -l\n",
        "  EXR pieces whose data windows form a grid need neither -g nor -n\n",
        "\n",
        "Options:\n",
        "  -d : write additional debug output\n",
        "  -q : write only warnings and errors\n",
        "  -l list_file : read input file names from list_file, one per line\n",
        "  -n columns:rows:total_width:total_height : split the image evenly into columns x rows tiles\n",
        "  -m margin : tiles carry a margin of margin pixels around their cell, also in the plan\n",
        "  -p : print the tile plan (tile column row left top width height) and exit\n",
        "  -s : strict: refuse tiles of the wrong size or type, short, misplaced or unused tiles\n",
        "  -v : only print version and exit\n",
        "  -h : print this usage info and exit\n",
        "\n",
        "DISCLAIMER:\n",
        "  This program comes without any warranty, especially\n",
        "  do not rely on it for security sensitive applications.\n",
        "\n",
    };
    for (const char *piece : text)
        std::fputs(piece, to);
}

std::optional<int> read_command_line(int argc, char **argv, Command_Line &command_line, Input_Table &input_table)
{
    const Look_Ahead found = look_ahead(argc, argv);
    command_line.Quiet = found.quiet;
    if (!found.quiet && !found.version)
        std::fputs(banner, stderr);

    for (;;) {
        const int at = std::max(optind, 1);  // 0 asks the parser to start afresh, at 1
        const int option = getopt_long(argc, argv, option_string, long_options, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'd':
            command_line.Debug = 1;
            break;
        case 'g':
        case 'n':
            command_line.dimensions_string = optarg;
            command_line.counts = option == 'n';
            break;
        case 'm':
            command_line.margin_string = optarg;
            break;
        case 1:  // an operand
        case 'i':
            create_named_input(optarg, input_table);
            break;
        case 'l':
            read_input_list(optarg, input_table);
            break;
        case 'o':
            if (std::strcmp(optarg, "-") == 0)
                command_line.write_filename.reset();
            else
                command_line.write_filename = optarg;
            break;
        case 'p':
            command_line.plan = true;
            break;
        case 's':
            command_line.strict = true;
            break;
        case 'q':  // found before the banner
            break;
        case 'v':
            if (command_line.Quiet)
                std::fputs(banner, stderr);
            return 0;
        case 'h':
            usage();
            return 0;
        case help:
        case version:
            if (std::strcmp(argv[optind - 1], option == help ? "--help" : "--version") != 0)
                return reject_long_option(argv[0], argv[optind - 1]);
            if (option == help)
                usage(stdout);
            else
                std::fputs("panquilt " PANQUILT_VERSION "\n", stdout);
            return 0;
        default:
            // getopt_long() returns '?' for -? itself and for a rejected
            // option. A rejected one sets optopt to its letter; an unknown
            // long option sets it to 0, as -? leaves it, but begins with
            // "--". No option is rejected before this one, or the run would
            // have ended, so optopt holds nothing older.
            usage();
            return option == '?' && optopt == 0 && std::strncmp(argv[at], "--", 2) != 0 ? 0 : 1;
        }
    }
    for (; optind < argc; ++optind)
        create_named_input(argv[optind], input_table);
    return std::nullopt;
}
