/*
 * Reads the process's resident size and its peak from the text files under /proc, and hands
 * unneeded pages back with madvise. The functions share no state and can be called in any order.
 * Failures are not thrown: a counter that finds no source gives 0.
 */
#include "core/MemoryUsage.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Velmora
{
namespace MemoryUsage
{
size_t CurrentResidentBytes()
{
    // /proc/self/statm: total and resident sizes in pages.
    FILE *file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    unsigned long long totalPages = 0, residentPages = 0;
    const int read = std::fscanf(file, "%llu %llu", &totalPages, &residentPages);
    std::fclose(file);
    if (read != 2) return 0;
    const long pageSize = sysconf(_SC_PAGESIZE);
    return static_cast<size_t>(residentPages) * static_cast<size_t>(pageSize > 0 ? pageSize : 4096);
}

size_t PeakResidentBytes()
{
    // VmHWM is the resident high-water mark; getrusage is the fallback.
    if (FILE *file = std::fopen("/proc/self/status", "r"))
    {
        char line[256];
        unsigned long long kilobytes = 0;
        bool found = false;
        while (std::fgets(line, sizeof(line), file))
            if (std::strncmp(line, "VmHWM:", 6) == 0)
            {
                // The value is in kB, hence the factor 1024 below; a line that does not parse
                // leads on to getrusage.
                found = std::sscanf(line + 6, "%llu", &kilobytes) == 1;
                break;
            }
        std::fclose(file);
        if (found) return static_cast<size_t>(kilobytes) * 1024;
    }
    struct rusage usage;
    // Linux reports ru_maxrss in kilobytes too.
    if (getrusage(RUSAGE_SELF, &usage) == 0) return static_cast<size_t>(usage.ru_maxrss) * 1024;
    return 0;
}

void ReleasePages(void *begin, void *end)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const uintptr_t page = static_cast<uintptr_t>(pageSize);
    // Rounding begin up and end down spares neighbouring data on the edge pages: with 4096-byte
    // pages, 5000 to 13000 releases only 8192 to 12288.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
    if (first >= last) return;
    // Private anonymous pages read as zeros after this; a failure only leaves them resident.
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}
} // namespace MemoryUsage
} // namespace Velmora
