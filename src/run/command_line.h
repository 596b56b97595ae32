// SPDX-License-Identifier: MIT
// The command line: the options in their order, the usage text, the input
// lists of -l and the tiling geometry of -g and -n.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "images/input.h"

// What the options set. Inputs are loaded into the input table as they are
// named, not kept here.
struct Command_Line {
    int Debug = 0;                                 // -d: print the settings report
    int Quiet = 0;                                 // -q: write only warnings and errors
    bool plan = false;                             // -p: print the tile plan instead of joining
    bool strict = false;                           // -s: every doubt about the inputs is an error
    std::optional<std::string> dimensions_string;  // -g or -n: the tiling geometry text, read once all options are in
    bool counts = false;                           // the geometry was given with -n
    std::optional<std::string> margin_string;      // -m: the margin's text, read with the geometry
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
