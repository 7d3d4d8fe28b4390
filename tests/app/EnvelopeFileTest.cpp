#include "app/EnvelopeFile.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using Triangle = std::vector<int>;

// An ASCII PLY mesh with the given vertex property names (each a float) and faces.
std::string EnvelopeText(const std::vector<std::string> &properties, const std::vector<std::string> &vertices,
                         const std::vector<Triangle> &faces)
{
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices.size()) + "\n";
    for (const std::string &p : properties) text += "property float " + p + "\n";
    text += "element face " + std::to_string(faces.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const std::string &v : vertices) text += v + "\n";
    for (const Triangle &f : faces)
    {
        text += std::to_string(f.size());
        for (int i : f) text += " " + std::to_string(i);
        text += "\n";
    }
    return text;
}

const std::vector<std::string> XYZ = {"x", "y", "z"};
const std::vector<std::string> Corners = {"0 0 0", "1 0 0", "0 1 0", "0 0 1"};
// The tetrahedron on Corners, every face counter-clockwise seen from outside.
const std::vector<Triangle> Tetrahedron = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
} // namespace

TEST(EnvelopeFile, OnlyClosedTriangleMeshesWithPositionsAreAccepted)
{
    std::vector<Triangle> doubled = Tetrahedron;
    doubled.insert(doubled.end(), Tetrahedron.begin(), Tetrahedron.end());
    struct Case
    {
        const char *name;
        std::string text;
        std::string message; // "" when accepted; the path stands for "@"
        std::string warning; // a text the error stream must hold ("" for none)
    };
    const std::vector<Triangle> reversed = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    const Case cases[] = {
        {"tetrahedron", EnvelopeText(XYZ, Corners, Tetrahedron), "", ""},
        // Facing inwards: turned outwards, so that it reads as the tetrahedron.
        {"reversed tetrahedron", EnvelopeText(XYZ, Corners, reversed), "",
         "Envelope @ faces inwards (its enclosed volume is negative): its triangles are reversed"},
        {"one triangle reversed", EnvelopeText(XYZ, Corners, {{0, 2, 1}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}),
         "Envelope @ is not consistently oriented: triangles 0 and 2 both run along edge (0, 2) from 0 to 2 (every "
         "triangle should run counter-clockwise seen from outside)", ""},
        {"no z", EnvelopeText({"x", "y"}, {"0 0", "1 0", "0 1", "1 1"}, Tetrahedron),
         "Envelope @ has no vertex positions: its vertices lack \"z\"", ""},
        {"no x", EnvelopeText({"y", "z", "w"}, Corners, Tetrahedron),
         "Envelope @ has no vertex positions: its vertices lack \"x\"", ""},
        {"open", EnvelopeText(XYZ, Corners, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}}),
         "Envelope @ is not a closed triangle mesh: edge (1, 2) borders only one triangle", ""},
        {"doubled", EnvelopeText(XYZ, Corners, doubled),
         "Envelope @ is not a closed triangle mesh: edge (0, 1) is shared by 4 triangles", ""},
        {"two-sided triangle", EnvelopeText(XYZ, Corners, {{0, 1, 2}, {0, 2, 1}}),
         "Envelope @ encloses no volume: the closed mesh is flat", ""},
        {"flat tetrahedron", EnvelopeText(XYZ, {"0 0 0", "1 0 0", "0 1 0", "1 1 0"}, Tetrahedron),
         "Envelope @ encloses no volume: the closed mesh is flat", ""},
        {"repeated vertex", EnvelopeText(XYZ, Corners, {{0, 0, 1}}),
         "Envelope @ has a degenerate triangle: triangle 0 repeats vertex 0", ""},
        {"no faces", EnvelopeText(XYZ, Corners, {}), "Envelope @ has no triangles", ""},
        // The text reader takes "nan" as a binary file holds it; the envelope check refuses it.
        {"not finite", EnvelopeText(XYZ, {"0 0 0", "1 0 0", "0 nan 0", "0 0 1"}, Tetrahedron),
         "Envelope @ has a vertex that is not finite: vertex 2", ""},
        {"quadrilateral", EnvelopeText(XYZ, Corners, {{0, 2, 1}, {0, 1, 3, 2}}), "Not a simplex",
         "Envelope @: face 1 has 4 vertices, but an envelope's faces must be triangles"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = AppTest::TempPath("envelope.ply");
        AppTest::WriteBytes(path, c.text);
        Reconstructor::Poisson::EnvelopeMesh<double, 3> envelope;
        testing::internal::CaptureStderr();
        const std::string message =
            AppTest::MessageLine(AppTest::ThrownReport([&] { envelope = Program::ReadEnvelope(path, VELMORA_CALLER); }));
        const std::string errors = testing::internal::GetCapturedStderr();
        const auto withPath = [&](std::string text)
        {
            if (text.find('@') != std::string::npos) text.replace(text.find('@'), 1, path);
            return text;
        };
        EXPECT_EQ(message, withPath(c.message));
        if (c.warning.empty())
            EXPECT_EQ(errors.find("[WARNING]"), std::string::npos) << errors;
        else
            EXPECT_NE(errors.find(withPath(c.warning)), std::string::npos) << errors;
        if (c.message.empty())
        {
            EXPECT_EQ(envelope.vertices.size(), 4u);
            ASSERT_EQ(envelope.triangles.size(), Tetrahedron.size());
            for (size_t t = 0; t < Tetrahedron.size(); t++)
                for (unsigned int k = 0; k < 3; k++) EXPECT_EQ(envelope.triangles[t][k], Tetrahedron[t][k]);
        }
        std::remove(path.c_str());
    }
}

TEST(EnvelopeFile, OnlyVerticesThatTrianglesUseShapeTheChecksInDouble)
{
    using Mesh = Reconstructor::Poisson::EnvelopeMesh<double, 3>;
    using P = Point<double, 3>;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<P> corners = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)};
    // The tetrahedron on `corners`, moved by `shift`, with one more vertex at `extra`, which no triangle uses.
    const auto withUnused = [&](P extra, double shift = 0)
    {
        Mesh mesh;
        for (const P &c : corners) mesh.vertices.push_back(c + P(shift, shift, shift));
        mesh.vertices.push_back(extra);
        for (const Triangle &f : Tetrahedron) mesh.triangles.push_back(SimplexIndex<2, int>(f[0], f[1], f[2]));
        return mesh;
    };
    Mesh notFinite = withUnused(P(2, 2, 2));
    notFinite.vertices[2] = P(0, nan, 0);
    struct Case
    {
        const char *name;
        Mesh mesh;
        std::string message; // "" when accepted with the tetrahedron's volume
    };
    const Case cases[] = {
        {"unused vertex far away", withUnused(P(3000, 0, 0)), ""},
        {"unused vertex not a number", withUnused(P(nan, 0, 0)), ""},
        {"unused vertex infinite", withUnused(P(0, -inf, 0)), ""},
        {"used vertex not a number", notFinite, "Envelope e.ply has a vertex that is not finite: vertex 2"},
        // Float would round these corners to its spacing of 2 there and flatten the tetrahedron.
        {"far from the origin", withUnused(P(0, 0, 0), 3e7), ""},
    };
    const bool hasPositions[3] = {true, true, true};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        double volume = 0;
        const std::string message = AppTest::MessageLine(
            AppTest::ThrownReport([&] { volume = Program::CheckEnvelope(c.mesh, hasPositions, "e.ply"); }));
        EXPECT_EQ(message, c.message);
        if (c.message.empty())
        {
            EXPECT_NEAR(volume, 1. / 6, 1e-12);
        }
    }
}
} // namespace Velmora
