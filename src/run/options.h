// The usage text and the input lists of -l.
#pragma once

#include <string>

#include "images/input.h"

// Writes the usage text to standard error.
void usage();

// Loads the inputs that list_name names, one per line, in their order, as
// if each had its own -i; "-" is standard input. A CR that ends a line and
// empty lines are dropped. Calls Error() when the list cannot be opened or
// read, and create_input() does for each name that fails.
void read_input_list(const std::string &list_name, Input_Table &input_table);
