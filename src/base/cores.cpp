// SPDX-License-Identifier: MIT
#include "base/cores.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <thread>

namespace {

int affinity_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) // LCOV_EXCL_BR_LINE
        return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); // LCOV_EXCL_LINE
}

// The cpu.max files that bound this process: its cgroup v2 directory's and
// those of the directories above it, up to the mount's root (a quota set
// on a parent holds for every cgroup below it). The unified hierarchy is
// taken to be mounted where systemd and container runtimes mount it.
std::vector<std::string> cpu_max_files()
{
    std::vector<std::string> files;
    std::FILE *groups = std::fopen("/proc/self/cgroup", "re");
    if (!groups)
        return files; // LCOV_EXCL_LINE: no /proc
    char line[4096];
    std::string path;
    bool found = false;
    while (std::fgets(line, sizeof line, groups)) {
        // The unified hierarchy's line is "0::/path".
        if (std::strncmp(line, "0::", 3) == 0) {
            path = line + 3;
            while (!path.empty() && (path.back() == '\n' || path.back() == '/'))
                path.pop_back();
            found = true;
            break;
        }
    }
    std::fclose(groups);
    if (!found)
        return files;
    const std::string root = "/sys/fs/cgroup";
    for (;;) {
        files.push_back(root + path + "/cpu.max");
        if (path.empty())
            break;
        path.erase(path.rfind('/'));
    }
    return files;
}

}  // namespace

int quota_cores(const std::string &cpu_max_file)
{
    std::FILE *file = std::fopen(cpu_max_file.c_str(), "re");
    if (!file)
        return 0;
    long long quota = 0, period = 0;
    char extra = 0;
    // "max 100000" has no quota; a file that holds more than two numbers is
    // not one this code understands, and sets no limit either.
    const int fields = std::fscanf(file, "%lld %lld %c", &quota, &period, &extra);
    std::fclose(file);
    if (fields != 2 || quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>(std::clamp<long long>((quota + period - 1) / period, 1, 1 << 20));
}

int usable_cores(int affinity, const std::vector<std::string> &files)
{
    int cores = std::max(1, affinity);
    for (const std::string &file : files)
        if (const int quota = quota_cores(file); quota > 0)
            cores = std::min(cores, quota);
    return cores;
}

int usable_cores()
{
    return usable_cores(affinity_processors(), cpu_max_files());
}
