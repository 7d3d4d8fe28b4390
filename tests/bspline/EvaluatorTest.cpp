#include "bspline/BSplineEvaluationData.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Velmora
{
namespace
{
using Testing::ForEachBSplineSignature;

template <unsigned int Sig, unsigned int D>
using CenterEvaluator = typename BSplineEvaluationData<Sig>::template CenterEvaluator<D>::Evaluator;
template <unsigned int Sig, unsigned int D>
using CenterChildEvaluator = typename BSplineEvaluationData<Sig>::template CenterEvaluator<D>::ChildEvaluator;
template <unsigned int Sig, unsigned int D>
using CornerEvaluator = typename BSplineEvaluationData<Sig>::template CornerEvaluator<D>::Evaluator;
template <unsigned int Sig, unsigned int D>
using CornerChildEvaluator = typename BSplineEvaluationData<Sig>::template CornerEvaluator<D>::ChildEvaluator;

TEST(CornerEvaluator, SamplesTheHatAndAveragesItsSlopes)
{
    CornerEvaluator<3, 0> values;
    values.set(2);
    EXPECT_EQ(values.value(2, 1, 0), 0);
    EXPECT_EQ(values.value(2, 2, 0), 1);
    EXPECT_EQ(values.value(2, 3, 0), 0);
    EXPECT_EQ(values.value(2, 4, 0), 0); // outside the window
    EXPECT_EQ(values.value(5, 4, 0), 0); // offset 5 is not valid at depth 2

    CornerEvaluator<3, 1> slopes;
    slopes.set(2);
    EXPECT_DOUBLE_EQ(slopes.value(2, 2, 1), 0);  // mean of +4 and -4
    EXPECT_DOUBLE_EQ(slopes.value(2, 1, 1), 2);  // half of +4
    EXPECT_DOUBLE_EQ(slopes.value(2, 3, 1), -2); // half of -4
    EXPECT_DOUBLE_EQ(slopes.value(2, 2, 0), 1);
    EXPECT_DOUBLE_EQ(slopes.value(0, 0, 1), -2); // the end hat: half of its inner slope
    EXPECT_DOUBLE_EQ(slopes.value(4, 4, 1), 2);
}

TEST(Evaluators, BoundaryCasesOfTheOffsets)
{
    struct Case
    {
        int res, offset, expected;
    };
    for (const Case &c : std::vector<Case>{{1, -1, 0}, {1, 0, 1}, {1, 1, 4}, {2, 1, 3}, {2, 2, 4}, {8, 3, 2}})
        EXPECT_EQ(BSplineEvaluationData<6>::BoundaryCase(c.res, c.offset), c.expected)
            << "res " << c.res << ", offset " << c.offset;
    EXPECT_EQ(BSplineEvaluationData<7>::BoundaryCase(1, 0), 0); // low case first, not the high case 2
    EXPECT_EQ(BSplineEvaluationData<3>::BoundaryCase(1, 1), 2);
    EXPECT_EQ(BSplineEvaluationData<4>::BoundaryCase(8, 7), 0);
    EXPECT_EQ(BSplineEvaluationData<3>::Cases, 3);
    EXPECT_EQ(BSplineEvaluationData<4>::Cases, 1);
    EXPECT_EQ(BSplineEvaluationData<6>::Cases, 5);
    EXPECT_EQ(BSplineEvaluationData<8>::Cases, 3);
}

TEST(Evaluators, QueriesOutsideTheRangesGiveZero)
{
    // Signature 4 has no valid offset at depth 0.
    CornerEvaluator<4, 1> corner;
    CenterEvaluator<4, 1> center;
    corner.set(0), center.set(0);
    for (int f = -1; f <= 2; f++)
        for (int c = -1; c <= 2; c++)
            for (int d = 0; d <= 1; d++)
            {
                EXPECT_EQ(corner.value(f, c, d), 0);
                EXPECT_EQ(center.value(f, c, d), 0);
            }

    // A centre query at cIdx = res is outside the cells; a corner query there is the last corner.
    CenterEvaluator<5, 0> centers;
    CornerEvaluator<5, 0> corners;
    centers.set(3), corners.set(3);
    EXPECT_EQ(centers.value(8, 8, 0), 0);
    EXPECT_EQ(corners.value(8, 8, 0), 1);

    // Child evaluators answer the child indices of depth + 1 only.
    CenterChildEvaluator<8, 0> childCenters;
    CornerChildEvaluator<8, 0> childCorners;
    childCenters.set(2), childCorners.set(2);
    EXPECT_GT(childCenters.value(3, 7, 0), 0);
    EXPECT_EQ(childCenters.value(3, 8, 0), 0);
    EXPECT_GT(childCorners.value(3, 7, 0), 0);
    EXPECT_GT(childCorners.value(3, 8, 0), 0); // the Neumann end function is 1 at x = 1
    EXPECT_EQ(childCorners.value(3, 9, 0), 0);
    EXPECT_EQ(childCenters.value(0, -1, 0), 0);

    // A default-constructed evaluator answers 0 everywhere.
    const CornerChildEvaluator<6, 1> unset;
    for (int f = -1; f <= 2; f++)
        for (int c = 0; c <= 2; c++)
        {
            EXPECT_EQ(unset.value(f, c, 0), 0);
            EXPECT_EQ(unset.value(f, c, 1), 0);
        }
}

TEST(Evaluators, InteriorOffsetsAreTranslatesOfOffsetOne)
{
    CornerChildEvaluator<7, 1> e;
    e.set(4);
    for (int f = 2; f <= 13; f++)
        for (int w = -2; w <= 4; w++)
            for (int d = 0; d <= 1; d++) EXPECT_EQ(e.value(f, 2 * f + w, d), e.value(1, 2 + w, d));
}

TEST(Evaluators, AreUsableThroughTheirAbstractBases)
{
    std::unique_ptr<EvaluationData::CornerEvaluator> corner(new CornerEvaluator<6, 0>());
    std::unique_ptr<EvaluationData::CenterEvaluator> center(new CenterEvaluator<6, 0>());
    corner->set(3), center->set(3);
    EXPECT_DOUBLE_EQ(corner->value(4, 4, 0), 0.5);
    EXPECT_DOUBLE_EQ(center->value(4, 4, 0), 0.75);
    EXPECT_DOUBLE_EQ(center->value(4, 3, 0), 0.125);
}

TEST(Evaluators, RejectDepthsWhoseSamplesOverflow)
{
    CenterEvaluator<3, 0> own;
    CornerChildEvaluator<3, 0> child;
    EXPECT_THROW(own.set(-1), Exception);
    EXPECT_THROW(own.set(31), Exception);
    EXPECT_THROW(child.set(30), Exception);
}

// The boundary cases and the windows of the four kinds per signature, windows as relative positions, first and last
// inclusive: centre (cell - offset), corner (corner - offset), child centre (child cell - 2 offset), child corner
// (child corner - 2 offset).
struct Window
{
    int first, last;
    int length() const { return last - first + 1; }
};
struct Shape
{
    unsigned int sig;
    int cases;
    Window center, corner, childCenter, childCorner;
};
constexpr Shape Shapes[] = {
    {3, 3, {-1, 0}, {-1, 1}, {-2, 1}, {-2, 2}}, // degree 1, free
    {4, 1, {-1, 0}, {-1, 1}, {-2, 1}, {-2, 2}}, // degree 1, Dirichlet
    {5, 3, {-1, 0}, {-1, 1}, {-2, 1}, {-2, 2}}, // degree 1, Neumann
    {6, 5, {-1, 1}, {-1, 2}, {-2, 3}, {-2, 4}}, // degree 2, free
    {7, 3, {-1, 1}, {-1, 2}, {-2, 3}, {-2, 4}}, // degree 2, Dirichlet
    {8, 3, {-1, 1}, {-1, 2}, {-2, 3}, {-2, 4}}, // degree 2, Neumann
};

const Shape &ShapeOf(unsigned int sig)
{
    for (const Shape &shape : Shapes)
        if (shape.sig == sig) return shape;
    ADD_FAILURE() << "no shape for signature " << sig;
    return Shapes[0];
}

template <bool Corner, bool Child> Window WindowOf(unsigned int sig)
{
    const Shape &s = ShapeOf(sig);
    return Corner ? (Child ? s.childCorner : s.corner) : (Child ? s.childCenter : s.center);
}

// A table holds one entry per derivative, boundary case and window position, and nothing else.
template <unsigned int Sig, bool Corner, bool Child, typename Evaluator, unsigned int D> void ExpectTableShape()
{
    const size_t entries = size_t(D + 1) * size_t(ShapeOf(Sig).cases) * size_t(WindowOf<Corner, Child>(Sig).length());
    EXPECT_EQ(sizeof(Evaluator::table), entries * sizeof(double))
        << "signature " << Sig << (Corner ? " corner" : " centre") << (Child ? " child" : "") << ", D " << D;
}

TEST(Evaluators, TablesHoldOneEntryPerDerivativeCaseAndWindowPosition)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            ExpectTableShape<Sig, false, false, CenterEvaluator<Sig, 0>, 0>();
            ExpectTableShape<Sig, false, false, CenterEvaluator<Sig, 1>, 1>();
            ExpectTableShape<Sig, true, false, CornerEvaluator<Sig, 0>, 0>();
            ExpectTableShape<Sig, true, false, CornerEvaluator<Sig, 1>, 1>();
            ExpectTableShape<Sig, false, true, CenterChildEvaluator<Sig, 0>, 0>();
            ExpectTableShape<Sig, false, true, CenterChildEvaluator<Sig, 1>, 1>();
            ExpectTableShape<Sig, true, true, CornerChildEvaluator<Sig, 0>, 0>();
            ExpectTableShape<Sig, true, true, CornerChildEvaluator<Sig, 1>, 1>();
        });
    // The largest: signature 6, child corners, D = 1, 2 x 5 x 7 values.
    EXPECT_EQ(sizeof(CornerChildEvaluator<6, 1>::table), 70 * sizeof(double));
}

// Every look-up of every kind equals the direct value at the sample position, for every depth 0 .. 10: the value
// and first derivative at centres, and at corners the derivative (mean of the slopes on both sides for degree 1).
// Offsets run beyond the valid range and positions beyond the window, where the look-up must give 0. The D = 0
// evaluator must hold the value part of the D = 1 evaluator.
template <unsigned int Sig, bool Corner, bool Child, typename Values, typename ValuesAndSlopes>
void CheckEvaluatorKind()
{
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    const Window window = WindowOf<Corner, Child>(Sig);
    for (int depth = 0; depth <= 10; depth++)
    {
        Values values;
        ValuesAndSlopes slopes;
        values.set(depth), slopes.set(depth);
        const int res = 1 << depth;
        const double sampleRes = Child ? 2. * res : res;
        const double h = 0.5 / sampleRes;
        const double tolerance = Testing::PieceTolerance(Degree, res);
        for (int f = FEMSignature<Sig>::OffsetBegin(depth) - 2; f < FEMSignature<Sig>::OffsetEnd(depth) + 2; f++)
        {
            const int base = Child ? 2 * f : f;
            for (int c = base + window.first - 2; c <= base + window.last + 2; c++)
            {
                const double x = Corner ? c / sampleRes : (c + 0.5) / sampleRes;
                const bool inWindow = c - base >= window.first && c - base <= window.last;
                const double value = inWindow ? BSplineEvaluationData<Sig>::splineValue(depth, f, x, 0) : 0;
                double slope = 0;
                if (inWindow && Corner && Degree == 1)
                    slope = 0.5 * (BSplineEvaluationData<Sig>::splineValue(depth, f, x - h, 1) +
                                   BSplineEvaluationData<Sig>::splineValue(depth, f, x + h, 1));
                else if (inWindow)
                    slope = BSplineEvaluationData<Sig>::splineValue(depth, f, x, 1);
                ASSERT_NEAR(slopes.value(f, c, 0), value, tolerance)
                    << "signature " << Sig << ", depth " << depth << ", offset " << f << ", index " << c;
                ASSERT_NEAR(slopes.value(f, c, 1), slope, tolerance * res)
                    << "signature " << Sig << ", depth " << depth << ", offset " << f << ", index " << c;
                ASSERT_EQ(values.value(f, c, 0), slopes.value(f, c, 0));
                if (!inWindow)
                {
                    ASSERT_EQ(slopes.value(f, c, 0), 0);
                    ASSERT_EQ(slopes.value(f, c, 1), 0);
                }
            }
            // Far outside the window.
            for (int c : {base - 20, base + 20, -1000, 1 << 30})
            {
                ASSERT_EQ(slopes.value(f, c, 0), 0);
                ASSERT_EQ(slopes.value(f, c, 1), 0);
            }
        }
    }
}

TEST(CenterEvaluator, EveryLookUpEqualsTheDirectValue)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            CheckEvaluatorKind<Sig, false, false, CenterEvaluator<Sig, 0>, CenterEvaluator<Sig, 1>>();
        });
}

TEST(CenterChildEvaluator, EveryLookUpEqualsTheDirectValue)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            CheckEvaluatorKind<Sig, false, true, CenterChildEvaluator<Sig, 0>, CenterChildEvaluator<Sig, 1>>();
        });
}

TEST(CornerEvaluator, EveryLookUpEqualsTheDirectValue)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            CheckEvaluatorKind<Sig, true, false, CornerEvaluator<Sig, 0>, CornerEvaluator<Sig, 1>>();
        });
}

TEST(CornerChildEvaluator, EveryLookUpEqualsTheDirectValue)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            CheckEvaluatorKind<Sig, true, true, CornerChildEvaluator<Sig, 0>, CornerChildEvaluator<Sig, 1>>();
        });
}
} // namespace
} // namespace Velmora
