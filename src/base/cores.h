// SPDX-License-Identifier: MIT
// The cores this process may keep busy at once: what every part that starts
// threads sizes itself by, rather than by the machine's processors, which a
// container, a batch system's allocation or taskset may withhold.
#pragma once

#include <string>
#include <vector>

// The processors of the affinity mask (sched_getaffinity), limited by the
// cgroup v2 CPU quota of the process's cgroup and its ancestors where one
// is set: ceil(quota / period) of the tightest. At least 1.
int usable_cores();

// The same from its parts: `affinity` processors (at least 1 is assumed),
// limited by the quota in each cpu.max file of cpu_max_files that holds one.
// A file that is missing, unreadable, "max" or malformed sets no limit.
int usable_cores(int affinity, const std::vector<std::string> &cpu_max_files);

// The cores a cpu.max file allows: ceil(quota / period), at least 1; 0 when
// it sets no limit (missing, "max", or not "QUOTA PERIOD").
int quota_cores(const std::string &cpu_max_file);
