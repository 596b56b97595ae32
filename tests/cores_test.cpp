// SPDX-License-Identifier: MIT
// The cores a run may use: the affinity mask bounded by cgroup quotas, read
// from cpu.max files written as the kernel writes them.
#include <gtest/gtest.h>

#include <sched.h>

#include "base/cores.h"
#include "support.h"

namespace {

std::string cpu_max(const std::string &text)
{
    static int files = 0;
    return write_file("cpu.max." + std::to_string(++files), text);
}

TEST(Cores, AQuotaIsRoundedUpToWholeCores)
{
    struct Case {
        const char *text;
        int cores;
    } cases[] = {
        {"200000 100000\n", 2},  // two whole cores
        {"150000 100000\n", 2},  // a core and a half: the half is a core the threads may use
        {"50000 100000\n", 1},   // half a core is still one
        {"1000 100000\n", 1},
        {"max 100000\n", 0},     // no limit
        {"\n", 0},
        {"100000\n", 0},          // not the kernel's form
        {"100000 100000 5\n", 0},
        {"-1 100000\n", 0},
        {"100000 0\n", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quota_cores(cpu_max(c.text)), c.cores) << c.text;
    EXPECT_EQ(quota_cores(scratch_dir() + "/no-such-cpu.max"), 0);
}

TEST(Cores, TheTightestOfTheAffinityAndEveryQuotaWins)
{
    const std::string two = cpu_max("200000 100000\n"), three = cpu_max("300000 100000\n"),
                      none = cpu_max("max 100000\n"), missing = scratch_dir() + "/missing/cpu.max";
    EXPECT_EQ(usable_cores(8, {}), 8);
    EXPECT_EQ(usable_cores(8, {none, missing}), 8);
    EXPECT_EQ(usable_cores(8, {three, two, none}), 2);  // a parent's quota bounds its children
    EXPECT_EQ(usable_cores(1, {three}), 1);             // taskset -c 0 under a larger quota
    EXPECT_EQ(usable_cores(0, {}), 1);
}

TEST(Cores, TheProcessCountsNoMoreThanItsAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = usable_cores();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, CPU_COUNT(&set));
}

}  // namespace
