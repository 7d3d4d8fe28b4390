// The parallel loop of the system: calls a per-index function over a half-open range and hands each
// call the number of the thread that runs it, so that callers keep per-thread scratch without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmora
{
struct ThreadPool
{
    enum ParallelType : int
    {
        OPEN_MP = 0,
        ASYNC = 1,
        NONE = 2
    };
    enum ScheduleType : int
    {
        STATIC = 0,
        DYNAMIC = 1
    };

    // Process-wide settings; main overwrites the last three from the command line before any loop runs.
    // ThreadCount starts as the number of processors this process may run on (its affinity mask, lowered to
    // its control group's CPU quota).
    static unsigned int ThreadCount;
    static ParallelType CurrentParallelType;
    static ScheduleType CurrentScheduleType;
    static size_t CurrentChunkSize;

    // Indexed by the enumeration values; used by the usage text.
    static const std::vector<std::string> ParallelNames;
    static const std::vector<std::string> ScheduleNames;

    using Kernel = std::function<void(unsigned int thread, size_t index)>;

    // Visits begin .. end-1 exactly once each. Thread numbers handed to `function` are below
    // `numThreads`, and no two concurrent calls share one. Returns after every index is visited; the first
    // exception thrown by `function` is rethrown then.
    // "open mp": workers of long-lived OpenMP teams wait for loops; the calling thread is thread 0 and takes
    // part, and a call ends when its chunks are done, not when every worker has arrived, so workers that the
    // system does not schedule soon (a loaded machine) hold nobody up. A loop takes no more workers than the
    // machine has processors free of other processes' threads, and fewer after its workers were preempted; on a
    // machine whose processors are all taken the caller runs it alone. Idle workers spin briefly, and not at
    // all while the machine is seen to be loaded; a loop of one chunk per thread wakes sleeping workers only
    // once it has lasted a few tens of microseconds. Calls may come from several threads at once and may nest.
    // "async": one task per extra thread and call; loops that use it must not overlap in time or nest.
    static void ParallelFor(size_t begin, size_t end, const Kernel &function, unsigned int numThreads,
                            ParallelType parallelType, ScheduleType scheduleType, size_t chunkSize);

    // The same with the current process-wide settings.
    static void ParallelFor(size_t begin, size_t end, const Kernel &function)
    {
        ParallelFor(begin, end, function, ThreadCount, CurrentParallelType, CurrentScheduleType, CurrentChunkSize);
    }
};
} // namespace Velmora
