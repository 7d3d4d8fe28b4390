/*
 * Pins down BSplineEvaluationData::splineValue by tabulated values, by zeros outside the unit
 * interval, by sums over all offsets at a point and by comparison with exact cell coefficients; a
 * last test covers arguments that must throw. The signature is a template argument, so SplineValue
 * maps a run-time number to it for the table, while the sweeps receive it as a type from
 * ForEachBSplineSignature. Sweeps over offsets run from OffsetBegin(depth) up to, but not
 * including, OffsetEnd(depth). Derivatives are taken in x, not in the cell coordinate, so each
 * order brings a factor 2^depth.
 */
#include "bspline/BSplineEvaluationData.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace Velmora
{
namespace
{
using Testing::ForEachBSplineSignature;

// Each case instantiates its own evaluator, since the signature must be known at compile time. A
// new signature in the table needs a case here too.
double SplineValue(unsigned int sig, unsigned int depth, int offset, double x, int derivative)
{
    switch (sig)
    {
    case 3:
        return BSplineEvaluationData<3>::splineValue(depth, offset, x, derivative);
    case 4:
        return BSplineEvaluationData<4>::splineValue(depth, offset, x, derivative);
    case 5:
        return BSplineEvaluationData<5>::splineValue(depth, offset, x, derivative);
    case 6:
        return BSplineEvaluationData<6>::splineValue(depth, offset, x, derivative);
    case 7:
        return BSplineEvaluationData<7>::splineValue(depth, offset, x, derivative);
    // Any number not listed above ends up at signature 8, so a mistyped signature in a case is not
    // reported as such.
    default:
        return BSplineEvaluationData<8>::splineValue(depth, offset, x, derivative);
    }
}

struct ValueCase
{
    unsigned int sig, depth;
    int offset;
    double x;
    // Signed, because the order -1 is among the cases and must give 0.
    int derivative;
    double expected;
};

TEST(SplineValue, KnownValuesAndDerivatives)
{
    // Only the rows at depth 3 may use this; the rows at depth 2 write their slope out as 4.
    const double res = 8; // depth 3
    // The second derivative of an interior quadratic is 1, -2 and 1 in cell coordinates on its
    // three cells. Two derivatives in x multiply that by res^2 = 64, so the middle cell gives
    // -128. At a node the cell on the right decides, except at x = 1, which has no cell to its
    // right.
    const std::vector<ValueCase> cases = {
        // x = 1 belongs to the last cell; the first derivative there is that cell's slope.
        {3, 2, 4, 1.0, 0, 1},
        {3, 2, 4, 1.0, 1, 4},
        {3, 2, 0, 0.0, 1, -4},
        {3, 2, 0, 0.0, 0, 1},
        // At its own node a hat takes the slope of the cell on the right.
        {3, 3, 3, 3 / res, 0, 1},
        {3, 3, 3, 3 / res, 1, -res},
        {5, 3, 3, 3 / res, 1, -res},
        {4, 3, 3, 2.5 / res, 1, res},
        // Signature 6 at offset -1: (1 - t)^2 / 2 on cell 0; offset res mirrors it on the last cell.
        {6, 3, -1, 0.0, 0, 0.5},
        {6, 3, -1, 0.25 / res, 0, 0.75 * 0.75 / 2},
        {6, 3, -1, 0.0, 1, -res},
        {6, 3, 8, 1.0, 0, 0.5},
        {6, 3, 8, 1 - 0.25 / res, 0, 0.75 * 0.75 / 2},
        // Neumann and Dirichlet at offset 0.
        {8, 3, 0, 0.0, 0, 1},
        {8, 3, 0, 0.0, 1, 0},
        {7, 3, 0, 0.0, 0, 0},
        {7, 3, 0, 0.0, 1, 2 * res},
        {7, 3, 7, 1.0, 1, -2 * res},
        // Second derivatives of a free interior quadratic on the three cells of its support.
        {6, 3, 4, 3.5 / res, 2, res * res},
        {6, 3, 4, 4.5 / res, 2, -2 * res * res},
        {6, 3, 4, 5.5 / res, 2, res * res},
        {6, 3, 4, 4.5 / res, 0, 0.75},
        // Depth 0: the Neumann quadratic is the constant 1, the Dirichlet one 2x - 2x^2.
        {8, 0, 0, 0.3, 0, 1},
        {7, 0, 0, 0.5, 0, 0.5},
        {7, 0, 0, 0.25, 1, 1},
        // Offsets that are not valid at the depth.
        {4, 3, 0, 0.0, 0, 0},
        {4, 3, 8, 1.0, 0, 0},
        {4, 0, 1, 1.0, 0, 0},
        {7, 3, 8, 1.0, 0, 0},
        {8, 3, 8, 1.0, 0, 0},
        {8, 3, -1, 0.0, 0, 0},
        {6, 3, -2, 0.0, 0, 0},
        {6, 3, 9, 1.0, 0, 0},
        // Outside the support, and derivative orders outside 0 .. degree.
        {6, 3, 4, 6.5 / res, 0, 0},
        {3, 3, 4, 4.5 / res, -1, 0},
        {3, 3, 4, 4.5 / res, 2, 0},
        {6, 3, 4, 4.5 / res, 3, 0},
    };
    // The tolerance is absolute, although the expected values reach 128 in size.
    for (const ValueCase &c : cases)
        EXPECT_NEAR(SplineValue(c.sig, c.depth, c.offset, c.x, c.derivative), c.expected, 1e-12)
            << "signature " << c.sig << ", depth " << c.depth << ", offset " << c.offset << ", x " << c.x
            << ", derivative " << c.derivative;
}

TEST(SplineValue, VanishesJustOutsideTheUnitInterval)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            // At depth 0 there is a single cell, so a spline reaches both ends of the interval at
            // once; depth 4 has splines that touch neither end.
            for (unsigned int depth : {0u, 1u, 4u})
                for (int o = FEMSignature<Sig>::OffsetBegin(depth); o < FEMSignature<Sig>::OffsetEnd(depth); o++)
                    for (int d = 0; d <= static_cast<int>(FEMSignature<Sig>::Degree); d++)
                    {
                        // The comparison is exact: a polynomial piece carried on past the interval
                        // would give a small nonzero number here instead of 0.
                        EXPECT_EQ(BSplineEvaluationData<Sig>::splineValue(depth, o, -0.000001, d), 0);
                        EXPECT_EQ(BSplineEvaluationData<Sig>::splineValue(depth, o, 1.000001, d), 0);
                    }
            // NaN fails every ordered comparison, so a check that only turns away x < 0 and x > 1
            // would let it through to the polynomial.
            EXPECT_EQ(BSplineEvaluationData<Sig>::splineValue(2, 1, std::nan(""), 0), 0);
        });
}

TEST(SplineValue, BSplinesFormAPartitionOfUnityWhereTheBoundaryAllowsIt)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            // Dirichlet splines vanish at both ends, so their sum cannot be 1 there and is tested
            // at the two ends only. Inside it need not be 1 either: at depth 0 signature 7 has one
            // spline, 2x - 2x^2, which is 0.5 at x = 0.5.
            constexpr bool dirichlet = FEMSignature<Sig>::BType == BOUNDARY_DIRICHLET;
            for (unsigned int depth = 0; depth <= 6; depth++)
            {
                // With 64 steps, the samples at depth 6 are exactly the nodes, while at the lower
                // depths they also fall inside the cells.
                const int samples = 64;
                for (int s = 0; s <= samples; s++)
                {
                    const double x = static_cast<double>(s) / samples;
                    double sum = 0;
                    for (int o = FEMSignature<Sig>::OffsetBegin(depth); o < FEMSignature<Sig>::OffsetEnd(depth); o++)
                        sum += BSplineEvaluationData<Sig>::splineValue(depth, o, x, 0);
                    const double tolerance = Testing::PieceTolerance(FEMSignature<Sig>::Degree, 1 << depth);
                    if (!dirichlet)
                    {
                        EXPECT_NEAR(sum, 1, tolerance) << "signature " << Sig << ", depth " << depth;
                    }
                    else if (s == 0 || s == samples)
                    {
                        EXPECT_NEAR(sum, 0, tolerance) << "signature " << Sig << ", depth " << depth << ", x " << x;
                    }
                }
            }
        });
}

// The polynomial pieces agree with the exact integer cell form, value and derivatives, for every valid offset.
TEST(SplineValue, AgreesWithTheExactCellCoefficients)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
            for (unsigned int depth = 0; depth <= 7; depth++)
            {
                const int res = 1 << depth;
                for (int o = FEMSignature<Sig>::OffsetBegin(depth); o < FEMSignature<Sig>::OffsetEnd(depth); o++)
                {
                    // These coefficients belong to one spline of the level, given by the number of
                    // cells, the offset and the boundary type.
                    const SplineCellCoefficients<Degree> element(res, o, FEMSignature<Sig>::BType);
                    SplineCellCoefficients<Degree - 1> derivative;
                    element.differentiate(derivative);
                    const long long den = 8LL * res;
                    for (long long m = 0; m <= den; m++)
                    {
                        const double x = static_cast<double>(m) / den;
                        const double tolerance = Testing::PieceTolerance(Degree, res);
                        EXPECT_NEAR(BSplineEvaluationData<Sig>::splineValue(depth, o, x, 0),
                                    Testing::ExactValue(element, m, den).toDouble(), tolerance)
                            << "signature " << Sig << ", depth " << depth << ", offset " << o << ", x " << x;
                        // The differentiated coefficients refer to the cell coordinate, so the
                        // chain rule brings in res; the tolerance grows by the same factor. For
                        // degree 1 the slope jumps at the nodes, so both sides must also choose
                        // the same cell there.
                        EXPECT_NEAR(BSplineEvaluationData<Sig>::splineValue(depth, o, x, 1),
                                    res * Testing::ExactValue(derivative, m, den).toDouble(), tolerance * res)
                            << "signature " << Sig << ", depth " << depth << ", offset " << o << ", x " << x;
                    }
                }
            }
        });
}

TEST(SplineValue, RejectsDepthsWhoseResolutionOverflows)
{
    // Offset and x are ordinary values, which leaves the depth as the reason to throw: 2^31 does
    // not fit a 32-bit int.
    EXPECT_THROW(BSplineEvaluationData<3>::splineValue(31, 1, 0.5, 0), Exception);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_THROW((SplinePieces<6, 2>(40, 0)), Exception);
    // Here the first argument is the number of cells, not a depth, and zero cells must be refused.
    EXPECT_THROW(SplineCellCoefficients<2>(0, 0, BOUNDARY_FREE), Exception);
}
} // namespace
} // namespace Velmora
