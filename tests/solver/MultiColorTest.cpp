/*
 * Checks how the nodes of a cubic grid are split into colours, and that the rows of one colour can
 * be relaxed at the same time. Grid turns a position into offsets, and ColorGrid passes these
 * through MultiColor to get one index list per colour. Most tests compare such lists with expected
 * values, while the last one builds a matrix on the same grid and compares Gauss-Seidel sweeps
 * under several pool settings. PoolSettings changes global state, so each serial reference is
 * computed in a scope of its own that ends before the threaded runs begin.
 */
#include "solver/MultiColor.h"
#include "solver/SparseMatrix.h"

#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using ColorSets = std::vector<std::vector<size_t>>;

// The nodes of a complete depth: offsets [low, low + n) on every axis, x fastest.
struct Grid
{
    int low, n;
    size_t size() const { return size_t(n) * n * n; }
    std::array<int, 3> offsets(size_t i) const
    {
        // Inverse of index(). With low = -1 and n = 3, position 5 gives (1, 0, -1), and index(1,
        // 0, -1) = (0 * 3 + 1) * 3 + 2 = 5.
        return {low + int(i % n), low + int(i / n % n), low + int(i / (size_t(n) * n))};
    }
    // Does no range check: an offset below low would wrap in the cast to size_t or land on another
    // node, so callers must filter first.
    size_t index(int x, int y, int z) const { return (size_t(z - low) * n + (y - low)) * n + (x - low); }
};

// The lists hold indices counted from begin, so they equal grid positions only when begin is 0.
template <unsigned int Degree> ColorSets ColorGrid(const Grid &grid, size_t begin, size_t end)
{
    ColorSets sets;
    MultiColor::SetIndices<Degree>(
        begin, end,
        [&](size_t i)
        {
            const std::array<int, 3> o = grid.offsets(i);
            // The callback returns a signed int because a negative colour means that the position
            // is skipped; here every position takes part.
            return int(MultiColor::Color<Degree>(o[0], o[1], o[2]));
        },
        sets);
    return sets;
}

// A symmetric, diagonally dominant system whose rows reach `Degree` nodes along every axis, as the
// degree-1 (27 entries) and degree-2 (125 entries) FEM rows do.
template <unsigned int Degree, size_t N> void BuildSystem(const Grid &grid, SparseMatrix<float, int, N> &m)
{
    constexpr int reach = int(Degree);
    m.resize(grid.size());
    for (size_t i = 0; i < grid.size(); i++)
    {
        const std::array<int, 3> o = grid.offsets(i);
        std::vector<MatrixEntry<float, int>> row;
        for (int dz = -reach; dz <= reach; dz++)
            for (int dy = -reach; dy <= reach; dy++)
                for (int dx = -reach; dx <= reach; dx++)
                {
                    const int x = o[0] + dx, y = o[1] + dy, z = o[2] + dz;
                    // Neighbours outside the grid are dropped before index() is called, so rows
                    // near the boundary are shorter than N.
                    if (x < grid.low || y < grid.low || z < grid.low || x >= grid.low + grid.n ||
                        y >= grid.low + grid.n || z >= grid.low + grid.n)
                        continue;
                    const int j = int(grid.index(x, y, z));
                    const bool centre = dx == 0 && dy == 0 && dz == 0;
                    // The sum i + j is the same from both ends, which makes the matrix symmetric:
                    // nodes 4 and 6 get -1/2 in both rows, as 10 % 3 = 1. Off-diagonal magnitudes
                    // are at most 1 and a row has at most N - 1 of them, so the diagonal N
                    // dominates.
                    row.push_back({j, centre ? float(N) : -1.f / float(1 + (i + size_t(j)) % 3)});
                }
        m.setRowSize(i, row.size());
        std::copy(row.begin(), row.end(), m[i]);
    }
}

// Proves first that the colours are independent, then that sweeps over them give identical results
// under each pool setting. N has to be (2 * Degree + 1)^3, the size of an interior row.
template <unsigned int Degree, size_t N> void CheckParallelSweepsMatchSerial(const Grid &grid)
{
    SparseMatrix<float, int, N> m;
    BuildSystem<Degree>(grid, m);
    const ColorSets sets = ColorGrid<Degree>(grid, 0, grid.size());

    // No row of a colour holds an entry for another node of that colour.
    std::vector<unsigned int> colorOf(grid.size());
    for (unsigned int c = 0; c < sets.size(); c++)
        for (size_t i : sets[c]) colorOf[i] = c;
    for (unsigned int c = 0; c < sets.size(); c++)
        for (size_t i : sets[c])
            for (const MatrixEntry<float, int> *e = m.begin(i); e != m.end(i); ++e)
                if (size_t(e->column) != i)
                {
                    // A failed assertion only leaves this function, so the caller still goes on to
                    // its next grid.
                    ASSERT_NE(colorOf[size_t(e->column)], c) << i << " " << e->column;
                }

    std::mt19937 rng(21);
    std::vector<float> b(grid.size()), R(grid.size());
    for (float &v : b) v = std::uniform_real_distribution<float>(-1.f, 1.f)(rng);
    // The diagonal data is computed once and shared by all sweeps, so only the sweeps themselves
    // can differ between settings.
    m.setDiagonalR(R.data());
    // Each call starts again from x = 0 and alternates the last flag over four iterations. The
    // pool settings are those in force when the lambda is called, not when it is defined.
    auto sweep = [&]()
    {
        std::vector<float> x(grid.size(), 0.f);
        for (int k = 0; k < 4; k++) m.gsIteration(sets, R.data(), b.data(), x.data(), k % 2 == 0);
        return x;
    };
    std::vector<float> serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serial = sweep();
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 3);
        // Exact float equality is intended: no row reads an unknown of its own colour, so the
        // order within a colour cannot change the rounding.
        EXPECT_EQ(sweep(), serial);
    }
}
} // namespace

TEST(MultiColor, ColourIsTheNonNegativeRemainderPerAxis)
{
    EXPECT_EQ(MultiColor::Count<1>(), 8u);
    EXPECT_EQ(MultiColor::Count<2>(), 27u);
    EXPECT_EQ(MultiColor::Color<1>(3, 2, 5), 1u + 0u + 4u);
    // The remainders -1 -> 2, 0 -> 0 and 4 -> 1 are weighted by 1, 3 and 9. C++ % would give -1
    // for the first axis, hence the cases with negative offsets.
    EXPECT_EQ(MultiColor::Color<2>(-1, 0, 4), 2u + 0u + 9u);
    EXPECT_EQ(MultiColor::Color<1>(-1, -1, -1), 7u);
    EXPECT_EQ(MultiColor::Color<2>(-1, -1, -1), 26u);
    EXPECT_EQ(MultiColor::Color<2>(-4, 7, 8), 2u + 3u + 18u);
}

TEST(MultiColor, DepthZeroNodesTakeOneColourEach)
{
    // Degree 2 free: offsets -1, 0, 1; degree 1: offsets 0, 1.
    const ColorSets quadratic = ColorGrid<2>(Grid{-1, 3}, 0, 27);
    ASSERT_EQ(quadratic.size(), 27u);
    for (const auto &set : quadratic) EXPECT_EQ(set.size(), 1u);
    const ColorSets linear = ColorGrid<1>(Grid{0, 2}, 0, 8);
    ASSERT_EQ(linear.size(), 8u);
    std::set<size_t> seen;
    for (unsigned int c = 0; c < 8; c++)
    {
        // Has to stop the test on failure, since the next line reads element 0.
        ASSERT_EQ(linear[c].size(), 1u);
        seen.insert(linear[c][0]);
        // Offsets (x, y, z) in {0, 1}^3 at position x + 2y + 4z have colour x + 2y + 4z.
        EXPECT_EQ(linear[c][0], c);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(MultiColor, EmptyRangeGivesEmptySets)
{
    // With begin equal to end no position is coloured, yet the result must still have one list for
    // each of the 27 colours.
    const ColorSets sets = ColorGrid<2>(Grid{0, 4}, 10, 10);
    ASSERT_EQ(sets.size(), 27u);
    for (const auto &set : sets) EXPECT_TRUE(set.empty());
}

TEST(MultiColor, SkippedPositionsKeepTheirIndexAndSetsAppend)
{
    // Positions 100..163 of a 4^3 grid; every third position takes no part.
    const Grid grid{0, 4};
    auto colour = [&](size_t position)
    {
        // SetIndices passes absolute positions, while the grid counts from 0.
        const size_t i = position - 100;
        if (i % 3 == 1) return -1;
        const std::array<int, 3> o = grid.offsets(i);
        return int(MultiColor::Color<1>(o[0], o[1], o[2]));
    };
    ColorSets sets;
    MultiColor::SetIndices<1>(100, 164, colour, sets);
    size_t total = 0;
    for (unsigned int c = 0; c < 8; c++)
    {
        for (size_t k = 0; k < sets[c].size(); k++)
        {
            // Stored indices are relative to the first position, so 100 is added back before the
            // colour is looked up again.
            const size_t i = sets[c][k];
            EXPECT_NE(i % 3, 1u);
            EXPECT_EQ(colour(100 + i), int(c));
            if (k)
            {
                EXPECT_LT(sets[c][k - 1], i);
            }
        }
        total += sets[c].size();
    }
    // Indices 1, 4, ..., 61 are skipped, which is 21 of the 64.
    EXPECT_EQ(total, 64u - 21u);

    // A second call without emptying appends a second increasing run.
    const ColorSets first = sets;
    MultiColor::SetIndices<1>(100, 164, colour, sets);
    for (unsigned int c = 0; c < 8; c++)
    {
        std::vector<size_t> twice = first[c];
        twice.insert(twice.end(), first[c].begin(), first[c].end());
        EXPECT_EQ(sets[c], twice);
    }
}

TEST(MultiColor, SetsAreTheSameOnAnyThreadCount)
{
    const Grid grid{-1, 11};
    ColorSets serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        // The range starts and ends inside a grid row, and the comparison below covers the order
        // within each list as well as its contents.
        serial = ColorGrid<2>(grid, 5, grid.size() - 7);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 5);
        EXPECT_EQ(ColorGrid<2>(grid, 5, grid.size() - 7), serial);
    }
}

TEST(MultiColor, ColoursRelaxInParallelWithTheSerialResult)
{
    CheckParallelSweepsMatchSerial<1, 27>(Grid{0, 9});
    CheckParallelSweepsMatchSerial<2, 125>(Grid{-1, 10});
}
} // namespace Velmora
