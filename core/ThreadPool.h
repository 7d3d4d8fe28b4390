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
    // ThreadCount starts as the number of processors this process may run on (the affinity mask it was started
    // with, lowered to its control group's CPU quota).
    static unsigned int ThreadCount;
    static ParallelType CurrentParallelType;
    static ScheduleType CurrentScheduleType;
    static size_t CurrentChunkSize;

    // Indexed by the enumeration values; used by the usage text.
    static const std::vector<std::string> ParallelNames;
    static const std::vector<std::string> ScheduleNames;

    using Kernel = std::function<void(unsigned int thread, size_t index)>;

    // Visits begin .. end-1 exactly once each. Thread numbers handed to `function` are below `numThreads`, and no
    // two concurrent calls share one. Returns after every index is visited, or, once `function` has thrown, after
    // the chunks already claimed have finished (no thread starts another); the first exception is rethrown then
    // and the pool stays usable. No exception of the pool's own (a failed thread start) ends a call while
    // another thread still runs its indices. Correctness never depends on a helper
    // thread arriving: the caller can finish every loop alone.
    // "open mp": long-lived worker threads that the pool starts itself wait for loops; the calling thread is
    // thread 0 and takes part, and a call ends when its chunks are done, not when every worker has arrived. Idle
    // workers join a loop as soon as it is posted, whatever the caller is doing; how they share the processors
    // with other work is the system scheduler's. A worker that cannot be started leaves the loop to the threads
    // that exist. Calls may come from several threads at once and may nest.
    // "async": one task per extra thread and call; a thread that cannot be started leaves its thread number to
    // the caller. Calls may overlap and nest.
    // "none": the plain loop on the calling thread.
    static void ParallelFor(size_t begin, size_t end, const Kernel &function, unsigned int numThreads,
                            ParallelType parallelType, ScheduleType scheduleType, size_t chunkSize);

    // The same with the current process-wide settings.
    static void ParallelFor(size_t begin, size_t end, const Kernel &function)
    {
        ParallelFor(begin, end, function, ThreadCount, CurrentParallelType, CurrentScheduleType, CurrentChunkSize);
    }
};
} // namespace Velmora
