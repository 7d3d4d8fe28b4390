/*
 * Tests DownSample::BuildMatrix without a tree: the matrix has one row per coarse node, and its
 * columns are indices of fine nodes. Build() lays out two complete levels and passes BuildMatrix
 * one callback for a row's coarse offsets and another that fills the row's window of child
 * columns, with synthetic weights for the three axes. The tests read the rows back, turn columns
 * into offsets through the fine Level and compare with weights worked out by hand. These weights
 * are multiples of 1/2 or 1/4, so the float comparisons can be exact.
 */
#include "solver/DownSampleMatrix.h"

#include "tests/support/Matrices.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ExpectSameEntries;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
// Two-scale weights with the binomial interior values, zero outside the function index range
// [first, 2^depth + endShift) of either depth: what the up-sampling evaluators give for the free
// degree-1 signature everywhere and for the other signatures away from the ends.
template <unsigned int Degree> struct BinomialWeights
{
    // This is the depth of the parent p; value() looks for the child c one depth further down.
    int depth, first, endShift;
    bool valid(int d, int o) const { return o >= first && o < (1 << d) + endShift; }
    double value(int p, int c) const
    {
        if (!valid(depth, p) || !valid(depth + 1, c)) return 0.;
        // Distance of the child from the parent's first aligned child. For p = 3 the degree-1
        // weights cover c = 5..7 and the degree-2 weights c = 5..8. Either set sums to 2 per axis,
        // hence 8 for a full row in three dimensions.
        const int k = c - 2 * p;
        if (Degree == 1) return k == 0 ? 1. : (k == -1 || k == 1) ? 0.5 : 0.;
        return k == 0 || k == 1 ? 0.75 : (k == -1 || k == 2) ? 0.25 : 0.;
    }
};

// A complete depth of nodes at offsets [first, 2^depth + endShift) per axis, x fastest.
struct Level
{
    int depth, first, endShift;
    int width() const { return (1 << depth) + endShift - first; }
    size_t size() const { return size_t(width()) * width() * width(); }
    std::array<int, 3> offsets(size_t i) const
    {
        const size_t w = size_t(width());
        // Inverse of index(). With first = 0 and width 3, i = 14 gives (2, 1, 1), and index(2, 1,
        // 1) = (1 * 3 + 1) * 3 + 2 = 14.
        return {first + int(i % w), first + int(i / w % w), first + int(i / (w * w))};
    }
    int index(int x, int y, int z) const
    {
        const int w = width();
        auto in = [&](int o) { return o >= first && o < first + w; };
        // An offset outside the range on one axis would otherwise alias a node of the neighbouring
        // row, so it is turned into -1, which the column callback passes on as "no child".
        if (!in(x) || !in(y) || !in(z)) return -1;
        return ((z - first) * w + (y - first)) * w + (x - first);
    }
};

// R for the fine depth `depth` over complete levels; `excluded(fineIndex)` removes children.
template <unsigned int Degree, class Excluded>
SparseMatrix<float, int, 0> Build(int depth, int first, int endShift, const Excluded &excluded)
{
    const Level coarse{depth - 1, first, endShift}, fine{depth, first, endShift};
    // The weights take the coarse depth, since value() adds one for the child itself.
    const BinomialWeights<Degree> w{depth - 1, first, endShift};
    constexpr int K = DownSample::WindowWidth<Degree>();
    return DownSample::BuildMatrix<Degree>(
        coarse.size(), depth - 1, w, w, w,
        [&](size_t r, int *o)
        {
            const std::array<int, 3> a = coarse.offsets(r);
            o[0] = a[0], o[1] = a[1], o[2] = a[2];
            return true;
        },
        [&](unsigned int, size_t r, int *columns)
        {
            const std::array<int, 3> a = coarse.offsets(r);
            for (int i = 0; i < K; i++)
                for (int j = 0; j < K; j++)
                    for (int k = 0; k < K; k++)
                    {
                        // The window starts at 2a - 1 on each axis. Its slots run with z fastest,
                        // while Level numbers nodes with x fastest, so slot order and column order
                        // differ.
                        const int c = fine.index(2 * a[0] - 1 + i, 2 * a[1] - 1 + j, 2 * a[2] - 1 + k);
                        columns[(i * K + j) * K + k] = c >= 0 && !excluded(c) ? c : -1;
                    }
        });
}

const auto NoneExcluded = [](int) { return false; };

} // namespace

// Parent 0 reaches children -1..1 and parent 1 reaches 1..3, but the fine offsets are 0..2. Two
// children per axis survive for either parent, which makes 2 * 2 * 2 = 8 entries.
TEST(DownSampleMatrix, DepthOneDegreeOneFreeRowsHaveEightEntries)
{
    const SparseMatrix<float, int, 0> R = Build<1>(1, 0, 1, NoneExcluded);
    const Level coarse{0, 0, 1}, fine{1, 0, 1};
    ASSERT_EQ(R.rows(), 8u);
    for (size_t r = 0; r < 8; r++)
    {
        ASSERT_EQ(R.rowSize(r), 8u) << r;
        const std::array<int, 3> p = coarse.offsets(r);
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            const std::array<int, 3> c = fine.offsets(size_t(e->column));
            float expected = 1.f;
            for (int a = 0; a < 3; a++) expected *= c[a] == 2 * p[a] ? 1.f : 0.5f;
            EXPECT_EQ(e->value, expected);
        }
    }
}

TEST(DownSampleMatrix, InteriorRowsCarryTheBinomialWeights)
{
    // Degree 1, fine depth 4: coarse offsets 2..6 are interior; 27 entries of 1/8, 1/4, 1/2 and 1.
    {
        const SparseMatrix<float, int, 0> R = Build<1>(4, 0, 1, NoneExcluded);
        const Level coarse{3, 0, 1}, fine{4, 0, 1};
        ASSERT_TRUE(DownSample::IsInterior<1>(3, 4, 2, 6));
        ASSERT_FALSE(DownSample::IsInterior<1>(3, 4, 1, 6));
        // The children of (4, 2, 6) are centred on twice its offsets, (8, 4, 12).
        const size_t r = size_t(coarse.index(4, 2, 6));
        ASSERT_EQ(R.rowSize(r), 27u);
        double sum = 0;
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            const std::array<int, 3> c = fine.offsets(size_t(e->column));
            const int distance = std::abs(c[0] - 8) + std::abs(c[1] - 4) + std::abs(c[2] - 12);
            // Each axis that is one step off centre halves the weight, so a corner child at
            // distance 3 has 1/8.
            EXPECT_EQ(e->value, 1.f / float(1 << distance));
            sum += e->value;
        }
        EXPECT_EQ(sum, 8.);
    }
    // Degree 2 free, fine depth 5: 64 entries from 1/64 to 27/64 summing to 8.
    {
        const SparseMatrix<float, int, 0> R = Build<2>(5, -1, 1, NoneExcluded);
        const Level coarse{4, -1, 1}, fine{5, -1, 1};
        ASSERT_TRUE(DownSample::IsInterior<2>(4, 3, 12, 7));
        ASSERT_FALSE(DownSample::IsInterior<2>(4, 3, 13, 7));
        const size_t r = size_t(coarse.index(3, 12, 7));
        ASSERT_EQ(R.rowSize(r), 64u);
        const float w[4] = {0.25f, 0.75f, 0.75f, 0.25f};
        double sum = 0;
        std::map<float, int> counts;
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e)
        {
            const std::array<int, 3> c = fine.offsets(size_t(e->column));
            // The windows start at 2 * 3 - 1 = 5, 2 * 12 - 1 = 23 and 2 * 7 - 1 = 13, so the
            // subtraction gives positions 0..3 in w.
            EXPECT_EQ(e->value, w[c[0] - 5] * w[c[1] - 23] * w[c[2] - 13]);
            sum += e->value;
            counts[e->value]++;
        }
        EXPECT_EQ(sum, 8.);
        // An axis has two weights of 1/4 and two of 3/4. One axis at 3/4 and two at 1/4 gives
        // 3/64, in 3 * 2 * 2 * 2 = 24 ways. The float keys are exact, so equal products share a
        // key.
        EXPECT_EQ(counts, (std::map<float, int>{{1.f / 64, 8}, {3.f / 64, 24}, {9.f / 64, 24}, {27.f / 64, 8}}));
    }
}

TEST(DownSampleMatrix, TransposeProlongsTheCoarseConstant)
{
    const SparseMatrix<float, int, 0> R = Build<1>(3, 0, 1, NoneExcluded);
    const Level fine{3, 0, 1};
    const SparseMatrix<float, int, 0> P = R.transpose(fine.size());
    // Prolonging the coarse constant 1 gives the fine constant 1 (the free degree-1 basis sums to 1).
    std::vector<float> ones(R.rows(), 1.f), prolonged(fine.size());
    P.multiply(ones.data(), prolonged.data());
    // An odd fine offset such as 3 takes 1/2 from parents 1 and 2, an even one such as 4 takes 1
    // from parent 2.
    for (float v : prolonged) EXPECT_EQ(v, 1.f);
}

TEST(DownSampleMatrix, ExcludedChildrenAndRowsGetNoEntries)
{
    const Level coarse{2, 0, 1}, fine{3, 0, 1};
    // This child is the centre of coarse node (2, 2, 2), whose full row has 27 entries.
    const int excludedChild = fine.index(4, 4, 4);
    const SparseMatrix<float, int, 0> R = Build<1>(3, 0, 1, [&](int c) { return c == excludedChild; });
    for (size_t r = 0; r < R.rows(); r++)
        for (const MatrixEntry<float, int> *e = R.begin(r); e != R.end(r); ++e) EXPECT_NE(e->column, excludedChild);
    EXPECT_EQ(R.rowSize(size_t(coarse.index(2, 2, 2))), 26u);

    // A row whose node takes no part stays empty; d - 1 < 0 gives no rows.
    const BinomialWeights<1> w{0, 0, 1};
    const SparseMatrix<float, int, 0> skipped = DownSample::BuildMatrix<1>(
        3, 0, w, w, w,
        [](size_t r, int *o)
        {
            o[0] = o[1] = o[2] = 0;
            return r != 1;
        },
        [](unsigned int, size_t, int *columns)
        {
            // The odd slots 1, 3, ..., 25 hold a child, which makes 13 entries.
            for (int n = 0; n < 27; n++) columns[n] = n % 2 ? n : -1;
        });
    EXPECT_EQ(skipped.rowSize(0), 13u);
    EXPECT_EQ(skipped.rowSize(1), 0u);
    // Five rows are asked for, but a coarse depth of -1 overrides that count.
    EXPECT_EQ(DownSample::BuildMatrix<1>(
                  5, -1, w, w, w, [](size_t, int *) { return true; }, [](unsigned int, size_t, int *) {})
                  .rows(),
              0u);
}

TEST(DownSampleMatrix, ZeroWeightsAreKept)
{
    // The evaluators give 0 for a parent outside their range (offset 0 of the range [1, res)); the
    // children that the caller passes still get their entries, with weight 0.
    const BinomialWeights<1> w{2, 1, 0};
    const SparseMatrix<float, int, 0> R = DownSample::BuildMatrix<1>(
        1, 2, w, w, w,
        [](size_t, int *o)
        {
            // Offset 0 lies outside [1, 4), so the x factor and with it the whole product is 0,
            // whatever the child.
            o[0] = 0, o[1] = o[2] = 1;
            return true;
        },
        [](unsigned int, size_t, int *columns)
        {
            for (int n = 0; n < 27; n++) columns[n] = n;
        });
    ASSERT_EQ(R.rowSize(0), 27u);
    for (size_t k = 0; k < 27; k++)
    {
        EXPECT_EQ(R.begin(0)[k].column, int(k));
        EXPECT_EQ(R.begin(0)[k].value, 0.f);
    }
}

TEST(DownSampleMatrix, SameEntriesOnAnyThreadCount)
{
    // Dropping the children with c % 7 == 3 gives rows of uneven length, so a row's place in the
    // matrix depends on the lengths of the rows before it.
    auto build = [] { return Build<2>(4, -1, 1, [](int c) { return c % 7 == 3; }); };
    SparseMatrix<float, int, 0> serial;
    {
        // The inner scope destroys the one-thread settings before the loop creates its own.
        PoolSettings pool(1, ThreadPool::NONE);
        serial = build();
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 3);
        const SparseMatrix<float, int, 0> threaded = build();
        ExpectSameEntries(threaded, serial);
    }
}
} // namespace Velmora
