// How many processors this process may run on: the thread pool's default thread count. Guarantee: every count
// returned is at least 1 and never more than the calling thread's affinity mask allows (the hardware thread count
// where the mask cannot be read).
#pragma once

#include <functional>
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

// A file's whole text, "" where it cannot be read.
using FileReader = std::function<std::string(const std::string &path)>;
std::string FileText(const std::string &path);

// The whole processors that the smallest CPU quota on the way up from the process's control groups allows, or 0
// for none. `groups` is the text of /proc/self/cgroup: v1 lines name their controllers ("4:cpu,cpuacct:/path"),
// the unified (v2) line has none ("0::/path"); hybrid hosts have both. Quota files are read through `read`,
// under the usual mount points below /sys/fs/cgroup.
unsigned int QuotaProcessors(const std::string &groups, const FileReader &read);
} // namespace Velmora
