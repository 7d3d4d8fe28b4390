/*
 * Compares the precomputed B-spline pieces of SplinePieceTable with hand-worked numbers first,
 * then with BSplineEvaluationData::splineValue over a range of depths. A table has no levels until
 * set(maxDepth) has run, so the tests call it before they index levels[depth]. A look-up goes
 * through level.block(offset, x), which picks a boundary block or the shared centre block and may
 * move x to suit it. The caller then evaluates pieces[piece][derivative] at the moved x.
 */
#include "bspline/BSplineEvaluationData.h"
#include "bspline/SplinePieceTable.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <vector>

namespace Velmora
{
namespace
{
using Testing::ForEachBSplineSignature;

// The begin and end fields are half-open ranges: a left range of 0 to 2 holds the offsets 0 and 1.
struct LevelCase
{
    unsigned int degree, depth;
    int leftBegin, leftEnd, rightBegin, rightEnd, centerOffset;
};

template <typename Level> void ExpectLevel(const Level &level, const LevelCase &c)
{
    EXPECT_EQ(level.depth, static_cast<int>(c.depth));
    EXPECT_EQ(level.leftBegin, c.leftBegin);
    EXPECT_EQ(level.leftEnd, c.leftEnd);
    EXPECT_EQ(level.rightBegin, c.rightBegin);
    EXPECT_EQ(level.rightEnd, c.rightEnd);
    EXPECT_EQ(level.centerOffset, c.centerOffset);
    // The exact comparison holds because 1 / 2^depth has no rounding error in a double.
    EXPECT_EQ(level.width, 1. / (1 << c.depth));
}

TEST(SplinePieceTable, LevelOffsetsDependOnTheDegreeOnly)
{
    // With res = 2^depth, the right range ends at res + 1 and begins degree + 1 offsets earlier:
    // at depth 3 that is 7 to 9 for degree 1 and 6 to 9 for degree 2. At depth 0 it coincides with
    // the left range. The centre is res / 2 for degree 1 and (res - 1) / 2 for degree 2, so 4 and
    // 3 at depth 3.
    const std::vector<LevelCase> cases = {
        {1, 0, 0, 2, 0, 2, 0},   {1, 2, 0, 2, 3, 5, 2},  {1, 3, 0, 2, 7, 9, 4},
        {2, 0, -1, 2, -1, 2, 0}, {2, 1, -1, 2, 0, 3, 0}, {2, 3, -1, 2, 6, 9, 3},
    };
    // Offset 0 is not valid for signature 4, nor -1 for signature 8, yet the expected left ranges
    // begin there: the boundary condition does not shorten them.
    SplinePieceTable<4, 1> linear;
    SplinePieceTable<8, 0> quadratic;
    linear.set(3), quadratic.set(3);
    for (const LevelCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "degree " << c.degree << ", depth " << c.depth);
        if (c.degree == 1)
            ExpectLevel(linear.levels[c.depth], c);
        else
            ExpectLevel(quadratic.levels[c.depth], c);
    }
}

TEST(SplinePieceTable, LookUpRuleChoosesBlocksAndShifts)
{
    SplinePieceTable<6, 2> table;
    table.set(3);
    struct Case
    {
        unsigned int depth;
        int offset;
        int block; // 0 .. 2 left, 3 .. 5 right, 6 centre
        double shift;
    };
    // The left range wins where the two overlap: at depth 1 offset 1 lies in both and must give
    // left[2], not right[1]. An offset in neither range gets the centre block, with x moved by
    // (centre - offset) / res. At depth 3 the centre is 3, so offset 4 moves x by -1/8 and offset
    // 2 by +1/8.
    const std::vector<Case> cases = {
        {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 1, 2, 0},      {1, -1, 0, 0},    {1, 0, 1, 0}, {1, 1, 2, 0},
        {1, 2, 5, 0},  {3, 1, 2, 0}, {3, 4, 6, -0.125}, {3, 2, 6, 0.125}, {3, 6, 3, 0}, {3, 8, 5, 0},
    };
    for (const Case &c : cases)
    {
        const auto &level = table.levels[c.depth];
        double x = 0.5;
        const auto *block = &level.block(c.offset, x);
        // Blocks are told apart by address, because different blocks may hold equal pieces. The
        // index stays -1 if the returned block is none of the seven.
        const decltype(block) blocks[7] = {&level.left[0],  &level.left[1],  &level.left[2], &level.right[0],
                                           &level.right[1], &level.right[2], &level.center};
        int index = -1;
        for (int i = 0; i < 7; i++)
            if (blocks[i] == block) index = i;
        EXPECT_EQ(index, c.block) << "depth " << c.depth << ", offset " << c.offset;
        EXPECT_DOUBLE_EQ(x, 0.5 + c.shift) << "depth " << c.depth << ", offset " << c.offset;
    }
    // Degree 1 at depth 2: offset 2 is the centre offset itself, served without a shift.
    SplinePieceTable<3, 1> linear;
    linear.set(2);
    double x = 0.3;
    EXPECT_EQ(&linear.levels[2].block(2, x), &linear.levels[2].center);
    EXPECT_EQ(x, 0.3);
}

TEST(SplinePieceTable, ValueAndFirstDerivativeTablesAtDepthZero)
{
    // The first-derivative tables of the quadratic signatures, depth 0, offset 0, cell 0.
    SplinePieceTable<6, 1> free;
    SplinePieceTable<7, 1> dirichlet;
    SplinePieceTable<8, 1> neumann;
    free.set(0), dirichlet.set(0), neumann.set(0);
    const auto &f = free.levels[0].left[1].pieces, &d = dirichlet.levels[0].left[1].pieces,
               &n = neumann.levels[0].left[1].pieces;
    // Coefficients run from the constant term upwards: {0.5, 1, -1} is 0.5 + x - x^2, and {1, -2,
    // 0} beside it is the derivative 1 - 2x.
    const double expected[3][2][3] = {{{0.5, 1, -1}, {1, -2, 0}}, {{0, 2, -2}, {2, -4, 0}}, {{1, 0, 0}, {0, 0, 0}}};
    const PiecePolynomial<2>(*pieces[3])[2] = {f, d, n};
    for (int s = 0; s < 3; s++)
        for (int m = 0; m < 2; m++)
            for (int i = 0; i < 3; i++)
                EXPECT_NEAR(pieces[s][1][m][i], expected[s][m][i], 1e-15) << "table " << s << ", order " << m;
    // The cells -1 and 1 of that block lie outside [0, 1]: zero pieces.
    for (int m = 0; m < 2; m++)
        for (int i = 0; i < 3; i++)
        {
            EXPECT_EQ(n[0][m][i], 0);
            EXPECT_EQ(n[2][m][i], 0);
        }
}

// Every look-up equals splineValue for every valid offset, at points strictly inside each cell of its support.
template <unsigned int Sig, unsigned int D> void CheckTableAgainstSplineValue()
{
    constexpr unsigned int Degree = FEMSignature<Sig>::Degree;
    constexpr unsigned int MaxDepth = 10;
    SplinePieceTable<Sig, D> table;
    table.set(MaxDepth);
    ASSERT_EQ(table.maxDepth, MaxDepth);
    for (unsigned int depth = 0; depth <= MaxDepth; depth++)
    {
        const int res = 1 << depth;
        const auto &level = table.levels[depth];
        for (int o = FEMSignature<Sig>::OffsetBegin(depth); o < FEMSignature<Sig>::OffsetEnd(depth); o++)
            for (unsigned int p = 0; p <= Degree; p++)
            {
                // Piece p of offset o lies on cell o - 1 + p, so offset 0 has its piece 0 on cell
                // -1, where there is no x in the unit interval to compare at.
                const int cell = o - 1 + static_cast<int>(p);
                if (cell < 0 || cell >= res) continue;
                // A node is shared by two pieces whose derivatives may differ, while an inner
                // point belongs to one piece only. These fractions also keep x free of rounding.
                for (double t : {0.25, 0.5, 0.875})
                {
                    const double x = (cell + t) / res;
                    // The look-up may move its argument, but splineValue needs the unmoved x,
                    // hence two variables. The index p still counts from the offset asked for,
                    // even when the centre block answers.
                    double shifted = x;
                    const auto &block = level.block(o, shifted);
                    for (unsigned int d = 0; d <= D; d++)
                        EXPECT_NEAR(block.pieces[p][d](shifted),
                                    BSplineEvaluationData<Sig>::splineValue(depth, o, x, d),
                                    Testing::PieceTolerance(Degree, res, d))
                            << "signature " << Sig << ", depth " << depth << ", offset " << o << ", piece " << p
                            << ", derivative " << d;
                }
            }
    }
}

TEST(SplinePieceTable, EveryLookUpEqualsTheDirectValue)
{
    ForEachBSplineSignature(
        [](auto sig)
        {
            constexpr unsigned int Sig = decltype(sig)::value;
            CheckTableAgainstSplineValue<Sig, 0>();
            CheckTableAgainstSplineValue<Sig, FEMSignature<Sig>::Degree>();
        });
    // First derivatives of a quadratic fall between the two table sizes tried above, which stop at
    // order 0 and at order 2.
    CheckTableAgainstSplineValue<7, 1>();
}

TEST(SplinePieceTable, SettingAgainReplacesTheLevels)
{
    SplinePieceTable<5, 1> table;
    EXPECT_EQ(table.levels, nullptr);
    table.set(6);
    // The second depth is smaller, so a table that only ever grew would still report 6.
    table.set(2);
    EXPECT_EQ(table.maxDepth, 2u);
    EXPECT_EQ(table.levels[2].depth, 2);
    // At depth 31 the resolution 2^31 no longer fits a 32-bit int.
    EXPECT_THROW(table.set(31), Exception);
    // A failed set leaves the previous levels.
    EXPECT_EQ(table.maxDepth, 2u);
    EXPECT_NE(table.levels, nullptr);
}
} // namespace
} // namespace Velmora
