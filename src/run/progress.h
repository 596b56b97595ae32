// SPDX-License-Identifier: MIT
// The percentage shown by the progress lines.
#pragma once

#include <cstdint>
#include <cstdio>

// The whole percent shown after output row `row` of `total_height`
// (0 <= row < total_height <= 2^31 - 1).
//
// The lines have always shown the quotient row / total_height rounded to a
// 64-bit significand, times 100 rounded to a 64-bit significand, truncated
// (x87 extended precision; 58 of 200 shows 29, 106 of 200 shows 52). This
// gives the same from integers, on any processor:
// - Where 100 * row / total_height is not a whole number, its fraction is
//   at least 1 / total_height >= 2^-31, while the two roundings move the
//   product by less than 2^-56. So the result is the quotient rounded down.
// - Where it is a whole number k (0 to 99), the quotient is the fraction
//   k / 100 whatever the height, and the product rounds to k except for 53
//   and 59, where it rounds just below and shows k - 1.
// Checked against long double for every row of every height up to 200000,
// and for 1.3 billion rows (around each hundredth and at random) of random
// heights up to 2^31 - 1.
inline int progress_percent(int32_t row, int32_t total_height)
{
    const int64_t scaled = int64_t{100} * row;
    int percent = static_cast<int>(scaled / total_height);
    if (scaled % total_height == 0 && (percent == 53 || percent == 59))
        --percent;
    return percent;
}

// Writes the progress line of output row `row` to standard error when one
// is due (about every hundredth of the height); true when it wrote one.
inline bool report_progress(int32_t row, int32_t total_height)
{
    if (total_height <= 100 || row % (total_height / 100) >= 2)
        return false;
    std::fprintf(stderr, "\r%d percent", progress_percent(row, total_height));
    return true;
}
