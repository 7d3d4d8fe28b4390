// Parallel loops that hand each thread whole runs of indices. Guarantees: every index of the range is visited
// exactly once, by runs of consecutive indices; the runs are cut by the pool's chunk policy, so the thread that
// runs an index, and the order of the indices on it, are those of the pool's own loop over the range, and
// per-thread accumulators add the values it would add in the order it would; the first exception thrown is
// rethrown by the loop.
//
// The thread pool's loop calls its function once per index through a type-erased call, which costs more than the
// body of a short loop (a matrix row, a vector entry). The loops here make one such call per chunk and run the
// indices of the chunk through the caller's code directly. A range of at most one chunk runs on the calling thread
// as thread 0: waking other threads for it costs more than it saves.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ChunkPolicy.h"

#include <algorithm>
#include <cstddef>

namespace Velmora
{
namespace ParallelRanges
{
// Whether loops with the process-wide settings run on one thread only.
inline bool Serial() { return ThreadPool::CurrentParallelType == ThreadPool::NONE || ThreadPool::ThreadCount < 2; }

// Whether a loop of n indices runs on the calling thread: serial settings, or no more than one chunk.
inline bool OnCaller(size_t n) { return Serial() || n <= std::max<size_t>(ThreadPool::CurrentChunkSize, 1); }

// The chunk length for n indices: the pool's chunk size, or an even share per thread when n is too short to give
// every thread a chunk.
inline size_t ChunkLength(size_t n)
{
    return ChunkPolicy::CutRange(n, ThreadPool::CurrentChunkSize, ThreadPool::ThreadCount).length;
}

// kernel(thread, first, last) for consecutive runs [first, last) that cover [begin, end) once, with the
// process-wide thread count, back end and schedule. A loop on the calling thread makes one call over the range.
template <class RangeKernel> void For(size_t begin, size_t end, const RangeKernel &kernel)
{
    if (begin >= end) return;
    if (OnCaller(end - begin))
    {
        kernel(0u, begin, end);
        return;
    }
    const size_t chunk = ChunkLength(end - begin);
    const size_t chunks = (end - begin + chunk - 1) / chunk;
    ThreadPool::ParallelFor(
        0, chunks,
        [&](unsigned int thread, size_t c)
        {
            const size_t first = begin + c * chunk;
            kernel(thread, first, std::min(first + chunk, end));
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
}

// kernel(thread, i) for every i in [begin, end), run by chunks as above.
template <class IndexKernel> void ForEach(size_t begin, size_t end, const IndexKernel &kernel)
{
    For(begin, end,
        [&](unsigned int thread, size_t first, size_t last)
        {
            for (size_t i = first; i < last; i++) kernel(thread, i);
        });
}
} // namespace ParallelRanges
} // namespace Velmora
