/*
 * Checks that evaluating B-spline functions at a point gives the product of their 1-D values along
 * the axes. A typical test picks a point, gets its cell from CellOf and has setEvaluationState
 * fill a state for that point, depth and cell. Then value and valueXY read the state for one
 * function offset and one derivative order per axis. A state answers only for the window of
 * functions that cover its cell, and gives zero elsewhere. The last test fills a state by hand, so
 * it needs no evaluator.
 */
#include "SystemTestUtilities.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using SystemTest::Pack;
using SystemTest::Signature;
using P0 = Pack<0, 0, 0>;

// The first test builds its evaluators once for this depth and queries them at every depth from 0
// up to it.
constexpr int MaxTestDepth = 5;

template <typename T> class PointEvaluatorTest : public ::testing::Test
{
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(PointEvaluatorTest, Signatures);

// The cell of depth `depth` that contains each coordinate of p.
std::array<int, 3> CellOf(const Point<double, 3> &p, int depth)
{
    const int res = 1 << depth;
    std::array<int, 3> cell;
    // The upper clamp puts a coordinate of exactly 1 in the last cell: at depth 3, 1.0 gives 8 and
    // then 7, while 0.55 gives 4. There is no lower clamp, so coordinates must not be negative.
    for (int a = 0; a < 3; a++) cell[a] = std::min(res - 1, int(std::floor(p[a] * res)));
    return cell;
}

TYPED_TEST(PointEvaluatorTest, ValuesAreProductsOfDirectBSplineValues)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    using Pk = Pack<K, K, K>;
    using PG = Pack<G, G, G>;
    // W functions per axis cover a cell, the first at cell + S: cell 3 has functions 3 and 4 in
    // degree 1, and 2, 3 and 4 in degree 2.
    constexpr int W = int(G) + 1, S = G == 2 ? -1 : 0;
    const FEMIntegrator::PointEvaluator<Pk, PG> evaluator(MaxTestDepth);
    const FEMIntegrator::PointEvaluator<Pk, P0> valueEvaluator(MaxTestDepth);
    std::mt19937 rng(K);
    std::uniform_real_distribution<double> uniform(0, 1);
    for (int depth = 0; depth <= MaxTestDepth; depth++)
    {
        SCOPED_TRACE(depth);
        const double res = 1 << depth;
        for (int sample = 0; sample < 20; sample++)
        {
            const Point<double, 3> p(uniform(rng), uniform(rng), uniform(rng));
            const std::array<int, 3> cell = CellOf(p, depth);
            FEMIntegrator::PointEvaluatorState<Pk, PG> state;
            FEMIntegrator::PointEvaluatorState<Pk, P0> values, valuesOnly;
            evaluator.setEvaluationState(p, depth, cell.data(), state);
            evaluator.setEvaluationState(p, depth, cell.data(), values);
            valueEvaluator.setEvaluationState(p, depth, cell.data(), valuesOnly);
            const BaseFEMIntegrator::PointEvaluatorState<3> &base = state;
            // Every covering valid function with every derivative order up to the degree, and one order above.
            for (int e = 0; e < W * W * W; e++)
            {
                // e is read as three base-W digits with x outermost; for W = 3, e = 14 gives steps
                // 1, 1, 2.
                const int f[3] = {cell[0] + S + e / (W * W), cell[1] + S + (e / W) % W, cell[2] + S + e % W};
                // Callers ask only for the functions of valid nodes.
                bool valid = true;
                for (int a = 0; a < 3; a++) valid = valid && FEMSignature<K>::IsValidOffset(depth, f[a]);
                if (!valid) continue;
                for (unsigned int r = 0; r < (G + 2) * (G + 2) * (G + 2); r++)
                {
                    const unsigned int d[3] = {r / ((G + 2) * (G + 2)), (r / (G + 2)) % (G + 2), r % (G + 2)};
                    double expected = 1, expectedXY = 1, scale = 1;
                    for (int a = 0; a < 3; a++)
                    {
                        const double v = BSplineEvaluationData<K>::splineValue(depth, f[a], p[a], int(d[a]));
                        expected *= v;
                        if (a < 2) expectedXY *= v;
                        // Each derivative brings a factor res, so the tolerance grows with it: at
                        // depth 5, orders 1, 1, 0 give a scale of 32 x 32 = 1024.
                        scale *= std::pow(res, d[a]);
                    }
                    EXPECT_NEAR(base.value(f, d), expected, 1e-12 * scale) << e << " " << r;
                    EXPECT_NEAR(base.valueXY(f, d), expectedXY, 1e-12 * scale) << e << " " << r;
                    if (d[0] > G || d[1] > G || d[2] > G)
                    {
                        // Above the degree the result must be exactly zero, not just within the
                        // tolerance used before.
                        EXPECT_EQ(base.value(f, d), 0.);
                    }
                    // A value-only state holds exactly the value entries of the full state, and nothing else.
                    const double valueOnly = values.value(f, d);
                    EXPECT_EQ(valueOnly, r == 0 ? state.value(f, d) : 0.);
                    EXPECT_EQ(valuesOnly.value(f, d), valueOnly);
                }
            }
        }
    }
}

TYPED_TEST(PointEvaluatorTest, FunctionsOutsideTheWindowOfAnAxisGiveZero)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    using Pk = Pack<K, K, K>;
    constexpr int W = int(G) + 1, S = G == 2 ? -1 : 0;
    const FEMIntegrator::PointEvaluator<Pk, Pack<G, G, G>> evaluator(3);
    const Point<double, 3> p(0.40, 0.55, 0.70);
    const std::array<int, 3> cell = CellOf(p, 3);
    FEMIntegrator::PointEvaluatorState<Pk, Pack<G, G, G>> state;
    evaluator.setEvaluationState(p, 3, cell.data(), state);
    const unsigned int d[3] = {0, 0, 0};
    const int inside[3] = {cell[0], cell[1], cell[2]};
    // Without a nonzero value here, the zeros expected below would prove nothing about the window.
    ASSERT_NE(state.value(inside, d), 0.);
    // One axis at a time steps just past either end of its window. For cell 3 that is 2 and 5 in
    // degree 1, and 1 and 5 in degree 2.
    for (int a = 0; a < 3; a++)
        for (const int outside : {cell[a] + S - 1, cell[a] + S + W})
        {
            int f[3] = {inside[0], inside[1], inside[2]};
            f[a] = outside;
            EXPECT_EQ(state.value(f, d), 0.) << a << " " << outside;
            // The third axis is not read by valueXY.
            EXPECT_EQ(state.valueXY(f, d), a == 2 ? state.valueXY(inside, d) : 0.);
        }
}

TYPED_TEST(PointEvaluatorTest, PointsOnACellFaceGiveTheSharedFunctionsOneValue)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    using Pk = Pack<K, K, K>;
    constexpr int W = int(G) + 1, S = G == 2 ? -1 : 0;
    const FEMIntegrator::PointEvaluator<Pk, P0> evaluator(4);
    // x = 5/16 is the face between the cells 4 and 5 of depth 4.
    const Point<double, 3> p(5. / 16, 0.3, 0.8);
    const std::array<int, 3> cell = CellOf(p, 4);
    ASSERT_EQ(cell[0], 5);
    std::array<int, 3> left = cell;
    // The caller chooses the cell, so the same point can be evaluated from the left cell, whose
    // right face it lies on.
    left[0] = 4;
    FEMIntegrator::PointEvaluatorState<Pk, P0> right, leftState;
    evaluator.setEvaluationState(p, 4, cell.data(), right);
    evaluator.setEvaluationState(p, 4, left.data(), leftState);
    const unsigned int d[3] = {0, 0, 0};
    // Only functions covering both cells are compared: 5 alone in degree 1, 4 and 5 in degree 2.
    for (int fx = cell[0] + S; fx < left[0] + S + W; fx++)
    {
        const int f[3] = {fx, cell[1], cell[2]};
        EXPECT_NEAR(right.value(f, d), leftState.value(f, d), 1e-14) << fx;
    }
}

TEST(PointEvaluator, RejectsADepthOutOfRange)
{
    using Evaluator = FEMIntegrator::PointEvaluator<Pack<3, 3, 3>, Pack<1, 1, 1>>;
    EXPECT_THROW(Evaluator(-1), Exception);
    EXPECT_THROW(Evaluator(MaxBSplineDepth + 1), Exception);
}

TEST(PointEvaluatorState, TheBoxStateHoldsOneFunctionPerAxis)
{
    FEMIntegrator::PointEvaluatorState<P0, P0> state;
    for (int a = 0; a < 3; a++) state.pointOffset[a] = 2 + a, state.values[a][0][0] = 0.5 + a;
    const unsigned int d[3] = {0, 0, 0}, dx[3] = {1, 0, 0};
    const int own[3] = {2, 3, 4}, other[3] = {2, 3, 5};
    // The factors are exact in binary, so the product 1.875 can be compared without a tolerance.
    EXPECT_EQ(state.value(own, d), 2.5 * 1.5 * 0.5);
    EXPECT_EQ(state.valueXY(own, d), 1.5 * 0.5);
    EXPECT_EQ(state.value(other, d), 0.);
    EXPECT_EQ(state.value(own, dx), 0.);
}
} // namespace
} // namespace Velmora
