/*
 * Pins down the arithmetic of polynomials whose entry p[i] is the coefficient of t^i: shifts,
 * integrals, real roots, products and the quadratic B-spline pieces. The inputs are small enough
 * to work out by hand. Coefficients are compared exactly, while evaluated values and most
 * integrals get a rounding allowance.
 */
#include "bspline/PiecePolynomial.h"

#include <gtest/gtest.h>

#include <vector>

namespace Velmora
{
namespace
{
PiecePolynomial<2> Quadratic(double c0, double c1, double c2)
{
    PiecePolynomial<2> p;
    p[0] = c0, p[1] = c1, p[2] = c2;
    return p;
}

TEST(PiecePolynomial, ShiftMovesThePolynomialTowardsLargerT)
{
    // Expanding (t - 1)^2 gives 1 - 2t + t^2, so the argument is subtracted from t; shifting the
    // other way would make q[1] +2.
    const PiecePolynomial<2> q = Quadratic(0, 0, 1).shift(1);
    EXPECT_EQ(q[0], 1);
    EXPECT_EQ(q[1], -2);
    EXPECT_EQ(q[2], 1);

    const PiecePolynomial<2> p = Quadratic(0.5, -1.25, 3);
    for (double x : {-2.5, 0.125, 3.0})
    {
        const PiecePolynomial<2> s = p.shift(x);
        for (double t : {-1.0, 0.0, 0.75, 2.0}) EXPECT_NEAR(s(t), p(t - x), 1e-12);
    }
    PiecePolynomial<1> line;
    line[0] = 1, line[1] = -1;
    const PiecePolynomial<1> moved = line.shift(0.5);
    EXPECT_EQ(moved[0], 1.5);
    EXPECT_EQ(moved[1], -1);
}

TEST(PiecePolynomial, UnitBSplinePiecesAreTheQuadraticPieces)
{
    const std::vector<std::vector<double>> expected = {{0.5, -1, 0.5}, {0.5, 1, -1}, {0, 0, 0.5}};
    for (int m = 0; m < 3; m++)
    {
        const PiecePolynomial<2> p = PiecePolynomial<2>::unitBSplinePiece(m);
        for (int i = 0; i < 3; i++) EXPECT_EQ(p[i], expected[m][i]) << "piece " << m << ", coefficient " << i;
    }
    // The three pieces sum to one everywhere, and their integrals over [0, 1] sum to one.
    double integral = 0;
    for (int m = 0; m < 3; m++) integral += PiecePolynomial<2>::unitBSplinePiece(m).integral(0, 1);
    EXPECT_DOUBLE_EQ(integral, 1);
    for (double t : {0.0, 0.3, 1.0})
    {
        double sum = 0;
        // The coefficients cancel power by power: 0.5 + 0.5 + 0 for the constant, -1 + 1 + 0 for t
        // and 0.5 - 1 + 0.5 for t^2.
        for (int m = 0; m < 3; m++) sum += PiecePolynomial<2>::unitBSplinePiece(m)(t);
        EXPECT_DOUBLE_EQ(sum, 1);
    }
}

TEST(PiecePolynomial, IntegralOverIntervals)
{
    EXPECT_DOUBLE_EQ(Quadratic(0.5, -1, 0.5).integral(0, 1), 1. / 6);
    EXPECT_DOUBLE_EQ(Quadratic(0, 0, 1).integral(-1, 2), 3);
    PiecePolynomial<3> cubic;
    // The antiderivative of 1 + 4t^3 is t + t^4, which gives 0.5 + 0.5^4 on [0, 0.5].
    cubic[3] = 4, cubic[0] = 1;
    EXPECT_DOUBLE_EQ(cubic.integral(0, 0.5), 0.5 + 0.0625);
    EXPECT_EQ(cubic.integral(0.25, 0.25), 0);
}

TEST(PiecePolynomial, RealRootsOfQuadratics)
{
    struct Case
    {
        PiecePolynomial<2> p;
        double value, tolerance;
        std::vector<double> roots;
    };
    const std::vector<Case> cases = {
        {Quadratic(-1, 0, 1), 0, 0, {-1, 1}},       // t^2 - 1, in candidate order
        {Quadratic(1, 0, 1), 0, 0, {}},             // t^2 + 1: complex pair
        {Quadratic(0.25, -1, 1), 0, 0, {0.5, 0.5}}, // (t - 0.5)^2: double root twice
        {Quadratic(0, 2, 0), 1, 0, {0.5}},          // linear 2t = 1
        {Quadratic(3, 0, 0), 3, 0, {}},             // constant, whatever the value
        {Quadratic(2, 0, 1), 3, 0, {-1, 1}},        // t^2 + 2 = 3
        {Quadratic(0, 1, 1e-9), 0.5, 1e-6, {0.5}},  // negligible quadratic term
        {Quadratic(1e-9, 1e-9, 1e-9), 0, 1e-6, {}},
    };
    for (const Case &c : cases)
    {
        // No case has -7 as a root, so a slot that still holds it was left untouched.
        double roots[2] = {-7, -7};
        const int count = c.p.realRoots(c.value, roots, c.tolerance);
        // This must stop the test on a mismatch, because the loop below indexes c.roots with
        // count.
        ASSERT_EQ(count, static_cast<int>(c.roots.size()))
            << c.p[0] << " + " << c.p[1] << " t + " << c.p[2] << " t^2 = " << c.value;
        for (int i = 0; i < count; i++) EXPECT_DOUBLE_EQ(roots[i], c.roots[i]);
        for (int i = count; i < 2; i++) EXPECT_EQ(roots[i], -7) << "slot " << i << " written";
    }
}

TEST(PiecePolynomial, ProductMultipliesCoefficients)
{
    // (1 + t)(1 - t + 2t^2) = 1 + t^2 + 2t^3: the t terms cancel, and the t^4 entry stays 0
    // because the first factor has no square term.
    const PiecePolynomial<4> p = Quadratic(1, 1, 0) * Quadratic(1, -1, 2);
    const double expected[] = {1, 0, 1, 2, 0};
    for (int i = 0; i <= 4; i++) EXPECT_EQ(p[i], expected[i]);
}
} // namespace
} // namespace Velmora
