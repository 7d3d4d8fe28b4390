// Parallel loops that hand each thread whole runs of indices. Guarantees: every index of the range is visited
// exactly once, by runs of consecutive indices cut by the chunk policy (ChunkPolicy::CutShortIndices); the first
// exception thrown is rethrown by the loop.
//
// The thread pool's loop calls its function once per index through a type-erased call, which costs more than the
// body of a short loop (a matrix row, a vector entry). The loops here make one such call per chunk and run the
// indices of the chunk through the caller's code directly. A range of at most one chunk runs on the calling thread
// as thread 0.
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

// The cut of a loop of n indices with the process-wide settings.
inline ChunkPolicy::Cut Cut(size_t n)
{
    return ChunkPolicy::CutShortIndices(n, ThreadPool::CurrentChunkSize, Serial() ? 1u : ThreadPool::ThreadCount);
}

// kernel(thread, first, last) for consecutive runs [first, last) that cover [begin, end) once, with the
// process-wide thread count, back end and schedule. A loop on the calling thread makes one call over the range.
template <class RangeKernel> void For(size_t begin, size_t end, const RangeKernel &kernel)
{
    if (begin >= end) return;
    const ChunkPolicy::Cut cut = Cut(end - begin);
    if (cut.chunks == 1)
    {
        kernel(0u, begin, end);
        return;
    }
    ThreadPool::ParallelFor(
        0, cut.chunks,
        [&](unsigned int thread, size_t c)
        {
            const size_t first = begin + c * cut.length;
            kernel(thread, first, std::min(first + cut.length, end));
        },
        cut.threads, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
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
