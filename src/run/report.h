// SPDX-License-Identifier: MIT
// The -d report.
#pragma once

#include <optional>
#include <string>

#include "images/input.h"
#include "layout/layout.h"

// The -d report of the inputs and the output (write_filename, or standard
// output when it is absent), on standard error.
void report_settings(const Input_Table &input_table, const Tiling &tiling,
                     const std::optional<std::string> &write_filename);
