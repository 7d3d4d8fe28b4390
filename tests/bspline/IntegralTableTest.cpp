/*
 * Checks the precomputed tables of one-dimensional B-spline product integrals, both for two
 * functions at the same depth and for a coarse function against one a depth finer. A compile-time
 * list of table types drives generic lambdas, which set a table to a depth and compare its
 * look-ups with direct integration. Further tests pin table shapes, offset classes and
 * hand-computable values, so an error shared by the tables and the integrator would still show. A
 * table has to be set to a depth before its look-ups give anything but 0.
 */
#include "bspline/BSplineIntegralTables.h"

#include "BSplineTestUtilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmora
{
namespace
{
// An empty tag that carries the template arguments as constants. A generic lambda receives it by
// value and recovers the arguments through decltype, so no table has to be built just to name its
// type.
template <unsigned int S1, unsigned int D1, unsigned int S2, unsigned int D2, bool PC> struct TableType
{
    static constexpr unsigned int Sig1 = S1, Order1 = D1, Sig2 = S2, Order2 = D2;
    static constexpr bool ParentChild = PC;
    using Table =
        std::conditional_t<PC, ParentChildIntegralTable<S1, D1, S2, D2>, SameDepthIntegralTable<S1, D1, S2, D2>>;
};

// The eight table types held by the integrators of solution signature K (normal-field signature N).
template <unsigned int K, unsigned int N, typename Function> void ForEachTableOf(Function f)
{
    // The first offset of a parent-child table is the coarse one, so swapping the two functions
    // gives a different table. That is why the pairs with N and with signature 0 appear in both
    // orders for parent-child, but in one order for the same depth.
    f(TableType<K, 1, K, 1, false>{}), f(TableType<K, 1, K, 1, true>{});
    f(TableType<K, 1, N, 0, false>{}), f(TableType<K, 1, N, 0, true>{}), f(TableType<N, 0, K, 1, true>{});
    f(TableType<K, 0, 0, 0, false>{}), f(TableType<K, 0, 0, 0, true>{}), f(TableType<0, 0, K, 0, true>{});
}

template <typename Function> void ForEachTableType(Function f)
{
    ForEachTableOf<3, 6>(f), ForEachTableOf<4, 8>(f), ForEachTableOf<5, 7>(f);
    ForEachTableOf<6, 6>(f), ForEachTableOf<7, 8>(f), ForEachTableOf<8, 7>(f);
}

// Mirrors the depth convention of the tables: off1 counts at depth, while off2 counts at depth + 1
// for a parent-child type.
template <typename T, unsigned int Order1, unsigned int Order2> double Integrate(int depth, int off1, int off2)
{
    return BSplineProductIntegral::integrate<T::Sig1, Order1, T::Sig2, Order2>(
        depth, off1, T::ParentChild ? depth + 1 : depth, off2);
}

// Turns run-time derivative orders into template arguments. The if constexpr guards keep orders
// above those of the table from being instantiated. For Order1 = 1 and Order2 = 0, the pair (1, 0)
// skips the first test and returns from the third. The final 0 is not reached while d1 and d2 stay
// within the table's orders.
template <typename T> double Integrate(int depth, int off1, int off2, int d1, int d2)
{
    if (d1 == 0 && d2 == 0) return Integrate<T, 0, 0>(depth, off1, off2);
    if constexpr (T::Order2 == 1)
        if (d1 == 0) return Integrate<T, 0, T::Order2>(depth, off1, off2);
    if constexpr (T::Order1 == 1)
        if (d2 == 0) return Integrate<T, T::Order1, 0>(depth, off1, off2);
    if constexpr (T::Order1 == 1 && T::Order2 == 1) return Integrate<T, 1, 1>(depth, off1, off2);
    return 0;
}

// The text must match the names listed in ShapesOfTheTableTypes, which are compared as strings.
std::string Name(unsigned int s1, unsigned int d1, unsigned int s2, unsigned int d2, bool pc)
{
    return std::string(pc ? "ParentChildIntegralTable<" : "SameDepthIntegralTable<") + std::to_string(s1) + "," +
           std::to_string(d1) + "," + std::to_string(s2) + "," + std::to_string(d2) + ">";
}

// Every look-up of every table type equals the integral on every valid offset pair of the window, and is 0 for
// offsets outside their ranges and pairs outside the window, for depths 0 .. 8.
TEST(IntegralTables, EveryLookUpEqualsTheIntegral)
{
    // Captured by reference because the lambda is passed on by value, and its copies must add to
    // one counter. The total of 48, six signature pairs times eight types, shows that no type was
    // skipped.
    int types = 0;
    ForEachTableType(
        [&](auto type)
        {
            using T = decltype(type);
            using Table = typename T::Table;
            types++;
            const std::string name = Name(T::Sig1, T::Order1, T::Sig2, T::Order2, T::ParentChild);
            for (int depth = 0; depth <= 8; depth++)
            {
                Table table;
                table.set(depth);
                ASSERT_EQ(table.depth, depth);
                const int depth2 = T::ParentChild ? depth + 1 : depth;
                for (int off1 = FEMSignature<T::Sig1>::OffsetBegin(depth) - 2;
                     off1 < FEMSignature<T::Sig1>::OffsetEnd(depth) + 2; off1++)
                {
                    // Coarse offset f lines up with fine offset 2f, so windows are measured from
                    // there. For ParentChildIntegralTable<3,1,3,1> and off1 = 3, the base is 6,
                    // the window -2 .. 2 covers 4 .. 8, and the loop tries 1 .. 11.
                    const int base = T::ParentChild ? 2 * off1 : off1;
                    for (int off2 = base + Table::WindowBegin - 3; off2 <= base + Table::WindowEnd + 3; off2++)
                        for (int d1 = 0; d1 <= static_cast<int>(T::Order1); d1++)
                            for (int d2 = 0; d2 <= static_cast<int>(T::Order2); d2++)
                            {
                                // Both range checks are needed besides the window: near the ends
                                // of the domain, an offset can lie inside the window and still
                                // name no function at its depth.
                                const bool valid = FEMSignature<T::Sig1>::IsValidOffset(depth, off1) &&
                                                   FEMSignature<T::Sig2>::IsValidOffset(depth2, off2) &&
                                                   off2 - base >= Table::WindowBegin && off2 - base <= Table::WindowEnd;
                                const double expected = valid ? Integrate<T>(depth, off1, off2, d1, d2) : 0.;
                                // Equality is exact although a table stores one row per offset
                                // class. Integrating at the queried offsets must therefore give
                                // the same double as the stored entry, which holds for all offsets
                                // sharing a class.
                                ASSERT_EQ(table.value(off1, off2, d1, d2), expected)
                                    << name << " at depth " << depth << ": (" << off1 << ", " << off2 << ", " << d1
                                    << ", " << d2 << ")";
                            }
                    // Distances far beyond the widest window, which spans 8 positions, to catch an
                    // index formed without a bounds test.
                    for (int off2 : {-1000, 1 << 29, base - 30})
                        ASSERT_EQ(table.value(off1, off2, 0, 0), 0) << name << " at depth " << depth;
                }
                // Setting again for the same depth reproduces the values.
                Table again;
                again.set(depth);
                // Compares the raw storage, so entries that no valid look-up reaches at this depth
                // must be reproducible too.
                for (int i = 0; i < Table::Size; i++) ASSERT_EQ(again.values[i], table.values[i]);
            }
        });
    EXPECT_EQ(types, 48);
}

// Classes and windows of the thirty system and constraint tables and the eighteen box tables.
TEST(IntegralTables, ShapesOfTheTableTypes)
{
    // The four numbers are tied together: size = classes * (windowEnd - windowBegin + 1) * (Order1
    // + 1) * (Order2 + 1). For SameDepthIntegralTable<3,1,6,0> that is 7 * 4 * 2 * 1 = 56.
    struct Shape
    {
        std::string name;
        int classes, windowBegin, windowEnd, size;
    };
    std::vector<Shape> shapes;
    ForEachTableType(
        [&](auto type)
        {
            using T = decltype(type);
            using Table = typename T::Table;
            shapes.push_back({Name(T::Sig1, T::Order1, T::Sig2, T::Order2, T::ParentChild), Table::Classes,
                              Table::WindowBegin, Table::WindowEnd, Table::Size});
        });
    // Rows are matched by position, so they must follow the visiting order of ForEachTableType:
    // eight consecutive entries for each solution signature, in the order of ForEachTableOf.
    const std::vector<Shape> expected = {
        {"SameDepthIntegralTable<3,1,3,1>", 5, -1, 1, 60},    {"ParentChildIntegralTable<3,1,3,1>", 5, -2, 2, 100},
        {"SameDepthIntegralTable<3,1,6,0>", 7, -2, 1, 56},    {"ParentChildIntegralTable<3,1,6,0>", 7, -3, 2, 84},
        {"ParentChildIntegralTable<6,0,3,1>", 7, -2, 4, 98},  {"SameDepthIntegralTable<3,0,0,0>", 3, -1, 0, 6},
        {"ParentChildIntegralTable<3,0,0,0>", 3, -2, 1, 12},  {"ParentChildIntegralTable<0,0,3,0>", 3, 0, 2, 9},
        {"SameDepthIntegralTable<4,1,4,1>", 3, -1, 1, 36},    {"ParentChildIntegralTable<4,1,4,1>", 3, -2, 2, 60},
        {"SameDepthIntegralTable<4,1,8,0>", 5, -2, 1, 40},    {"ParentChildIntegralTable<4,1,8,0>", 5, -3, 2, 60},
        {"ParentChildIntegralTable<8,0,4,1>", 5, -2, 4, 70},  {"SameDepthIntegralTable<4,0,0,0>", 1, -1, 0, 2},
        {"ParentChildIntegralTable<4,0,0,0>", 1, -2, 1, 4},   {"ParentChildIntegralTable<0,0,4,0>", 3, 0, 2, 9},
        {"SameDepthIntegralTable<5,1,5,1>", 5, -1, 1, 60},    {"ParentChildIntegralTable<5,1,5,1>", 5, -2, 2, 100},
        {"SameDepthIntegralTable<5,1,7,0>", 7, -2, 1, 56},    {"ParentChildIntegralTable<5,1,7,0>", 7, -3, 2, 84},
        {"ParentChildIntegralTable<7,0,5,1>", 5, -2, 4, 70},  {"SameDepthIntegralTable<5,0,0,0>", 3, -1, 0, 6},
        {"ParentChildIntegralTable<5,0,0,0>", 3, -2, 1, 12},  {"ParentChildIntegralTable<0,0,5,0>", 3, 0, 2, 9},
        {"SameDepthIntegralTable<6,1,6,1>", 9, -2, 2, 180},   {"ParentChildIntegralTable<6,1,6,1>", 9, -3, 4, 288},
        {"SameDepthIntegralTable<6,1,6,0>", 9, -2, 2, 90},    {"ParentChildIntegralTable<6,1,6,0>", 9, -3, 4, 144},
        {"ParentChildIntegralTable<6,0,6,1>", 9, -3, 4, 144}, {"SameDepthIntegralTable<6,0,0,0>", 5, -1, 1, 15},
        {"ParentChildIntegralTable<6,0,0,0>", 5, -2, 3, 30},  {"ParentChildIntegralTable<0,0,6,0>", 5, -1, 2, 20},
        {"SameDepthIntegralTable<7,1,7,1>", 7, -2, 2, 140},   {"ParentChildIntegralTable<7,1,7,1>", 7, -3, 4, 224},
        {"SameDepthIntegralTable<7,1,8,0>", 7, -2, 2, 70},    {"ParentChildIntegralTable<7,1,8,0>", 7, -3, 4, 112},
        {"ParentChildIntegralTable<8,0,7,1>", 7, -3, 4, 112}, {"SameDepthIntegralTable<7,0,0,0>", 3, -1, 1, 9},
        {"ParentChildIntegralTable<7,0,0,0>", 3, -2, 3, 18},  {"ParentChildIntegralTable<0,0,7,0>", 5, -1, 2, 20},
        {"SameDepthIntegralTable<8,1,8,1>", 7, -2, 2, 140},   {"ParentChildIntegralTable<8,1,8,1>", 7, -3, 4, 224},
        {"SameDepthIntegralTable<8,1,7,0>", 7, -2, 2, 70},    {"ParentChildIntegralTable<8,1,7,0>", 7, -3, 4, 112},
        {"ParentChildIntegralTable<7,0,8,1>", 7, -3, 4, 112}, {"SameDepthIntegralTable<8,0,0,0>", 3, -1, 1, 9},
        {"ParentChildIntegralTable<8,0,0,0>", 3, -2, 3, 18},  {"ParentChildIntegralTable<0,0,8,0>", 5, -1, 2, 20},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(shapes.size(), expected.size());
    for (size_t i = 0; i < shapes.size(); i++)
    {
        EXPECT_EQ(shapes[i].name, expected[i].name);
        EXPECT_EQ(shapes[i].classes, expected[i].classes) << shapes[i].name;
        EXPECT_EQ(shapes[i].windowBegin, expected[i].windowBegin) << shapes[i].name;
        EXPECT_EQ(shapes[i].windowEnd, expected[i].windowEnd) << shapes[i].name;
        EXPECT_EQ(shapes[i].size, expected[i].size) << shapes[i].name;
    }
}

struct LookUpCase
{
    std::string name;
    double value, expected;
};

TEST(IntegralTables, KnownLookUps)
{
    std::vector<LookUpCase> cases;
    auto add = [&](const std::string &name, double value, double expected) {
        cases.push_back({name, value, expected});
    };

    SameDepthIntegralTable<3, 1, 3, 1> linear;
    linear.set(3);
    // At depth 3 a cell is 1/8 wide. A hat squared integrates to a third of a cell on each side:
    // 1/24 for the end hat and 1/12 for an interior one. Slopes are 8 or -8, so one cell
    // contributes 64 / 8 = 8 to the product of derivatives.
    add("3131 (0,0,0,0)", linear.value(0, 0, 0, 0), 1. / 24);
    add("3131 (0,1,0,0)", linear.value(0, 1, 0, 0), 1. / 48);
    add("3131 (4,4,0,0)", linear.value(4, 4, 0, 0), 1. / 12);
    add("3131 (4,5,0,0)", linear.value(4, 5, 0, 0), 1. / 48);
    add("3131 (0,0,1,1)", linear.value(0, 0, 1, 1), 8);
    add("3131 (4,4,1,1)", linear.value(4, 4, 1, 1), 16);
    add("3131 (4,5,1,1)", linear.value(4, 5, 1, 1), -8);
    add("3131 (4,6,0,0)", linear.value(4, 6, 0, 0), 0);

    SameDepthIntegralTable<7, 1, 7, 1> dirichlet;
    dirichlet.set(3);
    add("7171 (0,0,0,0)", dirichlet.value(0, 0, 0, 0), 1. / 24);
    // Interior quadratics have the mass row 11/20, 13/60, 1/120 times the cell width; an eighth of
    // the first is 11/160, and an eighth of the last is the 1/960 below.
    add("7171 (3,3,0,0)", dirichlet.value(3, 3, 0, 0), 11. / 160);
    add("7171 (0,2,0,0)", dirichlet.value(0, 2, 0, 0), 1. / 960);
    add("7171 (7,7,0,0)", dirichlet.value(7, 7, 0, 0), 1. / 24);

    // Block (1, 0) of the normal-field table does not depend on the depth.
    for (int depth : {3, 4, 6})
    {
        // Differentiating brings a factor res and integrating a factor 1 / res, so they cancel and
        // the same numbers hold at each depth tried. Both rows add up to 0; the low one is 10/24 -
        // 9/24 - 1/24.
        SameDepthIntegralTable<7, 1, 8, 0> normals;
        normals.set(depth);
        const std::string at = " at depth " + std::to_string(depth);
        const double interior[] = {1. / 24, 5. / 12, 0, -5. / 12, -1. / 24};
        for (int off2 = 1; off2 <= 5; off2++)
            add("7180 (3," + std::to_string(off2) + ",1,0)" + at, normals.value(3, off2, 1, 0), interior[off2 - 1]);
        const double low[] = {5. / 12, -3. / 8, -1. / 24};
        for (int off2 = 0; off2 <= 2; off2++)
            add("7180 (0," + std::to_string(off2) + ",1,0)" + at, normals.value(0, off2, 1, 0), low[off2]);
    }

    // The swapped type-2 query of the normal-field constraint of signature 7.
    ParentChildIntegralTable<8, 0, 7, 1> swapped;
    swapped.set(3);
    // The coarse function of signature 8 sits at depth 3, offset 2, and the differentiated fine
    // one of signature 7 at depth 4, offset 5. The integrate call below names the same product
    // with its factors exchanged, so both must give 7/32.
    add("PC 8071 (2,5,0,1)", swapped.value(2, 5, 0, 1), 7. / 32);
    add("integrate 7180 (4,5,3,2)", BSplineProductIntegral::integrate<7, 1, 8, 0>(4, 5, 3, 2), 7. / 32);

    ParentChildIntegralTable<3, 1, 3, 1> parentChild;
    parentChild.set(3);
    // Coarse offset 2 has base 4, so fine offsets 2 .. 6 fill the window. The values add up to
    // 1/8, the area of the coarse hat, because the fine hats sum to 1; the slope products add up
    // to 0.
    const double values[] = {1. / 192, 1. / 32, 5. / 96, 1. / 32, 1. / 192}, slopes[] = {-8, 0, 16, 0, -8};
    for (int fine = 2; fine <= 6; fine++)
    {
        add("PC 3131 (2," + std::to_string(fine) + ",0,0)", parentChild.value(2, fine, 0, 0), values[fine - 2]);
        add("PC 3131 (2," + std::to_string(fine) + ",1,1)", parentChild.value(2, fine, 1, 1), slopes[fine - 2]);
    }

    // A parent-child look-up tests the fine offset against 2^(depth + 1).
    ParentChildIntegralTable<7, 1, 8, 0> fine;
    fine.set(2);
    // The comparison yields 1 when the look-up is nonzero. At depth 2 the fine resolution is 8, so
    // offset 7 is valid and 8 is not. Both are inside the window around base 6, hence the 0 below
    // comes from the range check.
    add("PC 7180 fine 7", fine.value(3, 7, 0, 0) != 0, 1);
    add("PC 7180 fine 8", fine.value(3, 8, 0, 0), 0);

    // Signature 4 has no valid offset at depth 0; at depth 1 its one offset takes class 0.
    SameDepthIntegralTable<4, 1, 4, 1> empty;
    empty.set(0);
    for (int o1 = -1; o1 <= 2; o1++)
        for (int o2 = -1; o2 <= 2; o2++) add("4141 depth 0", empty.value(o1, o2, 1, 1), 0);
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ((SameDepthIntegralTable<4, 1, 4, 1>::Class(1, 1)), 0);

    for (const LookUpCase &c : cases)
        EXPECT_NEAR(c.value, c.expected, 1e-14 * std::max(1., std::fabs(c.expected))) << c.name;
}

TEST(IntegralTables, ClassesOfTheOffsets)
{
    using Normals = SameDepthIntegralTable<3, 1, 6, 0>;
    // Three classes at each end and one shared by the interior: at resolution 8, offsets 3, 4 and
    // 5 all map to class 3.
    const int expected[] = {0, 1, 2, 3, 3, 3, 4, 5, 6};
    for (int o = 0; o <= 8; o++) EXPECT_EQ(Normals::Class(3, o), expected[o]) << "offset " << o;
    // At depth 0 the only valid offset of signature 7 takes the low class; the representatives of the others
    // need not exist.
    using Dirichlet = SameDepthIntegralTable<7, 1, 7, 1>;
    EXPECT_EQ(Dirichlet::Class(0, 0), 0);
    // High classes count back from the highest offset, which is 0 here, giving -2, -1, 0. Classes
    // 0 and 6 thus both stand for offset 0, and the low one wins in Class.
    const int representatives[] = {0, 1, 2, 3, -2, -1, 0};
    for (int c = 0; c < Dirichlet::Classes; c++) EXPECT_EQ(Dirichlet::Representative(0, c), representatives[c]);
    // Upper boundary classes of the box tables.
    EXPECT_EQ((SameDepthIntegralTable<6, 0, 0, 0>::Class(4, 15)), 3);
    EXPECT_EQ((SameDepthIntegralTable<6, 0, 0, 0>::Class(4, 16)), 4);
    EXPECT_EQ((SameDepthIntegralTable<6, 0, 0, 0>::Class(4, 0)), 1);
    EXPECT_EQ((SameDepthIntegralTable<6, 0, 0, 0>::Class(4, 7)), 2);
    EXPECT_EQ((ParentChildIntegralTable<0, 0, 7, 0>::Class(4, 14)), 3);
    EXPECT_EQ((ParentChildIntegralTable<0, 0, 7, 0>::Class(4, 15)), 4);
    const int boxRepresentatives[] = {0, 1, 0};
    for (int c = 0; c < 3; c++)
        EXPECT_EQ((SameDepthIntegralTable<7, 0, 0, 0>::Representative(0, c)), boxRepresentatives[c]);
}

TEST(IntegralTables, BoxRowsHoldTheCellIntegrals)
{
    std::vector<LookUpCase> cases;
    auto add = [&](const std::string &name, double value, double expected) {
        cases.push_back({name, value, expected});
    };
    for (int depth = 2; depth <= 5; depth++)
    {
        // A double, so the quotients below are not integer divisions. It is also passed as an
        // offset, which converts exactly because it is a small power of two.
        const double res = 1 << depth;
        const std::string at = " at depth " + std::to_string(depth);
        SameDepthIntegralTable<3, 0, 0, 0> s3;
        SameDepthIntegralTable<5, 0, 0, 0> s5;
        SameDepthIntegralTable<7, 0, 0, 0> s7;
        SameDepthIntegralTable<8, 0, 0, 0> s8;
        ParentChildIntegralTable<3, 0, 0, 0> p3;
        ParentChildIntegralTable<0, 0, 3, 0> b3;
        ParentChildIntegralTable<7, 0, 0, 0> p7;
        ParentChildIntegralTable<0, 0, 7, 0> b7;
        ParentChildIntegralTable<0, 0, 4, 0> b4;
        s3.set(depth), s5.set(depth), s7.set(depth), s8.set(depth);
        p3.set(depth), b3.set(depth), p7.set(depth), b7.set(depth), b4.set(depth);
        // Interior rows, read from their representatives (1, or 2 for the box over quadratics).
        add("S3 interior -1" + at, s3.value(1, 0, 0, 0), 1 / (2 * res));
        add("S3 interior 0" + at, s3.value(1, 1, 0, 0), 1 / (2 * res));
        // Numerators only; the divisors are applied in the loops. Each scaled row adds up to 1 /
        // res: for p7Row the numerators sum to 48 and are divided by 48 * res.
        const double s7Row[] = {1 / 6., 2 / 3., 1 / 6.}, p3Row[] = {1, 3, 3, 1}, b3Row[] = {1, 2, 1},
                     p7Row[] = {1, 7, 16, 16, 7, 1}, b7Row[] = {1, 5, 5, 1};
        for (int w = -1; w <= 1; w++) add("S7 interior" + at, s7.value(1, 1 + w, 0, 0), s7Row[w + 1] / res);
        for (int w = -2; w <= 1; w++) add("P3 interior" + at, p3.value(1, 2 + w, 0, 0), p3Row[w + 2] / (8 * res));
        for (int w = 0; w <= 2; w++) add("B3 interior" + at, b3.value(1, 2 + w, 0, 0), b3Row[w] / (4 * res));
        for (int w = -2; w <= 3; w++) add("P7 interior" + at, p7.value(1, 2 + w, 0, 0), p7Row[w + 2] / (48 * res));
        for (int w = -1; w <= 2; w++) add("B7 interior" + at, b7.value(2, 4 + w, 0, 0), b7Row[w + 1] / (12 * res));
        // Boundary rows with the B-spline at offset 0, and their mirror images at the highest offsets.
        add("S3 end" + at, s3.value(0, 0, 0, 0), 1 / (2 * res));
        add("S5 end" + at, s5.value(0, 0, 0, 0), 1 / (2 * res));
        // The free linear functions have offsets 0 .. res while boxes stop at res - 1, so the last
        // hat meets just the last box.
        add("S3 high end" + at, s3.value(res, res - 1, 0, 0), 1 / (2 * res));
        // The end function's outer sixth, which would fall outside the domain, is folded back onto
        // the first cell. Dirichlet subtracts it, 2/3 - 1/6 = 1/2, and Neumann adds it, 2/3 + 1/6
        // = 5/6.
        add("S7 end 0" + at, s7.value(0, 0, 0, 0), 1 / (2 * res));
        add("S7 end 1" + at, s7.value(0, 1, 0, 0), 1 / (6 * res));
        add("S8 end 0" + at, s8.value(0, 0, 0, 0), 5 / (6 * res));
        add("S8 end 1" + at, s8.value(0, 1, 0, 0), 1 / (6 * res));
        add("S8 high end 0" + at, s8.value(res - 1, res - 1, 0, 0), 5 / (6 * res));
        add("S8 high end 1" + at, s8.value(res - 1, res - 2, 0, 0), 1 / (6 * res));
        add("S7 high end 1" + at, s7.value(res - 1, res - 2, 0, 0), 1 / (6 * res));
        // Invalid offsets: a fine degree-1 Dirichlet offset 0, a box offset res.
        add("B4 fine 0" + at, b4.value(0, 0, 0, 0), 0);
        // The fine hat at offset 1 lies wholly within box 0, so this is its full area: a height of
        // 1 over a base of 1 / res.
        add("B4 fine 1" + at, b4.value(0, 1, 0, 0), 1 / (2 * res));
        add("S3 box res" + at, s3.value(res, res, 0, 0), 0);
        add("B3 box res" + at, b3.value(res, 2 * res, 0, 0), 0);
        // Zero on two counts: box 2 * res is past the last fine box, and its distance 2 from the
        // base exceeds the window end 1.
        add("P3 fine res" + at, p3.value(res - 1, 2 * res, 0, 0), 0);
    }
    for (const LookUpCase &c : cases) EXPECT_NEAR(c.value, c.expected, 1e-15) << c.name;
}

TEST(IntegralTables, UnsetTablesAnswerZeroAndDepthsAreChecked)
{
    const ParentChildIntegralTable<6, 1, 6, 1> unset;
    // These offsets include pairs that would be valid at depth 0, so the zeros come from the table
    // not having been set.
    for (int o1 = -1; o1 <= 1; o1++)
        for (int o2 = -1; o2 <= 2; o2++)
            for (int d = 0; d <= 1; d++) EXPECT_EQ(unset.value(o1, o2, d, d), 0);
    ParentChildIntegralTable<3, 0, 0, 0> parentChild;
    SameDepthIntegralTable<3, 0, 0, 0> sameDepth;
    // The fine functions would be at depth 31, and 2^31 does not fit a 32-bit int, so the
    // parent-child limit depends on depth + 1.
    EXPECT_THROW(parentChild.set(30), Exception);
    EXPECT_THROW(sameDepth.set(-1), Exception);
}
} // namespace
} // namespace Velmora
