// SPDX-License-Identifier: MIT
// The percent of the progress lines, computed from integers, against what
// the quotient and the product rounded to 64-bit significands give.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "run/progress.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)
// x87 extended precision: the rule the lines have always followed.
int extended_percent(int32_t row, int32_t total_height)
{
    // Both operands are int32_t, which a 64-bit significand holds exactly, so the division is the
    // first place a rounding can occur. total_height must be nonzero, since an infinite or NaN
    // result has no defined conversion to int.
    long double fraction = static_cast<long double>(row) / static_cast<long double>(total_height);
    // A second, separate rounding. It can carry a short quotient back up to the whole number, as
    // for 58 of 200, or leave it just short, as for 53 of 100, so the two steps can't be merged
    // into row * 100 / total_height.
    long double percent = fraction * 100;
    // The cast truncates, so a product a hair below 53 becomes 52.
    return static_cast<int>(percent);
}
// False where long double is no wider than double, even on x86; the comparisons with
// extended_percent are then left out.
constexpr bool have_extended = sizeof(long double) > sizeof(double);
#endif

struct Case {
    int32_t row;
    int32_t total_height;
    int percent;
};

TEST(ProgressPercent, KnownRows)
{
    // The expected values are literals, so this test also checks platforms that have no extended
    // precision to compare with.
    const Case cases[] = {
        {0, 101, 0},
        {58, 200, 29},    // 0.29: the product rounds back to 29
        {106, 200, 52},   // 0.53: just below 53
        {118, 200, 58},   // 0.59: just below 59
        {53, 100, 52},
        {59, 100, 58},
        {477, 480, 99},   // the last line of 480 rows
        {199, 200, 99},
        {1, 300, 0},
        {3, 300, 1},
        {159, 300, 52},   // 0.53 again, whatever the height
        {160, 300, 53},
        {1138166308, 2147483600, 52},  // 0.53 of a height near the largest
        {1138166309, 2147483600, 53},
        {2147483646, 2147483647, 99},
        {1073741823, 2147483647, 49},
        {1073741824, 2147483647, 50},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progress_percent(c.row, c.total_height), c.percent) << c.row << " of " << c.total_height;
}

// The rows at every hundredth (rounded down) of a few heights.
TEST(ProgressPercent, EveryHundredth)
{
    // percent[k] belongs to the row k * total_height / 100, rounded down.
    struct Heights {
        int32_t total_height;
        int percent[100];
    };
    // Where 100 divides the height, as in 200 and 2147483600, row k is an exact hundredth and the
    // entry is k, except 52 at 53 and 58 at 59, where the rounding falls short. Elsewhere a
    // rounded-down row gives k - 1: for 480, k = 1 is row 4, or 0.83 percent, hence 0, while k = 5
    // is exactly row 24, hence 5.
    const Heights tables[] = {
        {200, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
               20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
               40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 52, 54, 55, 56, 57, 58, 58,
               60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
               80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99}},
        {480, {0,  0,  1,  2,  3,  5,  5,  6,  7,  8,  10, 10, 11, 12, 13, 15, 15, 16, 17, 18,
               20, 20, 21, 22, 23, 25, 25, 26, 27, 28, 30, 30, 31, 32, 33, 35, 35, 36, 37, 38,
               40, 40, 41, 42, 43, 45, 45, 46, 47, 48, 50, 50, 51, 52, 53, 55, 55, 56, 57, 58,
               60, 60, 61, 62, 63, 65, 65, 66, 67, 68, 70, 70, 71, 72, 73, 75, 75, 76, 77, 78,
               80, 80, 81, 82, 83, 85, 85, 86, 87, 88, 90, 90, 91, 92, 93, 95, 95, 96, 97, 98}},
        {4096, {0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                19, 20, 21, 22, 23, 25, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 50, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 75, 75, 76, 77, 78,
                79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98}},
        {2147483600, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                      20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                      40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 52, 54, 55, 56, 57, 58, 58,
                      60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
                      80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99}},
        {2147483647, {0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                      19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
                      39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58,
                      59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78,
                      79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98}},
    };
    for (const Heights &table : tables)
        for (int k = 0; k < 100; ++k) {
            // The product needs 64 bits: 99 * 2147483647 is far beyond int32_t. The quotient is
            // below the height, so it fits again.
            const auto row = static_cast<int32_t>(int64_t{k} * table.total_height / 100);
            EXPECT_EQ(progress_percent(row, table.total_height), table.percent[k])
                << row << " of " << table.total_height;
#if defined(__x86_64__) || defined(__i386__)
            if (have_extended) {
                // Ties the literals above to the floating-point rule they stand for.
                EXPECT_EQ(progress_percent(row, table.total_height), extended_percent(row, table.total_height))
                    << row << " of " << table.total_height;
            }
#endif
        }
}

#if defined(__x86_64__) || defined(__i386__)
// Every row of every height up to 2000, and the rows at and beside each
// hundredth of random heights up to the largest.
TEST(ProgressPercent, SameAsExtendedPrecision)
{
    // In plain double the rule gives other answers: 0.29 * 100 comes out just below 29 and would
    // truncate to 28.
    if (!have_extended)
        GTEST_SKIP() << "long double is not extended precision here";
    // About two million pairs; ASSERT_EQ ends the test at the first mismatch instead of flooding
    // the log.
    for (int32_t height = 1; height <= 2000; ++height)
        for (int32_t row = 0; row < height; ++row)
            ASSERT_EQ(progress_percent(row, height), extended_percent(row, height)) << row << " of " << height;
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937 random(17);
    std::uniform_int_distribution<int32_t> heights(101, INT32_MAX);
    for (int i = 0; i < 20000; ++i) {
        const int32_t height = heights(random);
        for (int k = 0; k < 100; ++k) {
            const auto hundredth = static_cast<int32_t>(int64_t{k} * height / 100);
            // The percent changes at or right after the rounded-down hundredth, so these rows
            // straddle the step: for height 101 and k = 1, row 1 gives 0 and row 2 gives 1. The
            // start is held at 0 to avoid a negative row.
            for (int32_t row = hundredth > 0 ? hundredth - 1 : 0; row <= hundredth + 1 && row < height; ++row)
                ASSERT_EQ(progress_percent(row, height), extended_percent(row, height)) << row << " of " << height;
        }
    }
}
#endif

}  // namespace
