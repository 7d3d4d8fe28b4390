/*
 * Checks the integrators that turn a pair of 3-D function offsets into an integral or a
 * prolongation weight. The typed tests draw random offset pairs and compare each result with a
 * product of 1-D values computed directly. The plain tests after them look at how weights are
 * spread, which terms are kept and when changes take effect. Throughout, depth is set first, init
 * is called next and only then are integrals asked for; depth names the finer function of a pair.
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
using P1 = Pack<1, 1, 1>;

constexpr int MaxTestDepth = 5;
// Pairs drawn for each depth and each relation between the two depths, not for the depth as a
// whole.
constexpr int SamplesPerDepth = 60;

// The exact 1-D integral of derivative D1 of (depth1, off1) times derivative D2 of (depth2, off2), 0 for an
// offset that is not valid at its depth (the integrator never folds an invalid offset in).
template <unsigned int S1, unsigned int D1, unsigned int S2, unsigned int D2>
double Direct(int depth1, int off1, int depth2, int off2)
{
    if (!FEMSignature<S1>::IsValidOffset(depth1, off1) || !FEMSignature<S2>::IsValidOffset(depth2, off2)) return 0;
    return BSplineProductIntegral::integrate<S1, D1, S2, D2>(depth1, off1, depth2, off2);
}

// Offsets near (and just outside) the valid range of signature S at a depth.
template <unsigned int S> int RandomOffset(int depth, std::mt19937 &rng)
{
    // Both ends of this distribution can be drawn, so it yields the offset just below OffsetBegin
    // as well as OffsetEnd itself.
    std::uniform_int_distribution<int> pick(FEMSignature<S>::OffsetBegin(depth) - 1, FEMSignature<S>::OffsetEnd(depth));
    return pick(rng);
}

// Pairs of 3-D offsets: the first of signature S1 at depth1, the second around it (scaled by 2 when the second
// function is one depth finer) of signature S2, reaching beyond every support.
template <unsigned int S1, unsigned int S2> struct OffsetPairs
{
    // Entries 0 to 2 are the first function's offsets and 3 to 5 the second's; the tests split
    // them with data() and data() + 3.
    std::vector<std::array<int, 6>> pairs;
    OffsetPairs(int depth1, int depth2, std::mt19937 &rng)
    {
        std::uniform_int_distribution<int> delta(-4, 4);
        for (int s = 0; s < SamplesPerDepth; s++)
        {
            std::array<int, 6> pair;
            for (int a = 0; a < 3; a++)
            {
                pair[a] = RandomOffset<S1>(depth1, rng);
                // Moves the first offset to the second function's depth before the shift. Offset 5
                // gives 6 to 14 when the second is finer, -2 to 6 when it is coarser and 1 to 9 at
                // equal depth.
                pair[3 + a] = (depth2 > depth1 ? 2 * pair[a] : (depth2 < depth1 ? pair[a] / 2 : pair[a])) + delta(rng);
            }
            pairs.push_back(pair);
        }
    }
};

// |expected| up to the rounding of sums of products of a few terms of mixed magnitude.
void ExpectClose(double actual, double expected, double scale, const char *what)
{
    // The tiny constant keeps the bound above 0 when the scale is 0, where in effect only an exact
    // 0 passes.
    EXPECT_NEAR(actual, expected, 1e-12 * scale + 1e-300) << what;
}

// Type parameters carry the solution signature, its field signature and the degree, so each typed
// test runs for each signature in the list.
template <typename T> class IntegratorTest : public ::testing::Test
{
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(IntegratorTest, Signatures);

TYPED_TEST(IntegratorTest, SystemIsTheSumOfProductsOfDirectOneDimensionalIntegrals)
{
    constexpr unsigned int K = TypeParam::Value;
    using Pk = Pack<K, K, K>;
    // Two different, non-zero weights, so that swapping or dropping the value or the gradient term
    // changes the result.
    const double w0 = 0.375, w1 = 1.25;
    FEMIntegrator::System<Pk, P1> system({w0, w1});
    std::mt19937 rng(K);
    for (int d = 0; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        system.depth = d;
        system.init();
        // Same depth, then the first function one depth coarser.
        for (int type = 0; type < (d > 0 ? 2 : 1); type++)
        {
            // In the second round the first function is the parent. At depth 0 there is none, so
            // only the same-depth round runs.
            const int d1 = type == 0 ? d : d - 1;
            // Looping over a member of a temporary is fine here: the range reference binds to it
            // and keeps the whole OffsetPairs object alive until the loop ends.
            for (const std::array<int, 6> &pair : OffsetPairs<K, K>(d1, d, rng).pairs)
            {
                const int *o1 = pair.data(), *o2 = pair.data() + 3;
                // Per axis, v holds the integral of the two values and g that of the two first
                // derivatives.
                double v[3], g[3];
                for (int a = 0; a < 3; a++)
                    v[a] = Direct<K, 0, K, 0>(d1, o1[a], d, o2[a]), g[a] = Direct<K, 1, K, 1>(d1, o1[a], d, o2[a]);
                // The value part uses v on all axes; the gradient part is a sum of three products,
                // each with g on one axis and v on the other two.
                const double expected =
                    w0 * v[0] * v[1] * v[2] + w1 * (g[0] * v[1] * v[2] + v[0] * g[1] * v[2] + v[0] * v[1] * g[2]);
                // The same sum with absolute values: derivative integrals can be negative, so the
                // expected value may be far smaller than the terms whose rounding it carries.
                const double scale = std::fabs(w0 * v[0] * v[1] * v[2]) +
                                     std::fabs(w1) * (std::fabs(g[0] * v[1] * v[2]) + std::fabs(v[0] * g[1] * v[2]) +
                                                      std::fabs(v[0] * v[1] * g[2]));
                const double actual = type == 0 ? system.sameDepthIntegral(o1, o2) : system.parentChildIntegral(o1, o2);
                ExpectClose(actual, expected, scale, type == 0 ? "same depth" : "parent-child");
                // Disjoint supports and invalid offsets integrate to exactly 0.
                if (expected == 0 && scale == 0)
                {
                    EXPECT_EQ(actual, 0.);
                }
            }
        }
    }
}

TYPED_TEST(IntegratorTest, NormalFieldConstraintIntegratesEachGradientComponentAgainstTheField)
{
    constexpr unsigned int K = TypeParam::Value, N = TypeParam::Normal;
    FEMIntegrator::Constraint<Pack<K, K, K>, P1, Pack<N, N, N>, P0, 3> constraint;
    // Derivative index 4 is x, 2 is y and 1 is z, so component c differentiates the solution
    // function along axis c and leaves the field function as it is.
    constraint.weights[0][4][0] = constraint.weights[1][2][0] = constraint.weights[2][1][0] = 1;
    std::mt19937 rng(10 + K);
    for (int d = 0; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        constraint.depth = d;
        constraint.init();
        for (int type = 0; type < (d > 0 ? 3 : 1); type++)
        {
            // Type 2: the FEM function at d, the normal-field function at d - 1.
            const int femDepth = type == 1 ? d - 1 : d, fieldDepth = type == 2 ? d - 1 : d;
            for (const std::array<int, 6> &pair : OffsetPairs<K, N>(femDepth, fieldDepth, rng).pairs)
            {
                const int *o1 = pair.data(), *o2 = pair.data() + 3;
                double v[3], g[3];
                // The direct integral is given the coarser function first. For type 2 that is the
                // field function, so the signatures swap places and the derivative moves to the
                // second slot along with K.
                for (int a = 0; a < 3; a++)
                    if (type == 2)
                        v[a] = Direct<N, 0, K, 0>(fieldDepth, o2[a], femDepth, o1[a]),
                        g[a] = Direct<N, 0, K, 1>(fieldDepth, o2[a], femDepth, o1[a]);
                    else
                        v[a] = Direct<K, 0, N, 0>(femDepth, o1[a], fieldDepth, o2[a]),
                        g[a] = Direct<K, 1, N, 0>(femDepth, o1[a], fieldDepth, o2[a]);
                // Unlike the direct integrals above, these calls take the solution function's
                // offsets first whichever side is coarser.
                const Point<double, 3> actual = type == 0   ? constraint.sameDepthIntegral(o1, o2)
                                                : type == 1 ? constraint.parentChildIntegral(o1, o2)
                                                            : constraint.childParentIntegral(o1, o2);
                for (int c = 0; c < 3; c++)
                {
                    double expected = 1;
                    for (int a = 0; a < 3; a++) expected *= a == c ? g[a] : v[a];
                    // Each component is one product without cancellation, so its own size is
                    // enough as the scale.
                    ExpectClose(actual[c], expected, std::fabs(expected), "gradient component");
                }
            }
        }
    }
}

TYPED_TEST(IntegratorTest, BoxConstraintIntegratesTheFunctionOverTheCell)
{
    constexpr unsigned int K = TypeParam::Value;
    // Signature 0 supplies the cell's function. With no derivatives on either side, one weight is
    // enough and the result has a single component.
    FEMIntegrator::ScalarConstraint<Pack<K, K, K>, P0, P0, P0> box({1.});
    std::mt19937 rng(20 + K);
    for (int d = 0; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        box.depth = d;
        box.init();
        for (int type = 0; type < (d > 0 ? 3 : 1); type++)
        {
            const int femDepth = type == 1 ? d - 1 : d, boxDepth = type == 2 ? d - 1 : d;
            for (const std::array<int, 6> &pair : OffsetPairs<K, 0>(femDepth, boxDepth, rng).pairs)
            {
                const int *o1 = pair.data(), *o2 = pair.data() + 3;
                double expected = 1;
                // As for the normal field, the coarser function goes first, so the order flips
                // when the box is one depth coarser.
                for (int a = 0; a < 3; a++)
                    expected *= type == 2 ? Direct<0, 0, K, 0>(boxDepth, o2[a], femDepth, o1[a])
                                          : Direct<K, 0, 0, 0>(femDepth, o1[a], boxDepth, o2[a]);
                const double actual = type == 0   ? box.sameDepthIntegral(o1, o2)[0]
                                      : type == 1 ? box.parentChildIntegral(o1, o2)[0]
                                                  : box.childParentIntegral(o1, o2)[0];
                ExpectClose(actual, expected, std::fabs(expected), "box");
            }
        }
    }
}

TYPED_TEST(IntegratorTest, ProlongationWeightIsTheProductOfOneDimensionalUpSampleWeights)
{
    constexpr unsigned int K = TypeParam::Value;
    constexpr unsigned int G = TypeParam::Degree;
    FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> prolongation;
    typename BSplineEvaluationData<K>::UpSampleEvaluator evaluator;
    std::mt19937 rng(30 + K);
    for (int d = 1; d <= MaxTestDepth; d++)
    {
        SCOPED_TRACE(d);
        prolongation.depth = d;
        prolongation.init();
        // The evaluator is set to the parent's depth while the prolongation above is set to the
        // child's, and both describe the same step.
        evaluator.set(d - 1);
        for (const std::array<int, 6> &pair : OffsetPairs<K, K>(d - 1, d, rng).pairs)
        {
            const int *parent = pair.data(), *child = pair.data() + 3;
            double expected = 1;
            bool inSupport = true;
            for (int a = 0; a < 3; a++)
            {
                expected *= evaluator.value(parent[a], child[a]);
                // The child's place relative to its parent: for degree 2, parent 4 reaches the
                // children 7 to 10, which is k from -1 to 2. One axis outside is enough to make
                // the weight 0.
                const int k = child[a] - 2 * parent[a];
                inSupport = inSupport && k >= -1 && k <= int(G);
            }
            EXPECT_EQ(prolongation.prolongationWeight(parent, child), expected);
            if (!inSupport)
            {
                EXPECT_EQ(prolongation.prolongationWeight(parent, child), 0.);
            }
        }
        // Away from the boundary the 1-D weights are 1/2, 1, 1/2 (degree 1) and 1/4, 3/4, 3/4, 1/4 (degree 2).
        if (d >= 3)
        {
            // One row per degree; the last 0 of the first row is only padding, since i and j stop
            // at 2 for degree 1.
            const double interior[2][4] = {{0.5, 1., 0.5, 0.}, {0.25, 0.75, 0.75, 0.25}};
            // Half the parent depth's 2^(d - 1) cells, so the parent sits mid-range. For d = 3 it
            // is 2, and the children start at offset 3.
            const int p = 1 << (d - 2);
            for (int i = 0; i <= int(G) + 1; i++)
                for (int j = 0; j <= int(G) + 1; j++)
                {
                    // The z-offset stays at the second child, which has column 1. For degree 2
                    // with i = 0 and j = 1 the weight is 0.25 * 0.75 * 0.75 = 0.140625.
                    const int parent[3] = {p, p, p}, child[3] = {2 * p - 1 + i, 2 * p - 1 + j, 2 * p};
                    EXPECT_EQ(prolongation.prolongationWeight(parent, child),
                              interior[G - 1][i] * interior[G - 1][j] * interior[G - 1][1]);
                }
        }
    }
}

// --- Weights and terms ---

using SystemConstraint3 = FEMIntegrator::ScalarConstraint<Pack<3, 3, 3>, P1, Pack<3, 3, 3>, P1>;

TEST(ScalarConstraint, SpreadsPerOrderWeightsOverTheAxes)
{
    struct Case
    {
        std::initializer_list<double> list;
        double value, gradient;
    };
    // Missing list entries count as 0. In the last case the 7 has no effect, because first
    // derivatives are the highest order that these functions carry.
    const Case cases[] = {{{}, 0, 0}, {{2.}, 2, 0}, {{0., 1.}, 0, 1}, {{0.5, 3.}, 0.5, 3}, {{1., 2., 7.}, 1, 2}};
    for (const Case &c : cases)
    {
        const SystemConstraint3 constraint(c.list);
        // Three derivative bits give eight indices per side. Off-diagonal pairs and mixed
        // derivatives such as 3 (y and z) must stay 0.
        for (unsigned int i = 0; i < 8; i++)
            for (unsigned int j = 0; j < 8; j++)
            {
                // Derivative indices 4, 2, 1: the x-, y- and z-derivatives.
                const double expected = i != j ? 0 : i == 0 ? c.value : (i == 1 || i == 2 || i == 4) ? c.gradient : 0;
                EXPECT_EQ(constraint.weights[0][i][j], expected) << c.list.size() << " " << i << " " << j;
            }
    }
    // Without derivatives only the value weight has a place, so the 5 is not used.
    const FEMIntegrator::ScalarConstraint<Pack<6, 6, 6>, P0, P0, P0> box({4., 5.});
    EXPECT_EQ(box.weights[0][0][0], 4.);
}

TEST(Constraint, InitKeepsTheTermsOfNonZeroWeights)
{
    using Pairs = std::vector<std::pair<int, double>>;
    SystemConstraint3 system({0., 1.});
    system.depth = 2;
    system.init();
    // The value weight is 0 and forms no term, which leaves one for each axis.
    ASSERT_EQ(system.terms.size(), 3u);
    const unsigned int derivatives[] = {1, 2, 4};
    for (int t = 0; t < 3; t++)
    {
        EXPECT_EQ(system.terms[t].femDerivative, derivatives[t]);
        EXPECT_EQ(system.terms[t].constraintDerivative, derivatives[t]);
        EXPECT_EQ(system.terms[t].componentWeights, (Pairs{{0, 1.}}));
    }

    FEMIntegrator::Constraint<Pack<4, 4, 4>, P1, Pack<8, 8, 8>, P0, 3> normal;
    normal.weights[0][4][0] = normal.weights[1][2][0] = normal.weights[2][1][0] = 1;
    normal.depth = 0;
    normal.init();
    ASSERT_EQ(normal.terms.size(), 3u);
    for (int t = 0; t < 3; t++)
    {
        EXPECT_EQ(normal.terms[t].femDerivative, derivatives[t]);
        EXPECT_EQ(normal.terms[t].constraintDerivative, 0u);
        // Terms come in rising order of derivative index, 1, 2, 4, while components 0, 1, 2 use 4,
        // 2, 1. Term 0 therefore belongs to component 2, and term t to component 2 - t.
        EXPECT_EQ(normal.terms[t].componentWeights, (Pairs{{2 - t, 1.}}));
    }

    // A negative weight is a term like any other.
    FEMIntegrator::ScalarConstraint<Pack<7, 7, 7>, P0, P0, P0> box({-2.});
    box.depth = 1;
    box.init();
    ASSERT_EQ(box.terms.size(), 1u);
    EXPECT_EQ(box.terms[0].componentWeights, (Pairs{{0, -2.}}));
    const int cell[3] = {0, 1, 0};
    FEMIntegrator::ScalarConstraint<Pack<7, 7, 7>, P0, P0, P0> unit({1.});
    unit.depth = 1;
    unit.init();
    // Multiplying by -2 is exact in floating point, so equality can be asked for; the next check
    // rules out that both sides are merely 0.
    EXPECT_EQ(box.sameDepthIntegral(cell, cell)[0], -2 * unit.sameDepthIntegral(cell, cell)[0]);
    EXPECT_NE(unit.sameDepthIntegral(cell, cell)[0], 0.);
}

TEST(Constraint, WeightsTakeEffectAtTheNextInit)
{
    SystemConstraint3 constraint({1.});
    constraint.depth = 3;
    constraint.init();
    const int off[3] = {4, 4, 4};
    const double valueTerm = constraint.sameDepthIntegral(off, off)[0];
    EXPECT_GT(valueTerm, 0.);
    constraint.weights[0][0][0] = 2;
    // Changing a weight leaves the prepared terms alone, so the old result comes back until init
    // runs again.
    EXPECT_EQ(constraint.sameDepthIntegral(off, off)[0], valueTerm);
    constraint.init();
    EXPECT_EQ(constraint.sameDepthIntegral(off, off)[0], 2 * valueTerm);
}

TEST(Constraint, RaisesForAnUndefinedIntegrationType)
{
    SystemConstraint3 constraint({0., 1.});
    constraint.depth = 2;
    constraint.init();
    const int off[3] = {1, 2, 1};
    // Caught by hand so that the message can be checked as well as the type. If nothing is thrown,
    // FAIL ends the test.
    try
    {
        constraint._integrateTerms(3, off, off);
        FAIL() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Undefined integration type"), std::string::npos) << e.what();
    }
    // Without terms nothing is integrated, so no type is looked at.
    SystemConstraint3 empty({});
    empty.depth = 2;
    empty.init();
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_EQ(empty._integrateTerms(3, off, off)[0], 0.);
    EXPECT_EQ(empty.sameDepthIntegral(off, off)[0], 0.);
}

TEST(System, VanishesOnConstantsExactlyWithoutAValueTerm)
{
    struct Case
    {
        std::initializer_list<double> list;
        bool vanishes;
    };
    // Only the value weight decides, since derivatives of a constant are 0. In the last case the
    // third entry has no matching order and changes nothing.
    const Case cases[] = {{{0., 1.}, true}, {{}, true}, {{1., 1.}, false}, {{0.5}, false}, {{0., 0., 1.}, true}};
    for (const Case &c : cases)
    {
        FEMIntegrator::System<Pack<6, 6, 6>, P1> system(c.list);
        EXPECT_EQ(system.vanishesOnConstants(), c.vanishes) << c.list.size();
    }
}

TEST(System, HandsOutTheSolutionsRestrictionProlongation)
{
    FEMIntegrator::System<Pack<5, 5, 5>, P1> system({0., 1.});
    BaseFEMIntegrator::System<Pack<1, 1, 1>> &base = system;
    // Comparing addresses shows that the base class hands out the member itself and not a copy, so
    // a depth set through it reaches the system's own object.
    EXPECT_EQ(&base.restrictionProlongation(), &system.constraint.femProlongation);
    // Its depth is the caller's to set; the system's init leaves it alone.
    base.restrictionProlongation().depth = 3;
    system.depth = 1;
    system.init();
    EXPECT_EQ(system.constraint.depth, 1);
    EXPECT_EQ(system.constraint.femProlongation.depth, 3);
}
} // namespace
} // namespace Velmora
