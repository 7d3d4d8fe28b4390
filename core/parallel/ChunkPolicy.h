// How a range of indices is cut into chunks for the pool's threads. The one rule every parallel loop follows:
// chunks of the chunk size, unless the range is too short to give every thread a chunk, when it is shared out
// evenly and threads that would get nothing are not started. The cut depends only on the length of the range,
// the chunk size and the thread count, so the same loop is cut the same way in every run.
#pragma once

#include <algorithm>
#include <cstddef>

namespace Velmora
{
namespace ChunkPolicy
{
// The cut of n indices (n >= 1) for `threads` threads (>= 2): `chunks` chunks of `length` indices (the last one
// shorter), run by at most `threads` threads.
struct Cut
{
    size_t length, chunks;
    unsigned int threads;
};

// Chunks of `chunkSize` (0 counts as 1); when n <= chunkSize x (threads - 1), an even share per thread,
// ceil(n / threads), and only the threads that get one of those chunks.
inline Cut CutRange(size_t n, size_t chunkSize, unsigned int threads)
{
    chunkSize = std::max<size_t>(chunkSize, 1);
    if (threads > 1 && n <= chunkSize * (threads - 1))
    {
        const size_t length = std::max<size_t>((n + threads - 1) / threads, 1);
        const size_t chunks = (n + length - 1) / length;
        return {length, chunks, static_cast<unsigned int>(chunks)};
    }
    return {chunkSize, (n + chunkSize - 1) / chunkSize, threads};
}

// The chunk size to hand the pool for a loop whose indices cost unevenly (a pass over one layer of nodes): the
// process-wide chunk size, or smaller so that every thread gets about `chunksPerThread` chunks and no thread is
// left with the last long chunk while the others idle. The pool cuts the range with it as above.
inline size_t SizeForChunksPerThread(size_t n, size_t chunkSize, unsigned int threads, size_t chunksPerThread)
{
    const size_t share = n / (chunksPerThread * std::max(1u, threads));
    return std::max<size_t>(1, std::min(chunkSize, share));
}
} // namespace ChunkPolicy
} // namespace Velmora
