// How a range of indices is cut into chunks for the pool's threads: the one rule every parallel loop follows.
// Chunks of the chunk size, unless the range is too short to give every thread a chunk, when it is shared out
// evenly and threads that would get nothing are not started. The cut depends only on the length of the range,
// the chunk size and the thread count, so the same loop is cut the same way in every run. The pool's loop cuts by
// CutRange, the range loops by CutShortIndices, the count-scatter passes by CutRuns, the step graph's steps by
// Chunks; no pass cuts a range by a rule of its own.
#pragma once

#include <algorithm>
#include <cstddef>

namespace Velmora
{
namespace ChunkPolicy
{
// The cut of n indices for `threads` threads: `chunks` chunks of `length` indices (the last one shorter), run by
// at most `threads` threads.
struct Cut
{
    size_t length, chunks;
    unsigned int threads;
};

// The length of a chunk of `chunkSize` indices: 0 counts as 1.
inline size_t Length(size_t chunkSize) { return std::max<size_t>(chunkSize, 1); }

// The number of chunks of `length` indices (at least 1) in n indices, the last one shorter. A step of the step
// graph is cut so, without the even share below: its chunks run side by side with those of other steps.
inline size_t Chunks(size_t n, size_t length) { return (n + Length(length) - 1) / Length(length); }

// Chunks of `chunkSize`; when n <= chunkSize x (threads - 1), an even share per thread, ceil(n / threads), and
// only the threads that get one of those chunks.
inline Cut CutRange(size_t n, size_t chunkSize, unsigned int threads)
{
    chunkSize = Length(chunkSize);
    if (threads > 1 && n <= chunkSize * (threads - 1))
    {
        const size_t length = std::max<size_t>((n + threads - 1) / threads, 1);
        const size_t chunks = Chunks(n, length);
        return {length, chunks, static_cast<unsigned int>(chunks)};
    }
    return {chunkSize, Chunks(n, chunkSize), threads};
}

// The cut of a loop whose indices cost little (a matrix row, a vector entry): a range of at most one chunk, or a
// loop on one thread, is one chunk on the calling thread, since waking other threads for it costs more than it
// saves; a longer range is cut as above.
inline Cut CutShortIndices(size_t n, size_t chunkSize, unsigned int threads)
{
    if (threads < 2 || n <= Length(chunkSize)) return {std::max<size_t>(n, 1), 1, 1};
    return CutRange(n, chunkSize, threads);
}

// The cut of a pass into runs that each carry state of their own (a row of counters): a range of at most `minRun`
// indices, or a pass on one thread, is one run; a longer one is cut as above with chunks of at least `minRun`
// indices and about `runsPerThread` runs per thread. A range too short to give every thread a chunk of that size
// is shared out evenly, in runs that may be shorter than `minRun`: a range worth cutting is spread over every
// thread.
inline Cut CutRuns(size_t n, size_t minRun, size_t runsPerThread, unsigned int threads)
{
    if (threads < 2 || n <= Length(minRun)) return {std::max<size_t>(n, 1), 1, 1};
    const size_t share = std::max<size_t>(runsPerThread, 1) * threads;
    return CutRange(n, std::max(minRun, (n + share - 1) / share), threads);
}

// The chunk size to hand the pool for a loop whose indices cost unevenly (a pass over one layer of nodes): the
// process-wide chunk size, or smaller so that every thread gets about `chunksPerThread` chunks and no thread is
// left with the last long chunk while the others idle. The pool cuts the range with it as above.
inline size_t SizeForChunksPerThread(size_t n, size_t chunkSize, unsigned int threads, size_t chunksPerThread)
{
    const size_t share = n / (chunksPerThread * std::max(1u, threads));
    return std::max<size_t>(1, std::min(chunkSize, share));
}

// The indices that give every one of `threads` threads about `chunksPerThread` chunks of `chunkSize`: what a
// stretch of work side by side needs to keep the threads busy.
inline double IndicesForChunksPerThread(size_t chunkSize, unsigned int threads, size_t chunksPerThread)
{
    return static_cast<double>(chunksPerThread) * static_cast<double>(threads) * static_cast<double>(Length(chunkSize));
}
} // namespace ChunkPolicy
} // namespace Velmora
