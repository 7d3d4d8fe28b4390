#include "core/parallel/ProcessorCount.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace Velmora
{
namespace
{
// The affinity mask of thread `thread` (0: the calling one), in a set grown until the mask fits; false where it
// cannot be read.
bool ReadMask(pid_t thread, std::vector<unsigned long> &words)
{
    // Masks of up to 64 x 1024 processors.
    for (size_t processors = 1024; processors <= 64 * 1024; processors *= 4)
    {
        const size_t bytes = CPU_ALLOC_SIZE(processors);
        std::vector<unsigned long> mask(bytes / sizeof(unsigned long), 0);
        if (sched_getaffinity(thread, bytes, reinterpret_cast<cpu_set_t *>(mask.data())) == 0)
        {
            words = std::move(mask);
            return true;
        }
        if (errno != EINVAL) return false;
    }
    return false;
}

// Read at static initialisation even where nothing asks for the set then.
[[maybe_unused]] const parallel::ProcessorSet &SetAtStartUp = parallel::ProcessProcessors();

// The smallest quota on the way from `group` up to the root of a hierarchy mounted at `mount`; 0 for none.
unsigned int SmallestQuota(const std::string &mount, std::string group,
                           const std::function<unsigned int(const std::string &folder)> &quota)
{
    unsigned int smallest = 0;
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
} // namespace

unsigned int QuotaProcessors(const std::string &groups, const FileReader &read)
{
    const auto v2 = [&](const std::string &folder) { return ProcessorsOfQuota(read(folder + "/cpu.max")); };
    const auto v1 = [&](const std::string &folder)
    {
        const std::string quota = read(folder + "/cpu.cfs_quota_us"), period = read(folder + "/cpu.cfs_period_us");
        return quota.empty() || period.empty() ? 0u : ProcessorsOfQuota(quota + " " + period);
    };
    unsigned int smallest = 0;
    const auto take = [&](unsigned int q) { smallest = q && (!smallest || q < smallest) ? q : smallest; };
    std::istringstream lines(groups);
    for (std::string line; std::getline(lines, line);)
    {
        // "id:controllers:path"; the unified hierarchy's line has no controllers ("0::/path").
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), group = line.substr(second + 1);
        if (controllers.empty())
        {
            // Mounted at the root of v2-only hosts, beside the v1 hierarchies on hybrid ones.
            for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                take(SmallestQuota(mount, group, v2));
            continue;
        }
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu")
            {
                for (const std::string &mount : {"/sys/fs/cgroup/" + controllers, std::string("/sys/fs/cgroup/cpu"),
                                                 std::string("/sys/fs/cgroup/cpu,cpuacct")})
                    take(SmallestQuota(mount, group, v1));
                break;
            }
    }
    return smallest;
}

std::string FileText(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return file ? text.str() : std::string();
}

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
    if (processors >= 1e6) return 0;
    return std::max(1u, static_cast<unsigned int>(processors + (1 - 1e-9)));
}

namespace parallel
{
bool ProcessorSet::contains(size_t processor) const
{
    const size_t bits = 8 * sizeof(unsigned long);
    return processor / bits < words.size() && (words[processor / bits] >> (processor % bits) & 1);
}

unsigned int ProcessorSet::count() const
{
    unsigned int count = 0;
    for (unsigned long word : words) count += static_cast<unsigned int>(__builtin_popcountl(word));
    return count;
}

const ProcessorSet &ProcessProcessors()
{
    // The main thread's mask (its id is the process's): at static initialisation that is the mask the process was
    // started with, as no code of the program has run yet that could pin a thread.
    static const ProcessorSet set = []
    {
        ProcessorSet read;
        if (!ReadMask(getpid(), read.words)) ReadMask(0, read.words);
        if (!read.count()) read.words.clear();
        return read;
    }();
    return set;
}

bool RunOnProcessProcessors()
{
    const ProcessorSet &set = ProcessProcessors();
    return !set.words.empty() && sched_setaffinity(0, set.words.size() * sizeof(unsigned long),
                                                   reinterpret_cast<const cpu_set_t *>(set.words.data())) == 0;
}
} // namespace parallel

unsigned int AvailableProcessors()
{
    unsigned int count = parallel::ProcessProcessors().count();
    if (!count) count = std::thread::hardware_concurrency();
    if (const unsigned int quota = QuotaProcessors(FileText("/proc/self/cgroup"), FileText))
        count = count ? std::min(count, quota) : quota;
    return std::max(1u, count);
}
} // namespace Velmora
