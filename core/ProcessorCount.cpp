/*
 * Works out a processor count from two limits: the calling thread's affinity mask and the CPU
 * quotas read from control-group files. A count of 0 means "no answer" in the helpers, which lets
 * their callers fall through to another source; AvailableProcessors() alone raises the final
 * result to at least 1. Nothing is cached, so a call reads the files again.
 */
#include "core/ProcessorCount.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>

namespace Velmora
{
namespace
{
unsigned int AffinityProcessors()
{
    // Masks of up to 64 x 1024 processors.
    for (int processors = 1024; processors <= 64 * 1024; processors *= 4)
    {
        cpu_set_t *set = CPU_ALLOC(processors);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        // The kernel refuses a mask smaller than its own, so a failed call is retried with four
        // times the size: 1024, 4096, 16384, then 65536 processors.
        const bool ok = sched_getaffinity(0, size, set) == 0;
        const int count = ok ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (ok) return static_cast<unsigned int>(count);
    }
    return 0;
}

std::string FileText(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

// The control-group path of a controller in /proc/self/cgroup ("" for the unified hierarchy).
bool GroupPath(const std::string &controller, std::string &path)
{
    std::istringstream lines(FileText("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
    {
        // Only the first two colons separate fields, so the path may contain more:
        // "4:cpu,cpuacct:/a:b" gives "/a:b".
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::stringstream names(line.substr(first + 1, second - first - 1));
        for (std::string name; std::getline(names, name, ',');)
            if (name == controller)
            {
                path = line.substr(second + 1);
                return true;
            }
    }
    return false;
}

// The smallest quota on the way from the group up to the root of a hierarchy mounted at `mount`.
template <typename Quota> unsigned int SmallestQuota(const std::string &mount, std::string group, Quota quota)
{
    unsigned int smallest = 0;
    // For "/a/b" this asks mount/a/b, mount/a and then the mount itself, because a parent's quota
    // also binds its children. A result of 0 is no quota and never counts as the smallest.
    for (;;)
    {
        const unsigned int q = quota(mount + (group == "/" ? std::string() : group));
        if (q && (!smallest || q < smallest)) smallest = q;
        if (group.empty() || group == "/") break;
        const size_t slash = group.rfind('/');
        group = slash == std::string::npos || slash == 0 ? std::string("/") : group.substr(0, slash);
    }
    return smallest;
}

unsigned int QuotaProcessors()
{
    std::string group;
    if (GroupPath("", group))
    {
        const unsigned int v2 = SmallestQuota("/sys/fs/cgroup", group, [](const std::string &folder)
                                              { return ProcessorsOfQuota(FileText(folder + "/cpu.max")); });
        if (v2) return v2;
    }
    if (GroupPath("cpu", group))
        for (const char *mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
        {
            const unsigned int v1 = SmallestQuota(mount, group, [](const std::string &folder) {
                // Joined with the period, this is the text form ProcessorsOfQuota() parses; a
                // quota of -1 is not positive and so counts as none.
                const std::string quota = FileText(folder + "/cpu.cfs_quota_us");
                const std::string period = FileText(folder + "/cpu.cfs_period_us");
                return quota.empty() || period.empty() ? 0u : ProcessorsOfQuota(quota + " " + period);
            });
            if (v1) return v1;
        }
    return 0;
}
} // namespace

unsigned int ProcessorsOfQuota(const std::string &cpuMax)
{
    std::istringstream text(cpuMax);
    std::string quotaText;
    double period = 0;
    if (!(text >> quotaText >> period) || period <= 0 || quotaText == "max") return 0;
    char *end = nullptr;
    const double quota = std::strtod(quotaText.c_str(), &end);
    if (end == quotaText.c_str() || *end || !(quota > 0)) return 0;
    const double processors = quota / period;
    // Bounds the value before the conversion to unsigned int, which is undefined for a double out
    // of range; an infinite quota ends here too.
    if (processors >= 1e6) return 0;
    // Rounds up by truncation: 1.5 becomes 2.499999999 and gives 2, while an exact 2 becomes
    // 2.999999999 and stays 2.
    return std::max(1u, static_cast<unsigned int>(processors + (1 - 1e-9)));
}

unsigned int AvailableProcessors()
{
    unsigned int count = AffinityProcessors();
    if (!count) count = std::thread::hardware_concurrency();
    // With 8 processors in the mask, a quota of 3 gives 3 and a quota of 16 leaves 8; if the count
    // is still 0, the quota stands alone.
    if (const unsigned int quota = QuotaProcessors()) count = count ? std::min(count, quota) : quota;
    return std::max(1u, count);
}
} // namespace Velmora
