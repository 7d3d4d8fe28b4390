/*
 * Checks integrals over [0, 1] of products of two basis functions or their derivatives against
 * hand-derived values, against quadrature of directly evaluated functions, and by comparing the
 * class's own routes with each other. An instance fixes the signature and derivative order of both
 * functions at compile time, and ForEachInstance runs one generic lambda over the whole set. Depth
 * and offset then place each function on a grid of 2^depth cells. Integrals scale with the cell
 * width to the power one minus the total derivative order, hence the res factors in expected
 * values and tolerances.
 */
#include "bspline/BSplineEvaluationData.h"
#include "bspline/BSplineProductIntegral.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
// Carries the four template arguments as a type, so that a generic lambda can receive an empty
// value and recover them through decltype. The constants must stay constexpr because the tests
// pass them on as template arguments.
template <unsigned int S1, unsigned int D1, unsigned int S2, unsigned int D2> struct Instance
{
    static constexpr unsigned int Sig1 = S1, Order1 = D1, Sig2 = S2, Order2 = D2;
    static double integrate(int depth1, int off1, int depth2, int off2)
    {
        return BSplineProductIntegral::integrate<S1, D1, S2, D2>(depth1, off1, depth2, off2);
    }
};

// Gives six instances per K: the four combinations of derivative orders for K with itself, then K
// with the box of signature 0 in both argument positions, since swapping the arguments is a
// separate instantiation.
template <unsigned int K, typename Function> void ForEachWithItself(Function f)
{
    f(Instance<K, 0, K, 0>{}), f(Instance<K, 0, K, 1>{}), f(Instance<K, 1, K, 0>{}), f(Instance<K, 1, K, 1>{});
    f(Instance<K, 0, 0, 0>{}), f(Instance<0, 0, K, 0>{});
}

// Gives four instances: K, differentiated or not, against an undifferentiated N, with each pair in
// both argument orders.
template <unsigned int K, unsigned int N, typename Function> void ForEachWithNormals(Function f)
{
    f(Instance<K, 1, N, 0>{}), f(Instance<K, 0, N, 0>{}), f(Instance<N, 0, K, 1>{}), f(Instance<N, 0, K, 0>{});
}

// The 54 instances the program uses.
template <typename Function> void ForEachInstance(Function f)
{
    // The total is 6 * 6 = 36 from the pairs with themselves, 3 * 4 = 12 from the next line of
    // pairs and 6 written out singly, which makes 54. Adding an instance also means changing the
    // count test.
    ForEachWithItself<3>(f), ForEachWithItself<4>(f), ForEachWithItself<5>(f);
    ForEachWithItself<6>(f), ForEachWithItself<7>(f), ForEachWithItself<8>(f);
    ForEachWithNormals<3, 6>(f), ForEachWithNormals<4, 8>(f), ForEachWithNormals<5, 7>(f);
    f(Instance<7, 1, 8, 0>{}), f(Instance<7, 0, 8, 0>{}), f(Instance<8, 0, 7, 1>{});
    f(Instance<8, 1, 7, 0>{}), f(Instance<8, 0, 7, 0>{}), f(Instance<7, 0, 8, 1>{});
}

TEST(BSplineProductIntegral, CoversTheFiftyFourInstances)
{
    int count = 0;
    // The functor is passed on by value, so the counter has to be captured by reference for all
    // copies to add to the same variable.
    ForEachInstance([&](auto) { count++; });
    EXPECT_EQ(count, 54);
}

TEST(BSplineProductIntegral, UnitCellProductsAreExact)
{
    // Each table needs (D1 + 1) * (D2 + 1) entries, one per pair of pieces, with the first
    // function's piece selecting the row. For (2,1) that is 3 rows of 2, and its entry 1/8 is the
    // integral of t^3 / 2 over the unit cell.
    double t10[2], t01[2], t20[3], t02[3], t11[4], t21[6], t12[6], t22[9], t00[1];
    BSplineProductIntegral::unitCellProducts<1, 0>(t10), BSplineProductIntegral::unitCellProducts<0, 1>(t01);
    BSplineProductIntegral::unitCellProducts<2, 0>(t20), BSplineProductIntegral::unitCellProducts<0, 2>(t02);
    BSplineProductIntegral::unitCellProducts<1, 1>(t11), BSplineProductIntegral::unitCellProducts<2, 1>(t21);
    BSplineProductIntegral::unitCellProducts<1, 2>(t12), BSplineProductIntegral::unitCellProducts<2, 2>(t22);
    BSplineProductIntegral::unitCellProducts<0, 0>(t00);
    struct Case
    {
        const char *name;
        const double *table;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"(0,0)", t00, {1}},
        {"(1,0)", t10, {1. / 2, 1. / 2}},
        {"(0,1)", t01, {1. / 2, 1. / 2}},
        {"(2,0)", t20, {1. / 6, 2. / 3, 1. / 6}},
        {"(0,2)", t02, {1. / 6, 2. / 3, 1. / 6}},
        {"(1,1)", t11, {1. / 3, 1. / 6, 1. / 6, 1. / 3}},
        {"(2,1)", t21, {1. / 8, 1. / 24, 1. / 3, 1. / 3, 1. / 24, 1. / 8}},
        {"(1,2)", t12, {1. / 8, 1. / 3, 1. / 24, 1. / 24, 1. / 3, 1. / 8}},
        {"(2,2)", t22, {1. / 20, 13. / 120, 1. / 120, 13. / 120, 9. / 20, 13. / 120, 1. / 120, 13. / 120, 1. / 20}},
    };
    for (const Case &c : cases)
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_DOUBLE_EQ(c.table[i], c.expected[i]) << c.name << " entry " << i;
}

struct IntegralCase
{
    std::string name;
    std::function<double()> integral;
    double expected;
};

TEST(BSplineProductIntegral, KnownExactValues)
{
    using I = BSplineProductIntegral;
    std::vector<IntegralCase> cases;
    for (int d : {2, 3, 5})
    {
        // Kept as a double so that quotients such as 2 / (3 * res) are not integer divisions that
        // give 0.
        const double res = 1 << d;
        const std::string at = " at depth " + std::to_string(d);
        // A hat squared integrates to 1/3 of a cell on each of its two halves, so 2/3 of a cell in
        // total; neighbouring hats share one cell and give 1/6.
        cases.push_back({"(3,0,3,0) equal" + at, [=] { return I::integrate<3, 0, 3, 0>(d, 2, d, 2); }, 2 / (3 * res)});
        cases.push_back({"(3,0,3,0) next" + at, [=] { return I::integrate<3, 0, 3, 0>(d, 2, d, 3); }, 1 / (6 * res)});
        cases.push_back({"(3,0,3,0) apart" + at, [=] { return I::integrate<3, 0, 3, 0>(d, 1, d, 3); }, 0});
        // The slopes are +res and -res on two cells of width 1/res, so the squares add up to 2 *
        // res. Neighbours share one cell where the slopes have opposite signs, which leaves -res.
        cases.push_back({"(3,1,3,1) equal" + at, [=] { return I::integrate<3, 1, 3, 1>(d, 2, d, 2); }, 2 * res});
        cases.push_back({"(3,1,3,1) next" + at, [=] { return I::integrate<3, 1, 3, 1>(d, 3, d, 2); }, -res});
        cases.push_back({"(3,1,3,1) apart" + at, [=] { return I::integrate<3, 1, 3, 1>(d, 1, d, 3); }, 0});
        cases.push_back({"(5,0,5,0) end" + at, [=] { return I::integrate<5, 0, 5, 0>(d, 0, d, 0); }, 1 / (3 * res)});
        // At offset 0 the Dirichlet function is the middle piece minus the last one on cell 0, and
        // the last piece alone on cell 1. With the (2,2) table this is 9/20 - 2 * 13/120 + 1/20 =
        // 17/60, plus 1/20, which gives 1/3 of a cell. The Neumann case below adds the cross term
        // instead and reaches 23/30.
        cases.push_back({"(7,0,7,0) end" + at, [=] { return I::integrate<7, 0, 7, 0>(d, 0, d, 0); }, 1 / (3 * res)});
        cases.push_back({"(8,0,8,0) end" + at, [=] { return I::integrate<8, 0, 8, 0>(d, 0, d, 0); }, 23 / (30 * res)});
        // In cell units the slope is 2 - 3t on cell 0 and -(1 - t) on cell 1, whose squares
        // integrate to 1 and 1/3. For Neumann the slope on cell 0 is -t, so the total is only 2/3.
        cases.push_back({"(7,1,7,1) end" + at, [=] { return I::integrate<7, 1, 7, 1>(d, 0, d, 0); }, 4 * res / 3});
        cases.push_back({"(8,1,8,1) end" + at, [=] { return I::integrate<8, 1, 8, 1>(d, 0, d, 0); }, 2 * res / 3});
        cases.push_back(
            {"(3,0,3,0) child 2o" + at, [=] { return I::integrate<3, 0, 3, 0>(d, 2, d + 1, 4); }, 5 / (12 * res)});
        // Child 5 lies on a single falling half of the parent, centred where the parent is 1/2.
        // The child's area is one fine cell, 1 / (2 * res), so the product integrates to 1 / (4 *
        // res).
        cases.push_back(
            {"(3,0,3,0) child 2o+1" + at, [=] { return I::integrate<3, 0, 3, 0>(d, 2, d + 1, 5); }, 1 / (4 * res)});
        // The hat at offset 2 has slope -res on fine cells 4 and 5 and is zero on cell 6, while
        // the quadratic at fine offset 5 covers cells 4 to 6. Cells 4 and 5 hold 5/6 of its area
        // of 1 / (2 * res), so res cancels and -5/12 remains at every depth.
        cases.push_back({"(4,1,8,0)" + at, [=] { return I::integrate<4, 1, 8, 0>(d, 2, d + 1, 5); }, -5. / 12});
        cases.push_back({"(8,0,4,1)" + at, [=] { return I::integrate<8, 0, 4, 1>(d + 1, 5, d, 2); }, -5. / 12});
        // These are sums over shared cells of (2,2) table entries: 1/20 + 9/20 + 1/20 = 11/20 for
        // equal offsets, 13/120 twice for neighbours, a single 1/120 at distance two and no shared
        // cell at three.
        const double sixSame[] = {11. / 20, 13. / 60, 1. / 120, 0};
        const double sixSlopes[] = {1, -1. / 3, -1. / 6};
        for (int diff = 0; diff <= 3; diff++)
        {
            const std::string n = " difference " + std::to_string(diff) + at;
            // Offset 3 covers cells 2 to 4, which do not fit into the 4 cells of depth 2; from
            // depth 3 on, even offset 6 with cells 5 to 7 stays inside, so the interior values
            // hold.
            if (d >= 3)
                cases.push_back({"(6,0,6,0)" + n, [=] { return I::integrate<6, 0, 6, 0>(d, 3, d, 3 + diff); },
                                 sixSame[diff] / res});
            if (d >= 3 && diff <= 2)
                cases.push_back({"(6,1,6,1)" + n, [=] { return I::integrate<6, 1, 6, 1>(d, 3, d, 3 + diff); },
                                 sixSlopes[diff] * res});
        }
    }
    // Depth 0: one cell, every function takes the boundary path.
    cases.push_back({"(3,0,3,0) depth 0 (0,0)", [] { return I::integrate<3, 0, 3, 0>(0, 0, 0, 0); }, 1. / 3});
    cases.push_back({"(3,0,3,0) depth 0 (0,1)", [] { return I::integrate<3, 0, 3, 0>(0, 0, 0, 1); }, 1. / 6});
    // Only the last piece of offset -1 and the middle piece of offset 0 fall into the single cell,
    // which leaves one table entry, 13/120.
    cases.push_back({"(6,0,6,0) depth 0 (-1,0)", [] { return I::integrate<6, 0, 6, 0>(0, -1, 0, 0); }, 13. / 120});
    // A Dirichlet degree-1 function on a boundary node is empty.
    for (int partner = -1; partner <= 9; partner++)
    {
        // The partner range deliberately runs beyond the interval at both ends, because an empty
        // function must give 0 whatever it is paired with.
        cases.push_back({"(4,0,4,0) at 0", [=] { return I::integrate<4, 0, 4, 0>(3, 0, 3, partner); }, 0});
        cases.push_back({"(4,1,8,0) at res", [=] { return I::integrate<4, 1, 8, 0>(3, 8, 4, partner); }, 0});
    }
    // Supports that do not meet give exactly 0, also when differentiated.
    cases.push_back({"(6,1,6,1) far", [] { return I::integrate<6, 1, 6, 1>(4, 2, 4, 7); }, 0});
    cases.push_back({"(8,0,7,1) far", [] { return I::integrate<8, 0, 7, 1>(3, 0, 4, 9); }, 0});
    cases.push_back({"(0,0,7,0) far", [] { return I::integrate<0, 0, 7, 0>(3, 0, 3, 5); }, 0});
    cases.push_back({"(3,0,0,0) box outside", [] { return I::integrate<3, 0, 0, 0>(3, 4, 3, 8); }, 0});
    // Without clipping, the hat at node 0 would reach into cell -1; the integral covers [0, 1]
    // only, so the box there contributes nothing.
    cases.push_back({"(0,0,3,0) box outside", [] { return I::integrate<0, 0, 3, 0>(3, -1, 3, 0); }, 0});
    for (const IntegralCase &c : cases)
    {
        const double v = c.integral();
        // The tolerance is absolute up to magnitude 1 and relative above it, because the
        // derivative cases grow with res, up to 64 at depth 5.
        EXPECT_NEAR(v, c.expected, 1e-14 * std::max(1., std::fabs(c.expected))) << c.name;
        if (c.expected == 0)
        {
            // The tolerance above would let a tiny residue through, so cases expected to vanish
            // are also compared without one.
            EXPECT_EQ(v, 0.) << c.name << " is not exactly zero";
        }
    }
}

// The value or derivative of a basis function by direct evaluation; signature 0 is the box of its cell.
template <unsigned int Sig> double DirectValue(int depth, int offset, double x, int derivative)
{
    // The box is half open, so a point on a cell border belongs to one cell only. A derivative of
    // the box counts as 0, and the compile-time branch keeps splineValue from being instantiated
    // for signature 0.
    if constexpr (Sig == 0)
    {
        const int res = 1 << depth;
        return derivative == 0 && x >= static_cast<double>(offset) / res && x < static_cast<double>(offset + 1) / res;
    }
    else
        return BSplineEvaluationData<Sig>::splineValue(depth, offset, x, derivative);
}

// Gauss-Legendre quadrature with three points per cell of the finer depth, exact for the products of pieces of
// degree at most four, over the cells of the first function's support.
template <typename I> double QuadratureIntegral(int depth1, int off1, int depth2, int off2)
{
    const int fineDepth = std::max(depth1, depth2), scale = 1 << (fineDepth - depth1), fineRes = 1 << fineDepth;
    const int degree = FEMSignature<I::Sig1>::Degree;
    // A box covers just cell off1; otherwise the support starts at off1 - 1 and has degree + 1
    // cells. A quadratic at offset 3 with scale 2 covers fine cells 4 to 9, so the range is 4 to
    // 10 with the end excluded. Clamping keeps the integral within [0, 1].
    const int firstCell = std::max(0, (off1 - (degree == 0 ? 0 : 1)) * scale);
    const int endCell = std::min(fineRes, (off1 + (degree == 0 ? 1 : degree)) * scale);
    // These nodes and weights are for [-1, 1]; the factor 0.5 / fineRes below maps them to a cell.
    // All nodes lie strictly inside, so no sample hits a knot where a derivative jumps.
    const double nodes[] = {-std::sqrt(0.6), 0, std::sqrt(0.6)}, weights[] = {5. / 9, 8. / 9, 5. / 9};
    double sum = 0;
    for (int cell = firstCell; cell < endCell; cell++)
        for (int q = 0; q < 3; q++)
        {
            const double x = (cell + 0.5 + 0.5 * nodes[q]) / fineRes;
            sum += 0.5 * weights[q] / fineRes * DirectValue<I::Sig1>(depth1, off1, x, I::Order1) *
                   DirectValue<I::Sig2>(depth2, off2, x, I::Order2);
        }
    return sum;
}

// Every instance against quadrature of the directly evaluated functions, for all valid offset pairs near each
// other at the same depth and at adjacent depths in both orders: boundary and interior cases alike.
TEST(BSplineProductIntegral, AgreesWithQuadratureOfTheDirectValues)
{
    // A failing ASSERT leaves only the current call of the lambda, so the remaining instances are
    // still checked.
    ForEachInstance(
        [](auto instance)
        {
            using I = decltype(instance);
            for (int depth = 0; depth <= 4; depth++)
                for (int delta : {0, 1, -1})
                {
                    const int depth1 = depth, depth2 = depth + delta;
                    if (depth2 < 0) continue;
                    // The sum is converted to int before 1 is subtracted, since unsigned 0 - 1
                    // would wrap. At depth 4, two derivatives give a scale of 16 and none gives
                    // 1/16.
                    const double scale = std::pow(2., std::max(depth1, depth2) * (int(I::Order1 + I::Order2) - 1));
                    for (int off1 = FEMSignature<I::Sig1>::OffsetBegin(depth1);
                         off1 < FEMSignature<I::Sig1>::OffsetEnd(depth1); off1++)
                    {
                        // A function at off1 lines up with offset 2 * off1 one depth finer and
                        // off1 / 2 one depth coarser. Two quadratics can only meet for child
                        // offsets 2 * off1 - 3 to 2 * off1 + 4, so five either side covers these
                        // and adds pairs that miss each other.
                        const int centre = delta == 1 ? 2 * off1 : delta == -1 ? off1 / 2 : off1;
                        for (int off2 = std::max(centre - 5, FEMSignature<I::Sig2>::OffsetBegin(depth2));
                             off2 <= centre + 5 && off2 < FEMSignature<I::Sig2>::OffsetEnd(depth2); off2++)
                            ASSERT_NEAR(I::integrate(depth1, off1, depth2, off2),
                                        QuadratureIntegral<I>(depth1, off1, depth2, off2), 1e-12 * scale)
                                << "instance (" << I::Sig1 << "," << I::Order1 << "," << I::Sig2 << "," << I::Order2
                                << ") at (" << depth1 << ", " << off1 << ", " << depth2 << ", " << off2 << ")";
                    }
                }
        });
}

// For interior offsets the window path and the boundary path form the same integer sums: identical values,
// whichever function is the coarser one and at equal depths.
TEST(BSplineProductIntegral, WindowAndBoundaryPathsAgreeOnInteriorOffsets)
{
    ForEachInstance(
        [](auto instance)
        {
            using I = decltype(instance);
            // Guards against a vacuous pass: if the interior filter rejected nearly everything,
            // the loops would finish without comparing much.
            int compared = 0;
            for (int depth = 2; depth <= 5; depth++)
                for (int delta : {0, 1, -1})
                {
                    const int depth1 = depth, depth2 = depth + delta;
                    // The range exceeds the grid on purpose, leaving _IsInterior to reject what
                    // does not qualify.
                    for (int off1 = -2; off1 <= (1 << depth1) + 2; off1++)
                    {
                        if (!BSplineProductIntegral::_IsInterior<I::Sig1>(depth1, off1)) continue;
                        const int centre = delta == 1 ? 2 * off1 : delta == -1 ? off1 / 2 : off1;
                        for (int off2 = centre - 5; off2 <= centre + 5; off2++)
                        {
                            if (!BSplineProductIntegral::_IsInterior<I::Sig2>(depth2, off2)) continue;
                            const double window =
                                BSplineProductIntegral::_windowIntegral<I::Sig1, I::Order1, I::Sig2, I::Order2>(
                                    depth1, off1, depth2, off2);
                            const double boundary =
                                BSplineProductIntegral::_boundaryIntegral<I::Sig1, I::Order1, I::Sig2, I::Order2>(
                                    depth1, off1, depth2, off2);
                            ASSERT_EQ(window, boundary)
                                << "instance (" << I::Sig1 << "," << I::Order1 << "," << I::Sig2 << "," << I::Order2
                                << ") at (" << depth1 << ", " << off1 << ", " << depth2 << ", " << off2 << ")";
                            // The public entry point chooses a path itself, so its result has to
                            // match as well.
                            ASSERT_EQ(I::integrate(depth1, off1, depth2, off2), window);
                            compared++;
                        }
                    }
                }
            EXPECT_GT(compared, 100);
        });
}

// Exchanging the functions with their orders, depths and offsets gives the same value; for the box instances
// this holds for all arguments, also at equal depths, where the two orders take different windows.
TEST(BSplineProductIntegral, ExchangingTheFunctionsKeepsTheValue)
{
    Testing::ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int K = decltype(sig)::value;
            for (int depth1 = 0; depth1 <= 5; depth1++)
                for (int depth2 = std::max(0, depth1 - 1); depth2 <= depth1 + 1; depth2++)
                    for (int o1 = -2; o1 <= (1 << depth1) + 1; o1++)
                        for (int o2 = -2; o2 <= (1 << depth2) + 1; o2++)
                            ASSERT_EQ((BSplineProductIntegral::integrate<0, 0, K, 0>(depth1, o1, depth2, o2)),
                                      (BSplineProductIntegral::integrate<K, 0, 0, 0>(depth2, o2, depth1, o1)))
                                << "signature " << K << " at (" << depth1 << ", " << o1 << ", " << depth2 << ", " << o2
                                << ")";
        });
    // The offsets o2 are those whose quadratic supports can meet that of o1, and near the ends
    // they leave the valid range, such as -3 for o1 = 0. With one derivative in total the cell
    // width cancels, so a single absolute tolerance serves all depths.
    for (int d = 0; d <= 5; d++)
        for (int o1 = 0; o1 < (1 << d); o1++)
            for (int o2 = 2 * o1 - 3; o2 <= 2 * o1 + 4; o2++)
                EXPECT_NEAR((BSplineProductIntegral::integrate<7, 1, 8, 0>(d + 1, o2, d, o1)),
                            (BSplineProductIntegral::integrate<8, 0, 7, 1>(d, o1, d + 1, o2)), 1e-14);
}

TEST(BSplineProductIntegral, RejectsDepthsWhoseResolutionOverflows)
{
    // Each call has one bad depth, in the first and then the second position: 1 << 31 does not fit
    // into an int, and a negative depth has no resolution. The extra parentheses stop the macro
    // from splitting at the template commas.
    EXPECT_THROW((BSplineProductIntegral::integrate<3, 0, 3, 0>(31, 1, 30, 1)), Exception);
    EXPECT_THROW((BSplineProductIntegral::integrate<6, 1, 0, 0>(2, 1, -1, 0)), Exception);
}
} // namespace
} // namespace Velmora
