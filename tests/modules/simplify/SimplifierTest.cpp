#include "modules/simplify/Simplifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace Velmora
{
namespace
{
struct Mesh
{
    std::vector<double> vertices; // three per vertex
    std::vector<int32_t> faces;   // three per face
};

Simplifier Load(const Mesh &mesh)
{
    Simplifier s;
    s.setMeshFromExternal(Simplifier::StridedRows<double>(mesh.vertices.data(), mesh.vertices.size() / 3),
                          Simplifier::StridedRows<int32_t>(mesh.faces.data(), mesh.faces.size() / 3));
    return s;
}

// Regular tetrahedron of edge length 1, faces oriented outwards.
Mesh Tetrahedron()
{
    const double s = 1 / std::sqrt(8.0);
    return {{s, s, s, s, -s, -s, -s, s, -s, -s, -s, s}, {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2}};
}

// Unit square in the plane z = 0 as two triangles.
Mesh Square() { return {{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3}}; }

// n x n squares in the plane z = 0, vertex (i, j) at index i (n + 1) + j.
Mesh Grid(int n)
{
    Mesh mesh;
    for (int i = 0; i <= n; i++)
        for (int j = 0; j <= n; j++) mesh.vertices.insert(mesh.vertices.end(), {double(i), double(j), 0.0});
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
        {
            const int32_t v00 = i * (n + 1) + j, v10 = v00 + n + 1, v01 = v00 + 1, v11 = v10 + 1;
            mesh.faces.insert(mesh.faces.end(), {v00, v10, v11, v00, v11, v01});
        }
    return mesh;
}

std::vector<int32_t> Borders(const Simplifier &s)
{
    std::vector<int32_t> flags;
    for (const Simplifier::Vertex &v : s.vertices) flags.push_back(v.border);
    return flags;
}
} // namespace

TEST(Simplifier, EveryEdgeOfARegularTetrahedronCostsTwoNinths)
{
    Simplifier s = Load(Tetrahedron());
    s.updateMesh(0);
    for (const Simplifier::Triangle &t : s.triangles)
    {
        for (double error : t.err) EXPECT_NEAR(error, 2.0 / 9.0, 1e-14);
        EXPECT_NEAR(t.minError(), 2.0 / 9.0, 1e-14);
    }
}

TEST(Simplifier, BorderFlagsMarkTheVerticesOfOpenEdgesOnly)
{
    struct Case
    {
        const char *name;
        Mesh mesh;
        std::vector<int32_t> borders;
    };
    std::vector<int32_t> gridBorders;
    for (int i = 0; i <= 3; i++)
        for (int j = 0; j <= 3; j++) gridBorders.push_back(i == 0 || i == 3 || j == 0 || j == 3);
    const Case cases[] = {
        {"two-triangle square", Square(), {1, 1, 1, 1}},
        {"closed tetrahedron", Tetrahedron(), {0, 0, 0, 0}},
        {"single triangle", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}, {1, 1, 1}},
        {"3 x 3 grid", Grid(3), gridBorders},
    };
    for (const Case &c : cases)
    {
        Simplifier s = Load(c.mesh);
        s.updateMesh(0);
        EXPECT_EQ(Borders(s), c.borders) << c.name;
    }
}

// The border flags from their definition: x lies on a border when some y (x itself included) shares exactly one
// triangle corner pair with it, that is when the sum over the triangles of the times each holds x and y is 1.
std::vector<int32_t> BordersByDefinition(const Simplifier &s)
{
    std::map<std::pair<int32_t, int32_t>, int> pairs;
    for (const Simplifier::Triangle &t : s.triangles)
        for (const int32_t x : t.v)
            for (const int32_t y : t.v) pairs[{x, y}]++;
    std::vector<int32_t> flags(s.vertices.size(), 0);
    for (const auto &entry : pairs)
        if (entry.second == 1) flags[static_cast<size_t>(entry.first.first)] = 1;
    return flags;
}

TEST(Simplifier, RebuildSetsBordersAndEveryErrorAsDefined)
{
    struct Case
    {
        const char *name;
        Mesh mesh;
    };
    // A grid with holes and a shuffled numbering: many edges from a border vertex lead to vertices far ahead in
    // the table.
    Mesh holes = Grid(60);
    {
        std::mt19937 random(7);
        std::vector<int32_t> kept;
        for (size_t f = 0; f < holes.faces.size(); f += 3)
            if (random() % 9 != 0) kept.insert(kept.end(), holes.faces.begin() + f, holes.faces.begin() + f + 3);
        holes.faces = kept;
        for (size_t k = 2; k < holes.vertices.size(); k += 3) holes.vertices[k] = 0.01 * (random() % 100);
        std::vector<int32_t> order(holes.vertices.size() / 3);
        for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int32_t>(i);
        std::shuffle(order.begin(), order.end(), random);
        for (int32_t &corner : holes.faces) corner = order[static_cast<size_t>(corner)];
    }
    // Two cones on one rim of 80 vertices: closed, with two vertices of 80 neighbours.
    Mesh bipyramid{{0, 0, 1, 0, 0, -1}, {}};
    const int rim = 80;
    for (int i = 0; i < rim; i++)
    {
        const double angle = 2 * M_PI * i / rim;
        bipyramid.vertices.insert(bipyramid.vertices.end(), {std::cos(angle), std::sin(angle), 0.01 * (i % 3)});
        const int32_t a = 2 + i, b = 2 + (i + 1) % rim;
        bipyramid.faces.insert(bipyramid.faces.end(), {0, a, b, 1, b, a});
    }
    // The same with one cone opened, and triangles that repeat a corner.
    Mesh open = bipyramid;
    open.faces.resize(open.faces.size() - 6 * 5);
    Mesh repeated = Grid(20);
    for (size_t f = 0; f < repeated.faces.size(); f += 3 * 13) repeated.faces[f + 1] = repeated.faces[f];
    repeated.faces.insert(repeated.faces.end(), {5, 5, 5, 7, 8, 7});
    const Case cases[] = {{"shuffled grid with holes", holes},
                          {"closed bipyramid", bipyramid},
                          {"open bipyramid", open},
                          {"repeated corners", repeated}};
    for (const Case &c : cases)
    {
        Simplifier s = Load(c.mesh);
        s.updateMesh(0);
        EXPECT_EQ(Borders(s), BordersByDefinition(s)) << c.name;
        size_t wrong = 0;
        for (const Simplifier::Triangle &t : s.triangles)
            for (int k = 0; k < 3; k++)
            {
                double p[3] = {0, 0, 0};
                const double error = s.calculateError(t.v[k], t.v[(k + 1) % 3], p);
                // Bit for bit, but for NaN (from the planes of degenerate triangles), whose payload may differ.
                const bool bothNaN = std::isnan(error) && std::isnan(t.err[k]);
                wrong += !bothNaN && std::memcmp(&error, &t.err[k], sizeof error) != 0;
            }
        EXPECT_EQ(wrong, 0u) << c.name;
    }
}

TEST(Simplifier, RebuildListsEachVertexsTrianglesInOrderAndSetsUnitNormals)
{
    Simplifier s = Load(Grid(4));
    s.updateMesh(0);
    ASSERT_EQ(s.refs.size(), 3 * s.triangles.size());
    int64_t start = 0;
    for (size_t w = 0; w < s.vertices.size(); w++)
    {
        const Simplifier::Vertex &v = s.vertices[w];
        EXPECT_EQ(s.runStarts[w], start);
        start += v.tcount;
        for (int32_t k = 0; k < v.tcount; k++)
        {
            const Simplifier::Ref r = s.refs[s.runStarts[w] + k];
            EXPECT_EQ(s.triangles[r.tid].v[r.tvertex], int32_t(w));
            if (k > 0)
            {
                EXPECT_LT(s.refs[s.runStarts[w] + k - 1].tid, r.tid);
            }
        }
    }
    EXPECT_EQ(start, int64_t(s.refs.size()));
    for (size_t i = 0; i < s.triangles.size(); i++)
    {
        EXPECT_DOUBLE_EQ(s.triangles[i].n[2], 1.0);
        // Flat: every error is zero.
        EXPECT_EQ(s.triangles[i].minError(), 0.0);
    }
}

TEST(Simplifier, CollapseTargetSolvesTheQuadricOrPicksTheBestCandidate)
{
    // Three orthogonal planes through (1, 2, 3), split between the two endpoints.
    Mesh twoPoints{{0, 0, 0, 4, 4, 4}, {}};
    Simplifier s = Load(twoPoints);
    s.quadrics[0] = Simplifier::SymmetricMatrix::Plane(1, 0, 0, -1) + Simplifier::SymmetricMatrix::Plane(0, 1, 0, -2);
    s.quadrics[1] = Simplifier::SymmetricMatrix::Plane(0, 0, 1, -3);
    double p[3] = {};
    EXPECT_NEAR(s.calculateError(0, 1, p), 0.0, 1e-12);
    EXPECT_NEAR(p[0], 1.0, 1e-12);
    EXPECT_NEAR(p[1], 2.0, 1e-12);
    EXPECT_NEAR(p[2], 3.0, 1e-12);

    // Both endpoints on a border: a candidate, even though the quadric is regular; here p1 is best.
    s.vertices[0].border = s.vertices[1].border = 1;
    s.quadrics[0] = s.quadrics[1] = Simplifier::SymmetricMatrix::Zero();
    s.quadrics[0] += Simplifier::SymmetricMatrix::Plane(1, 0, 0, 0) + Simplifier::SymmetricMatrix::Plane(0, 1, 0, 0) +
                       Simplifier::SymmetricMatrix::Plane(0, 0, 1, 0);
    EXPECT_EQ(s.calculateError(0, 1, p), 0.0);
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[2], 0.0);

    // All three tie (a flat patch): the midpoint.
    s.vertices[0].border = s.vertices[1].border = 0;
    s.quadrics[0] = s.quadrics[1] = Simplifier::SymmetricMatrix::Plane(0, 0, 1, 0);
    s.vertices[0].p[2] = s.vertices[1].p[2] = 0;
    EXPECT_EQ(s.calculateError(0, 1, p), 0.0);
    EXPECT_EQ(p[0], 2.0);
    EXPECT_EQ(p[1], 2.0);

    // Only p1 and p2 tie for the minimum: p2.
    Simplifier::SymmetricMatrix negative = Simplifier::SymmetricMatrix::Zero();
    negative.m[0] = -0.5; // error -x^2 / 2 + -x^2 / 2 over both endpoints
    s.quadrics[0] = s.quadrics[1] = negative;
    s.vertices[0].p[0] = -1;
    s.vertices[1].p[0] = 1;
    EXPECT_EQ(s.calculateError(0, 1, p), -1.0);
    EXPECT_EQ(p[0], 1.0);

    // All NaN: the position is kept.
    s.quadrics[0].m[9] = std::numeric_limits<double>::quiet_NaN();
    p[0] = p[1] = p[2] = 7;
    EXPECT_TRUE(std::isnan(s.calculateError(0, 1, p)));
    EXPECT_EQ(p[0], 7.0);
}

TEST(Simplifier, FlipTestRejectsSliversAndTurnsAndMarksTheCollapsingEdge)
{
    // A fan of four triangles around the centre vertex 4 of a unit square.
    const Mesh fan{{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0.5, 0}, {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4}};
    struct Case
    {
        const char *name;
        double target[3];
        bool flipped;
    };
    const Case cases[] = {
        {"small move", {0.4, 0.45, 0}, false},
        {"onto the line of 2 and 3", {0.5, 1.0, 0}, true},
        {"across the edge 1-2", {1.5, 0.5, 0}, true},
        {"tilted far out of the plane", {0.5, 0.5, 5}, true},
    };
    for (const Case &c : cases)
    {
        Simplifier s = Load(fan);
        s.updateMesh(0);
        const Simplifier::Vertex &centre = s.vertices[4];
        std::vector<int32_t> marks(centre.tcount, 7);
        // The edge to vertex 0 is the collapsing one: triangles 0 and 3 hold it.
        EXPECT_EQ(s.isFlipped(c.target, 0, 4, marks), c.flipped) << c.name;
        if (!c.flipped)
        {
            EXPECT_EQ(marks, (std::vector<int32_t>{1, 0, 0, 1})) << c.name;
        }
    }
}

// The rejection test taken literally: unit vectors, the sliver bound on their dot product, then the unit normal of
// their cross product against the triangle's normal.
bool NormalisedRejection(const double target[3], const double p1[3], const double p2[3], const double n[3])
{
    double d1[3], d2[3];
    for (int c = 0; c < 3; c++)
    {
        d1[c] = p1[c] - target[c];
        d2[c] = p2[c] - target[c];
    }
    const double l1 = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
    const double l2 = std::sqrt(d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2]);
    for (int c = 0; c < 3; c++)
    {
        d1[c] /= l1;
        d2[c] /= l2;
    }
    if (std::fabs(d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2]) > 0.999) return true;
    double nn[3] = {d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
    const double l = std::sqrt(nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]);
    for (double &c : nn) c /= l;
    return nn[0] * n[0] + nn[1] * n[1] + nn[2] * n[2] < 0.2;
}

TEST(Simplifier, RejectionTestAgreesWithTheNormalisedComputationAtItsBoundsAndExtremeScales)
{
    // One triangle (0, 1, 2); vertex 0 moves to the origin. The corners lie at angles whose cosine is 0.999 + a
    // small offset, and the normal at an angle whose cosine to the new normal is 0.2 + an offset, everything
    // turned by a random rotation and scaled from tiny to huge: the shortcuts must decide exactly as the
    // normalised computation does, next to both bounds and where products under- or overflow.
    std::mt19937_64 random(20261228);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const double offsets[] = {0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-9, -1e-9, 1e-6, -1e-6, 0.01, -0.5};
    const double scales[] = {1e-160, 1e-60, 1e-3, 1.0, 1e3, 1e60, 1e160};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    int cases = 0, rejected = 0;
    for (int trial = 0; trial < 40; trial++)
    {
        // A random rotation from Gram-Schmidt on random vectors.
        double r[3][3];
        for (int i = 0; i < 3; i++)
        {
            for (double &c : r[i]) c = uniform(random);
            for (int j = 0; j < i; j++)
            {
                const double d = r[i][0] * r[j][0] + r[i][1] * r[j][1] + r[i][2] * r[j][2];
                for (int c = 0; c < 3; c++) r[i][c] -= d * r[j][c];
            }
            const double l = std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]);
            for (double &c : r[i]) c /= l;
        }
        const auto turn = [&](const double in[3], double out[3])
        {
            for (int c = 0; c < 3; c++) out[c] = r[0][c] * in[0] + r[1][c] * in[1] + r[2][c] * in[2];
        };
        for (double sliverOffset : offsets)
            for (double turnOffset : offsets)
                for (double scale : scales)
                {
                    const double cosine = std::fmin(0.999 + sliverOffset, 1.0);
                    const double sine = std::sqrt(1 - cosine * cosine);
                    const double tilt = 0.2 + turnOffset;
                    const double a[3] = {scale, 0, 0};
                    const double b[3] = {2.5 * scale * cosine, 2.5 * scale * sine, 0};
                    const double n[3] = {0, std::sqrt(1 - tilt * tilt), tilt};
                    Mesh mesh{{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2}};
                    Simplifier s = Load(mesh);
                    s.updateMesh(0);
                    turn(a, s.vertices[1].p);
                    turn(b, s.vertices[2].p);
                    turn(n, s.triangles[0].n);
                    const double target[3] = {0, 0, 0};
                    std::vector<int32_t> marks(1, 7);
                    const bool expected =
                        NormalisedRejection(target, s.vertices[1].p, s.vertices[2].p, s.triangles[0].n);
                    ASSERT_EQ(s.isFlipped(target, -1, 0, marks), expected)
                        << "offsets " << sliverOffset << " " << turnOffset << " scale " << scale;
                    cases++;
                    rejected += expected;
                }
    }
    // Both outcomes occur, so that neither shortcut can pass by always giving one answer.
    EXPECT_GT(rejected, cases / 10);
    EXPECT_LT(rejected, 9 * cases / 10);

    // Non-finite and zero-length vectors: NaN rejects nothing, whatever the other values.
    struct Odd
    {
        const char *name;
        double p1[3], p2[3], n[3];
    };
    const Odd odd[] = {
        {"corner on the target", {0, 0, 0}, {1, 0, 0}, {0, 0, 1}},
        {"NaN corner", {nan, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"infinite corner", {infinity, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"NaN normal", {1, 0, 0}, {0, 1, 0}, {nan, nan, nan}},
        {"zero normal", {1, 0, 0}, {0, 1, 0}, {0, 0, 0}},
    };
    for (const Odd &c : odd)
    {
        Mesh mesh{{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2}};
        Simplifier s = Load(mesh);
        s.updateMesh(0);
        for (int k = 0; k < 3; k++)
        {
            s.vertices[1].p[k] = c.p1[k];
            s.vertices[2].p[k] = c.p2[k];
            s.triangles[0].n[k] = c.n[k];
        }
        const double target[3] = {0, 0, 0};
        std::vector<int32_t> marks(1, 7);
        EXPECT_EQ(s.isFlipped(target, -1, 0, marks), NormalisedRejection(target, c.p1, c.p2, c.n))
            << c.name;
    }
}

TEST(Simplifier, CompactionDropsDeletedTrianglesAndUnusedVertices)
{
    Mesh mesh = Grid(2);
    mesh.vertices.insert(mesh.vertices.end(), {9, 9, 9}); // used by no face
    Simplifier s = Load(mesh);
    s.triangles[0].deleted = 1; // (0, 3, 4) and (0, 4, 1): the only triangles of vertex 0
    s.triangles[1].deleted = 1;
    s.compactMesh();
    ASSERT_EQ(s.triangles.size(), 6u);
    ASSERT_EQ(s.vertices.size(), 8u);
    // Vertex 1 moved to index 0, vertex 4 to index 3.
    EXPECT_EQ(s.vertices[0].p[1], 1.0);
    EXPECT_EQ(s.triangles[0].v[0], 0);
    EXPECT_EQ(s.triangles[0].v[1], 3);
    for (const Simplifier::Triangle &t : s.triangles)
        for (int32_t c : t.v) EXPECT_LT(c, 8);
}

TEST(Simplifier, InvalidFaceRowsAreFound)
{
    const int32_t faces[] = {0, 1, 2, 2, 3, 0, 0, 4, 1, -1, 0, 1};
    EXPECT_EQ(Simplifier::findInvalidFaceRow(Simplifier::StridedRows<int32_t>(faces, 2), 4), 2u);
    EXPECT_EQ(Simplifier::findInvalidFaceRow(Simplifier::StridedRows<int32_t>(faces, 3), 4), 2u);
    EXPECT_EQ(Simplifier::findInvalidFaceRow(Simplifier::StridedRows<int32_t>(faces, 3), 5), 3u);
    EXPECT_EQ(Simplifier::findInvalidFaceRow(Simplifier::StridedRows<int32_t>(faces + 9, 1), 5), 0u);
}

TEST(Simplifier, LargeTablesKeepTheirContentsAcrossGrowthAndStartOnALargePageBoundary)
{
    // From below the large-page size to several blocks, through the reallocations of a growing table, with sizes
    // that are not whole pages.
    Simplifier::RefTable refs;
    for (int32_t i = 0; i < 1100000; i++)
    {
        refs.push_back(Simplifier::Ref{i, i % 3});
        if (refs.capacity() * sizeof(Simplifier::Ref) >= (size_t(1) << 21))
        {
            ASSERT_EQ(reinterpret_cast<uintptr_t>(refs.data()) % (uintptr_t(1) << 21), 0u);
        }
    }
    for (int32_t i = 0; i < 1100000; i += 997) ASSERT_EQ(refs[i].tid, i);
    refs.resize(3);
    refs.shrink_to_fit();
    EXPECT_EQ(refs[2].tvertex, 2);
    Simplifier::RefTable exact(555555); // 4.2 MiB, not a whole number of 4 KiB pages
    exact.back() = Simplifier::Ref{7, 1};
    EXPECT_EQ(exact.back().tid, 7);
}

TEST(Simplifier, ThresholdGrowsWithTheIterationWithoutOverflow)
{
    EXPECT_DOUBLE_EQ(Simplifier::Threshold(0, 3, 7.0, 1e-9), 2.187e-06);
    EXPECT_DOUBLE_EQ(Simplifier::Threshold(5, 3, 7.0, 1e-9), 0.002097152);
    EXPECT_DOUBLE_EQ(Simplifier::Threshold(10, 3, 7.0, 1e-9), 0.062748517);
    EXPECT_EQ(Simplifier::Threshold(10, std::numeric_limits<int32_t>::max(), 1.0, 1.0), 2147483657.0);
}
} // namespace Velmora
