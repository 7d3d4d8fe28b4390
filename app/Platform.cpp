#include "app/Platform.h"

#include "core/Exceptions.h"

#include <chrono>
#include <ctime>

#include <sys/resource.h>

namespace Velmora
{
void SetPeakMemoryMB(uint64_t gigabytes)
{
    constexpr unsigned int Shift = 30;
    bool ok = gigabytes <= (static_cast<uint64_t>(RLIM_INFINITY) >> Shift) - 1;
    if (ok)
    {
        struct rlimit limit;
        ok = getrlimit(RLIMIT_AS, &limit) == 0;
        if (ok)
        {
            limit.rlim_cur = static_cast<rlim_t>(gigabytes << Shift);
            ok = setrlimit(RLIMIT_AS, &limit) == 0;
        }
    }
    if (!ok) VELMORA_WARN("Failed to set memory limit");
}

ProcessClock ProcessClock::Now()
{
    ProcessClock clock;
    clock.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    struct timespec cpu;
    clock.cpuSeconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0
                           ? static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9
                           : static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    return clock;
}
} // namespace Velmora
