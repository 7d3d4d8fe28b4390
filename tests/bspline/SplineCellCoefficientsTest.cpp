/*
 * Checks in integer arithmetic the per-cell coefficients that represent a spline of degree 0, 1 or
 * 2 on [0, 1], and the two-scale weights that build a parent from its children. Construction folds
 * what lies beyond the interval back in according to the boundary type. From there, differentiate
 * lowers the degree by one and refine doubles the number of cells, both writing into an element
 * passed by the caller. Refinement is first compared with the original function at grid points and
 * then serves as the reference for the weights, so when both tests fail, look at refinement first.
 */
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplineCellCoefficients.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace Velmora
{
namespace
{
using Testing::ExactValue;
using Testing::UInt;

// The non-zero cells of an element.
template <unsigned int Degree>
std::map<int, std::vector<int>> NonZeroCells(const SplineCellCoefficients<Degree> &element)
{
    // Cells whose coefficients are all zero are left out, so the expected tables need to name only
    // the cells a function touches. An element that vanishes gives an empty map.
    std::map<int, std::vector<int>> cells;
    for (int i = 0; i < element.size(); i++)
    {
        bool nonZero = false;
        for (int v : element.cells[i]) nonZero |= v != 0;
        if (nonZero) cells[i] = std::vector<int>(element.cells[i].begin(), element.cells[i].end());
    }
    return cells;
}

// The map goes from cell index to the degree + 1 integer coefficients expected there, one per
// spline piece.
struct ElementCase
{
    unsigned int degree;
    BoundaryType bType;
    int res, offset;
    std::map<int, std::vector<int>> cells;
};

TEST(SplineCellCoefficients, ConstructionFoldsTheBoundary)
{
    const BoundaryType F = BOUNDARY_FREE, D = BOUNDARY_DIRICHLET, N = BOUNDARY_NEUMANN;
    // For degree 2, offset 0 puts pieces 0, 1 and 2 on cells -1, 0 and 1. Cell -1 lies outside,
    // and its piece 0 is mirrored onto cell 0 as piece 2, with sign +1 for Neumann and -1 for
    // Dirichlet, hence {0, 1, 1} and {0, 1, -1}. A free boundary simply drops the outside part.
    const std::vector<ElementCase> cases = {
        // Degree 0: the box of its cell, whatever the boundary.
        {0, F, 4, 2, {{2, {1}}}},
        {0, D, 4, 0, {{0, {1}}}},
        {0, N, 4, 4, {}},
        {0, F, 4, -1, {}},
        // Degree 1: the halves of the hat inside [0, 1]; no copy of a valid offset reaches the interval.
        {1, F, 8, 0, {{0, {0, 1}}}},
        {1, N, 8, 0, {{0, {0, 1}}}},
        {1, F, 8, 8, {{7, {1, 0}}}},
        {1, N, 8, 8, {{7, {1, 0}}}},
        {1, D, 8, 3, {{2, {1, 0}}, {3, {0, 1}}}},
        {1, N, 1, 0, {{0, {0, 1}}}},
        {1, N, 1, 1, {{0, {1, 0}}}},
        // Degree-1 Dirichlet on a boundary node (any multiple of res) vanishes.
        {1, D, 8, 0, {}},
        {1, D, 8, 8, {}},
        {1, D, 8, 16, {}},
        {1, D, 8, -8, {}},
        {1, D, 1, 0, {}},
        // Degree 2 near the ends, depth >= 1.
        {2, N, 8, 0, {{0, {0, 1, 1}}, {1, {0, 0, 1}}}},
        {2, D, 8, 0, {{0, {0, 1, -1}}, {1, {0, 0, 1}}}},
        {2, N, 8, 7, {{6, {1, 0, 0}}, {7, {1, 1, 0}}}},
        {2, D, 8, 7, {{6, {1, 0, 0}}, {7, {-1, 1, 0}}}},
        {2, N, 2, 0, {{0, {0, 1, 1}}, {1, {0, 0, 1}}}},
        {2, D, 2, 1, {{0, {1, 0, 0}}, {1, {-1, 1, 0}}}},
        {2, F, 8, 3, {{2, {1, 0, 0}}, {3, {0, 1, 0}}, {4, {0, 0, 1}}}},
        {2, F, 8, -1, {{0, {0, 0, 1}}}},
        {2, F, 8, 8, {{7, {1, 0, 0}}}},
        // Depth 0: both mirrors reach the one cell.
        {2, N, 1, 0, {{0, {1, 1, 1}}}},
        {2, D, 1, 0, {{0, {-1, 1, -1}}}},
    };
    for (const ElementCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "degree " << c.degree << ", " << BoundaryNames[c.bType] << ", res " << c.res
                                        << ", offset " << c.offset);
        // The degree is a run-time value here but a template argument of the element, so each
        // branch builds its own type and copies the results out before the element goes out of
        // scope.
        std::map<int, std::vector<int>> cells;
        int size = 0, denominator = 0;
        if (c.degree == 0)
        {
            const SplineCellCoefficients<0> e(c.res, c.offset, c.bType);
            cells = NonZeroCells(e), size = e.size(), denominator = e.denominator;
        }
        else if (c.degree == 1)
        {
            const SplineCellCoefficients<1> e(c.res, c.offset, c.bType);
            cells = NonZeroCells(e), size = e.size(), denominator = e.denominator;
        }
        else
        {
            const SplineCellCoefficients<2> e(c.res, c.offset, c.bType);
            cells = NonZeroCells(e), size = e.size(), denominator = e.denominator;
        }
        EXPECT_EQ(size, c.res);
        EXPECT_EQ(denominator, 1);
        EXPECT_EQ(cells, c.cells);
    }
}

TEST(SplineCellCoefficients, FreeAndNeumannDegreeOneCoincideAtEveryValidOffset)
{
    for (int depth = 0; depth <= 6; depth++)
    {
        const int res = 1 << depth;
        for (int o = 0; o <= res; o++)
        {
            // At the end nodes the mirror image of a hat is the hat itself. It must not be added a
            // second time, or the Neumann coefficient there would be 2 instead of 1.
            const SplineCellCoefficients<1> free(res, o, BOUNDARY_FREE), neumann(res, o, BOUNDARY_NEUMANN);
            EXPECT_EQ(free.cells, neumann.cells) << "depth " << depth << ", offset " << o;
        }
    }
}

TEST(SplineCellCoefficients, AnyOffsetIsFoldedWithoutFailing)
{
    // Far offsets stop their copy loops at once; near ones fold like a periodic, mirrored pattern.
    for (int offset : {-2147483647 - 1, -1000001, -17, -3, -2, 5, 9, 17, 2147483647})
    {
        // The list includes both limits of int, where stepping even one cell further would
        // overflow. The lowest value is written as a difference because 2147483648 is no int
        // literal. For these offsets the constructors just have to finish and leave 4 cells.
        const SplineCellCoefficients<2> d(4, offset, BOUNDARY_DIRICHLET), n(4, offset, BOUNDARY_NEUMANN);
        const SplineCellCoefficients<1> d1(4, offset, BOUNDARY_DIRICHLET), n1(4, offset, BOUNDARY_NEUMANN);
        EXPECT_EQ(d.size(), 4);
        EXPECT_EQ(n1.size(), 4);
    }
    // Offset 9 at res 4 is the periodic copy of offset 1 (period 8 cells).
    EXPECT_EQ(SplineCellCoefficients<2>(4, 9, BOUNDARY_NEUMANN).cells,
              SplineCellCoefficients<2>(4, 1, BOUNDARY_NEUMANN).cells);
    // The mirror image of offset 0 about the point 0 is offset -1; for Neumann the element is the same.
    EXPECT_EQ(SplineCellCoefficients<2>(4, -1, BOUNDARY_NEUMANN).cells,
              SplineCellCoefficients<2>(4, 0, BOUNDARY_NEUMANN).cells);
}

TEST(SplineCellCoefficients, ExplicitCopiesAddThePatternAndItsRepetitions)
{
    SplineCellCoefficients<2> e;
    // The element starts without a constructor's folding, and the four zeroed cells set its
    // resolution. Copies repeat every 2 * 4 = 8 cells, which gives the steps from -1 to -9 and
    // from 4 to 12 below.
    e.cells.assign(4, {0, 0, 0});
    // A copy at -1 reaches cell 0 (its last piece); the next one down, at -9, misses and ends the loop.
    e.addCopiesDown(-1, true);
    // The second argument negates the copy, so the coefficient is -1 here and +1 for the copy
    // added next. That one adds to the cells and leaves the earlier entry in place.
    EXPECT_EQ(NonZeroCells(e), (std::map<int, std::vector<int>>{{0, {0, 0, -1}}}));
    // A copy at 4 reaches cell 3 (its first piece); the next one up, at 12, misses.
    e.addCopiesUp(4, false);
    EXPECT_EQ(NonZeroCells(e), (std::map<int, std::vector<int>>{{0, {0, 0, -1}}, {3, {1, 0, 0}}}));
}

TEST(SplineCellCoefficients, DerivativeOfTheNeumannEndElement)
{
    const SplineCellCoefficients<2> e(8, 0, BOUNDARY_NEUMANN);
    SplineCellCoefficients<1> d;
    e.differentiate(d);
    EXPECT_EQ(d.size(), 8);
    EXPECT_EQ(d.denominator, 1);
    // The derivative is minus the hat at node 1: -t on cell 0, then -(1 - t) on cell 1, so the
    // slope is 0 at the Neumann end. Coefficients count slope per cell, without the factor res.
    EXPECT_EQ(NonZeroCells(d), (std::map<int, std::vector<int>>{{0, {-1, 0}}, {1, {0, -1}}}));
    SplineCellCoefficients<0> dd;
    d.differentiate(dd);
    // Differentiating minus the hat once more gives the constants -1 and +1, one per cell.
    EXPECT_EQ(NonZeroCells(dd), (std::map<int, std::vector<int>>{{0, {-1}}, {1, {1}}}));
}

// Refinement keeps the function exactly, at every point of a fine grid, for every valid element.
template <unsigned int Sig> void CheckRefinementKeepsTheFunction()
{
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    for (int depth = 0; depth <= 5; depth++)
    {
        const int res = 1 << depth;
        for (int o = FEMSignature<Sig>::OffsetBegin(depth); o < FEMSignature<Sig>::OffsetEnd(depth); o++)
        {
            const SplineCellCoefficients<Degree> coarse(res, o, FEMSignature<Sig>::BType);
            // Refining twice also tests an input whose denominator is no longer 1.
            SplineCellCoefficients<Degree> fine, finer;
            coarse.refine(fine);
            fine.refine(finer);
            ASSERT_EQ(fine.size(), 2 * res);
            // Each refinement multiplies the denominator by 2^Degree so that the coefficients stay
            // integers: for degree 2 it becomes 4 and then 16, while for degree 0 it stays 1.
            EXPECT_EQ(fine.denominator, 1 << Degree);
            EXPECT_EQ(finer.denominator, 1 << (2 * Degree));
            // The twice-refined element has 4 * res cells, so this grid places four steps in each
            // of them and also hits every cell border and both ends of the interval.
            const long long den = 16LL * res;
            for (long long m = 0; m <= den; m++)
            {
                EXPECT_EQ(ExactValue(coarse, m, den), ExactValue(fine, m, den))
                    << "signature " << Sig << ", depth " << depth << ", offset " << o << ", x " << m << "/" << den;
                EXPECT_EQ(ExactValue(coarse, m, den), ExactValue(finer, m, den));
            }
        }
    }
}

TEST(SplineCellCoefficients, RefinementKeepsTheFunctionExactly)
{
    Testing::ForEachSignature<0, 3, 4, 5, 6, 7, 8>([](auto sig)
                                                   { CheckRefinementKeepsTheFunction<decltype(sig)::value>(); });
}

// --- Two-scale weights ---

struct WeightCase
{
    // Weight k belongs to the child at offset 2 * offset - 1 + k one depth finer.
    unsigned int sig, depth;
    int offset;
    std::vector<int> weights;
};

std::vector<int> UpSampleWeights(unsigned int sig, unsigned int depth, int offset)
{
    // No expected weight is 99, so an entry that is not written shows up as a mismatch. Degree 1
    // has just three weights, so its unused fourth slot is cut off.
    std::vector<int> w(4, 99);
    switch (sig)
    {
    case 4:
        BSplineEvaluationData<4>::upSampleWeights(depth, offset, w.data()), w.resize(3);
        break;
    case 5:
        BSplineEvaluationData<5>::upSampleWeights(depth, offset, w.data()), w.resize(3);
        break;
    case 7:
        BSplineEvaluationData<7>::upSampleWeights(depth, offset, w.data());
        break;
    default:
        BSplineEvaluationData<8>::upSampleWeights(depth, offset, w.data());
        break;
    }
    return w;
}

TEST(UpSampleWeights, MatchTheFoldedBinomialTables)
{
    // Signature 8 at offset 0 has children -1 to 2 with plain weights 1, 3, 3, 1. Child -1 mirrors
    // child 0, so its weight moves there and gives 0, 4, 3, 1; the Dirichlet signature 7 subtracts
    // it and gives 0, 2, 3, 1. At depth 0 both ends fold, which leaves 0, 4, 4, 0.
    const std::vector<WeightCase> cases = {
        {4, 3, 1, {1, 2, 1}},    {4, 3, 4, {1, 2, 1}},    {4, 3, 7, {1, 2, 1}},    {4, 1, 1, {1, 2, 1}},
        {5, 3, 0, {0, 2, 1}},    {5, 3, 4, {1, 2, 1}},    {5, 3, 8, {1, 2, 0}},    {5, 0, 0, {0, 2, 1}},
        {5, 0, 1, {1, 2, 0}},    {7, 3, 3, {1, 3, 3, 1}}, {8, 3, 3, {1, 3, 3, 1}}, {8, 3, 0, {0, 4, 3, 1}},
        {7, 3, 0, {0, 2, 3, 1}}, {8, 3, 7, {1, 3, 4, 0}}, {7, 3, 7, {1, 3, 2, 0}}, {8, 1, 0, {0, 4, 3, 1}},
        {8, 1, 1, {1, 3, 4, 0}}, {7, 1, 1, {1, 3, 2, 0}}, {8, 0, 0, {0, 4, 4, 0}}, {7, 0, 0, {0, 2, 2, 0}},
    };
    for (const WeightCase &c : cases)
        EXPECT_EQ(UpSampleWeights(c.sig, c.depth, c.offset), c.weights)
            << "signature " << c.sig << ", depth " << c.depth << ", offset " << c.offset;
}

// The weighted sum of the children's cell coefficients is the refined parent, exactly, for every valid parent;
// the free signatures use the plain binomial weights.
template <unsigned int Sig> void CheckWeightsAgreeWithRefinement()
{
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    constexpr BoundaryType BType = FEMSignature<Sig>::BType;
    for (unsigned int depth = 0; depth <= 6; depth++)
    {
        const int res = 1 << depth;
        for (int f = FEMSignature<Sig>::OffsetBegin(depth); f < FEMSignature<Sig>::OffsetEnd(depth); f++)
        {
            int w[Degree + 2];
            // With a free boundary nothing is mirrored, so a child beyond the end keeps its own
            // weight and no folding is needed.
            if constexpr (BType == BOUNDARY_FREE)
            {
                if constexpr (Degree == 1)
                    w[0] = 1, w[1] = 2, w[2] = 1;
                else
                    w[0] = 1, w[1] = 3, w[2] = 3, w[3] = 1;
            }
            else
                BSplineEvaluationData<Sig>::upSampleWeights(depth, f, w);
            SplineCellCoefficients<Degree> refined;
            SplineCellCoefficients<Degree>(res, f, BType).refine(refined);
            SplineCellCoefficients<Degree> sum;
            // The sum is built by hand, so its cells must be sized and zeroed before anything is
            // added.
            sum.cells.assign(2 * res, {});
            for (unsigned int k = 0; k < Degree + 2; k++)
            {
                // Without the cast, the unsigned k would make the whole offset unsigned, and f = 0
                // with k = 0 would no longer give -1. Such an outside child still has coefficients
                // for degree 2, so its folded weight has to be 0 or it would count twice.
                const SplineCellCoefficients<Degree> child(2 * res, 2 * f - 1 + static_cast<int>(k), BType);
                for (int i = 0; i < 2 * res; i++)
                    for (unsigned int l = 0; l <= Degree; l++) sum.cells[i][l] += w[k] * child.cells[i][l];
            }
            // Only numerators are compared: the weights are not divided by 2^Degree, and the
            // refined cells carry that same factor in their denominator.
            EXPECT_EQ(refined.cells, sum.cells) << "signature " << Sig << ", depth " << depth << ", offset " << f;
        }
    }
}

TEST(UpSampleWeights, AgreeWithRefinementForEveryValidParent)
{
    Testing::ForEachBSplineSignature([](auto sig) { CheckWeightsAgreeWithRefinement<decltype(sig)::value>(); });
}
} // namespace
} // namespace Velmora
