/*
 * Measures how busy other processes keep this process's processors, and how long a thread ran or
 * waited. ProcessorLoad keeps the previous sample in static variables, takes the growth of the
 * busy ticks since then, and subtracts the processor time this process used itself. OwnThreadTimes
 * keeps no earlier figures and returns totals.
 */
#include "core/parallel/LoadSource.h"

#include "core/parallel/ProcessorCount.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Velmora
{
namespace parallel
{
namespace
{
std::string StatText()
{
    std::string text;
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[8192];
    // The text can be longer than the buffer, so reads are repeated; an error ends the loop with
    // what was read so far.
    for (ssize_t length; (length = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, length);
    close(fd);
    return text;
}

// Busy clock ticks of each processor of /proc/stat ("cpuN user nice system idle iowait irq softirq steal ...":
// all but idle and iowait); empty where it cannot be read.
std::vector<unsigned long long> BusyTicks()
{
    std::vector<unsigned long long> busy;
    const std::string text = StatText();
    for (size_t line = 0; line < text.size();)
    {
        const size_t next = std::min(text.find('\n', line), text.size());
        const char *p = text.c_str() + line;
        // The line of totals has a space after "cpu" instead of a digit and is passed over.
        if (!std::strncmp(p, "cpu", 3) && p[3] >= '0' && p[3] <= '9')
        {
            char *end = nullptr;
            const unsigned long cpu = std::strtoul(p + 3, &end, 10);
            unsigned long long field[8] = {};
            for (int f = 0; f < 8 && end < text.c_str() + next; f++) field[f] = std::strtoull(end, &end, 10);
            if (cpu < 65536)
            {
                // Processors missing from the text keep 0 ticks, so that the index stays the
                // processor number.
                if (busy.size() <= cpu) busy.resize(cpu + 1, 0);
                busy[cpu] = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
            }
        }
        line = next + 1;
    }
    return busy;
}

double OwnSeconds()
{
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage)) return 0;
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}
} // namespace

Load ProcessorLoad()
{
    static const unsigned int quota = QuotaProcessors(FileText("/proc/self/cgroup"), FileText);
    static const double tick = 1.0 / std::max(1L, sysconf(_SC_CLK_TCK));
    static std::vector<unsigned long long> before;
    static double ownBefore = 0;
    static std::chrono::steady_clock::time_point timeBefore;
    static std::mutex mutex;
    // Held for the whole sample, as each call measures from the one before and then replaces its
    // figures.
    std::lock_guard<std::mutex> lock(mutex);

    const std::vector<unsigned long long> busy = BusyTicks();
    const double own = OwnSeconds();
    const auto now = std::chrono::steady_clock::now();

    const ProcessorSet &set = ProcessProcessors();
    const bool masked = !set.words.empty();
    Load load;
    unsigned int processors = 0;
    unsigned long long ticks = 0;
    for (size_t cpu = 0; cpu < busy.size(); cpu++)
        if (!masked || set.contains(cpu))
        {
            processors++;
            // A count that went backwards adds 0 instead of wrapping round; a processor beyond the
            // end of the earlier sample adds nothing yet.
            if (cpu < before.size()) ticks += busy[cpu] - std::min(busy[cpu], before[cpu]);
        }
    if (!processors) processors = masked ? set.count() : 1;
    load.processors = std::max(1u, quota ? std::min(processors, quota) : processors);
    const double seconds = std::chrono::duration<double>(now - timeBefore).count();
    // The first call has nothing to compare with and reports no load.
    if (!before.empty() && !busy.empty() && seconds > 0)
    {
        // Under a quota smaller than the mask, others first take the processors the quota leaves us anyway.
        const double others = std::clamp((ticks * tick - (own - ownBefore)) / seconds, 0.0, double(processors));
        // With 8 processors in the mask, a quota of 4 and others using 5, 5 - (8 - 4) = 1 counts
        // as busy.
        load.othersBusy = std::max(0.0, others - (processors - load.processors));
    }
    before = busy;
    ownBefore = own;
    timeBefore = now;
    return load;
}

ThreadTimes OwnThreadTimes()
{
    // The path leads to the thread that opens it, so each thread needs a descriptor of its own.
    static thread_local const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[96];
    // Reading from offset 0 gives current figures without reopening the file; one byte is left for
    // the terminator.
    const ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
    if (length <= 0) return {};
    text[length] = 0;
    unsigned long long ran = 0, waited = 0;
    if (sscanf(text, "%llu %llu", &ran, &waited) != 2) return {};
    return {static_cast<long long>(ran), static_cast<long long>(waited)};
}
} // namespace parallel
} // namespace Velmora
