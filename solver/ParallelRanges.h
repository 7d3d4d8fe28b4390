// Parallel loops that hand each thread whole runs of indices.
//
// The thread pool's loop calls its function once per index through a type-erased call, which costs more than the
// body of a short loop (a matrix row, a vector entry). The loops here make one such call per chunk and run the
// indices of the chunk through the caller's code directly. A range is cut as the pool cuts it (its chunk size,
// and an even split over the threads when the range is short), so the thread that runs an index, and the order of
// the indices on it, are the pool's: per-thread accumulators add the same values in the same order. A range of
// at most one chunk runs on the calling thread as thread 0: waking other threads for it costs more than it saves.
#pragma once

#include "core/ThreadPool.h"

#include <algorithm>
#include <cstddef>
#include <vector>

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
    const size_t chunk = std::max<size_t>(ThreadPool::CurrentChunkSize, 1);
    const size_t threads = ThreadPool::ThreadCount;
    if (threads > 1 && n <= chunk * (threads - 1)) return std::max<size_t>((n + threads - 1) / threads, 1);
    return chunk;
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

// Several independent ranges as one parallel loop: kernel(thread, s, first, last) covers [0, sizes[s]) once for
// every segment s. Segments are cut into chunks of one length for the total; `chunks` is scratch that the
// caller may keep between loops. On the calling thread the segments run in order, each in one call.
struct SegmentChunk
{
    size_t segment, first, last;
};
template <class SegmentKernel>
void ForSegments(const std::vector<size_t> &sizes, std::vector<SegmentChunk> &chunks, const SegmentKernel &kernel)
{
    size_t total = 0;
    for (size_t size : sizes) total += size;
    if (OnCaller(total))
    {
        for (size_t s = 0; s < sizes.size(); s++)
            if (sizes[s]) kernel(0u, s, size_t(0), sizes[s]);
        return;
    }
    const size_t chunk = ChunkLength(total);
    chunks.clear();
    for (size_t s = 0; s < sizes.size(); s++)
        for (size_t first = 0; first < sizes[s]; first += chunk)
            chunks.push_back({s, first, std::min(first + chunk, sizes[s])});
    ThreadPool::ParallelFor(
        0, chunks.size(),
        [&](unsigned int thread, size_t c)
        {
            const SegmentChunk &piece = chunks[c];
            kernel(thread, piece.segment, piece.first, piece.last);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
}
} // namespace ParallelRanges
} // namespace Velmora
