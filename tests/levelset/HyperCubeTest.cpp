/*
 * Checks the compile-time tables that number the corners, edges, faces and interior of a segment,
 * square and cube, and that relate these elements to each other and to the 3 x 3 x 3 block of
 * cells around a cube. Literal tests pin exact rows, including the order of entries within a row,
 * after helpers turn the tables into plain vectors. Recursive templates then check rules that tie
 * the tables together in every dimension from 1 to 3, so the literals fix the numbering and the
 * rules catch tables that disagree. The remaining tests cover building an element from directions,
 * the error report for a direction that does not fit, and use of the tables in constant
 * expressions.
 */
#include "levelset/MarchingCubes.h"

#include "core/Exceptions.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using namespace HyperCube;
using Rows = std::vector<std::vector<unsigned int>>;

// Casting every entry to unsigned int lets tables of directions, flags and indices all be compared
// with the same kind of literal; a containment flag becomes 0 or 1.
template <typename Table> Rows ToRows(const Table &table)
{
    Rows rows;
    for (const auto &row : table)
    {
        rows.emplace_back();
        for (const auto &v : row) rows.back().push_back(static_cast<unsigned int>(v));
    }
    return rows;
}

template <typename Table> std::vector<unsigned int> ToVector(const Table &table)
{
    return std::vector<unsigned int>(table.begin(), table.end());
}

// Held as unsigned int, the entry type of Rows, so that the expected direction tables can be
// written one letter per axis, x first.
const unsigned int B = BACK, C = CROSS, F = FRONT;

// Line 2 and line 3 of a report.
std::pair<std::string, std::string> FunctionAndMessage(const std::string &text)
{
    // The message is everything after the second newline, so any further text in a report would
    // become part of it and fail the exact comparison.
    const size_t first = text.find('\n'), second = text.find('\n', first + 1);
    // Strips leading spaces only. The line must hold something other than spaces: otherwise the
    // search gives npos and substr throws std::out_of_range.
    auto trim = [](std::string s) { return s.substr(s.find_first_not_of(' ')); };
    return {trim(text.substr(first + 1, second - first - 1)), trim(text.substr(second + 1))};
}
} // namespace

TEST(HyperCube, ElementCountsOfSegmentSquareAndCube)
{
    EXPECT_EQ(Cube<1>::ElementNum<0>(), 2u);
    EXPECT_EQ(Cube<1>::ElementNum<1>(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<unsigned int>{Cube<2>::ElementNum<0>(), Cube<2>::ElementNum<1>(), Cube<2>::ElementNum<2>()}),
              (std::vector<unsigned int>{4, 4, 1}));
    EXPECT_EQ((std::vector<unsigned int>{Cube<3>::ElementNum<0>(), Cube<3>::ElementNum<1>(), Cube<3>::ElementNum<2>(),
                                         Cube<3>::ElementNum<3>()}),
              (std::vector<unsigned int>{8, 12, 6, 1}));
}

// The order of the rows is the numbering itself. It is built on the last axis: elements in the
// back plane come first, then those spanning the axis, then those in the front plane. For cube
// edges that gives 0 to 3, 4 to 7 and 8 to 11, each group following the numbering of the square's
// edges or corners.
TEST(HyperCube, ElementDirectionsFollowTheNumbering)
{
    EXPECT_EQ(ToRows(Cube<2>::ElementDirections<0>), (Rows{{B, B}, {F, B}, {B, F}, {F, F}}));
    EXPECT_EQ(ToRows(Cube<2>::ElementDirections<1>), (Rows{{C, B}, {B, C}, {F, C}, {C, F}}));
    EXPECT_EQ(ToRows(Cube<2>::ElementDirections<2>), (Rows{{C, C}}));
    EXPECT_EQ(ToRows(Cube<3>::ElementDirections<0>),
              (Rows{{B, B, B}, {F, B, B}, {B, F, B}, {F, F, B}, {B, B, F}, {F, B, F}, {B, F, F}, {F, F, F}}));
    EXPECT_EQ(ToRows(Cube<3>::ElementDirections<1>), (Rows{{C, B, B},
                                                           {B, C, B},
                                                           {F, C, B},
                                                           {C, F, B},
                                                           {B, B, C},
                                                           {F, B, C},
                                                           {B, F, C},
                                                           {F, F, C},
                                                           {C, B, F},
                                                           {B, C, F},
                                                           {F, C, F},
                                                           {C, F, F}}));
    EXPECT_EQ(ToRows(Cube<3>::ElementDirections<2>),
              (Rows{{C, C, B}, {C, B, C}, {B, C, C}, {F, C, C}, {C, F, C}, {C, C, F}}));
    EXPECT_EQ(ToRows(Cube<3>::ElementDirections<3>), (Rows{{C, C, C}}));
}

TEST(HyperCube, RelationTablesReadByTheExtractor)
{
    // Rows are faces and columns are corners. Face 1 has directions (C, B, C), so it holds the
    // corners with y at the back: 0, 1, 4 and 5.
    EXPECT_EQ(ToRows(Cube<3>::Contains<2, 0>), (Rows{{1, 1, 1, 1, 0, 0, 0, 0},
                                                     {1, 1, 0, 0, 1, 1, 0, 0},
                                                     {1, 0, 1, 0, 1, 0, 1, 0},
                                                     {0, 1, 0, 1, 0, 1, 0, 1},
                                                     {0, 0, 1, 1, 0, 0, 1, 1},
                                                     {0, 0, 0, 0, 1, 1, 1, 1}}));
    // Shared by the list and the flag table below, so both are held to the same corners for each
    // edge.
    const Rows edgeCorners{{0, 1}, {0, 2}, {1, 3}, {2, 3}, {0, 4}, {1, 5},
                           {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
    EXPECT_EQ(ToRows(Cube<3>::SubElements<1, 0>), edgeCorners);
    for (unsigned int e = 0; e < 12; e++)
        for (unsigned int c = 0; c < 8; c++)
            EXPECT_EQ((Cube<3>::Contains<1, 0>[e][c]), c == edgeCorners[e][0] || c == edgeCorners[e][1])
                << e << " " << c;
    // The two faces of an edge are not sorted by index: first comes the face that spans the lower
    // of the two axes the edge does not span. Edge 6 is (B, F, C), so spanning x gives (C, F, C),
    // face 4, and spanning y gives (B, C, C), face 2. Code that relies on the position in the row
    // depends on this order.
    EXPECT_EQ(ToRows(Cube<3>::SuperElements<1, 2>),
              (Rows{{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {4, 2}, {4, 3}, {5, 1}, {5, 2}, {5, 3}, {5, 4}}));
    EXPECT_EQ(ToRows(Cube<2>::SubElements<1, 0>), (Rows{{0, 1}, {0, 2}, {1, 3}, {2, 3}}));
    // Square corner 2 lies on square edges 3 then 1: not ascending.
    EXPECT_EQ(ToRows(Cube<2>::SuperElements<0, 1>), (Rows{{0, 1}, {0, 2}, {3, 1}, {3, 2}}));
}

TEST(HyperCube, IncidentCellTablesOfTheCube)
{
    // Cells of the block are numbered 9x + 3y + z with each offset in 0 to 2, so the cube itself
    // is 13. Within a row the x offset changes fastest, although it has the largest weight: corner
    // 0 starts with cell 0, then 9 (one step in x), then 3 (one step in y).
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeCells<0>), (Rows{{0, 9, 3, 12, 1, 10, 4, 13},
                                                           {9, 18, 12, 21, 10, 19, 13, 22},
                                                           {3, 12, 6, 15, 4, 13, 7, 16},
                                                           {12, 21, 15, 24, 13, 22, 16, 25},
                                                           {1, 10, 4, 13, 2, 11, 5, 14},
                                                           {10, 19, 13, 22, 11, 20, 14, 23},
                                                           {4, 13, 7, 16, 5, 14, 8, 17},
                                                           {13, 22, 16, 25, 14, 23, 17, 26}}));
    // Only the axes the edge does not span vary, which leaves four cells. Edge 0 runs along x, so
    // x stays 1 and the row is 9, 12, 10, 13.
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeCells<1>), (Rows{{9, 12, 10, 13},
                                                           {3, 12, 4, 13},
                                                           {12, 21, 13, 22},
                                                           {12, 15, 13, 16},
                                                           {1, 10, 4, 13},
                                                           {10, 19, 13, 22},
                                                           {4, 13, 7, 16},
                                                           {13, 22, 16, 25},
                                                           {10, 13, 11, 14},
                                                           {4, 13, 5, 14},
                                                           {13, 22, 14, 23},
                                                           {13, 16, 14, 17}}));
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeCells<2>), (Rows{{12, 13}, {10, 13}, {4, 13}, {13, 22}, {13, 16}, {13, 14}}));
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeCells<3>), (Rows{{13}}));

    // The index of the element as each incident cell sees it, with the z axis dropped. Corner 0 is
    // corner 7 of cell 0, which projects to square corner 3.
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeProjectedElement<0>), Rows(8, {3, 2, 1, 0, 3, 2, 1, 0}));
    // Edges along x or y project to square edges, but an edge along z collapses to a square
    // corner, so the meaning of the index depends on the edge's direction.
    const std::vector<unsigned int> xEdge{3, 0, 3, 0}, yEdge{2, 1, 2, 1}, zEdge{3, 2, 1, 0};
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeProjectedElement<1>),
              (Rows{xEdge, yEdge, yEdge, xEdge, zEdge, zEdge, zEdge, zEdge, xEdge, yEdge, yEdge, xEdge}));
    // Faces 0 and 5 lie in a z plane and project to the whole square, index 0; the four side faces
    // project to square edges.
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeProjectedElement<2>), (Rows{{0, 0}, {3, 0}, {2, 1}, {2, 1}, {3, 0}, {0, 0}}));
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeProjectedElement<3>), (Rows{{0}}));

    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeElement<0>), Rows(8, {7, 6, 5, 4, 3, 2, 1, 0}));
    // The same views without the projection. Cell 9 lies behind the cube in both y and z, so edge
    // 0 of the cube is that cell's front-front edge, 11. Entries line up with the columns of
    // IncidentCubeCells.
    const std::vector<unsigned int> xRaw{11, 8, 3, 0}, yRaw{10, 9, 2, 1}, zRaw{7, 6, 5, 4};
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeElement<1>),
              (Rows{xRaw, yRaw, yRaw, xRaw, zRaw, zRaw, zRaw, zRaw, xRaw, yRaw, yRaw, xRaw}));
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeElement<2>), (Rows{{5, 0}, {4, 1}, {3, 2}, {3, 2}, {4, 1}, {5, 0}}));
    EXPECT_EQ(ToRows(Cube<3>::IncidentCubeElement<3>), (Rows{{0}}));

    // The column at which cell 13 stands in the matching IncidentCubeCells row: corner 0 has it
    // last, at 7, and corner 7 has it first, at 0.
    EXPECT_EQ(ToVector(Cube<3>::SelfIncidentCube<0>), (std::vector<unsigned int>{7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(ToVector(Cube<3>::SelfIncidentCube<1>), (std::vector<unsigned int>{3, 3, 2, 2, 3, 2, 1, 0, 1, 1, 0, 0}));
    EXPECT_EQ(ToVector(Cube<3>::SelfIncidentCube<2>), (std::vector<unsigned int>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(ToVector(Cube<3>::SelfIncidentCube<3>), (std::vector<unsigned int>{0}));
    // For a face this is the neighbour on its other side: face 0, at the back in z, gives 9 + 3 +
    // 0 = 12.
    EXPECT_EQ(ToVector(Cube<3>::AntipodalCell<2>), (std::vector<unsigned int>{12, 10, 4, 22, 16, 14}));
}

// The general rules, checked on every cube and element dimension against the directions.
template <unsigned int D, unsigned int K> void CheckIncidenceRules()
{
    using CubeD = Cube<D>;
    // The middle of 3^D cells, (3^D - 1) / 2.
    const unsigned int centre = (D == 3) ? 13 : (D == 2 ? 4 : 1);
    for (unsigned int e = 0; e < CubeD::template ElementNum<K>(); e++)
    {
        const unsigned int self = CubeD::template SelfIncidentCube<K>[e];
        EXPECT_EQ((CubeD::template IncidentCubeCells<K>[e][self]), centre) << D << " " << K << " " << e;
        // Seen from the cell itself, the element keeps its own index.
        EXPECT_EQ((CubeD::template IncidentCubeElement<K>[e][self]), e);
        // The antipodal cell is the one that differs from the centre on every non-spanned axis.
        unsigned int cell = CubeD::template AntipodalCell<K>[e], expected = 0;
        for (unsigned int d = 0; d < D; d++)
        {
            const Direction dir = CubeD::template ElementDirections<K>[e][d];
            // Reads the directions as base-3 digits with x the most significant, matching the cell
            // numbering. Cube face 3 is (F, C, C): (2 * 3 + 1) * 3 + 1 = 22.
            expected = expected * 3 + (dir == BACK ? 0 : dir == CROSS ? 1 : 2);
        }
        EXPECT_EQ(cell, expected);
        // An element rebuilt from its directions is itself.
        Direction dirs[D];
        typename CubeD::template Element<K>(e).directions(dirs);
        EXPECT_EQ(typename CubeD::template Element<K>(dirs).index, e);
    }
    // The branch must be discarded at compile time; an ordinary if would still instantiate the
    // next dimension and never end at K = D.
    if constexpr (K < D) CheckIncidenceRules<D, K + 1>();
}

// Visits every pair K1 <= K2 <= D, taking the Contains table as the reference for the other three
// tables. The failure text gives D, K1 and K2.
template <unsigned int D, unsigned int K1, unsigned int K2> void CheckContainmentRules()
{
    using CubeD = Cube<D>;
    for (unsigned int b = 0; b < CubeD::template ElementNum<K2>(); b++)
    {
        // SubElements lists exactly the contained elements, each once.
        std::vector<int> listed(CubeD::template ElementNum<K1>(), 0);
        // Counting instead of marking makes a repeated entry show up as 2, which matches neither
        // expected value.
        for (unsigned int a : CubeD::template SubElements<K2, K1>[b]) listed[a]++;
        for (unsigned int a = 0; a < CubeD::template ElementNum<K1>(); a++)
        {
            EXPECT_EQ(listed[a], (CubeD::template Contains<K2, K1>[b][a]) ? 1 : 0) << D << " " << K1 << " " << K2;
            // ContainedIn must be the transpose of Contains, with the indices swapped.
            EXPECT_EQ((CubeD::template ContainedIn<K1, K2>[a][b]), (CubeD::template Contains<K2, K1>[b][a]));
        }
    }
    for (unsigned int a = 0; a < CubeD::template ElementNum<K1>(); a++)
    {
        unsigned int count = 0;
        for (unsigned int b : CubeD::template SuperElements<K1, K2>[a])
        {
            EXPECT_TRUE((CubeD::template Contains<K2, K1>[b][a]));
            count++;
        }
        // The number of containing elements is the sum of one column of Contains, for example 2
        // for a cube edge among the faces.
        unsigned int expected = 0;
        for (unsigned int b = 0; b < CubeD::template ElementNum<K2>(); b++)
            expected += CubeD::template Contains<K2, K1>[b][a] ? 1 : 0;
        EXPECT_EQ(count, expected);
    }
    // K2 runs up to D first; then K1 advances and K2 restarts at the new K1, since an element
    // cannot contain one of higher dimension. For D = 1 the pairs are (0,0), (0,1) and (1,1).
    if constexpr (K2 < D)
        CheckContainmentRules<D, K1, K2 + 1>();
    else if constexpr (K1 < D)
        CheckContainmentRules<D, K1 + 1, K1 + 1>();
}

TEST(HyperCube, GeneralRulesHoldForSegmentSquareAndCube)
{
    CheckIncidenceRules<1, 0>();
    CheckIncidenceRules<2, 0>();
    CheckIncidenceRules<3, 0>();
    CheckContainmentRules<1, 0, 0>();
    CheckContainmentRules<2, 0, 0>();
    CheckContainmentRules<3, 0, 0>();
}

// The direction is that of the last axis. With BACK or FRONT the second argument numbers a square
// element of the same dimension; with CROSS it numbers one of a dimension lower, which is swept
// along z.
TEST(HyperCube, ElementsFromDirectionAndLowerElement)
{
    // Square corner 1 in the front z-plane is cube corner 5.
    EXPECT_EQ((Cube<3>::Element<0>(FRONT, 1).index), 5u);
    EXPECT_EQ((Cube<3>::Element<0>(BACK, 1).index), 1u);
    // Square edge j: cube edge j (BACK), 8 + j (FRONT); square corner i swept along z: edge 4 + i.
    for (unsigned int j = 0; j < 4; j++)
    {
        EXPECT_EQ((Cube<3>::Element<1>(BACK, j).index), j);
        EXPECT_EQ((Cube<3>::Element<1>(FRONT, j).index), 8 + j);
        EXPECT_EQ((Cube<3>::Element<1>(CROSS, j).index), 4 + j);
        // Square edge j swept along z is side face 1 + j, after the one back face; the front face
        // therefore gets 5.
        EXPECT_EQ((Cube<3>::Element<2>(CROSS, j).index), 1 + j);
    }
    EXPECT_EQ((Cube<3>::Element<2>(BACK, 0).index), 0u);
    EXPECT_EQ((Cube<3>::Element<2>(FRONT, 0).index), 5u);
    EXPECT_EQ((Cube<3>::Element<3>(CROSS, 0).index), 0u);
    // Edge 6 from its directions (B,F,C).
    const Direction dirs[3] = {BACK, FRONT, CROSS};
    // The last direction is CROSS, so the edge is square corner (B, F), number 2, swept along z: 4
    // + 2 = 6.
    EXPECT_EQ(Cube<3>::Element<1>(dirs).index, 6u);
}

TEST(HyperCube, BadDirectionThrows)
{
    struct Case
    {
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*raise)();
        const char *function;
        const char *message;
    } cases[] = {
        {[] { Cube<3>::Element<0>(CROSS, 1); }, "Velmora::HyperCube::Cube<3>::Element<0>::_setElement",
         "Bad direction: 1"},
        {[] { Cube<3>::Element<1>(static_cast<Direction>(3), 0); },
         "Velmora::HyperCube::Cube<3>::Element<1>::_setElement", "Bad direction: 3"},
        {[] { Cube<3>::Element<2>(static_cast<Direction>(-1), 0); },
         "Velmora::HyperCube::Cube<3>::Element<2>::_setElement", "Bad direction: -1"},
        {[] { Cube<2>::Element<1>(static_cast<Direction>(7), 0); },
         "Velmora::HyperCube::Cube<2>::Element<1>::_setElement", "Bad direction: 7"},
        // The whole cell spans every axis.
        {[] { Cube<3>::Element<3>(FRONT, 0); }, "Velmora::HyperCube::Cube<3>::Element<3>::_setElement",
         "Bad direction: 2"},
        // Directions with a CROSS axis too many for a corner.
        {[]
         {
             // The axes are resolved from the last to the first, so the two BACK directions are
             // accepted and the error arises only at the segment. That is why the expected
             // function names Cube<1> and not Cube<3>.
             const Direction dirs[3] = {CROSS, BACK, BACK};
             // Braces are needed: with parentheses the statement would declare a variable named
             // dirs instead of building an element from the array.
             Cube<3>::Element<0>{dirs};
         },
         "Velmora::HyperCube::Cube<1>::Element<0>::_setElement", "Bad direction: 1"},
    };
    for (const Case &c : cases)
    {
        const std::string text = ThrownReport(c.raise);
        // Has to stop the test here, as splitting an empty report into lines would itself throw.
        ASSERT_FALSE(text.empty()) << c.message;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(text.rfind("[EXCEPTION] ", 0), 0u);
        const auto lines = FunctionAndMessage(text);
        EXPECT_EQ(lines.first, c.function);
        EXPECT_EQ(lines.second, c.message);
    }
}

// The checks happen while compiling: a wrong entry, or a table that is no longer a constant
// expression, breaks the build. Rows 6 and 8 are chosen from those whose faces are in descending
// order.
TEST(HyperCube, TablesAreCompileTimeConstants)
{
    static_assert(Cube<3>::SuperElements<1, 2>[6][0] == 4 && Cube<3>::SuperElements<1, 2>[6][1] == 2);
    static_assert(Cube<3>::SuperElements<1, 2>[8][0] == 5 && Cube<3>::SuperElements<1, 2>[8][1] == 1);
    static_assert(Cube<3>::AntipodalCell<2>[3] == 22);
    static_assert(Cube<3>::SelfIncidentCube<0>[0] == 7 && Cube<3>::SelfIncidentCube<0>[7] == 0);
    SUCCEED();
}
} // namespace Velmora
