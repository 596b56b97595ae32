// SPDX-License-Identifier: MIT
// The tiling geometry's texts: -g and -n.
#pragma once

#include <string>

#include "layout/geometry.h"
#include "run/command_line.h"

// The geometry the options gave, with the margin of -m. Calls Error() when
// there is none, or when its text is not one a tiling can have.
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

// The text of -m: digits only, from 0 to 2^31 - 1.
int32_t parse_margin(const std::string &text);
