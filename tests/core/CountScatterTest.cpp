#include "core/parallel/CountScatter.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Velmora
{
namespace
{
// The bucket of item i, or `buckets` for an item that goes to none; seeded so that rounds differ.
size_t BucketOf(size_t i, size_t buckets, uint64_t seed)
{
    uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h % (buckets + 1));
}

// The serial walk: every bucket's items in index order, bucket after bucket.
std::vector<size_t> Walk(size_t n, size_t buckets, uint64_t seed)
{
    std::vector<size_t> out;
    for (size_t b = 0; b < buckets; b++)
        for (size_t i = 0; i < n; i++)
            if (BucketOf(i, buckets, seed) == b) out.push_back(i);
    return out;
}
} // namespace

// Items gathered into one or several buckets, some in none, over empty, one-item, run-boundary and long ranges:
// serially and threaded, every bucket holds its items in index order and the buckets follow each other as in the
// serial walk, in every round of a plan used again (as the digits of a sort use it).
TEST(CountScatter, GathersInTheSerialOrderWhateverTheRunCut)
{
    struct Case
    {
        size_t n, buckets, minRun;
    };
    const Case cases[] = {
        {0, 1, 1024},    {1, 1, 1024},    {1, 3, 1},      {1023, 2, 1024},   {1024, 2, 1024}, {1025, 2, 1024},
        {4096, 1, 1024}, {4097, 5, 1024}, {100, 2, 1},    {333, 7, 16},      {200000, 2, 1024},
        {200001, 1, 1},  {70000, 64, 32768}, {40000, 3, 32768},
    };
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", buckets " << c.buckets << ", min run " << c.minRun);
        for (const TestSupport::PoolConfig &config : configs)
        {
            SCOPED_TRACE(config.threads);
            TestSupport::PoolSettings scope(config);
            CountScatter plan(c.n, c.buckets, c.minRun);
            for (uint64_t seed = 1; seed <= 2; seed++)
            {
                plan.count(
                    [&](size_t first, size_t last, size_t *counts)
                    {
                        for (size_t i = first; i < last; i++)
                        {
                            const size_t b = BucketOf(i, c.buckets, seed);
                            if (b < c.buckets) counts[b]++;
                        }
                    });
                const std::vector<size_t> expected = Walk(c.n, c.buckets, seed);
                ASSERT_EQ(plan.total(), expected.size());
                size_t sum = 0;
                for (size_t b = 0; b < c.buckets; b++)
                {
                    EXPECT_EQ(plan.start(b), sum);
                    sum += plan.total(b);
                }
                EXPECT_EQ(sum, expected.size());
                EXPECT_EQ(plan.start(c.buckets), sum);
                std::vector<size_t> out(plan.total(), SIZE_MAX);
                plan.scatter(
                    [&](size_t first, size_t last, size_t *offsets)
                    {
                        for (size_t i = first; i < last; i++)
                        {
                            const size_t b = BucketOf(i, c.buckets, seed);
                            if (b < c.buckets) out[offsets[b]++] = i;
                        }
                    });
                EXPECT_EQ(out, expected);
            }
        }
    }
}

// Pieces fixed by the caller, of uneven sizes (some empty), each writing its items in its own order: every
// bucket holds the items piece by piece, in each piece's order, serially and threaded, as one walk over the
// pieces in order would place them; each piece is handed over alone, whatever the thread count.
TEST(CountScatter, GathersPiecesInPieceOrderWhateverTheThreads)
{
    struct Case
    {
        size_t pieces, buckets;
    };
    const Case cases[] = {{1, 1}, {1, 4}, {2, 3}, {7, 1}, {64, 5}, {513, 17}};
    // Piece p holds (p * 37) % 11 items, written last to first; item k of piece p is p * 1000 + k.
    const auto sizeOf = [](size_t p) { return p * 37 % 11; };
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "pieces " << c.pieces << ", buckets " << c.buckets);
        const auto bucketOf = [&](size_t item) { return BucketOf(item, c.buckets, 3); };
        std::vector<size_t> expected;
        for (size_t b = 0; b < c.buckets; b++)
            for (size_t p = 0; p < c.pieces; p++)
                for (size_t k = sizeOf(p); k > 0; k--)
                    if (bucketOf(p * 1000 + k - 1) == b) expected.push_back(p * 1000 + k - 1);
        for (const TestSupport::PoolConfig &config : configs)
        {
            SCOPED_TRACE(config.threads);
            TestSupport::PoolSettings scope(config);
            CountScatter plan = CountScatter::Pieces(c.pieces, c.buckets);
            plan.count(
                [&](size_t first, size_t last, size_t *counts)
                {
                    ASSERT_EQ(last, first + 1);
                    for (size_t k = sizeOf(first); k > 0; k--)
                    {
                        const size_t b = bucketOf(first * 1000 + k - 1);
                        if (b < c.buckets) counts[b]++;
                    }
                });
            ASSERT_EQ(plan.total(), expected.size());
            for (size_t b = 0; b < c.buckets; b++) EXPECT_EQ(plan.start(b + 1) - plan.start(b), plan.total(b));
            std::vector<size_t> out(plan.total(), SIZE_MAX);
            plan.scatter(
                [&](size_t first, size_t last, size_t *offsets)
                {
                    ASSERT_EQ(last, first + 1);
                    for (size_t k = sizeOf(first); k > 0; k--)
                    {
                        const size_t b = bucketOf(first * 1000 + k - 1);
                        if (b < c.buckets) out[offsets[b]++] = first * 1000 + k - 1;
                    }
                });
            EXPECT_EQ(out, expected);
        }
    }
}

// A count that throws: the pass rethrows it, serially and threaded, and the pool stays usable for the next one.
TEST(CountScatter, RethrowsACallbacksException)
{
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    for (const TestSupport::PoolConfig &config : configs)
    {
        SCOPED_TRACE(config.threads);
        TestSupport::PoolSettings scope(config);
        const size_t n = 50000;
        CountScatter plan(n, 1, 1024);
        EXPECT_THROW(plan.count(
                         [&](size_t first, size_t last, size_t *)
                         {
                             if (first <= n / 2 && n / 2 < last) throw std::runtime_error("count");
                         }),
                     std::runtime_error);
        plan.count([&](size_t first, size_t last, size_t *counts) { counts[0] += last - first; });
        EXPECT_EQ(plan.total(), n);
    }
}
} // namespace Velmora
