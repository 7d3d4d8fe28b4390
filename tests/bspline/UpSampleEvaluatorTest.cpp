/*
 * Tests the weights that write a parent B-spline as a sum of child B-splines one depth finer. An
 * evaluator is first given the parent's depth with set and then answers value(parent, child),
 * where the child offset counts at depth + 1. Known weights come from a table. A sweep then
 * compares look-ups with separately built weights and, for degrees 1 and 2, checks that the
 * weighted children add up to the parent. Invalid offsets and children outside the parent's window
 * must give 0, so callers can sum over a window without clipping it.
 */
#include "bspline/BSplineEvaluationData.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace Velmora
{
namespace
{
// The depth is the parent's. For signature 7 at depth 2, parents run from 0 to 3 and children from
// 0 to 7, so child 8 expects 0.
struct UpSampleCase
{
    unsigned int sig;
    int depth, parent, child;
    double expected;
};

double UpSampleValue(unsigned int sig, int depth, int parent, int child)
{
    // The evaluators are unrelated types, so a generic lambda does the shared work. It must call
    // set before value, because an unset evaluator answers 0.
    auto value = [&](auto evaluator)
    {
        evaluator.set(depth);
        return evaluator.value(parent, child);
    };
    switch (sig)
    {
    case 0:
        return value(BSplineEvaluationData<0>::UpSampleEvaluator());
    case 3:
        return value(BSplineEvaluationData<3>::UpSampleEvaluator());
    case 4:
        return value(BSplineEvaluationData<4>::UpSampleEvaluator());
    case 5:
        return value(BSplineEvaluationData<5>::UpSampleEvaluator());
    case 6:
        return value(BSplineEvaluationData<6>::UpSampleEvaluator());
    case 7:
        return value(BSplineEvaluationData<7>::UpSampleEvaluator());
    default:
        return value(BSplineEvaluationData<8>::UpSampleEvaluator());
    }
}

TEST(UpSampleEvaluator, KnownWeights)
{
    // An interior quadratic has the weights 1/4, 3/4, 3/4, 1/4 on the children 2p - 1 to 2p + 2.
    // For parent 0 the child -1 is folded onto child 0: signature 7 subtracts it, 3/4 - 1/4 = 0.5,
    // and signature 8 adds it, 3/4 + 1/4 = 1. The weights are multiples of 1/4, so they compare
    // exactly.
    const std::vector<UpSampleCase> cases = {
        {3, 2, 0, 0, 1},    {3, 2, 0, 1, 0.5},    {3, 2, 0, -1, 0},   {3, 2, 4, 8, 1},    {3, 2, 4, 9, 0},
        {3, 2, 2, 2, 0},    {4, 0, 0, 0, 0},      {4, 0, 0, 1, 0},    {4, 0, 1, 1, 0},    {4, 1, 1, 1, 0.5},
        {4, 1, 1, 2, 1},    {4, 1, 1, 3, 0.5},    {4, 1, 1, 0, 0},    {5, 0, 0, 0, 1},    {5, 0, 0, 1, 0.5},
        {5, 0, 1, 2, 1},    {7, 2, 0, 0, 0.5},    {7, 2, 0, 1, 0.75}, {7, 2, 0, 2, 0.25}, {7, 2, 0, -1, 0},
        {7, 2, 3, 5, 0.25}, {7, 2, 3, 6, 0.75},   {7, 2, 3, 7, 0.5},  {7, 2, 3, 8, 0},    {7, 2, 1, 1, 0.25},
        {7, 2, 1, 4, 0.25}, {8, 2, 0, 0, 1},      {8, 2, 3, 7, 1},    {8, 2, 1, 1, 0.25}, {8, 2, 1, 2, 0.75},
        {8, 2, 1, 3, 0.75}, {8, 2, 1, 4, 0.25},   {7, 0, 0, 0, 0.5},  {7, 0, 0, 1, 0.5},  {8, 0, 0, 0, 1},
        {8, 0, 0, 1, 1},    {6, 0, -1, -1, 0.75}, {6, 0, -1, -2, 0},  {6, 0, 1, 2, 0.75}, {6, 3, 4, 7, 0.25},
        {0, 3, 5, 10, 1},   {0, 3, 5, 11, 1},     {0, 3, 5, 12, 0},   {0, 3, 5, 9, 0},    {0, 3, 8, 16, 0},
        {0, 0, 0, 1, 1},
    };
    for (const UpSampleCase &c : cases)
        EXPECT_EQ(UpSampleValue(c.sig, c.depth, c.parent, c.child), c.expected)
            << "signature " << c.sig << ", depth " << c.depth << ", parent " << c.parent << ", child " << c.child;
}

TEST(UpSampleEvaluator, UnsetEvaluatorAndDepthLimits)
{
    const BSplineEvaluationData<8>::UpSampleEvaluator unset;
    // Once set to depth 0, both of these pairs have the weight 1, so the 0 comes from the missing
    // set.
    EXPECT_EQ(unset.value(0, 0), 0);
    EXPECT_EQ(unset.value(0, 1), 0);
    BSplineEvaluationData<5>::UpSampleEvaluator e;
    // A resolution of 2^30 still fits a 32-bit int, but the children at depth 31 would need 2^31.
    EXPECT_THROW(e.set(30), Exception);
    EXPECT_THROW(e.set(-1), Exception);
}

// Every look-up equals the two-scale weight (folded integer weights over 2^degree for the boundary signatures,
// binomial weights for the free ones), with 0 for invalid offsets and pairs outside the window; and the weights
// reproduce each valid parent from its children at sample points (the direct two-scale relation).
template <unsigned int Sig> void CheckUpSampleEvaluator()
{
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    using Evaluator = typename BSplineEvaluationData<Sig>::UpSampleEvaluator;
    for (int depth = 0; depth <= 10; depth++)
    {
        Evaluator e;
        e.set(depth);
        // Two offsets beyond each end are included to test invalid parents.
        for (int p = FEMSignature<Sig>::OffsetBegin(depth) - 2; p < FEMSignature<Sig>::OffsetEnd(depth) + 2; p++)
        {
            const bool validParent = FEMSignature<Sig>::IsValidOffset(depth, p);
            // One weight per child of the window: two for degree 0, three for degree 1, four for
            // degree 2. They stay zero for an invalid parent of a boundary signature.
            double weights[Degree + 2] = {};
            if constexpr (Sig == 0)
                weights[0] = weights[1] = 1;
            else if constexpr (Sig == 3)
                weights[0] = 0.5, weights[1] = 1, weights[2] = 0.5;
            else if constexpr (Sig == 6)
                weights[0] = 0.25, weights[1] = 0.75, weights[2] = 0.75, weights[3] = 0.25;
            else if (validParent)
            {
                // The integer weights are scaled by 2^Degree, so a 3 for a quadratic stands for
                // 3/4. They are requested for valid parents only.
                int w[Degree + 2];
                BSplineEvaluationData<Sig>::upSampleWeights(depth, p, w);
                for (unsigned int k = 0; k < Degree + 2; k++) weights[k] = w[k] / static_cast<double>(1 << Degree);
            }
            // The window begins at child 2p for degree 0 and at 2p - 1 otherwise. For signature 6,
            // parent 4 and child 7 give k = -1, which is weights[0] = 0.25.
            constexpr int kBegin = Degree == 0 ? 0 : -1;
            for (int c = 2 * p - 4; c <= 2 * p + 5; c++)
            {
                const int k = c - 2 * p;
                const bool inWindow = k >= kBegin && k < kBegin + static_cast<int>(Degree) + 2;
                const double expected = validParent && inWindow && FEMSignature<Sig>::IsValidOffset(depth + 1, c)
                                            ? weights[k - kBegin]
                                            : 0.;
                // A failed ASSERT returns from this function, so a signature stops at its first
                // mismatch instead of flooding the output.
                ASSERT_EQ(e.value(p, c), expected)
                    << "signature " << Sig << ", depth " << depth << ", parent " << p << ", child " << c;
            }
            // The child range summed below ends at 2p + Degree, which suits degrees 1 and 2; for
            // degree 0 it would miss child 2p + 1.
            if constexpr (Sig != 0)
            {
                // This comes after the look-ups, so invalid parents and deep levels skip only the
                // summation.
                if (!validParent || depth > 6) continue;
                const int fineRes = 2 << depth;
                for (int s = 0; s <= 4 * fineRes; s++)
                {
                    const double x = s / (4. * fineRes);
                    double sum = 0;
                    // No clipping to valid children is needed, since the look-up gives 0 for the
                    // others.
                    for (int c = 2 * p - 1; c <= 2 * p + static_cast<int>(Degree); c++)
                        sum += e.value(p, c) * BSplineEvaluationData<Sig>::splineValue(depth + 1, c, x, 0);
                    ASSERT_NEAR(sum, BSplineEvaluationData<Sig>::splineValue(depth, p, x, 0),
                                Testing::PieceTolerance(Degree, fineRes))
                        << "signature " << Sig << ", depth " << depth << ", parent " << p << ", x " << x;
                }
            }
        }
    }
}

TEST(UpSampleEvaluator, EveryLookUpEqualsTheWeight)
{
    Testing::ForEachSignature<0, 3, 4, 5, 6, 7, 8>([](auto sig) { CheckUpSampleEvaluator<decltype(sig)::value>(); });
}

TEST(UpSampleEvaluator, FreeAndNeumannDegreeOneAgree)
{
    for (int depth = 0; depth <= 5; depth++)
    {
        BSplineEvaluationData<3>::UpSampleEvaluator free;
        BSplineEvaluationData<5>::UpSampleEvaluator neumann;
        free.set(depth), neumann.set(depth);
        // Parents -1 and res + 1 are invalid for both signatures, and the child range is one wider
        // than the window on each side, so the zeros are compared as well.
        for (int p = -1; p <= (1 << depth) + 1; p++)
            for (int c = 2 * p - 2; c <= 2 * p + 2; c++) EXPECT_EQ(free.value(p, c), neumann.value(p, c));
    }
}
} // namespace
} // namespace Velmora
