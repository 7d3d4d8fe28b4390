/*
 * Checks the per-depth evaluator: the precomputed corner stencils, its point evaluator and how it
 * behaves when set again or moved. Typed tests run for every solution signature and branch on the
 * degree where window sizes differ, while plain tests cover cases tied to particular signatures.
 * Each test calls `set` with a maximum depth before it reads `stencils` or `pointEvaluator`.
 * Expected entries come from closed formulas for B-splines at grid points, or from a second
 * evaluator built another way. Corner and child numbers keep x in the lowest bit, whereas window
 * entries keep x in the most significant place.
 */
#include "EvaluationTestUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>
#include <vector>

namespace Velmora
{
namespace
{
using EvaluationTest::Pack;

template <typename T> class PerDepthEvaluator : public ::testing::Test
{
};
using EvaluationTest::Signatures;
TYPED_TEST_SUITE(PerDepthEvaluator, Signatures);

template <typename Window> bool AllZero(const Window &window)
{
    // Four numbers per entry are read, the value and its three partial derivatives, so this fits
    // stencils built with gradients and not the value-only ones.
    for (size_t i = 0; i < Window::Size; i++)
        for (unsigned int k = 0; k < 4; k++)
            if (window[i][k] != 0) return false;
    return true;
}

TYPED_TEST(PerDepthEvaluator, DepthZeroHasOneRecordWithZeroChildStencils)
{
    constexpr unsigned int K = TypeParam::Value;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1> evaluator;
    evaluator.set(0);
    EXPECT_EQ(evaluator.maxDepth, 0);
    ASSERT_NE(evaluator.stencils, nullptr);
    ASSERT_NE(evaluator.pointEvaluator, nullptr);
    EXPECT_EQ(evaluator.pointEvaluator->maxDepth, 0);
    // Depth 0 has no coarser level, so all 64 combinations of child and corner must be zero in the
    // child stencils.
    const auto &record = evaluator.stencils[0];
    using Record = std::decay_t<decltype(record)>;
    // Only degree 1 keeps the wide windows: its corner values read them.
    static_assert(Record::HasWideWindows == (TypeParam::Degree == 1), "wide windows exist for degree 1 only");
    for (unsigned int j = 0; j < 8; j++)
        for (unsigned int c = 0; c < 8; c++)
        {
            EXPECT_TRUE(AllZero(record.childCornerStencils[j][c]));
            if constexpr (Record::HasWideWindows)
            {
                EXPECT_TRUE(AllZero(record.wideChildCornerStencils[j][c]));
            }
        }
    // At depth 0 the Dirichlet degree-1 range is empty.
    if constexpr (K == 4)
        for (unsigned int c = 0; c < 8; c++)
        {
            EXPECT_TRUE(AllZero(record.cornerStencils[c]));
            EXPECT_TRUE(AllZero(record.wideCornerStencils[c]));
        }
}

// The corner stencils of the interior depths hold the translated B-spline values, whatever the boundary type.
TYPED_TEST(PerDepthEvaluator, CornerStencilsHoldTheInteriorValues)
{
    constexpr unsigned int K = TypeParam::Value;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1> evaluator;
    evaluator.set(5);
    for (int d = 3; d <= 5; d++)
    {
        // The resolution is a power of two, so the expected values are exact in binary and can be
        // compared without a tolerance.
        const double res = 1 << d;
        const auto &record = evaluator.stencils[d];
        for (unsigned int c = 0; c < 8; c++)
        {
            // Corner bits and window positions run in opposite order. Corner 3 has bits (1, 1, 0)
            // in x, y, z, and the matching narrow entry is e = 6, binary 110.
            const int bits[3] = {int(c & 1), int((c >> 1) & 1), int((c >> 2) & 1)};
            if constexpr (TypeParam::Degree == 1)
            {
                // Narrow window [0, +1]: the B-spline centred on the corner, value 1.
                for (unsigned int e = 0; e < 8; e++)
                {
                    const unsigned int pos[3] = {e >> 2, (e >> 1) & 1, e & 1};
                    const bool atCorner = int(pos[0]) == bits[0] && int(pos[1]) == bits[1] && int(pos[2]) == bits[2];
                    EXPECT_EQ(record.cornerStencils[c][e][0], atCorner ? 1. : 0.) << d << " " << c << " " << e;
                }
                // Full window [-1, +2]: d/dx is -res/2 one below the corner in x and +res/2 one above.
                for (unsigned int e = 0; e < 64; e++)
                {
                    // Two bits per axis with x on top, shifted to start at -1: e = 27 is 01 10 11
                    // in binary and gives (0, 1, 2).
                    const int rel[3] = {int(e >> 4) - 1, int((e >> 2) & 3) - 1, int(e & 3) - 1};
                    double expected = 0;
                    if (rel[1] == bits[1] && rel[2] == bits[2])
                    {
                        // These are means of the two one-sided slopes at the corner. The B-spline
                        // one below falls with -res on one side and is flat on the other, giving
                        // -res / 2. The one centred on the corner has +res and -res, which cancel,
                        // so its entry stays 0.
                        if (rel[0] == bits[0] - 1) expected = -res / 2;
                        if (rel[0] == bits[0] + 1) expected = res / 2;
                    }
                    EXPECT_EQ(record.wideCornerStencils[c][e][1], expected) << d << " " << c << " " << e;
                }
            }
            else
            {
                // Window [-1, +1]: 1/8 where every offset is the corner's grid point or the one below it, with
                // d/dx = +res/4 on the grid point and -res/4 below it.
                for (unsigned int e = 0; e < 27; e++)
                {
                    // Three positions per axis, so e is read in base 3 with x as the leading
                    // digit: e = 14 is 112 and gives (0, 0, 1).
                    const int rel[3] = {int(e / 9) - 1, int((e / 3) % 3) - 1, int(e % 3) - 1};
                    bool touches = true;
                    for (int a = 0; a < 3; a++) touches = touches && (rel[a] == bits[a] || rel[a] == bits[a] - 1);
                    // At a grid point two degree-2 B-splines per axis have the value 1/2, so eight
                    // products of 1/8 are non-zero and add up to 1.
                    EXPECT_EQ(record.cornerStencils[c][e][0], touches ? 0.125 : 0.) << d << " " << c << " " << e;
                    // The slope of a degree-2 B-spline at these grid points is +res or -res, and
                    // the other two axes contribute 1/2 each, which gives res / 4 in magnitude.
                    const double dx = !touches ? 0. : (rel[0] == bits[0] ? res / 4 : -res / 4);
                    EXPECT_EQ(record.cornerStencils[c][e][1], dx) << d << " " << c << " " << e;
                }
            }
        }
    }
}

// Degree 1: along each axis the child corner stencil weighs the parent offsets p and p + 1 by (1, 0), (1/2, 1/2)
// or (0, 1) when the child bit plus the corner bit is 0, 1 or 2.
template <unsigned int K> void CheckDegreeOneChildCornerStencils()
{
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 0> evaluator;
    evaluator.set(4);
    // The row is the corner's place inside the parent cell in half cells: 0 is the lower end, 1
    // the middle and 2 the upper end. The middle takes half of each neighbouring B-spline.
    const double axis[3][2] = {{1, 0}, {0.5, 0.5}, {0, 1}};
    for (int d = 3; d <= 4; d++)
        for (unsigned int j = 0; j < 8; j++)
            for (unsigned int c = 0; c < 8; c++)
                for (unsigned int e = 0; e < 8; e++)
                {
                    double expected = 1;
                    for (unsigned int a = 0; a < 3; a++)
                    {
                        // Axis a reads bit 2 - a of e, because x is the leading digit of a window
                        // entry. For j = 1 and c = 1 the sums are (2, 0, 0), so entry 4 alone gets
                        // weight 1.
                        const unsigned int position = (e >> (2 - a)) & 1;
                        expected *= axis[((j >> a) & 1) + ((c >> a) & 1)][position];
                    }
                    EXPECT_EQ(evaluator.stencils[d].childCornerStencils[j][c][e], expected)
                        << K << " " << d << " " << j << " " << c << " " << e;
                }
}

TEST(PerDepthEvaluatorStencils, DegreeOneChildCornerStencilsHoldTheTwoScaleValues)
{
    // The same table is expected for all three signatures, since at depths 3 and 4 the stored
    // stencils belong to interior cells that no boundary rule changes.
    CheckDegreeOneChildCornerStencils<3>();
    CheckDegreeOneChildCornerStencils<4>();
    CheckDegreeOneChildCornerStencils<5>();
}

// Every stencil entry is the tensor product of the one-dimensional corner values, with the gradient rule of the
// evaluator; the value-only evaluator holds the same values.
TYPED_TEST(PerDepthEvaluator, ValueOnlyStencilsMatchTheValuesOfTheGradientStencils)
{
    constexpr unsigned int K = TypeParam::Value;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1> withGradient;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 0> valueOnly;
    withGradient.set(4);
    valueOnly.set(4);
    for (int d = 0; d <= 4; d++)
        for (unsigned int c = 0; c < 8; c++)
        {
            // An entry holds four numbers with gradients and a single one without, so the value is
            // index 0 on one side and the entry itself on the other.
            const auto &g = withGradient.stencils[d];
            const auto &v = valueOnly.stencils[d];
            for (size_t e = 0; e < std::decay_t<decltype(g.cornerStencils[c])>::Size; e++)
                EXPECT_EQ(v.cornerStencils[c][e], g.cornerStencils[c][e][0]);
            for (unsigned int j = 0; j < 8; j++)
                for (size_t e = 0; e < std::decay_t<decltype(g.childCornerStencils[j][c])>::Size; e++)
                    EXPECT_EQ(v.childCornerStencils[j][c][e], g.childCornerStencils[j][c][e][0]);
        }
    // cornerValueAndGradient of the representative cell reproduces an entry.
    const int d = 4, r = 8;
    // This is where the narrow window starts relative to the cell: -1 for degree 2 and 0 for
    // degree 1. Adding it to r makes the offsets below window position (0, 1, 0) for both degrees.
    const int s = TypeParam::Degree == 2 ? -1 : 0;
    // Cell 8 of the 16 at depth 4 lies in the middle, well away from the boundary, as an interior
    // stencil requires.
    const int f[3] = {r + s, r + 1 + s, r + s}, cell[3] = {r, r, r};
    const auto entry = withGradient.cornerValueAndGradient(d, f, cell, 5, false);
    const unsigned int W = TypeParam::Degree + 1;
    // The position (0, 1, 0) flattens to W, which is entry 3 for degree 2 and entry 2 for degree
    // 1. Corner 5 is the one with x and z upper and y lower.
    const auto &stored = withGradient.stencils[d].cornerStencils[5][(0 * W + 1) * W + 0];
    for (unsigned int k = 0; k < 4; k++) EXPECT_EQ(entry[k], stored[k]);
}

TYPED_TEST(PerDepthEvaluator, SetRebuildsFromScratch)
{
    constexpr unsigned int K = TypeParam::Value;
    FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1> first, second;
    // The second evaluator first goes to depth 5 and then back to 3, so anything left over from
    // the deeper build would show up as a difference from the first.
    first.set(3);
    second.set(5);
    second.set(3);
    EXPECT_EQ(second.maxDepth, 3);
    EXPECT_EQ(second.pointEvaluator->maxDepth, 3);
    for (int d = 0; d <= 3; d++)
        for (unsigned int c = 0; c < 8; c++)
        {
            const auto &a = first.stencils[d].cornerStencils[c];
            const auto &b = second.stencils[d].cornerStencils[c];
            for (size_t e = 0; e < std::decay_t<decltype(a)>::Size; e++)
                for (unsigned int k = 0; k < 4; k++) EXPECT_EQ(a[e][k], b[e][k]);
        }
    EXPECT_THROW(second.set(-1), Exception);
    // A failed set leaves the evaluator as it was.
    EXPECT_EQ(second.maxDepth, 3);
    ASSERT_NE(second.stencils, nullptr);

    // Evaluators move, as in a growable array.
    std::vector<FEMTreeEvaluation::_Evaluator<Pack<K, K, K>, 1>> evaluators;
    for (int d = 0; d < 3; d++)
    {
        // Each evaluator is set in place after it is appended, and later appends can relocate it
        // while it already owns its tables. The loop afterwards checks that the depths 0, 1 and 2
        // survived.
        evaluators.emplace_back();
        evaluators.back().set(d);
    }
    for (int d = 0; d < 3; d++) EXPECT_EQ(evaluators[d].maxDepth, d);
}

// The point evaluator's degree-2 tables at depth 0, offset 0, cell 0.
TEST(PerDepthEvaluatorPoints, DegreeTwoTablesOfTheFirstFunction)
{
    // The evaluator is taken by value because `set` changes it, and its type supplies the
    // signature for the state. The expected functions capture nothing, so they convert to plain
    // function pointers.
    const auto check = [](auto evaluator, double (*value)(double), double (*slope)(double))
    {
        evaluator.set(0);
        using Evaluator = std::decay_t<decltype(evaluator)>;
        using State =
            FEMIntegrator::PointEvaluatorState<Pack<Evaluator::Signature, Evaluator::Signature, Evaluator::Signature>,
                                               Pack<2, 2, 2>>;
        State state;
        const int cell[3] = {0, 0, 0};
        for (double x : {0.0, 0.25, 0.5, 0.9})
        {
            // The same x is used on all three axes, and the comparison reads axis 0 alone.
            evaluator.pointEvaluator->setEvaluationState(Point<double, 3>(x, x, x), 0, cell, state);
            // Window position 1 is function 0.
            EXPECT_NEAR(state.values[0][1][0], value(x), 1e-14) << x;
            EXPECT_NEAR(state.values[0][1][1], slope(x), 1e-14) << x;
        }
    };
    // With the neighbours left alone, function 0 is the middle piece of the B-spline on [0, 1]:
    // 3/4 - (x - 1/2)^2 = 0.5 + x - x^2, which is 0.6875 at x = 0.25.
    check(
        FEMTreeEvaluation::_Evaluator<Pack<6, 6, 6>, 1>(), [](double x) { return 0.5 + x - x * x; },
        [](double x) { return 1 - 2 * x; });
    // The neighbouring pieces (1 - x)^2 / 2 and x^2 / 2 added to the middle piece give exactly 1,
    // hence the zero slope.
    check(
        FEMTreeEvaluation::_Evaluator<Pack<8, 8, 8>, 1>(), [](double) { return 1.; }, [](double) { return 0.; });
    // Subtracting the same two pieces gives 2x - 2x^2 instead, which vanishes at both ends of the
    // interval; at x = 0.25 it is 0.375 with slope 1.
    check(
        FEMTreeEvaluation::_Evaluator<Pack<7, 7, 7>, 1>(), [](double x) { return 2 * x - 2 * x * x; },
        [](double x) { return 2 - 4 * x; });
}
} // namespace
} // namespace Velmora
