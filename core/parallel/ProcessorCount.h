// The processors this process may run on: the set that every thread the pool starts runs on, and the pool's
// default thread count. Guarantee: the set is the process's, read once at start-up, so that no thread's later
// pinning changes what is counted or where the pool's threads run; every count returned is at least 1 and never
// more than that set allows (the hardware thread count where no mask can be read).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Velmora
{
namespace parallel
{
// A set of processors, as the affinity calls take it: bit p of the words is processor p.
struct ProcessorSet
{
    std::vector<unsigned long> words; // empty where no mask could be read
    bool contains(size_t processor) const;
    unsigned int count() const;
};

// The processors of the process: the main thread's affinity mask when first asked, which is during static
// initialisation, before the program's own code can pin any thread. A library that pins the main thread as it is
// loaded, before that, narrows it.
const ProcessorSet &ProcessProcessors();

// Moves the calling thread onto ProcessProcessors(), whatever mask it inherited. Where that fails (or no mask
// could be read) the thread keeps its mask; returns whether it has the set.
bool RunOnProcessProcessors();
} // namespace parallel

// The processors of the process's set, lowered to a CPU quota of the process's control group where one is set
// (rounded up to whole processors); at least 1. Falls back to the hardware thread count when no mask could be read.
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
