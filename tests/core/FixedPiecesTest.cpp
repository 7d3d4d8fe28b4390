#include "core/parallel/FixedPieces.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace Velmora
{
namespace
{
// Terms whose float sum depends on the order of the additions: large values that cancel beside small ones.
std::vector<float> OrderSensitiveTerms(size_t n)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> small(-1.f, 1.f);
    std::vector<float> terms(n);
    for (size_t i = 0; i < n; i++) terms[i] = i % 7 == 0 ? (i % 2 ? 3e7f : -3e7f) : small(rng);
    return terms;
}

std::vector<TestSupport::PoolConfig> AllConfigs()
{
    std::vector<TestSupport::PoolConfig> configs = {TestSupport::SerialConfig};
    configs.insert(configs.end(), TestSupport::ThreadedConfigs.begin(), TestSupport::ThreadedConfigs.end());
    configs.push_back({8, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1});
    return configs;
}
} // namespace

// Empty, one-piece, piece-boundary and long ranges, from zero and from an offset: every setting gives the bits of
// the pieces summed one by one and added in piece order.
TEST(FixedPiecesSum, GivesThePieceOrderSumWhateverTheThreads)
{
    constexpr size_t L = FixedPieces::PieceLength;
    const std::vector<float> terms = OrderSensitiveTerms(9 * L + 5);
    struct Case
    {
        size_t begin, end;
    };
    for (const Case c : {Case{0, 0}, Case{3, 4}, Case{0, L}, Case{0, L + 1}, Case{5, 3 * L + 5}, Case{0, terms.size()}})
    {
        float expected = 0;
        for (size_t first = c.begin; first < c.end; first += L)
        {
            float piece = 0;
            for (size_t i = first; i < std::min(first + L, c.end); i++) piece += terms[i];
            expected += piece;
        }
        for (const TestSupport::PoolConfig &config : AllConfigs())
        {
            TestSupport::PoolSettings pool(config);
            float total = 0;
            FixedPieces::Sum(c.begin, c.end, total, 0.f,
                             [&](size_t first, size_t last, float &partial)
                             {
                                 for (size_t i = first; i < last; i++) partial += terms[i];
                             });
            EXPECT_EQ(std::memcmp(&total, &expected, sizeof(float)), 0)
                << c.begin << ".." << c.end << " on " << config.threads << " threads: " << total << " " << expected;
        }
    }
}

// The even pieces all end before any odd piece starts, each piece runs once and whole on one thread, and
// empty pieces are not run.
TEST(FixedPiecesAlternating, RunsEvenPiecesBeforeOddOnesEachOnOneThread)
{
    const std::vector<size_t> starts = {0, 5, 5, 17, 40, 41, 90, 90, 120};
    for (const TestSupport::PoolConfig &config : AllConfigs())
    {
        TestSupport::PoolSettings pool(config);
        std::atomic<int> clock{0};
        std::vector<int> began(starts.size() - 1, -1), ended(starts.size() - 1, -1), runs(starts.size() - 1, 0);
        std::vector<int> visits(starts.back(), 0);
        FixedPieces::Alternating(starts,
                                 [&](unsigned int, size_t first, size_t last)
                                 {
                                     size_t k = 0;
                                     while (starts[k] != first || starts[k + 1] != last) k++;
                                     began[k] = clock++;
                                     for (size_t i = first; i < last; i++) visits[i]++;
                                     runs[k]++;
                                     ended[k] = clock++;
                                 });
        EXPECT_EQ(visits, std::vector<int>(starts.back(), 1)) << config.threads << " threads";
        for (size_t k = 0; k + 1 < starts.size(); k++)
        {
            EXPECT_EQ(runs[k], starts[k] < starts[k + 1] ? 1 : 0) << k;
            if (k % 2 == 1 && runs[k])
                for (size_t e = 0; e + 1 < starts.size(); e += 2)
                {
                    if (runs[e]) EXPECT_LT(ended[e], began[k]) << e << " before " << k;
                }
        }
    }
}
// Every piece's kernel runs once, and its commit once, after the kernel and in piece order, with no two commits at
// once; the pieces vary in length so that later ones often finish first.
TEST(FixedPiecesInOrder, CommitsEachFinishedPieceOnceInPieceOrder)
{
    for (const size_t count : {size_t(0), size_t(1), size_t(2), size_t(37), size_t(300)})
        for (const TestSupport::PoolConfig &config : AllConfigs())
        {
            TestSupport::PoolSettings pool(config);
            std::vector<std::atomic<int>> kernels(count);
            std::vector<int> finishedAtCommit(count, -1), commits;
            std::atomic<int> committing{0}, overlaps{0};
            std::atomic<unsigned> sink{0};
            FixedPieces::InOrder(
                count,
                [&](unsigned int, size_t p)
                {
                    unsigned work = 0;
                    for (size_t k = 0; k < (count - p) * 200; k++) work += static_cast<unsigned>(k * p);
                    sink += work;
                    kernels[p]++;
                },
                [&](size_t p)
                {
                    if (committing++) overlaps++;
                    finishedAtCommit[p] = kernels[p].load();
                    commits.push_back(static_cast<int>(p));
                    committing--;
                });
            std::vector<int> order(count);
            for (size_t p = 0; p < count; p++) order[p] = static_cast<int>(p);
            EXPECT_EQ(commits, order) << count << " pieces on " << config.threads << " threads";
            EXPECT_EQ(finishedAtCommit, std::vector<int>(count, 1)) << count << " pieces";
            EXPECT_EQ(overlaps.load(), 0);
            for (size_t p = 0; p < count; p++) EXPECT_EQ(kernels[p].load(), 1) << p;
        }
}

// A throw of a kernel or of a commit leaves the loop; what was committed is a run of pieces from the first, and a
// commit that throws is the last one.
TEST(FixedPiecesInOrder, StopsCommittingAtAThrow)
{
    constexpr size_t count = 64, failing = 20;
    for (const bool inCommit : {false, true})
        for (const TestSupport::PoolConfig &config : AllConfigs())
        {
            TestSupport::PoolSettings pool(config);
            std::vector<int> commits;
            EXPECT_THROW(FixedPieces::InOrder(
                             count,
                             [&](unsigned int, size_t p)
                             {
                                 if (!inCommit && p == failing) throw std::runtime_error("kernel");
                             },
                             [&](size_t p)
                             {
                                 commits.push_back(static_cast<int>(p));
                                 if (inCommit && p == failing) throw std::runtime_error("commit");
                             }),
                         std::runtime_error);
            for (size_t k = 0; k < commits.size(); k++) EXPECT_EQ(commits[k], static_cast<int>(k));
            if (inCommit)
                EXPECT_EQ(commits.size(), failing + 1) << config.threads << " threads";
            else
                EXPECT_LE(commits.size(), failing) << config.threads << " threads";
        }
}
} // namespace Velmora
