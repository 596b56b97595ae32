// SPDX-License-Identifier: MIT
// The command line: the options in their order, the usage text, the input
// lists of -l and the tiling geometry of -g and -n.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "images/input.h"
#include "layout/geometry.h"

// What the options set. Inputs are loaded into the input table as they are
// named, not kept here.
struct Command_Line {
    int Debug = 0;                                 // -d: print the settings report
    int Quiet = 0;                                 // -q: write only warnings and errors
    bool plan = false;                             // -p: print the tile plan instead of joining
    bool strict = false;                           // -s: every doubt about the inputs is an error
    std::optional<std::string> dimensions_string;  // -g or -n: the tiling geometry text, read once all options are in
    bool counts = false;                           // the geometry was given with -n
    std::optional<std::string> write_filename;     // -o: absent (or "-") means standard output
};

// Writes the banner (unless -q or --version stands among the arguments),
// then reads the options in command-line order, opening each input the
// moment it is named (by -i, as an operand, or in a -l list); an input
// named "-" by -i or as an operand is standard input. Returns the
// exit status when an option ends the run (-v, -h, -?, --help, --version,
// a rejected option), else nothing. Calls Error() for an input that fails.
std::optional<int> read_command_line(int argc, char **argv, Command_Line &command_line, Input_Table &input_table);

// Writes the usage text to `to`.
void usage(std::FILE *to = stderr);

// Loads the inputs that list_name names, one per line, in their order, as
// if each had its own -i; "-" is standard input. A CR that ends a line and
// empty lines are dropped. Calls Error() when the list cannot be opened or
// read, and create_input() does for each name that fails.
void read_input_list(const std::string &list_name, Input_Table &input_table);

// The geometry the options gave. Calls Error() when there is none, or when
// its text is not one a tiling can have.
Geometry read_geometry(const Command_Line &command_line);

// The text of -g: tile_width:tile_height[:total_width:total_height], each
// field read as atoi() reads it (white space, a sign, digits; trailing text
// ignored; no digits give 0), except that a number beyond 32 bits is
// refused. Either of the first two fields may be a list of positive numbers
// separated by single commas, nothing else; a total given beside one must be
// its sum. Fields are split as strtok() with ":" would: runs of colons are
// one separator, and leading or trailing colons are ignored. Only the first
// 1024 characters count, except in a geometry with lists.
Geometry parse_geometry(const std::string &text);

// The text of -n: columns:rows:total_width:total_height, exactly four fields
// of digits from 1 to 2^31 - 1 separated by single colons, with no more
// columns than the width and no more rows than the height. The borders lie at
// floor(i * total_width / columns) and floor(j * total_height / rows).
Geometry parse_counts(const std::string &text);
