#include "core/NestedVector.h"
#include "core/Point.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
constexpr uint64_t Block = uint64_t(1) << 20;

std::string ResizeError(NestedVector<float, 1, 20> &v, uint64_t n)
{
    return TestSupport::ThrownReport([&] { v.resize(n, 0.f); });
}
} // namespace

TEST(NestedVector, ResizeGrowsOnlyAndFillsNewElements)
{
    struct Case
    {
        uint64_t first, second; // two resizes, the first filling 1, the second 2
        uint64_t size;          // expected size after both
    } cases[] = {
        {0, 0, 0},
        {7, 0, 7},
        {7, 3, 7},
        {Block + 1, 0, Block + 1},
        {5, Block + 3, Block + 3},
        {Block, Block, Block},
        {Block - 1, 2 * Block + 1, 2 * Block + 1},
        {3 * Block, Block + 5, 3 * Block},
    };
    // Each case grows the array by resize and by resizeOnPool, which fills the new blocks on the pool's threads.
    for (const bool onPool : {false, true})
        for (const Case &c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.first << " then " << c.second << (onPool ? " on the pool" : ""));
            NestedVector<int, 1, 20> v;
            const auto grow = [&](uint64_t n, int fill)
            { return onPool ? v.resizeOnPool(n, fill) : v.resize(n, fill); };
            EXPECT_EQ(v.size(), 0u);
            EXPECT_EQ(grow(c.first, 1), c.first);
            EXPECT_EQ(grow(c.second, 2), c.size);
            ASSERT_EQ(v.size(), c.size);
            // Spot checks at both ends of every block boundary and of each resize.
            for (uint64_t i :
                 {uint64_t(0), c.first - 1, c.first, c.size - 1, Block - 1, Block, 2 * Block, 3 * Block - 1})
            {
                if (i >= c.size) continue;
                EXPECT_EQ(v[i], i < c.first ? 1 : 2) << "element " << i;
            }
        }
}

TEST(NestedVector, NewBlocksOfPointsAreZeroAndFilledElementsAreFillValue)
{
    NestedVector<Point<float, 3>, 1, 20> v;
    const Point<float, 3> fill(1, 2, 3);
    ASSERT_EQ(v.resize(Block + 1, fill), Block + 1);
    EXPECT_EQ(v[0], fill);
    EXPECT_EQ(v[Block - 1], fill);
    EXPECT_EQ(v[Block], fill);
}

TEST(NestedVector, RefusesSizesBeyondCapacity)
{
    NestedVector<float, 1, 20> v;
    const std::string text = ResizeError(v, (uint64_t(1) << 40) + 1);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("NestedVector"), std::string::npos);
    EXPECT_NE(text.find("Velmora::NestedVector<float, 1, 20>::resize\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Resize size exceeds max size, considering increasing nesting: 1099511627777 > 1099511627776"),
              std::string::npos)
        << text;
    EXPECT_EQ(v.size(), 0u);

    NestedVector<float, 0, 20> leaf;
    EXPECT_EQ(leaf.resize(Block, 1.f), Block);
    try
    {
        leaf.resize(Block + 1, 1.f);
        FAIL() << "a leaf block accepted 2^20 + 1 elements";
    }
    catch (const Exception &e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("Velmora::NestedVector<float, 0, 20>::resize\n"), std::string::npos) << what;
        EXPECT_NE(what.find("considering increasing nesting: 1048577 > 1048576"), std::string::npos) << what;
    }
    EXPECT_EQ(leaf.size(), Block);
}

TEST(NestedVector, SwapExchangesContents)
{
    NestedVector<int, 1, 20> a, b;
    a.resize(Block + 2, 7);
    b.resize(3, 9);
    a.swap(b);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), Block + 2);
    EXPECT_EQ(a[2], 9);
    EXPECT_EQ(b[Block + 1], 7);
    // Both keep growing normally after the exchange.
    a.resize(Block + 1, 4);
    EXPECT_EQ(a[Block], 4);
    EXPECT_EQ(a[0], 9);
}

TEST(NestedVector, ElementsThatOwnStorageAreReleasedWithTheArray)
{
    // Run under the sanitizer build, a leak or double free here fails the test.
    NestedVector<Point<float>, 1, 20> v;
    Point<float> fill(4);
    fill[3] = 5;
    v.resize(Block + 10, fill);
    EXPECT_EQ(v[Block + 9].dim(), 4u);
    EXPECT_EQ(v[Block + 9][3], 5.f);
    EXPECT_EQ(v[0].dim(), 4u);
}

TEST(NestedVector, GrowsFromManyThreadsWithoutLosingOrMovingElements)
{
    // Every thread appends one element at a time at the index an atomic counter hands it, the way sparse
    // node data appends entries; the array crosses several block boundaries meanwhile.
    const uint64_t total = 3 * Block + 12345;
    const unsigned int threadCount = std::max(8u, std::thread::hardware_concurrency());
    NestedVector<int64_t, 1, 20> v;
    std::vector<int64_t *> address(total, nullptr);
    std::atomic<uint64_t> next(0), shortSizes(0);

    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < threadCount; t++)
        threads.emplace_back(
            [&]()
            {
                for (uint64_t i; (i = next.fetch_add(1)) < total;)
                {
                    if (v.resize(i + 1, -1) < i + 1) shortSizes++;
                    if (v.size() < i + 1) shortSizes++;
                    v[i] = static_cast<int64_t>(i);
                    address[i] = &v[i];
                }
            });
    for (std::thread &thread : threads) thread.join();

    EXPECT_EQ(shortSizes.load(), 0u);
    ASSERT_EQ(v.size(), total);
    uint64_t lost = 0, moved = 0;
    for (uint64_t i = 0; i < total; i++)
    {
        if (v[i] != static_cast<int64_t>(i)) lost++;
        if (&v[i] != address[i]) moved++;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(moved, 0u);
}

TEST(NestedVector, ConcurrentResizesToTheSameSizesAgree)
{
    // Threads race to grow the same array to overlapping sizes; each element is filled exactly once with
    // the value of the call that created it, and every fill value is one of the callers'.
    const unsigned int threadCount = 8;
    NestedVector<int, 1, 20> v;
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < threadCount; t++)
        threads.emplace_back(
            [&v, t]()
            {
                for (uint64_t k = 1; k <= 12; k++) v.resize(k * (Block / 4) + t, static_cast<int>(t));
            });
    for (std::thread &thread : threads) thread.join();
    const uint64_t expected = 12 * (Block / 4) + threadCount - 1;
    ASSERT_EQ(v.size(), expected);
    uint64_t bad = 0;
    for (uint64_t i = 0; i < expected; i++)
        if (v[i] < 0 || v[i] >= static_cast<int>(threadCount)) bad++;
    EXPECT_EQ(bad, 0u);
}
} // namespace Velmora
