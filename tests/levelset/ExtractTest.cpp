// The extraction driver end to end on finalized trees whose solution reproduces a known quadric: closed,
// consistently oriented surfaces with valid indices, vertices on the zero set, the same mesh from one thread and
// from many, the argument check, the bad-root report, the statistics text and the per-vertex values.
#include "ExtractTestUtilities.h"

#include "evaluation/PointEvaluation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Velmora
{
namespace
{
using namespace ExtractTest;

const double Pi = 3.14159265358979323846;
const Point3 Centre(0.51f, 0.49f, 0.505f);
const double Radius = 0.27;

// A sphere well inside the unit cube, and a plane that crosses it obliquely.
const Quadric &TestSphere()
{
    static const Quadric sphere = Sphere(Centre, Radius);
    return sphere;
}
const Quadric &TestPlane()
{
    // Off every grid corner, so that no corner value is exactly 0.
    static const Quadric plane = Plane(Point3(0.36f, 0.48f, 0.8f), 0.8303);
    return plane;
}

const std::vector<TreeShape> &Shapes()
{
    static const std::vector<TreeShape> shapes = {
        {"Band", 3, 5, 0.0, 1},
        {"BandAndRandom", 3, 5, 0.15, 2},
    };
    return shapes;
}

struct Flags
{
    bool nonLinearFit = false, outputGradients = false, forceManifold = false, polygonMesh = false;
};
std::string Describe(const Flags &f)
{
    return std::string(f.nonLinearFit ? "nonLinear" : "linear") + (f.outputGradients ? "+gradients" : "") +
           (f.forceManifold ? "+manifold" : "") + (f.polygonMesh ? "+polygons" : "+triangles");
}
const std::vector<Flags> &FlagSets()
{
    static const std::vector<Flags> flags = {{false, false, false, false},
                                             {true, true, false, false},
                                             {false, false, true, false},
                                             {true, false, false, true}};
    return flags;
}

// The weights of the reproduced quadric per depth: spread over several depths where the signature has no
// boundary folding (free), at the complete depth 3 only where it has.
template <unsigned int K> std::vector<double> DepthWeights()
{
    if (FEMSignature<K>::BType != BOUNDARY_FREE) return {0, 0, 0, 1};
    // Degree 1 interpolates: at depth 0 it would lift the sphere's function above zero everywhere.
    if (FEMSignature<K>::Degree == 1) return {0, 0, 0.5, 0.5};
    return {0.25, 0, 0.25, 0.5};
}

template <unsigned int K>
Plain::Stats ExtractPlain(const Tree &tree, const DenseNodeData<float, Pack<K, K, K>> &coefficients, float isoValue,
                          const Flags &flags, PlainVertices &vertices, Polygons &polygons,
                          const Tree::DensityEstimator<2> *density = nullptr, int maxKeyDepth = -1)
{
    const unsigned char zero = 0;
    return Plain::Extract(Pack<K, K, K>(), Pack<2>(), Pack<0>(), tree, maxKeyDepth < 0 ? tree.maxDepth : maxKeyDepth,
                          density, nullptr, coefficients, isoValue, vertices, polygons, zero, flags.nonLinearFit,
                          flags.outputGradients, flags.forceManifold, flags.polygonMesh);
}

// The width of the leaf of the active tree that holds p.
double LeafWidth(const Tree &tree, const Point3 &p)
{
    const Node *node = tree.leaf(p);
    while (node && !IsActiveNode(node)) node = node->parent();
    return std::ldexp(1., -tree._localDepth(node));
}

// The sphere on every signature, tree shape and flag set: a closed surface turned towards the values below the
// iso-value, valid indices, every vertex inside the unit cube and on the zero set of the solution as the tree
// evaluates it, to the accuracy of the fit along a leaf edge (a quadratic along the edge is fitted exactly).
template <unsigned int K> void CheckSphere()
{
    for (const TreeShape &shape : Shapes())
    {
        const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), shape, FEMSignature<K>::Degree);
        const DenseNodeData<float, Pack<K, K, K>> coefficients =
            Coefficients<K>(*tree, TestSphere(), DepthWeights<K>());
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> evaluator(tree.get(), coefficients, 1);
        for (const Flags &flags : FlagSets())
        {
            SCOPED_TRACE("signature " + std::to_string(K) + " " + shape.name + " " + Describe(flags));
            PlainVertices vertices;
            Polygons polygons;
            testing::internal::CaptureStderr();
            ExtractPlain<K>(*tree, coefficients, 0.f, flags, vertices, polygons);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            const Mesh mesh = MeshOf(vertices, polygons);
            ASSERT_GT(mesh.faces.size(), 100u);
            EXPECT_EQ(ExpectValidIndices(mesh, !flags.polygonMesh), 0);
            EXPECT_EQ(ExpectClosedAndOriented(mesh), 0);
            const double volume = SignedVolume(mesh);
            EXPECT_LT(volume, 0);
            // Degree 2 reproduces the sphere exactly; degree 1 interpolates it, which moves the surface inwards.
            const double sphereVolume = 4. / 3. * Pi * std::pow(Radius, 3);
            if (K == 6)
            {
                EXPECT_NEAR(-volume, sphereVolume, 0.03 * sphereVolume);
            }

            int far = 0;
            for (const auto &record : vertices.records)
            {
                const Point3 &p = std::get<0>(record);
                for (int k = 0; k < 3; k++) ASSERT_TRUE(p[k] >= 0 && p[k] <= 1) << p;
                // Along a leaf edge the function is linear for degree 1 and quadratic for degree 2, so the
                // linear and the quadratic fit find the root exactly; otherwise the error is of the order of the
                // squared edge length (the edge of the vertex's leaf or of a neighbour one depth coarser).
                const double w = 2 * LeafWidth(*tree, p);
                const double value = std::fabs(evaluator.values(p, 0));
                const bool exactFit = flags.nonLinearFit == (FEMSignature<K>::Degree == 2);
                if (value > (exactFit ? 2e-5 : 0.5 * w * w) && far++ < 5)
                    ADD_FAILURE() << "vertex " << p << " has value " << value;
                EXPECT_EQ(std::get<2>(record), 1.f);
                if (!flags.outputGradients)
                {
                    EXPECT_EQ(std::get<1>(record), Point3());
                }
            }
        }
    }
}

TEST(LevelSetExtract, SpheresAreClosedOrientedAndOnTheZeroSetForEverySignature)
{
    CheckSphere<3>();
    CheckSphere<4>();
    CheckSphere<5>();
    CheckSphere<6>();
    CheckSphere<7>();
    CheckSphere<8>();
}

// Where the B-splines reproduce the function exactly, the vertices lie on the analytic surface and carry its
// gradient: a plane for both free signatures with the linear fit, a sphere for degree 2 with the quadratic fit.
// (A degree-1 corner derivative on the boundary of the unit cube is half the slope inside, so degree-1 gradients
// are compared away from the boundary.)
TEST(LevelSetExtract, ReproducedFunctionsPutVerticesAndGradientsOnTheAnalyticSurface)
{
    const Flags gradients{false, true, false, false}, quadratic{true, true, false, false};
    auto check = [](const Tree &tree, const Quadric &surface, const PlainVertices &vertices, const Mesh &mesh,
                    bool closed, unsigned int degree)
    {
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(mesh.faces.empty());
        EXPECT_EQ(ExpectValidIndices(mesh, true), 0);
        EXPECT_EQ(ExpectClosedAndOriented(mesh, !closed), 0);
        int bad = 0;
        for (const auto &record : vertices.records)
        {
            const Point3 &p = std::get<0>(record);
            const Point<double, 3> g = surface.gradient(p);
            const Point3 &gradient = std::get<1>(record);
            const double margin = degree == 1 ? 2 * LeafWidth(tree, p) : 0;
            bool inside = true;
            for (int k = 0; k < 3; k++) inside = inside && p[k] >= margin && p[k] <= 1 - margin;
            double error = 0;
            for (int k = 0; k < 3; k++) error = std::max(error, std::fabs(double(gradient[k]) - g[k]));
            if ((std::fabs(surface.value(p)) > 2e-5 || (inside && error > 2e-4)) && bad++ < 5)
                ADD_FAILURE() << "vertex " << p << " value " << surface.value(p) << " gradient " << gradient;
        }
    };
    for (const TreeShape &shape : Shapes())
    {
        SCOPED_TRACE(shape.name);
        {
            const std::unique_ptr<Tree> tree = MakeTree(TestPlane(), shape, 1);
            PlainVertices vertices;
            Polygons polygons;
            testing::internal::CaptureStderr();
            ExtractPlain<3>(*tree, Coefficients<3>(*tree, TestPlane(), DepthWeights<3>()), 0.f, gradients, vertices,
                            polygons);
            check(*tree, TestPlane(), vertices, MeshOf(vertices, polygons), false, 1);
        }
        {
            const std::unique_ptr<Tree> tree = MakeTree(TestPlane(), shape, 2);
            PlainVertices vertices;
            Polygons polygons;
            testing::internal::CaptureStderr();
            ExtractPlain<6>(*tree, Coefficients<6>(*tree, TestPlane(), DepthWeights<6>()), 0.f, gradients, vertices,
                            polygons);
            check(*tree, TestPlane(), vertices, MeshOf(vertices, polygons), false, 2);
        }
        {
            const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), shape, 2);
            PlainVertices vertices;
            Polygons polygons;
            testing::internal::CaptureStderr();
            ExtractPlain<6>(*tree, Coefficients<6>(*tree, TestSphere(), DepthWeights<6>()), 0.f, quadratic, vertices,
                            polygons);
            check(*tree, TestSphere(), vertices, MeshOf(vertices, polygons), true, 2);
        }
    }
}

// The mesh does not depend on the number of threads, also with a key depth above the tree's depth. Whole
// polygons are the same cycles over the same vertex positions (vertex numbers may differ). A loop may start at
// another vertex, as the iso-edges that finer cells hand to a coarse face are merged in thread order, so triangles
// are compared through what the loop start leaves unchanged: the vertices (a centroid of the manifold split to
// rounding), the number of faces, the area and the enclosed volume.
double Area(const Mesh &mesh)
{
    double area = 0;
    for (const std::vector<int> &f : mesh.faces)
        for (size_t k = 1; k + 1 < f.size(); k++)
        {
            const Point3 &a = mesh.positions[size_t(f[0])], &b = mesh.positions[size_t(f[k])],
                         &c = mesh.positions[size_t(f[k + 1])];
            const Point<double, 3> u(b[0] - a[0], b[1] - a[1], b[2] - a[2]), v(c[0] - a[0], c[1] - a[1], c[2] - a[2]);
            const Point<double, 3> n(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]);
            area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2;
        }
    return area;
}

template <unsigned int K> void CheckThreads(const Flags &flags)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[1], FEMSignature<K>::Degree);
    const DenseNodeData<float, Pack<K, K, K>> coefficients = Coefficients<K>(*tree, TestSphere(), DepthWeights<K>());
    std::vector<Mesh> meshes;
    for (unsigned int threads : ThreadCounts())
        for (int extraKeyDepth : {0, 2})
        {
            PoolScope pool(threads);
            PlainVertices vertices;
            Polygons polygons;
            ExtractPlain<K>(*tree, coefficients, 0.f, flags, vertices, polygons, nullptr,
                            tree->maxDepth + extraKeyDepth);
            meshes.push_back(MeshOf(vertices, polygons));
        }
    auto sorted = [](const Mesh &mesh)
    {
        std::vector<std::array<float, 3>> positions;
        for (const Point3 &p : mesh.positions) positions.push_back({p[0], p[1], p[2]});
        std::sort(positions.begin(), positions.end());
        return positions;
    };
    ASSERT_FALSE(meshes[0].faces.empty());
    const std::vector<std::array<float, 3>> positions = sorted(meshes[0]);
    for (size_t i = 1; i < meshes.size(); i++)
    {
        SCOPED_TRACE("run " + std::to_string(i));
        if (flags.polygonMesh)
        {
            EXPECT_EQ(sorted(meshes[i]), positions);
            EXPECT_TRUE(FaceGeometry(meshes[i]) == FaceGeometry(meshes[0]));
            continue;
        }
        const std::vector<std::array<float, 3>> other = sorted(meshes[i]);
        ASSERT_EQ(other.size(), positions.size());
        for (size_t v = 0; v < other.size(); v++)
            for (int k = 0; k < 3; k++) ASSERT_NEAR(other[v][size_t(k)], positions[v][size_t(k)], 1e-6);
        EXPECT_EQ(meshes[i].faces.size(), meshes[0].faces.size());
        EXPECT_NEAR(Area(meshes[i]), Area(meshes[0]), 1e-5 * Area(meshes[0]));
        EXPECT_NEAR(SignedVolume(meshes[i]), SignedVolume(meshes[0]), 1e-5 * std::fabs(SignedVolume(meshes[0])));
        EXPECT_EQ(ExpectClosedAndOriented(meshes[i]), 0);
    }
}

TEST(LevelSetExtract, OneThreadAndManyThreadsGiveTheSameMesh)
{
    for (const Flags &flags : FlagSets())
    {
        SCOPED_TRACE(Describe(flags));
        CheckThreads<3>(flags);
        CheckThreads<6>(flags);
        CheckThreads<8>(flags);
    }
}

// The shallowest trees: a single cell (depth 0) crossed by a plane gives one open piece of surface; at depth 1
// (no up-sampling of coarse coefficients) and depth 2 the sphere closes.
TEST(LevelSetExtract, ShallowTreesGiveValidMeshes)
{
    const std::vector<TreeShape> shapes = {
        {"Depth0", 0, 0, 0.0, 1}, {"Depth1", 1, 1, 0.0, 1}, {"Depth2", 1, 2, 0.0, 1}};
    for (const TreeShape &shape : shapes)
        for (bool polygonMesh : {false, true})
        {
            SCOPED_TRACE(shape.name + (polygonMesh ? " polygons" : " triangles"));
            const bool closed = shape.maxDepth > 0;
            const Quadric &surface = closed ? TestSphere() : TestPlane();
            const std::unique_ptr<Tree> tree = MakeTree(surface, shape, 2);
            ASSERT_EQ(tree->maxDepth, shape.maxDepth);
            PlainVertices vertices;
            Polygons polygons;
            ExtractPlain<6>(*tree, Coefficients<6>(*tree, surface, {1}), 0.f, Flags{true, true, false, polygonMesh},
                            vertices, polygons);
            const Mesh mesh = MeshOf(vertices, polygons);
            ASSERT_FALSE(mesh.faces.empty());
            EXPECT_EQ(ExpectValidIndices(mesh, !polygonMesh), 0);
            EXPECT_EQ(ExpectClosedAndOriented(mesh, !closed), 0);
            for (const auto &record : vertices.records) EXPECT_NEAR(surface.value(std::get<0>(record)), 0, 2e-5);
        }
}

// A max key depth below the tree's depth is refused before anything is written; the tree's depth itself is
// accepted (every other test passes it).
TEST(LevelSetExtract, MaxKeyDepthBelowTheTreeDepthThrowsBeforeWriting)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[0], 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients = Coefficients<6>(*tree, TestSphere(), DepthWeights<6>());
    PlainVertices vertices;
    Polygons polygons;
    try
    {
        ExtractPlain<6>(*tree, coefficients, 0.f, Flags(), vertices, polygons, nullptr, tree->maxDepth - 1);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        const std::string message = e.what();
        EXPECT_NE(message.find("Max key depth has to be at least tree depth: 5 <= 4"), std::string::npos) << message;
        EXPECT_NE(message.find("Extract"), std::string::npos) << message;
    }
    EXPECT_EQ(vertices.size(), 0u);
    EXPECT_EQ(polygons.size(), 0u);
}

// A solution with fewer values than the tree has nodes is refused rather than read past its end.
TEST(LevelSetExtract, TooFewCoefficientsThrowBeforeWriting)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[0], 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients(static_cast<size_t>(tree->sortedNodes.size() - 1));
    PlainVertices vertices;
    Polygons polygons;
    try
    {
        ExtractPlain<6>(*tree, coefficients, 0.f, Flags(), vertices, polygons);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Too few coefficients: "), std::string::npos) << e.what();
    }
    EXPECT_EQ(vertices.size(), 0u);
    EXPECT_EQ(polygons.size(), 0u);
}

// An iso-value that no cell crosses writes nothing and warns of nothing; the times are still measured.
TEST(LevelSetExtract, AnIsoValueThatNoCellCrossesWritesNothing)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[1], 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients = Coefficients<6>(*tree, TestSphere(), DepthWeights<6>());
    for (float isoValue : {-10.f, 10.f})
    {
        PlainVertices vertices;
        Polygons polygons;
        testing::internal::CaptureStderr();
        const Plain::Stats stats =
            ExtractPlain<6>(*tree, coefficients, isoValue, Flags{true, true, true, false}, vertices, polygons);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(vertices.size(), 0u);
        EXPECT_EQ(polygons.size(), 0u);
        for (double t : {stats.cornersTime, stats.verticesTime, stats.edgesTime, stats.surfaceTime, stats.setTableTime})
            EXPECT_GE(t, 0);
    }
}

// Roots on an edge's end are clamped, counted and reported once at the end; the next extraction of the kind
// counts from zero and, without such roots, reports nothing.
TEST(LevelSetExtract, BadRootsAreReportedOnceAndCountedPerExtraction)
{
    const TreeShape shape{"Band", 2, 4, 0.0, 3};
    // x = 1/2 passes through grid corners, where the interpolated values are exactly 0.
    const Quadric onCorners = Plane(Point3(1.f, 0.f, 0.f), 0.5);
    const std::unique_ptr<Tree> tree = MakeTree(onCorners, shape, 1);
    PlainVertices vertices;
    Polygons polygons;
    testing::internal::CaptureStderr();
    ExtractPlain<3>(*tree, Coefficients<3>(*tree, onCorners, {0, 0, 1}), 0.f, Flags(), vertices, polygons);
    const std::string report = testing::internal::GetCapturedStderr();
    const unsigned long long count = Plain::_BadRootCount.load();
    EXPECT_GT(count, 0u);
    EXPECT_EQ(report.find("[WARNING]"), 0u) << report;
    EXPECT_NE(report.find("bad average roots: " + std::to_string(count)), std::string::npos) << report;
    EXPECT_EQ(report.find("bad average roots: ", report.find("bad average roots: ") + 1), std::string::npos);
    EXPECT_GT(vertices.size(), 0u);

    const Quadric between = Plane(Point3(1.f, 0.f, 0.f), 0.4);
    PlainVertices vertices2;
    Polygons polygons2;
    testing::internal::CaptureStderr();
    ExtractPlain<3>(*tree, Coefficients<3>(*tree, between, {0, 0, 1}), 0.f, Flags(), vertices2, polygons2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Plain::_BadRootCount.load(), 0u);
    EXPECT_GT(vertices2.size(), 0u);
}

TEST(LevelSetExtract, StatsTextPrintsOneDecimalPerTime)
{
    Plain::Stats stats;
    stats.cornersTime = 1.234, stats.verticesTime = 0.06, stats.edgesTime = 12, stats.surfaceTime = 0,
    stats.setTableTime = 3.26;
    EXPECT_EQ(stats.toString(), "Corners / Vertices / Edges / Surface / Set Table: 1.2 / 0.1 / 12.0 / 0.0 / 3.3 (s)");
    EXPECT_EQ(ColourExtractor::Stats().toString(),
              "Corners / Vertices / Edges / Surface / Set Table: 0.0 / 0.0 / 0.0 / 0.0 / 0.0 (s)");
}

// With a density estimator every vertex carries the sample depth there (uniform density: the same everywhere);
// without one, density 1.
TEST(LevelSetExtract, VerticesCarryTheSampleDepthOfTheDensityEstimator)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[0], 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients = Coefficients<6>(*tree, TestSphere(), DepthWeights<6>());
    // Samples spread evenly: a node of depth d holds 100 / 8^d of them.
    Tree::DensityEstimator<2> density(2, 1.5f);
    for (int i = 0; i < tree->sortedNodes.size(); i++)
    {
        const Node *node = tree->sortedNodes.treeNodes[i];
        const int d = tree->_localDepth(node);
        if (d >= 0 && d <= 2) density[node] = float(100. / std::pow(8., d));
    }
    PlainVertices vertices;
    Polygons polygons;
    ExtractPlain<6>(*tree, coefficients, 0.f, Flags(), vertices, polygons, &density);
    ASSERT_GT(vertices.size(), 0u);
    Tree::DensityKey key;
    key.set(tree->maxDepth + tree->depthOffset);
    const Point3 p = std::get<0>(vertices.records[0]);
    const float expected = tree->_sampleDepthAndWeight(density, tree->leaf(p), p, key)[0];
    EXPECT_TRUE(std::isfinite(expected));
    EXPECT_NE(expected, 1.f);
    for (const auto &record : vertices.records) EXPECT_NEAR(std::get<2>(record), expected, 1e-4);
}

// The kinds with extra data carry the data field's value at the centre of the vertex's cell, divided by its
// weight: here one entry on the unit cube's node and one per child of it, so the value depends on the octant.
TEST(LevelSetExtract, DataKindsCarryTheWeightedFieldValueOfTheVertexCell)
{
    const std::unique_ptr<Tree> tree = MakeTree(TestSphere(), Shapes()[1], 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients = Coefficients<6>(*tree, TestSphere(), DepthWeights<6>());
    const Node *root = tree->spaceRoot;
    auto octantColour = [](unsigned int c) { return Point3(float(c), float(2 * c), float(3 * c)); };
    // The expected colours of the octants that a position may belong to (two or more on a plane between them).
    auto expectedColours = [&](const Point3 &p)
    {
        std::vector<Point3> colours;
        for (unsigned int c = 0; c < 8; c++)
        {
            bool inside = true;
            for (int k = 0; k < 3; k++) inside = inside && (((c >> k) & 1) ? p[k] >= 0.5f : p[k] <= 0.5f);
            if (inside) colours.push_back((Point3(0.4f, 0.8f, 1.2f) + octantColour(c)) / 3.f);
        }
        return colours;
    };
    auto near = [](const Point3 &a, const Point3 &b)
    {
        for (int k = 0; k < 3; k++)
            if (std::fabs(a[k] - b[k]) > 1e-5f) return false;
        return true;
    };

    {
        SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>> field;
        field[root] = ProjectiveData<Colour, float>(Colour(Point3(0.4f, 0.8f, 1.2f)), 2.f);
        for (unsigned int c = 0; c < 8; c++)
            field[root->children + c] = ProjectiveData<Colour, float>(Colour(octantColour(c)), 1.f);
        ColourVertices vertices;
        Polygons polygons;
        const Colour zero;
        ColourExtractor::Extract(Pack<6, 6, 6>(), Pack<2>(), Pack<0>(), *tree, tree->maxDepth, nullptr, &field,
                                 coefficients, 0.f, vertices, polygons, zero, false, false, false, false);
        EXPECT_EQ(ExpectClosedAndOriented(MeshOf(vertices, polygons)), 0);
        ASSERT_GT(vertices.size(), 0u);
        int bad = 0;
        for (const auto &record : vertices.records)
        {
            const Point3 &p = std::get<0>(record), &colour = std::get<3>(record).get<0>();
            const std::vector<Point3> colours = expectedColours(p);
            if (std::none_of(colours.begin(), colours.end(), [&](const Point3 &e) { return near(e, colour); }) &&
                bad++ < 5)
                ADD_FAILURE() << "vertex " << p << " colour " << colour;
        }
    }
    {
        // Values of run-time dimension: two per vertex, the field's first component is the colour's red.
        SparseNodeData<ProjectiveData<Extra, float>, Pack<0, 0, 0>> field;
        auto values = [](float a, float b)
        {
            Point<float> v(2);
            v[0] = a, v[1] = b;
            return Extra(v);
        };
        field[root] = ProjectiveData<Extra, float>(values(0.4f, -2.f), 2.f);
        for (unsigned int c = 0; c < 8; c++)
            field[root->children + c] = ProjectiveData<Extra, float>(values(float(c), 5.f), 1.f);
        ExtraVertices vertices;
        Polygons polygons;
        const Extra zero(Point<float>(2));
        ExtraExtractor::Extract(Pack<6, 6, 6>(), Pack<2>(), Pack<0>(), *tree, tree->maxDepth, nullptr, &field,
                                coefficients, 0.f, vertices, polygons, zero, true, true, false, true);
        EXPECT_EQ(ExpectClosedAndOriented(MeshOf(vertices, polygons)), 0);
        ASSERT_GT(vertices.size(), 0u);
        int bad = 0;
        for (const auto &record : vertices.records)
        {
            const Point3 &p = std::get<0>(record);
            const Point<float> &v = std::get<3>(record).get<0>();
            ASSERT_EQ(v.dim(), 2u);
            const std::vector<Point3> colours = expectedColours(p);
            const bool found = std::any_of(colours.begin(), colours.end(),
                                           [&](const Point3 &e) { return std::fabs(e[0] - v[0]) <= 1e-5f; });
            if ((!found || std::fabs(v[1] - 1.f) > 1e-5f) && bad++ < 5)
                ADD_FAILURE() << "vertex " << p << " values " << v[0] << " " << v[1];
        }
    }
}
} // namespace
} // namespace Velmora
