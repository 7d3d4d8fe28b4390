#include "core/parallel/ChunkPolicy.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace Velmora
{
namespace
{
// The cut of a range, at both sides of the point where the range becomes too short to give every thread a chunk:
// the pool, the range loops and the step graph's callers all cut by it, so a shift there changes which thread adds
// which values.
TEST(ChunkPolicy, SharesShortRangesEvenlyAndLongOnesByTheChunkSize)
{
    struct Case
    {
        size_t n, chunkSize;
        unsigned int threads;
        size_t length, chunks;
        unsigned int usedThreads;
    };
    const Case cases[] = {
        {10, 128, 8, 2, 5, 5},      // an even share; threads that would get nothing are not used
        {1, 128, 8, 1, 1, 1},       // a single index
        {896, 128, 8, 112, 8, 8},   // exactly chunk size x (threads - 1): still shared
        {897, 128, 8, 128, 8, 8},   // one more: chunks of the chunk size
        {1000, 128, 4, 128, 8, 4},  // the last chunk shorter
        {7, 0, 3, 1, 7, 3},         // chunk size 0 counts as 1
        {2, 0, 3, 1, 2, 2},         // and a range of two for three threads uses two
    };
    for (const Case &c : cases)
    {
        const ChunkPolicy::Cut cut = ChunkPolicy::CutRange(c.n, c.chunkSize, c.threads);
        EXPECT_EQ(cut.length, c.length) << c.n << " " << c.chunkSize << " " << c.threads;
        EXPECT_EQ(cut.chunks, c.chunks) << c.n << " " << c.chunkSize << " " << c.threads;
        EXPECT_EQ(cut.threads, c.usedThreads) << c.n << " " << c.chunkSize << " " << c.threads;
    }
}

// A pass whose indices cost unevenly gets about the asked number of chunks per thread, never chunks longer than
// the chunk size, and never empty ones.
TEST(ChunkPolicy, CapsTheChunkSizeForChunksPerThread)
{
    EXPECT_EQ(ChunkPolicy::SizeForChunksPerThread(100000, 128, 4, 8), 128u);
    EXPECT_EQ(ChunkPolicy::SizeForChunksPerThread(3200, 128, 4, 8), 100u);
    EXPECT_EQ(ChunkPolicy::SizeForChunksPerThread(5, 128, 4, 8), 1u);
    EXPECT_EQ(ChunkPolicy::SizeForChunksPerThread(3200, 128, 0, 8), 128u);
}
} // namespace
} // namespace Velmora
