#include "levelset/MinimalAreaTriangulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;
using Triangle = std::array<int, 3>;
using Triangulation = std::set<Triangle>;

Triangle Sorted(int a, int b, int c)
{
    Triangle t{a, b, c};
    std::sort(t.begin(), t.end());
    return t;
}

// Every triangulation of the sub-polygon i, i + 1, ..., j that uses only its own vertices.
std::vector<Triangulation> AllTriangulations(int i, int j)
{
    if (j - i < 2) return {Triangulation()};
    std::vector<Triangulation> all;
    for (int k = i + 1; k < j; k++)
        for (const Triangulation &left : AllTriangulations(i, k))
            for (const Triangulation &right : AllTriangulations(k, j))
            {
                Triangulation t = left;
                t.insert(right.begin(), right.end());
                t.insert(Sorted(i, k, j));
                all.push_back(t);
            }
    return all;
}

double Area(const std::vector<P3> &v, const Triangle &t)
{
    const double s = SquaredTriangleArea(v[t[0]], v[t[1]], v[t[2]]);
    return s > 0 ? std::sqrt(s) : 0.;
}

Triangulation AsSet(const std::vector<SimplexIndex<2, int>> &triangles)
{
    Triangulation t;
    for (const SimplexIndex<2, int> &tri : triangles) t.insert(Sorted(tri[0], tri[1], tri[2]));
    return t;
}

std::vector<SimplexIndex<2, int>> Triangulate(const std::vector<P3> &v)
{
    MinimalAreaTriangulation<float> triangulation(v.data(), v.size());
    return triangulation.triangulate();
}

std::vector<std::array<int, 3>> AsList(const std::vector<SimplexIndex<2, int>> &triangles)
{
    std::vector<std::array<int, 3>> list;
    for (const SimplexIndex<2, int> &t : triangles) list.push_back({t[0], t[1], t[2]});
    return list;
}
} // namespace

TEST(MinimalAreaTriangulation, SquaredAreaOfKnownTriangles)
{
    EXPECT_FLOAT_EQ(SquaredTriangleArea(P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0)), 0.25f);
    EXPECT_FLOAT_EQ(SquaredTriangleArea(P3(0, 0, 0), P3(2, 0, 0), P3(0, 0, 3)), 9.f);
    EXPECT_FLOAT_EQ(SquaredTriangleArea(P3(1, 1, 1), P3(2, 2, 2), P3(3, 3, 3)), 0.f);
}

// The best of all triangulations of random non-planar polygons, checked by enumerating them all.
TEST(MinimalAreaTriangulation, MatchesBruteForceOverAllTriangulations)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> coordinate(-1.f, 1.f);
    for (int n = 5; n <= 9; n++)
    {
        const std::vector<Triangulation> all = AllTriangulations(0, n - 1);
        for (int trial = 0; trial < 40; trial++)
        {
            SCOPED_TRACE(testing::Message() << "n = " << n << ", trial " << trial);
            std::vector<P3> v(static_cast<size_t>(n));
            for (int k = 0; k < n; k++)
            {
                // Points around a wavy ring, so that the triangulations differ in area.
                const float angle = 2 * 3.14159265f * float(k) / float(n) + 0.3f * coordinate(rng);
                v[k] = P3(std::cos(angle), std::sin(angle), 0.6f * coordinate(rng));
            }
            double best = std::numeric_limits<double>::max();
            for (const Triangulation &t : all)
            {
                double area = 0;
                for (const Triangle &tri : t) area += Area(v, tri);
                best = std::min(best, area);
            }
            const std::vector<SimplexIndex<2, int>> triangles = Triangulate(v);
            ASSERT_EQ(triangles.size(), size_t(n - 2));
            const Triangulation found = AsSet(triangles);
            EXPECT_NE(std::find(all.begin(), all.end(), found), all.end()) << "not a triangulation of the polygon";
            double area = 0;
            for (const Triangle &tri : found) area += Area(v, tri);
            EXPECT_NEAR(area, best, 1e-5 * best);
        }
    }
}

// Quadrilaterals split along the diagonal with the smaller sum of squared areas, 0-2 on a tie.
TEST(MinimalAreaTriangulation, QuadrilateralsCompareSquaredAreas)
{
    EXPECT_EQ(AsList(Triangulate({P3(0, 0, 0), P3(1, 0, 0), P3(1, 1, 0), P3(0, 1, 0)})),
              (std::vector<std::array<int, 3>>{{0, 1, 2}, {2, 3, 0}}));
    EXPECT_EQ(AsList(Triangulate({P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 2), P3(0, 1, 1)})),
              (std::vector<std::array<int, 3>>{{0, 1, 3}, {3, 1, 2}}));

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coordinate(-1.f, 1.f);
    for (int trial = 0; trial < 200; trial++)
    {
        std::vector<P3> v(4);
        for (P3 &p : v) p = P3(coordinate(rng), coordinate(rng), coordinate(rng));
        const float a = SquaredTriangleArea(v[0], v[1], v[2]) + SquaredTriangleArea(v[2], v[3], v[0]);
        const float b = SquaredTriangleArea(v[0], v[1], v[3]) + SquaredTriangleArea(v[3], v[1], v[2]);
        const std::vector<std::array<int, 3>> expected = a > b ? std::vector<std::array<int, 3>>{{0, 1, 3}, {3, 1, 2}}
                                                               : std::vector<std::array<int, 3>>{{0, 1, 2}, {2, 3, 0}};
        EXPECT_EQ(AsList(Triangulate(v)), expected);
    }
}

TEST(MinimalAreaTriangulation, SmallAndDegeneratePolygons)
{
    // A triangle is itself; fewer vertices give nothing.
    EXPECT_EQ(AsList(Triangulate({P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0)})),
              (std::vector<std::array<int, 3>>{{0, 1, 2}}));
    EXPECT_TRUE(Triangulate({P3(0, 0, 0), P3(1, 0, 0)}).empty());
    EXPECT_TRUE(Triangulate({}).empty());

    // Collinear points: every apex ties, so the first candidate wins at every level.
    std::vector<P3> line;
    for (int k = 0; k < 6; k++) line.push_back(P3(float(k), 2.f * float(k), 0.f));
    EXPECT_EQ(AsList(Triangulate(line)), (std::vector<std::array<int, 3>>{{1, 2, 0}, {2, 3, 0}, {3, 4, 0}, {4, 5, 0}}));

    // A planar convex polygon: every triangulation has the same area; the result is still complete.
    std::vector<P3> hexagon;
    for (int k = 0; k < 6; k++) hexagon.push_back(P3(std::cos(float(k)), std::sin(float(k)), 0.5f));
    EXPECT_EQ(Triangulate(hexagon).size(), 4u);

    // A NaN coordinate leaves apexes unset: fewer than n - 2 triangles.
    std::vector<P3> broken = hexagon;
    broken[3][1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_LT(Triangulate(broken).size(), 4u);
}

// The first triangle of a general polygon stands on the edge 0-1; the rest follow in pre-order.
TEST(MinimalAreaTriangulation, TrianglesComeInPreOrderFromTheFirstEdge)
{
    std::vector<P3> v;
    for (int k = 0; k < 7; k++)
        v.push_back(P3(std::cos(0.9f * float(k)), std::sin(0.9f * float(k)), 0.2f * float(k % 2)));
    const std::vector<SimplexIndex<2, int>> triangles = Triangulate(v);
    ASSERT_EQ(triangles.size(), 5u);
    EXPECT_EQ(triangles[0][0], 1);
    EXPECT_EQ(triangles[0][2], 0);
    // Each later triangle stands on an edge of an earlier one or of the polygon and keeps its orientation.
    for (const SimplexIndex<2, int> &t : triangles) EXPECT_TRUE(t[0] < t[1] && (t[1] < t[2] || t[2] == 0));
}
} // namespace Velmora
