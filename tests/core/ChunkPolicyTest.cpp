#include "core/parallel/ChunkPolicy.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace Velmora
{
namespace
{
struct CutCase
{
    size_t n, size; // the range, and the chunk size or the shortest run
    unsigned int threads;
    size_t length, chunks;
    unsigned int usedThreads;
};

void ExpectCut(const ChunkPolicy::Cut &cut, const CutCase &c)
{
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", size " << c.size << ", threads " << c.threads);
    EXPECT_EQ(cut.length, c.length);
    EXPECT_EQ(cut.chunks, c.chunks);
    EXPECT_EQ(cut.threads, c.usedThreads);
}

// The cut of a range, at both sides of the point where the range becomes too short to give every thread a chunk:
// the pool, the range loops and the count-scatter runs all cut by it, so a shift there changes which thread adds
// which values.
TEST(ChunkPolicy, SharesShortRangesEvenlyAndLongOnesByTheChunkSize)
{
    const CutCase cases[] = {
        {10, 128, 8, 2, 5, 5},     // an even share; threads that would get nothing are not used
        {1, 128, 8, 1, 1, 1},      // a single index
        {896, 128, 8, 112, 8, 8},  // exactly chunk size x (threads - 1): still shared
        {897, 128, 8, 128, 8, 8},  // one more: chunks of the chunk size
        {1000, 128, 4, 128, 8, 4}, // the last chunk shorter
        {7, 0, 3, 1, 7, 3},        // chunk size 0 counts as 1
        {2, 0, 3, 1, 2, 2},        // and a range of two for three threads uses two
    };
    for (const CutCase &c : cases) ExpectCut(ChunkPolicy::CutRange(c.n, c.size, c.threads), c);
}

// Loops of cheap indices keep a range of one chunk on the calling thread and cut a longer one as the pool does;
// runs that carry counters keep a range of at most the shortest run whole, give a long range about eight runs per
// thread of at least that length, and share a range between the two evenly over the threads, in runs that may
// be shorter (40,000 indices with runs of at least 32,768 on four threads: four runs of 10,000).
TEST(ChunkPolicy, KeepsShortRangesOnTheCallerAndCutsRunsAtLeastTheShortestRun)
{
    const CutCase shortIndices[] = {
        {128, 128, 8, 128, 1, 1},   // one chunk: on the calling thread
        {129, 128, 8, 17, 8, 8},    // one index more: shared evenly, as the pool shares it
        {2000, 128, 8, 128, 16, 8}, // long: chunks of the chunk size
        {1000, 128, 1, 1000, 1, 1}, // one thread: one chunk
        {1, 0, 4, 1, 1, 1},         // chunk size 0 counts as 1
        {5, 0, 4, 1, 5, 4},
        {0, 128, 4, 1, 1, 1},
    };
    for (const CutCase &c : shortIndices) ExpectCut(ChunkPolicy::CutShortIndices(c.n, c.size, c.threads), c);

    const CutCase runs[] = {
        {32768, 32768, 4, 32768, 1, 1},       // at most the shortest run: one run
        {40000, 32768, 4, 10000, 4, 4},       // too short for a run of 32,768 per thread: an even share
        {1000000, 32768, 15, 32768, 31, 15},  // long: runs of the shortest run ...
        {1000000, 1024, 4, 31250, 32, 4},     // ... or longer, eight runs per thread
        {100000, 32768, 15, 6667, 15, 15},    // between the two: every thread gets a run
        {5000, 1024, 1, 5000, 1, 1},          // one thread: one run
        {0, 1024, 4, 1, 1, 1},                // an empty range
        {3, 0, 4, 1, 3, 3},                   // no shortest run
    };
    for (const CutCase &c : runs) ExpectCut(ChunkPolicy::CutRuns(c.n, c.size, 8, c.threads), c);
}

// Over a table of ranges, chunk sizes and thread counts, every cut covers the range with chunks none of which is
// empty, and uses no more threads than it has chunks or was given: a cut that left the last chunk empty or ran
// past the range would visit an index twice or not at all.
TEST(ChunkPolicy, EveryCutCoversTheRangeWithoutEmptyChunks)
{
    for (size_t n : {1, 2, 3, 7, 64, 127, 128, 129, 1000, 1023, 1024, 1025, 4095, 100000})
        for (size_t size : {0, 1, 2, 16, 128, 1024})
            for (unsigned int threads : {1u, 2u, 3u, 4u, 15u, 64u})
            {
                SCOPED_TRACE(testing::Message() << "n " << n << ", size " << size << ", threads " << threads);
                const ChunkPolicy::Cut cuts[] = {
                    ChunkPolicy::CutRange(n, size, threads),
                    ChunkPolicy::CutShortIndices(n, size, threads),
                    ChunkPolicy::CutRuns(n, size, 8, threads),
                };
                for (const ChunkPolicy::Cut &cut : cuts)
                {
                    ASSERT_GE(cut.length, 1u);
                    ASSERT_GE(cut.chunks, 1u);
                    EXPECT_LT(cut.length * (cut.chunks - 1), n);
                    EXPECT_GE(cut.length * cut.chunks, n);
                    EXPECT_GE(cut.threads, 1u);
                    EXPECT_LE(cut.threads, threads);
                    EXPECT_LE(cut.threads, cut.chunks);
                }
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
