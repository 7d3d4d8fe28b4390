// The "async" back end: one task per extra thread and call. Guarantees: every index of the range is visited
// once; thread numbers are below the thread count and no two concurrent calls share one; a thread number whose
// task cannot be started is run by the caller after its own; every started task is waited for before the call
// returns or rethrows its first exception. Calls may overlap and nest.
#pragma once

#include "core/ThreadPool.h"

#include <cstddef>

namespace Velmora
{
namespace parallel
{
// Runs `chunks` chunks of `chunkSize` indices of begin .. end-1 on `numThreads` threads (the calling thread
// included), cut as the dispatch cut them.
void RunAsync(size_t begin, size_t end, const ThreadPool::Kernel &function, unsigned int numThreads,
              ThreadPool::ScheduleType scheduleType, size_t chunkSize, size_t chunks);
} // namespace parallel
} // namespace Velmora
