// How many processors this process may run on: the thread pool's default thread count.
#pragma once

#include <string>

namespace Velmora
{
// The processors of the calling thread's affinity mask, lowered to a CPU quota of the process's control group
// where one is set (rounded up to whole processors); at least 1. Falls back to the hardware thread count when
// the mask cannot be read.
unsigned int AvailableProcessors();

// The whole processors that a quota allows: ceil(quota / period), at least 1. `cpuMax` is a cgroup v2 "cpu.max"
// text ("max 100000", "150000 100000"); returns 0 for no quota or unreadable text.
unsigned int ProcessorsOfQuota(const std::string &cpuMax);
} // namespace Velmora
