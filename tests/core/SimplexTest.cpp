/*
 * Checks triangles in space: their area, their intersection with a line, their splitting by a
 * plane, the test of whether a point lies inside a set of them, and the view of triangles stored
 * as vertex indices. Most tests run a table of named cases with hand-computed results, and one
 * splits random triangles and checks properties that must hold for any cut. The interior tests
 * pass triangles and normals as two parallel lists, whose order and length must agree.
 */
#include "core/Geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using P3 = Point<float, 3>;
using Triangle = Simplex<float, 3, 2>;

// A right triangle in the plane z = 0 with area 0.5. Its vertex order gives the normal (0, 0, 1),
// which the interior tests rely on.
const Triangle Unit(P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0));

// Rounding can push the squared area of a sliver just below zero; the clamp keeps the root from
// becoming NaN and spoiling the sums of areas.
float Area(const Triangle &t) { return std::sqrt(std::max(0.f, t.squaredArea())); }

// Drops the answer of IsInterior and returns only the text of its Exception, cut as its last line
// without the first 12 characters. An empty string means that it reached a decision.
std::string ErrorOf(P3 point, const std::vector<Triangle> &triangles, const std::vector<P3> &normals)
{
    try
    {
        Triangle::IsInterior(point, triangles, normals);
    }
    catch (const Exception &e)
    {
        const std::string text = e.what();
        return text.substr(text.rfind('\n') + 1 + 12);
    }
    return "";
}

// The unit cube as twelve outward-facing triangles with their normals.
void Cube(std::vector<Triangle> &triangles, std::vector<P3> &normals)
{
    // The corner number encodes the position as x + 2y + 4z, so v[5] is (1, 0, 1).
    const P3 v[8] = {P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0), P3(1, 1, 0),
                     P3(0, 0, 1), P3(1, 0, 1), P3(0, 1, 1), P3(1, 1, 1)};
    // Each quad runs counterclockwise seen from outside. The first, 0 2 3 1, has edges (0, 1, 0)
    // and (1, 1, 0) from its first corner, whose cross product (0, 0, -1) points out of the bottom
    // face. Reversing a quad would turn its normals inward.
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto &q : quads)
        for (const Triangle &t : {Triangle(v[q[0]], v[q[1]], v[q[2]]), Triangle(v[q[0]], v[q[2]], v[q[3]])})
        {
            triangles.push_back(t);
            // Taken from the vertex order, so normal and orientation cannot disagree. It is pushed
            // together with its triangle to keep the two lists aligned.
            normals.push_back(CrossProduct(t[1] - t[0], t[2] - t[0]));
        }
}
} // namespace

TEST(Simplex, SquaredAreaAndPrinting)
{
    EXPECT_EQ(Unit.squaredArea(), 0.25f);
    EXPECT_EQ(Triangle(P3(0, 0, 0), P3(1, 1, 1), P3(2, 2, 2)).squaredArea(), 0.f);
    EXPECT_EQ(Triangle(P3(1, 2, 3), P3(1, 2, 3), P3(0, 0, 0)).squaredArea(), 0.f);
    // The legs are 2 and 3, so the area is 3 and its square 9.
    EXPECT_EQ(Triangle(P3(0, 0, 0), P3(2, 0, 0), P3(0, 0, 3)).squaredArea(), 9.f);
    // For a segment the measure is its squared length: 3 * 3 + 4 * 4 = 25.
    EXPECT_EQ((Simplex<float, 3, 1>(P3(0, 0, 0), P3(3, 4, 0)).squaredArea()), 25.f);

    std::ostringstream text;
    text << Unit;
    EXPECT_EQ(text.str(), "( 0 , 0 , 0 ) , ( 1 , 0 , 0 ) , ( 0 , 1 , 0 )");
}

TEST(Simplex, RayIntersection)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char *name;
        Triangle triangle;
        P3 origin, direction;
        bool hit;
        // The plane is met at origin + s * direction, so s counts lengths of the direction and may
        // be negative. From z = 1 with direction (0, 0, -2), 1 - 2s = 0 gives s = 0.5; a point
        // behind the origin still counts as a hit.
        float s;
        // The weights of the three vertices, which add up to 1. P3() marks a row that has no
        // meaningful s and weights.
        P3 barycentric;
    } cases[] = {
        {"interior", Unit, P3(0.25f, 0.25f, 1), P3(0, 0, -1), true, 1, P3(0.5f, 0.25f, 0.25f)},
        {"non-unit direction", Unit, P3(0.25f, 0.25f, 1), P3(0, 0, -2), true, 0.5f, P3(0.5f, 0.25f, 0.25f)},
        {"behind the origin", Unit, P3(0.25f, 0.25f, -2), P3(0, 0, -1), true, -2, P3(0.5f, 0.25f, 0.25f)},
        {"on an edge", Unit, P3(0.5f, 0, 1), P3(0, 0, -1), true, 1, P3(0.5f, 0.5f, 0)},
        {"on a vertex", Unit, P3(0, 1, 3), P3(0, 0, 1), true, -3, P3(0, 0, 1)},
        {"outside", Unit, P3(0.75f, 0.75f, 1), P3(0, 0, -1), false, 1, P3(-0.5f, 0.75f, 0.75f)},
        {"in the plane", Unit, P3(-1, 0.25f, 0), P3(1, 0, 0), false, 0, P3()},
        {"degenerate", Triangle(P3(0, 0, 0), P3(1, 1, 0), P3(2, 2, 0)), P3(0.5f, 0.5f, 1), P3(0, 0, -1), false, 0,
         P3()},
        {"not a number", Triangle(P3(0, 0, 0), P3(1, 0, 0), P3(0, nan, 0)), P3(0.1f, 0.1f, 1), P3(0, 0, -1), false, 0,
         P3()},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        float s = 0;
        P3 barycentric;
        EXPECT_EQ(c.triangle.intersect(c.origin, c.direction, s, barycentric), c.hit);
        // The row "outside" is checked here too: it is a miss, yet s and the weights describe the
        // point in the plane, with 1 - 0.75 - 0.75 = -0.5 as the negative weight that makes it a
        // miss.
        if (c.barycentric != P3())
        {
            EXPECT_FLOAT_EQ(s, c.s);
            for (unsigned int k = 0; k < 3; k++) EXPECT_FLOAT_EQ(barycentric[k], c.barycentric[k]);
        }
    }
}

// A vertex on the plane has the value 0 and takes no side, so the other vertices decide. With x =
// 1, the unit triangle has the values -1, 0 and -1 and goes to the back whole. If all three are 0,
// the triangle goes to the back as well, so it is neither lost nor doubled.
TEST(Simplex, SplitKeepsWholeTrianglesThatThePlaneDoesNotCut)
{
    struct Case
    {
        const char *name;
        Triangle triangle;
        float offset; // plane x = offset
        bool toBack;
    } cases[] = {
        {"in the plane", Triangle(P3(0.5f, 0, 0), P3(0.5f, 1, 0), P3(0.5f, 0, 1)), 0.5f, true},
        {"values 0, 1, 2", Triangle(P3(0, 0, 0), P3(1, 0, 0), P3(2, 1, 0)), 0, false},
        {"all behind", Unit, 2, true},
        {"touching from behind", Unit, 1, true},
        {"all in front", Unit, -1, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Triangle> back, front;
        c.triangle.split(P3(1, 0, 0), c.offset, back, front);
        ASSERT_EQ(back.size(), c.toBack ? 1u : 0u);
        ASSERT_EQ(front.size(), c.toBack ? 0u : 1u);
        const Triangle &t = c.toBack ? back[0] : front[0];
        // Exact comparison: a triangle that is not cut must come through with the same coordinates
        // in the same vertex order.
        for (unsigned int k = 0; k < 3; k++) EXPECT_EQ(t[k], c.triangle[k]);
    }
}

TEST(Simplex, SplitCutsByTheSignsOfTheVertexValues)
{
    struct Case
    {
        const char *name;
        Triangle triangle;
        float offset;
        // Numbers of triangles expected on each side. A vertex cut off alone gives one triangle
        // and leaves a quadrilateral, which becomes two. If the plane passes through a vertex and
        // the opposite edge, each side gets one.
        size_t back, front;
    } cases[] = {
        // (1, 0, 0) alone in front of x = 0.5.
        {"unit triangle at x = 0.5", Unit, 0.5f, 2, 1},
        {"one vertex on the plane", Triangle(P3(0, 0, 0), P3(1, 0, 0), P3(-1, 1, 0)), 0, 1, 1},
        // Values of 1e-25: their products underflow to 0, their signs do not.
        {"tiny values", Triangle(P3(1e-25f, 0, 0), P3(-1e-25f, 1, 0), P3(-1e-25f, 0, 1)), 0, 2, 1},
        {"tiny values mirrored", Triangle(P3(-1e-25f, 0, 0), P3(1e-25f, 1, 0), P3(1e-25f, 0, 1)), 0, 1, 2},
        {"tiny values, last vertex alone", Triangle(P3(-1e-25f, 0, 0), P3(-1e-25f, 1, 0), P3(1e-25f, 0, 1)), 0, 2, 1},
        {"tiny values, middle vertex alone", Triangle(P3(1e-25f, 0, 0), P3(-1e-25f, 1, 0), P3(1e-25f, 0, 1)), 0, 1, 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Triangle> back, front;
        c.triangle.split(P3(1, 0, 0), c.offset, back, front);
        EXPECT_EQ(back.size(), c.back);
        EXPECT_EQ(front.size(), c.front);
        // Every part lies on its side of the plane, up to rounding at the scale of the vertex values.
        float scale = 0;
        // The tolerance follows the size of the values. In the tiny cases the scale is 1e-25,
        // where a fixed tolerance of 1e-6 would accept a part on either side.
        for (unsigned int k = 0; k < 3; k++) scale = std::max(scale, std::fabs(c.triangle[k][0] - c.offset));
        for (int side = 0; side < 2; side++)
            for (const Triangle &part : side ? front : back)
                for (unsigned int k = 0; k < 3; k++)
                {
                    const float value = part[k][0] - c.offset;
                    // Comes before the comparisons because an infinite value on the right side
                    // would pass them.
                    ASSERT_TRUE(std::isfinite(value));
                    if (side)
                        EXPECT_GE(value, -1e-6f * scale);
                    else
                        EXPECT_LE(value, 1e-6f * scale);
                }
    }

    std::vector<Triangle> back, front;
    Unit.split(P3(1, 0, 0), 0.5f, back, front);
    ASSERT_EQ(front.size(), 1u);
    EXPECT_EQ(front[0][1], P3(1, 0, 0)); // the lone vertex keeps its position in the vertex order
    float area = 0;
    for (const Triangle &t : back) area += Area(t);
    for (const Triangle &t : front) area += Area(t);
    // The corner cut off at x = 0.5 has area 0.125 and the rest 0.375, together the 0.5 of the
    // whole triangle.
    EXPECT_FLOAT_EQ(area, 0.5f);
}

TEST(Simplex, SplitPartsCoverTheTriangleOnTheirSideWithItsOrientation)
{
    // Random triangles and planes: the parts lie on their side, add up to the triangle's area and face
    // the same way as the triangle.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-1, 1);
    auto randomPoint = [&]() { return P3(coordinate(random), coordinate(random), coordinate(random)); };
    int cut = 0;
    for (int trial = 0; trial < 2000; trial++)
    {
        const Triangle t(randomPoint(), randomPoint(), randomPoint());
        P3 normal = randomPoint();
        // With a unit normal the values below are distances to the plane, which gives the fixed
        // tolerance of 1e-5 one meaning for all trials.
        normal /= P3::Length(normal);
        // Keeps the plane within 0.5 of the origin, near the middle of the cube the vertices come
        // from, so that many planes really cut.
        const float offset = coordinate(random) * 0.5f;
        std::vector<Triangle> back, front;
        t.split(normal, offset, back, front);
        if (!back.empty() && !front.empty()) cut++;
        // One plane makes at most a triangle and a quadrilateral, hence three parts.
        ASSERT_LE(back.size() + front.size(), 3u);

        const P3 n = CrossProduct(t[1] - t[0], t[2] - t[0]);
        double area = 0;
        for (int side = 0; side < 2; side++)
            for (const Triangle &part : side ? front : back)
            {
                area += Area(part);
                for (unsigned int k = 0; k < 3; k++)
                {
                    const float value = P3::Dot(normal, part[k]) - offset;
                    if (side)
                        EXPECT_GE(value, -1e-5f);
                    else
                        EXPECT_LE(value, 1e-5f);
                }
                // The cross product of a part must not point against that of the whole triangle.
                // Thin parts have a product near zero, whose sign rounding may flip, hence the
                // small allowance.
                EXPECT_GE(P3::Dot(CrossProduct(part[1] - part[0], part[2] - part[0]), n), -1e-6f);
            }
        EXPECT_NEAR(area, Area(t), 1e-4 * (1 + Area(t))) << "trial " << trial;
    }
    // Guards the test itself: if few trials cut the triangle, the loop would mostly check
    // triangles passed through whole.
    EXPECT_GT(cut, 200);
}

// A single triangle bounds no volume, so the side of its plane decides: points against the normal
// are inside, even where they do not project onto the triangle, such as (5, -3, -0.01).
TEST(Simplex, IsInteriorOfOneTriangle)
{
    const std::vector<Triangle> triangles = {Unit};
    const std::vector<P3> normals = {P3(0, 0, 1)};
    for (const P3 &p : {P3(0.2f, 0.2f, -1), P3(5, -3, -0.01f), P3(0.3f, 0.3f, -100)})
        EXPECT_TRUE(Triangle::IsInterior(p, triangles, normals)) << p;
    for (const P3 &p : {P3(0.2f, 0.2f, 1), P3(5, -3, 0.01f), P3(-2, 0.3f, 100)})
        EXPECT_FALSE(Triangle::IsInterior(p, triangles, normals)) << p;
    // Only the direction of the normal matters.
    EXPECT_TRUE(Triangle::IsInterior(P3(0.2f, 0.2f, -1), triangles, {P3(0, 0, 1e-3f)}));
}

TEST(Simplex, IsInteriorOfAClosedSurface)
{
    std::vector<Triangle> triangles;
    std::vector<P3> normals;
    Cube(triangles, normals);
    for (const P3 &p : {P3(0.5f, 0.5f, 0.5f), P3(0.1f, 0.2f, 0.9f), P3(0.99f, 0.01f, 0.5f), P3(0.3f, 0.8f, 0.05f)})
        EXPECT_TRUE(Triangle::IsInterior(p, triangles, normals)) << p;
    for (const P3 &p : {P3(1.5f, 0.5f, 0.5f), P3(-0.2f, 0.3f, 0.3f), P3(0.5f, 0.5f, 2), P3(0.4f, -0.01f, 0.9f)})
        EXPECT_FALSE(Triangle::IsInterior(p, triangles, normals)) << p;

    // Degenerate pieces in the list change nothing.
    triangles.insert(triangles.begin(), Triangle(P3(0.5f, 0.5f, 0), P3(0.5f, 0.5f, 1), P3(0.5f, 0.5f, 1)));
    // Inserted at the same place as its triangle; otherwise each later triangle would be paired
    // with its neighbour's normal.
    normals.insert(normals.begin(), P3(1, 0, 0));
    EXPECT_TRUE(Triangle::IsInterior(P3(0.5f, 0.4f, 0.5f), triangles, normals));
    EXPECT_FALSE(Triangle::IsInterior(P3(0.5f, 0.4f, 1.5f), triangles, normals));
}

TEST(Simplex, IsInteriorReportsWhatItCannotDecide)
{
    // Three points on a line: the area is zero, so there is no plane whose side could be tested.
    const Triangle flat(P3(0, 0, 0), P3(1, 0, 0), P3(2, 0, 0));
    struct Case
    {
        const char *name;
        P3 point;
        std::vector<Triangle> triangles;
        std::vector<P3> normals;
        const char *error;
    } cases[] = {
        {"empty list", P3(0, 0, 0), {}, {}, "No simplices provided"},
        {"point on the centroid", P3(1.f / 3, 1.f / 3, 0), {Unit}, {P3(0, 0, 1)}, "point is on simplex"},
        {"only degenerate pieces",
         P3(0, 0, 1),
         {flat, flat},
         {P3(0, 0, 1), P3(0, 0, 1)},
         "No non-degenerate simplices provided"},
        {"missing normals", P3(0, 0, 1), {Unit, Unit}, {P3(0, 0, 1)}, "Simplex and normal counts differ: 2 != 1"},
    };
    // These inputs must raise an error, since either boolean would look like a real answer. In the
    // last row two triangles come with one normal, and the message names the triangle count first:
    // 2 != 1.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.point, c.triangles, c.normals), c.error);
    }
}

TEST(IndexedSimplicialComplex, ViewsTrianglesThroughTheirIndices)
{
    const std::vector<P3> vertices = {P3(0, 0, 0), P3(1, 0, 0), P3(0, 1, 0), P3(0, 0, 1)};
    const std::vector<SimplexIndex<2, int>> indices = {SimplexIndex<2, int>(0, 1, 2), SimplexIndex<2, int>(3, 2, 1)};
    const IndexedSimplicialComplex<float, 3, 2, int> complex(vertices, indices);
    const SimplicialComplex<float, 3, 2> &view = complex;
    ASSERT_EQ(view.size(), 2u);
    // The second index triple is 3, 2, 1, so the vertices must come back in that order and not
    // sorted.
    const Triangle t = view[1];
    EXPECT_EQ(t[0], vertices[3]);
    EXPECT_EQ(t[1], vertices[2]);
    EXPECT_EQ(t[2], vertices[1]);

    // The last valid position is 1, so 2 is the first one past the end.
    EXPECT_THROW(view[2], Exception);
    const std::vector<SimplexIndex<2, int>> bad = {SimplexIndex<2, int>(0, 4, 1), SimplexIndex<2, int>(0, -1, 1)};
    // Building the complex over bad indices must succeed: the indices are checked when a triangle
    // is read. Here 4 is one past the last of four vertices, and -1 is possible because the index
    // type is signed.
    const IndexedSimplicialComplex<float, 3, 2, int> badComplex(vertices, bad);
    EXPECT_THROW(badComplex[0], Exception);
    EXPECT_THROW(badComplex[1], Exception);
}
} // namespace Velmora
