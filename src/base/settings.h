// Process-wide settings taken from the command line, read by every stage.
#pragma once

#include <optional>
#include <string>

struct Settings {
    int Debug = 0;                                 // -d: print the settings report
    int Quiet = 0;                                 // -q: write only warnings and errors
    std::optional<std::string> dimensions_string;  // -g: tiling geometry text
    std::optional<std::string> write_filename;     // -o: absent means standard output
    unsigned closed_at_start = 0;                  // bit n: descriptor n (0 to 2) was closed at start
};
