// The passes of the iso-surface geometry run together in the driver's order over small trees, with corner
// values of analytic functions: every crossing edge gets one vertex, and the iso-edges close into a
// closed, consistently oriented mesh, also across changes of depth.
#include "IsoSurfaceTestUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace Velmora
{
namespace
{
using namespace IsoSurfaceTest;

enum class Shape
{
    Uniform,     // complete to the maximum depth
    NearSurface, // refined where a cell's corners straddle the iso-value, graded
    Random,      // refined at random, graded
    Ungraded     // refined at random, neighbouring leaves may differ by several depths
};

struct Case
{
    std::string name;
    Function function;
    Shape shape;
    int fullDepth, maxDepth;
    unsigned int seed;
    double volume; // of the region below the iso-value
};

// Whether the function changes sign over the corners of the node's cell.
bool Straddles(const Tree &tree, const Node *node, const Function &f)
{
    bool below = false, above = false;
    for (unsigned int c = 0; c < 8; c++) (f.value(CornerPosition(tree, node, c)) < 0 ? below : above) = true;
    return below && above;
}

void BuildTree(Tree &tree, const Case &c)
{
    RefineTo(tree, *tree.spaceRoot, c.fullDepth);
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    switch (c.shape)
    {
    case Shape::Uniform:
        RefineTo(tree, *tree.spaceRoot, c.maxDepth);
        break;
    case Shape::NearSurface:
        RefineWhere(tree, *tree.spaceRoot, c.maxDepth,
                    [&](const Node *node) { return Straddles(tree, node, c.function) && uniform(rng) < 0.7; });
        Grade(tree);
        break;
    case Shape::Random:
        RefineWhere(tree, *tree.spaceRoot, c.maxDepth, [&](const Node *) { return uniform(rng) < 0.35; });
        Grade(tree);
        break;
    case Shape::Ungraded:
        RefineWhere(tree, *tree.spaceRoot, c.maxDepth, [&](const Node *) { return uniform(rng) < 0.3; });
        break;
    }
    Finish(tree);
}

std::vector<Case> Cases()
{
    const Function sphere = Sphere(Point<float, 3>(0.51f, 0.47f, 0.53f), 0.31f);
    const Function twoSpheres =
        TwoSpheres(Point<float, 3>(0.3f, 0.32f, 0.35f), 0.17f, Point<float, 3>(0.66f, 0.62f, 0.61f), 0.23f);
    const Function torus = Torus(Point<float, 3>(0.5f, 0.49f, 0.52f), 0.27f, 0.11f);
    const double pi = 3.14159265358979323846;
    const double sphereVolume = 4. / 3. * pi * std::pow(0.31, 3);
    const double twoSpheresVolume = 4. / 3. * pi * (std::pow(0.17, 3) + std::pow(0.23, 3));
    const double torusVolume = 2 * pi * pi * 0.27 * 0.11 * 0.11;
    return {
        {"UniformSphere", sphere, Shape::Uniform, 2, 4, 1, sphereVolume},
        {"UniformTorus", torus, Shape::Uniform, 3, 4, 1, torusVolume},
        {"NearSurfaceSphere", sphere, Shape::NearSurface, 2, 5, 2, sphereVolume},
        {"NearSurfaceTwoSpheres", twoSpheres, Shape::NearSurface, 2, 5, 3, twoSpheresVolume},
        {"NearSurfaceTorus", torus, Shape::NearSurface, 3, 5, 4, torusVolume},
        {"RandomSphere", sphere, Shape::Random, 1, 4, 5, sphereVolume},
        {"RandomTorus", torus, Shape::Random, 2, 5, 6, torusVolume},
        {"UngradedSphere", sphere, Shape::Ungraded, 1, 5, 7, sphereVolume},
        {"UngradedTwoSpheres", twoSpheres, Shape::Ungraded, 2, 5, 8, twoSpheresVolume},
    };
}

struct Mesh
{
    std::vector<Point<float, 3>> positions;
    std::vector<std::tuple<std::vector<int>>> faces;
};

Mesh Extract(const Tree &tree, const Case &c, bool polygonMesh, bool forceManifold, size_t *pairCount = nullptr,
             bool bothSides = false)
{
    PlainVertexStream vertices;
    PolygonStream polygons;
    Sweep<Plain> sweep(tree, c.function, c.fullDepth);
    sweep.bothSides = bothSides;
    sweep.run(vertices, polygons, polygonMesh, forceManifold);
    if (pairCount) *pairCount = sweep.pairCount;
    Mesh mesh;
    for (const auto &v : vertices.records) mesh.positions.push_back(std::get<0>(v));
    mesh.faces = polygons.records;
    return mesh;
}

// The faces as sorted lists of their corner positions, so that meshes of different runs compare.
std::multiset<std::vector<std::array<float, 3>>> Geometry(const Mesh &mesh)
{
    std::multiset<std::vector<std::array<float, 3>>> faces;
    for (const auto &face : mesh.faces)
    {
        std::vector<std::array<float, 3>> corners;
        for (int v : std::get<0>(face))
            corners.push_back({mesh.positions[v][0], mesh.positions[v][1], mesh.positions[v][2]});
        // Rotate so that the smallest corner comes first: the loop's start is not fixed across runs.
        std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
        faces.insert(corners);
    }
    return faces;
}
} // namespace

// The surface of the function on every tree: closed, oriented with the faces turned towards the values
// below the iso-value, one vertex per crossing edge (no two at one position, each used), and no warnings.
TEST(IsoExtraction, PolygonsCloseIntoAClosedOrientedSurface)
{
    size_t pairCount = 0;
    for (const Case &c : Cases())
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        BuildTree(tree, c);
        Plain::_BadRootCount = 0;
        testing::internal::CaptureStderr();
        size_t pairs = 0;
        const Mesh mesh = Extract(tree, c, true, false, &pairs);
        pairCount += pairs;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Plain::_BadRootCount.load(), 0u);
        ASSERT_FALSE(mesh.faces.empty());
        EXPECT_EQ(ExpectClosedAndOriented(mesh.faces), 0);

        std::vector<int> uses(mesh.positions.size(), 0);
        for (const auto &face : mesh.faces)
            for (int v : std::get<0>(face)) uses.at(static_cast<size_t>(v))++;
        EXPECT_EQ(std::count(uses.begin(), uses.end(), 0), 0);
        std::set<std::array<float, 3>> distinct;
        for (const Point<float, 3> &p : mesh.positions) distinct.insert({p[0], p[1], p[2]});
        EXPECT_EQ(distinct.size(), mesh.positions.size());

        const double volume = SignedVolume(mesh.positions, mesh.faces);
        EXPECT_LT(volume, 0);
        if (c.shape == Shape::Uniform || c.shape == Shape::NearSurface)
        {
            EXPECT_NEAR(-volume, c.volume, 0.1 * c.volume);
        }
    }
    // The loops also jumped along coarse edges that carry two finer vertices.
    EXPECT_GT(pairCount, 0u);
}

// On a complete tree the vertices are exactly the linear roots on the grid edges whose ends straddle the
// iso-value.
TEST(IsoExtraction, CompleteTreeHasOneVertexPerCrossingGridEdge)
{
    const Case c = Cases()[0];
    ASSERT_EQ(c.shape, Shape::Uniform);
    Tree tree;
    BuildTree(tree, c);
    const Mesh mesh = Extract(tree, c, true, false);

    const int res = 1 << c.maxDepth;
    auto corner = [&](int x, int y, int z)
    { return Point<float, 3>(float(x) / float(res), float(y) / float(res), float(z) / float(res)); };
    std::set<std::array<float, 3>> expected;
    for (int x = 0; x <= res; x++)
        for (int y = 0; y <= res; y++)
            for (int z = 0; z <= res; z++)
                for (int a = 0; a < 3; a++)
                {
                    const int q[3] = {x + (a == 0), y + (a == 1), z + (a == 2)};
                    if (q[a] > res) continue;
                    const Point<float, 3> p0 = corner(x, y, z), p1 = corner(q[0], q[1], q[2]);
                    const float v0 = c.function.value(p0), v1 = c.function.value(p1);
                    if ((v0 < 0) == (v1 < 0)) continue;
                    const float t = (0 - v0) / (v1 - v0);
                    Point<float, 3> root = p0;
                    root[a] = float(double(1.f / float(res)) * double(t) + double(p0[a]));
                    expected.insert({root[0], root[1], root[2]});
                }
    std::set<std::array<float, 3>> found;
    for (const Point<float, 3> &p : mesh.positions) found.insert({p[0], p[1], p[2]});
    EXPECT_EQ(mesh.positions.size(), expected.size());
    EXPECT_EQ(found, expected);
}

// Triangulated output covers the same surface: closed and oriented, triangles only, enclosing the same
// volume; without the manifold fans it adds no vertex.
TEST(IsoExtraction, TrianglesKeepTheSurfaceClosed)
{
    for (const Case &c : Cases())
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        BuildTree(tree, c);
        const size_t vertexCount = Extract(tree, c, true, false).positions.size();
        for (bool forceManifold : {false, true})
        {
            SCOPED_TRACE(forceManifold ? "manifold" : "minimal area");
            const Mesh triangles = Extract(tree, c, false, forceManifold);
            for (const auto &face : triangles.faces) EXPECT_EQ(std::get<0>(face).size(), 3u);
            EXPECT_EQ(ExpectClosedAndOriented(triangles.faces), 0);
            if (!forceManifold)
            {
                EXPECT_EQ(triangles.positions.size(), vertexCount);
            }
            const double volume = SignedVolume(triangles.positions, triangles.faces);
            EXPECT_LT(volume, 0);
            if (c.shape == Shape::Uniform || c.shape == Shape::NearSurface)
            {
                EXPECT_NEAR(-volume, c.volume, 0.1 * c.volume);
            }
        }
    }
}

// The threads only change the order of vertices and faces and where each loop starts, not the polygons.
TEST(IsoExtraction, ThreadCountDoesNotChangeTheSurface)
{
    const std::vector<Case> cases = Cases();
    for (const Case &c : {cases[4], cases[6], cases[8]})
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        BuildTree(tree, c);
        std::multiset<std::vector<std::array<float, 3>>> serial;
        {
            PoolThreads pool(1, ThreadPool::NONE);
            serial = Geometry(Extract(tree, c, true, false));
        }
        PoolThreads pool(4, ThreadPool::OPEN_MP);
        EXPECT_TRUE(Geometry(Extract(tree, c, true, false)) == serial);
    }
}

// A pass over both sides of a slice is, on one thread, the FRONT pass followed by the BACK pass: the same vertices
// and faces in the same order. On several threads the cells of the two sides race for the faces between them; each
// face is done once, so the surface stays the same.
TEST(IsoExtraction, BothSidesOfASliceInOnePassGiveTheSidesInTurn)
{
    const std::vector<Case> cases = Cases();
    for (const Case &c : {cases[3], cases[6], cases[7]})
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        BuildTree(tree, c);
        Mesh sides, both;
        {
            PoolThreads pool(1, ThreadPool::NONE);
            sides = Extract(tree, c, true, false);
            both = Extract(tree, c, true, false, nullptr, true);
        }
        ASSERT_FALSE(sides.faces.empty());
        ASSERT_EQ(both.positions.size(), sides.positions.size());
        for (size_t v = 0; v < sides.positions.size(); v++)
            for (int a = 0; a < 3; a++) ASSERT_EQ(both.positions[v][a], sides.positions[v][a]) << v;
        EXPECT_TRUE(both.faces == sides.faces);

        PoolThreads pool(4, ThreadPool::OPEN_MP);
        const Mesh threaded = Extract(tree, c, true, false, nullptr, true);
        EXPECT_TRUE(Geometry(threaded) == Geometry(sides));
        EXPECT_EQ(ExpectClosedAndOriented(threaded.faces), 0);
    }
}

// With the corner gradients of a function that is quadratic along every edge, the quadratic fit finds the
// exact roots; the surface stays closed and the gradients are interpolated.
TEST(IsoExtraction, NonLinearFitFindsQuadraticRoots)
{
    const std::vector<Case> cases = Cases();
    for (const Case &c : {cases[0], cases[2], cases[5]})
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        BuildTree(tree, c);
        PlainVertexStream vertices;
        PolygonStream polygons;
        Sweep<Plain> sweep(tree, c.function, c.fullDepth);
        sweep.nonLinearFit = true;
        sweep.outputGradients = true;
        sweep.run(vertices, polygons, true, false);
        EXPECT_EQ(ExpectClosedAndOriented(polygons.records), 0);
        double worst = 0;
        for (const auto &v : vertices.records)
        {
            const Point<float, 3> &p = std::get<0>(v);
            worst = std::max(worst, std::fabs(double(c.function.value(p))));
            // The sphere's gradient is linear along an edge, so its interpolation is exact too.
            const Point<float, 3> g = c.function.gradient(p) - std::get<1>(v);
            EXPECT_LT((Point<float, 3>::Length(g)), 1e-5f);
            EXPECT_EQ(std::get<2>(v), 1.f);
        }
        EXPECT_LT(worst, 1e-6);
    }
}
} // namespace Velmora
