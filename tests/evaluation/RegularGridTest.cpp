/*
 * Checks the evaluation of a FEM solution on regular grids, from a single prolongation step up to
 * the complete grid of values. The step _RegularGridUpSample adds coarse coefficients, weighted by
 * the two-scale rule, to the next finer grid; regularGridUpSample gives the coefficients of the
 * finest depth on a box, and regularGridEvaluate turns a solution into values at cell corners
 * (primal) or cell centres (dual). Results are held against double-precision sums, point
 * evaluation and hand-computed grids. Box describes the index range of a coefficient grid and its
 * memory order, which the references and the library calls must share.
 */
#include "EvaluationTestUtilities.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace Velmora
{
namespace
{
using EvaluationTest::Node;
using EvaluationTest::Pack;
using EvaluationTest::Tree;

// Carries no state: the typed tests read the signature from TypeParam::Value and, where the
// expected weights depend on it, the degree from TypeParam::Degree.
template <typename T> class RegularGrid : public ::testing::Test
{
};
using EvaluationTest::Signatures;
TYPED_TEST_SUITE(RegularGrid, Signatures);

// Half-open index range per axis: begin belongs to the box, end does not. Begins may be negative,
// because function indices can start at -1.
struct Box
{
    int begin[3], end[3];
    // An inverted axis counts as empty: begin 5 and end 4 give 0, not -1, which would turn into a
    // huge number in count().
    int size(int a) const { return std::max(0, end[a] - begin[a]); }
    // The first factor is widened so that the whole product is computed in size_t instead of int.
    size_t count() const { return size_t(size(0)) * size(1) * size(2); }
    size_t index(int x, int y, int z) const
    {
        // x runs fastest, then y, then z. In the box from (4, 7, 9) to (9, 10, 12) the point (5,
        // 8, 10) has index 1 + 5 * (1 + 3 * 1) = 21. The point must lie in the box: an index below
        // begin would wrap around in size_t.
        return size_t(x - begin[0]) + size_t(size(0)) * (size_t(y - begin[1]) + size_t(size(1)) * (z - begin[2]));
    }
    bool contains(int x, int y, int z) const
    {
        return x >= begin[0] && x < end[0] && y >= begin[1] && y < end[1] && z >= begin[2] && z < end[2];
    }
};

// The full function range of a signature at a depth.
template <unsigned int K> Box FullBox(int depth)
{
    // All three axes use the same signature and so the same range. It can be empty, as for
    // signature 4 at depth 0.
    const int b = FEMSignature<K>::OffsetBegin(depth), e = FEMSignature<K>::OffsetEnd(depth);
    return Box{{b, b, b}, {e, e, e}};
}

// The prolongation step by its definition: every fine function gains, from every coarse function of the box, the
// product of the one-dimensional two-scale weights times the coarse value.
template <unsigned int K>
std::vector<double> ReferenceUpSample(const Box &low, const Box &high, int depth, const std::vector<float> &coarse,
                                      const std::vector<float> &fine)
{
    typename BSplineEvaluationData<K>::UpSampleEvaluator weights;
    // These weights are set by the coarse depth, one less than the depth of the fine grid.
    weights.set(depth - 1);
    // The sum starts from the fine values already present, because the step adds to its target and
    // does not overwrite it.
    std::vector<double> result(fine.begin(), fine.end());
    for (int z = high.begin[2]; z < high.end[2]; z++)
        for (int y = high.begin[1]; y < high.end[1]; y++)
            for (int x = high.begin[0]; x < high.end[0]; x++)
            {
                double sum = 0;
                // The window of five around z / 2 includes the parents with a nonzero weight, also
                // for z = -1, where the division gives 0. Candidates outside the coarse box are
                // dropped by contains before index is called on them.
                for (int pz = z / 2 - 2; pz <= z / 2 + 2; pz++)
                    for (int py = y / 2 - 2; py <= y / 2 + 2; py++)
                        for (int px = x / 2 - 2; px <= x / 2 + 2; px++)
                            if (low.contains(px, py, pz))
                                sum += weights.value(px, x) * weights.value(py, y) * weights.value(pz, z) *
                                       coarse[low.index(px, py, pz)];
                result[high.index(x, y, z)] += sum;
            }
    return result;
}

// The values depend on the seed and the count alone, so a failing case can be repeated. Callers
// use different seeds for the coarse and the fine grid, which keeps the two from starting with the
// same numbers.
std::vector<float> RandomGrid(size_t count, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(rng);
    return values;
}

TYPED_TEST(RegularGrid, ProlongationStepMatchesTheTwoScaleRule)
{
    constexpr unsigned int K = TypeParam::Value;
    for (int depth = 1; depth <= 5; depth++)
    {
        const Box fullLow = FullBox<K>(depth - 1), fullHigh = FullBox<K>(depth);
        // Full boxes, and partial ones whose fine points near the border see only some of their parents.
        const int r = 1 << depth;
        std::vector<std::pair<Box, Box>> cases = {{fullLow, fullHigh}};
        // Smaller depths would leave these partial boxes empty: at depth 2, r is 4 and the first
        // coarse box would run from 1 to 1 along x.
        if (depth >= 3)
        {
            cases.push_back({Box{{1, 0, 2}, {r / 2 - 1, r / 2, r / 2}}, Box{{0, 1, 3}, {r, r - 2, r - 1}}});
            // The coarse box ends before 2 along x, so the fine index 4 lacks its parent 2. The
            // fine box also starts at -1, which exercises a negative index.
            cases.push_back({Box{{0, 0, 0}, {2, 3, 1}}, Box{{-1, 2, 0}, {5, 4, r}}});
        }
        for (const auto &[low, high] : cases)
        {
            const std::vector<float> coarse = RandomGrid(low.count(), 3 + depth);
            std::vector<float> fine = RandomGrid(high.count(), 5 + depth);
            // The reference has to be taken before the library call, which changes fine in place.
            const std::vector<double> reference = ReferenceUpSample<K>(low, high, depth, coarse, fine);
            FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, depth,
                                                    coarse.data(), fine.data());
            for (size_t i = 0; i < fine.size(); i++)
                ASSERT_NEAR(fine[i], reference[i], 2e-6 * (2 + std::fabs(reference[i]))) << depth << " " << i;
        }
    }
}

TYPED_TEST(RegularGrid, ProlongationOfOneCoefficientFarFromTheBoundary)
{
    constexpr unsigned int K = TypeParam::Value;
    constexpr unsigned int Degree = TypeParam::Degree;
    const int depth = 5;
    const Box low = FullBox<K>(depth - 1), high = FullBox<K>(depth);
    std::vector<float> coarse(low.count(), 0.f), fine(high.count(), 0.f);
    // At depth 4 there are 16 cells per axis, so the children of these indices are well inside and
    // boundary conditions do not alter their weights.
    const int i = 6, j = 7, k = 9;
    coarse[low.index(i, j, k)] = 2.f;
    FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, depth,
                                            coarse.data(), fine.data());
    // The argument is the fine index minus twice the coarse one. Coarse index 6 reaches the fine
    // indices 11, 12, 13 with 1/2, 1, 1/2 for degree 1, and 11 to 14 with 1/4, 3/4, 3/4, 1/4 for
    // degree 2.
    const auto weight = [](int a) -> float
    {
        if (Degree == 1) return a == 0 ? 1.f : (a == 1 || a == -1 ? 0.5f : 0.f);
        return a == 0 || a == 1 ? 0.75f : (a == -1 || a == 2 ? 0.25f : 0.f);
    };
    // The weights are multiples of 1/4, so the products are exact in float and can be compared
    // without a tolerance. For degree 2 the point (12, 14, 18) holds 2 * (3/4)^3 = 0.84375.
    for (int z = high.begin[2]; z < high.end[2]; z++)
        for (int y = high.begin[1]; y < high.end[1]; y++)
            for (int x = high.begin[0]; x < high.end[0]; x++)
                ASSERT_EQ(fine[high.index(x, y, z)], 2.f * weight(x - 2 * i) * weight(y - 2 * j) * weight(z - 2 * k))
                    << x << " " << y << " " << z;

    // The step adds: a second call doubles the prolongation; depth 0 changes nothing.
    std::vector<float> twice = fine;
    FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, depth,
                                            coarse.data(), twice.data());
    for (size_t n = 0; n < fine.size(); n++) ASSERT_EQ(twice[n], 2 * fine[n]);
    std::vector<float> unchanged = fine;
    FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, 0, coarse.data(),
                                            unchanged.data());
    EXPECT_EQ(unchanged, fine);
}

TEST(RegularGridProlongation, EmptyBoxesAddNothing)
{
    // The Dirichlet degree-1 range at depth 0 is empty.
    const Box low = FullBox<4>(0), high = FullBox<4>(1);
    // Guards the premise of the test: with no coarse values to read, a null coarse pointer is
    // acceptable in the call below.
    ASSERT_EQ(low.count(), 0u);
    std::vector<float> fine(high.count(), 1.f);
    FEMTreeEvaluation::_RegularGridUpSample(Pack<4, 4, 4>(), low.begin, low.end, high.begin, high.end, 1,
                                            static_cast<const float *>(nullptr), fine.data());
    for (float v : fine) EXPECT_EQ(v, 1.f);
    // A fine box empty along y processes nothing.
    const Box coarseBox = FullBox<6>(2), flat{{-1, 3, -1}, {9, 3, 9}};
    // The flat box spans 10 indices along x and z but none along y, so its count is 0 and the null
    // fine pointer must not be touched.
    const std::vector<float> coarse(coarseBox.count(), 1.f);
    FEMTreeEvaluation::_RegularGridUpSample(Pack<6, 6, 6>(), coarseBox.begin, coarseBox.end, flat.begin, flat.end, 3,
                                            coarse.data(), static_cast<float *>(nullptr));
}

TYPED_TEST(RegularGrid, ProlongationDoesNotDependOnTheThreads)
{
    constexpr unsigned int K = TypeParam::Value;
    const int depth = 5;
    const Box low = FullBox<K>(depth - 1), high = FullBox<K>(depth);
    const std::vector<float> coarse = RandomGrid(low.count(), 1);
    // Both the serial and the threaded grids start from 0, since the step adds to what it finds.
    std::vector<float> serial(high.count(), 0.f);
    {
        TestSupport::PoolSettings scope(TestSupport::SerialConfig);
        FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, depth,
                                                coarse.data(), serial.data());
    }
    for (const TestSupport::PoolConfig &config : TestSupport::ThreadedConfigs)
    {
        TestSupport::PoolSettings scope(config);
        std::vector<float> threaded(high.count(), 0.f);
        FEMTreeEvaluation::_RegularGridUpSample(Pack<K, K, K>(), low.begin, low.end, high.begin, high.end, depth,
                                                coarse.data(), threaded.data());
        // Exact equality is required, so the order in which contributions to a fine value are
        // added may not depend on how the work is split.
        ASSERT_EQ(threaded, serial) << config.threads;
    }
}

// The grid point of index c along an axis.
double GridCoordinate(int c, int depth, bool primal)
{
    // At depth 2 index 1 lies at 0.25 on the primal grid and at 0.375 on the dual one. Primal
    // indices run up to 2^depth inclusive, which puts the last point on the face at 1.
    return primal ? double(c) / (1 << depth) : (c + 0.5) / (1 << depth);
}

TYPED_TEST(RegularGrid, ValuesMatchTheDirectSumAndPointEvaluation)
{
    constexpr unsigned int K = TypeParam::Value;
    for (size_t s = 0; s < EvaluationTest::Shapes().size(); s++)
    {
        Tree &tree = EvaluationTest::SharedTree(s);
        const int D = tree.maxDepth;
        // Nodes without a valid function carry values too: they must not count.
        const auto solution = EvaluationTest::RandomSolution<K>(tree, 61);
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> points(&tree, solution, 1);
        for (bool primal : {false, true})
        {
            // The start value -1 is no possible resolution, so the check below also shows that the
            // call has set res.
            int res = -1;
            // The call returns a raw array that the caller owns; unique_ptr<float[]> releases it
            // with delete[].
            std::unique_ptr<float[]> grid(FEMTreeEvaluation::regularGridEvaluate(tree, solution, res, primal));
            // A tree of depth 3 gives 8 points per axis on the dual grid and 9 on the primal one.
            ASSERT_EQ(res, (1 << D) + (primal ? 1 : 0));
            // Every point of small grids; of larger ones a spread sample and the points near the grid's corners.
            const auto nearEnd = [&](int c) { return c < 2 || c >= res - 2; };
            for (int z = 0; z < res; z++)
                for (int y = 0; y < res; y++)
                    for (int x = 0; x < res; x++)
                    {
                        const bool sampled =
                            D <= 3 || (x * 7 + y * 13 + z * 31) % 11 == 0 || (nearEnd(x) && nearEnd(y) && nearEnd(z));
                        if (!sampled) continue;
                        const double p[3] = {GridCoordinate(x, D, primal), GridCoordinate(y, D, primal),
                                             GridCoordinate(z, D, primal)};
                        // Grid points on the faces are used as they are, at exactly 0 or 1,
                        // without the small inward move that point evaluation makes.
                        const EvaluationTest::Reference reference =
                            EvaluationTest::DirectValue<K>(tree, solution.data(), p, false);
                        const float value = grid[size_t(x) + size_t(res) * (y + size_t(res) * z)];
                        ASSERT_NEAR(value, reference.value, 2e-6 * (1 + reference.valueScale))
                            << EvaluationTest::Shapes()[s].name << " " << primal << " " << x << " " << y << " " << z;
                        // Cell centres lie strictly inside the cube, so point evaluation looks at
                        // the same position. Primal grids are left out, because their outermost
                        // points are on the faces, which the evaluator shifts.
                        if (!primal && (x + y + z) % 7 == 0)
                        {
                            // The tolerance is twice that of the check above, since each of the
                            // two values may differ from the exact sum in its own direction.
                            ASSERT_NEAR(value, points.values(Point<float, 3>(p[0], p[1], p[2]), 0),
                                        4e-6 * (1 + reference.valueScale));
                        }
                    }
        }
    }
}

TYPED_TEST(RegularGrid, GridDoesNotDependOnTheThreads)
{
    constexpr unsigned int K = TypeParam::Value;
    Tree &tree = EvaluationTest::SharedTree(1);
    const auto solution = EvaluationTest::RandomSolution<K>(tree, 67);
    for (bool primal : {false, true})
    {
        int res = 0;
        std::unique_ptr<float[]> serial;
        {
            TestSupport::PoolSettings scope(TestSupport::SerialConfig);
            serial.reset(FEMTreeEvaluation::regularGridEvaluate(tree, solution, res, primal));
        }
        // The count is taken after the serial run, which is what sets res. The threaded grids are
        // compared over this length, so their resolution is asserted first.
        const size_t count = size_t(res) * res * res;
        for (const TestSupport::PoolConfig &config : TestSupport::ThreadedConfigs)
        {
            TestSupport::PoolSettings scope(config);
            int threadedRes = 0;
            std::unique_ptr<float[]> threaded(
                FEMTreeEvaluation::regularGridEvaluate(tree, solution, threadedRes, primal));
            ASSERT_EQ(threadedRes, res);
            for (size_t i = 0; i < count; i++) ASSERT_EQ(threaded[i], serial[i]) << config.threads << " " << i;
        }
    }
}

// A tree complete to depth D over the unit cube and its shell, with every value 0.
struct FlatTree
{
    // Owned here, so the tree must outlive the node pointers that tests obtain from it through
    // FindLocal.
    std::unique_ptr<Tree> tree;
    explicit FlatTree(int D) : tree(EvaluationTest::MakeTree({"flat", D, D, 0., 0, 0, 1})) {}
    template <unsigned int K> typename EvaluationTest::Signature<K>::Solution zeros() const
    {
        // One entry per sorted node, over all depths, so that a nodeIndex can be used directly as
        // the position of a coefficient.
        return typename EvaluationTest::Signature<K>::Solution(static_cast<size_t>(tree->sortedNodes.size()));
    }
};

TEST(RegularGridValues, KnownGridsOfOneCoefficient)
{
    const int D = 4;
    FlatTree flat(D);
    const int i = 6, j = 7, k = 9;
    // Puts v on one function of the finest depth, evaluates the grid and compares every point with
    // expected. The signature object is passed for its type alone. A failed assertion leaves this
    // lambda but not the test, so the later runs still take place.
    const auto run = [&](auto signature, bool primal, float v, const auto &expected)
    {
        constexpr unsigned int K = decltype(signature)::Value;
        auto solution = flat.zeros<K>();
        // Each run starts from a fresh zero solution, so coefficients of earlier signatures cannot
        // leak in.
        solution[EvaluationTest::FindLocal(*flat.tree, D, i, j, k)->nodeData.nodeIndex] = v;
        int res = 0;
        std::unique_ptr<float[]> grid(FEMTreeEvaluation::regularGridEvaluate(*flat.tree, solution, res, primal));
        for (int z = 0; z < res; z++)
            for (int y = 0; y < res; y++)
                for (int x = 0; x < res; x++)
                    ASSERT_FLOAT_EQ(grid[size_t(x) + size_t(res) * (y + size_t(res) * z)], expected(x, y, z))
                        << K << " " << primal << " " << x << " " << y << " " << z;
    };
    const auto at = [](int x, int a) { return x == a; };
    // Degree 1, primal: v at the corner (i, j, k).
    run(EvaluationTest::Signature<3>(), true, 4.f,
        [&](int x, int y, int z) { return at(x, i) && at(y, j) && at(z, k) ? 4.f : 0.f; });
    // Degree 1, dual: v/8 at the eight cells around the corner.
    const auto around = [](int x, int a) { return x == a || x == a - 1; };
    // Along each axis the centres on either side of the corner see 1/2, hence 4 * 1/8 = 0.5. For i
    // = 6 these are the cells 5 and 6.
    run(EvaluationTest::Signature<5>(), false, 4.f,
        [&](int x, int y, int z) { return around(x, i) && around(y, j) && around(z, k) ? 0.5f : 0.f; });
    // Degree 2, primal: v/8 at the eight corners of the cell.
    const auto corners = [](int x, int a) { return x == a || x == a + 1; };
    // A degree-2 function has the value 1/2 at both ends of its cell, along x the corners 6 and 7,
    // which again gives 4 * 1/8 = 0.5.
    run(EvaluationTest::Signature<7>(), true, 4.f,
        [&](int x, int y, int z) { return corners(x, i) && corners(y, j) && corners(z, k) ? 0.5f : 0.f; });
    // Degree 2, dual: v t(a) t(b) t(c) with t(0) = 3/4, t(+-1) = 1/8.
    const auto t = [](int a) { return a == 0 ? 0.75f : (a == 1 || a == -1 ? 0.125f : 0.f); };
    // The cell itself gets 4 * (3/4)^3 = 1.6875 and a neighbour across one face 4 * 1/8 * (3/4)^2
    // = 0.28125.
    run(EvaluationTest::Signature<6>(), false, 4.f,
        [&](int x, int y, int z) { return 4.f * t(x - i) * t(y - j) * t(z - k); });
}

TEST(RegularGridValues, CoefficientGridOfADepthAboveTheFinest)
{
    const int D = 4;
    FlatTree flat(D);
    auto solution = flat.zeros<3>();
    const int i = 3, j = 4, k = 5;
    // The coefficient sits one depth above the finest, so the finest grid receives it through one
    // prolongation step.
    solution[EvaluationTest::FindLocal(*flat.tree, D - 1, i, j, k)->nodeData.nodeIndex] = 2.f;
    const Box box = FullBox<3>(D);
    // The last argument is 0 here and D in the call for the sub-box; both yield coefficients of
    // the finest depth.
    std::unique_ptr<float[]> grid(FEMTreeEvaluation::regularGridUpSample(*flat.tree, solution, box.begin, box.end, 0));
    const auto u = [](int a) { return a == 0 ? 1.f : (a == 1 || a == -1 ? 0.5f : 0.f); };
    // The peak of 2 is at (6, 8, 10), twice the coarse offset, and falls by half for one step
    // along an axis.
    for (int z = box.begin[2]; z < box.end[2]; z++)
        for (int y = box.begin[1]; y < box.end[1]; y++)
            for (int x = box.begin[0]; x < box.end[0]; x++)
                ASSERT_EQ(grid[box.index(x, y, z)], 2.f * u(x - 2 * i) * u(y - 2 * j) * u(z - 2 * k));
    // A sub-box holds the same values.
    const Box sub{{4, 7, 9}, {9, 10, 12}};
    // The sub-box takes in all the nonzero values, x from 5 to 7, y from 7 to 9 and z from 9 to
    // 11, so the comparison does not rest on zeros alone.
    std::unique_ptr<float[]> part(FEMTreeEvaluation::regularGridUpSample(*flat.tree, solution, sub.begin, sub.end, D));
    for (int z = sub.begin[2]; z < sub.end[2]; z++)
        for (int y = sub.begin[1]; y < sub.end[1]; y++)
            for (int x = sub.begin[0]; x < sub.end[0]; x++)
                ASSERT_EQ(part[sub.index(x, y, z)], grid[box.index(x, y, z)]);
    // An inverted box is empty.
    const Box inverted{{5, 5, 5}, {4, 9, 9}};
    std::unique_ptr<float[]> none(
        FEMTreeEvaluation::regularGridUpSample(*flat.tree, solution, inverted.begin, inverted.end, D));
    // Even with no values to hold, the call returns a pointer that is not null and is released
    // like any other.
    EXPECT_NE(none, nullptr);
}

TEST(RegularGridValues, SizesZerosAndDirichletFaces)
{
    FlatTree shallow(0);
    int res = 0;
    std::unique_ptr<float[]> dual(
        FEMTreeEvaluation::regularGridEvaluate(*shallow.tree, shallow.zeros<6>(), res, false));
    // At depth 0 the cube is a single cell: one centre on the dual grid, and two corners per axis,
    // eight in all, on the primal one.
    EXPECT_EQ(res, 1);
    EXPECT_EQ(dual[0], 0.f);
    std::unique_ptr<float[]> primal(
        FEMTreeEvaluation::regularGridEvaluate(*shallow.tree, shallow.zeros<6>(), res, true));
    EXPECT_EQ(res, 2);
    for (int n = 0; n < 8; n++) EXPECT_EQ(primal[n], 0.f);
    // At depth 0 the Dirichlet degree-1 range is empty: the coefficient grid has no values, the grid holds zeros.
    auto dirichlet = shallow.zeros<4>();
    // With every coefficient at 1, a grid of zeros can arise only if none of them is used.
    for (size_t n = 0; n < dirichlet.size(); n++) dirichlet[n] = 1.f;
    std::unique_ptr<float[]> empty(FEMTreeEvaluation::regularGridEvaluate(*shallow.tree, dirichlet, res, true));
    ASSERT_EQ(res, 2);
    for (int n = 0; n < 8; n++) EXPECT_EQ(empty[n], 0.f);

    // Signature 4, primal: the corners 0 and 2^D carry no function, so every face value is 0.
    Tree &tree = EvaluationTest::SharedTree(1);
    const auto solution = EvaluationTest::RandomSolution<4>(tree, 71);
    std::unique_ptr<float[]> grid(FEMTreeEvaluation::regularGridEvaluate(tree, solution, res, true));
    // Counts values other than 0, so that a grid left entirely at zero cannot pass the face check
    // unnoticed.
    size_t nonZero = 0;
    for (int z = 0; z < res; z++)
        for (int y = 0; y < res; y++)
            for (int x = 0; x < res; x++)
            {
                const float v = grid[size_t(x) + size_t(res) * (y + size_t(res) * z)];
                const bool face = x == 0 || y == 0 || z == 0 || x == res - 1 || y == res - 1 || z == res - 1;
                if (face)
                {
                    ASSERT_EQ(v, 0.f) << x << " " << y << " " << z;
                }
                if (v != 0) nonZero++;
            }
    EXPECT_GT(nonZero, 0u);

    // The array ends after depth 1, short of the nodes of this deeper tree, so the call has to
    // throw instead of reading past its end.
    DenseNodeData<float, Pack<4, 4, 4>> tooShort(static_cast<size_t>(tree._sNodesEnd(1)));
    EXPECT_THROW(FEMTreeEvaluation::regularGridEvaluate(tree, tooShort, res, true), Exception);
}
} // namespace
} // namespace Velmora
