/*
 * Gives small closed and faulty triangle meshes to the envelope reader and its check, and compares
 * the error message, the error stream, the triangles or the signed volume with a table of cases.
 * The first test goes through a PLY text built by EnvelopeText, so it covers reading, checking and
 * turning together. The other two build meshes in memory and call CheckEnvelope through
 * CheckedMessage. An empty message in a row means that the mesh must be accepted. Messages name
 * triangles, edges and vertices by index, so the order of corners and faces in the tables matters.
 */
#include "app/EnvelopeFile.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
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
    // The counts come from the vectors, so the header agrees with the body; the number of values
    // in each vertex string has to match the properties by hand.
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices.size()) + "\n";
    for (const std::string &p : properties) text += "property float " + p + "\n";
    text += "element face " + std::to_string(faces.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (const std::string &v : vertices) text += v + "\n";
    for (const Triangle &f : faces)
    {
        // Each face line opens with its own corner count, so a case can hold a face that is not a
        // triangle: {0, 1, 3, 2} becomes "4 0 1 3 2".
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

// The message of CheckEnvelope for `mesh`, named e.ply, with all three positions ("" when it passes); `volume`
// receives what it returns.
std::string CheckedMessage(const Reconstructor::Poisson::EnvelopeMesh<double, 3> &mesh, double &volume)
{
    const bool hasPositions[3] = {true, true, true};
    // The assignment happens after CheckEnvelope returns, so a refused mesh leaves the caller's
    // volume as it was.
    return AppTest::MessageLine(
        AppTest::ThrownReport([&] { volume = Program::CheckEnvelope(mesh, hasPositions, "e.ply"); }));
}
} // namespace

TEST(EnvelopeFile, OnlyClosedTriangleMeshesWithPositionsAreAccepted)
{
    // In the tetrahedron each edge borders two triangles, run once each way. Listing every face
    // twice makes that four, still even and balanced in direction, so the case fails unless edges
    // are held to exactly two triangles.
    std::vector<Triangle> doubled = Tetrahedron;
    doubled.insert(doubled.end(), Tetrahedron.begin(), Tetrahedron.end());
    struct Case
    {
        const char *name;
        std::string text;
        std::string message; // "" when accepted; the path stands for "@"
        std::string warning; // a text the error stream must hold ("" for none)
    };
    // Each face of Tetrahedron with its last two corners swapped: {0, 2, 1} becomes {0, 1, 2}. The
    // loop below compares index by index, so the reader has to swap those same two back; a rotated
    // triangle would face the right way and still fail.
    const std::vector<Triangle> reversed = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    // In the third row triangles 0 and 2, {0, 2, 1} and {0, 2, 3}, both run from 0 to 2, although
    // that edge still borders two triangles. The open mesh lacks {1, 2, 3}, which leaves three
    // edges with one triangle each. The flat tetrahedron keeps its edges paired and fails on
    // volume, as its four corners have z = 0.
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
        // Replaces the first "@" alone, which is enough because no expected text holds more than
        // one.
        const auto withPath = [&](std::string text)
        {
            if (text.find('@') != std::string::npos) text.replace(text.find('@'), 1, path);
            return text;
        };
        EXPECT_EQ(message, withPath(c.message));
        // Other output on the error stream is allowed here; the tag alone must be absent. For the
        // quadrilateral the exception says just "Not a simplex", so the face and its corner count
        // are looked for in the stream.
        if (c.warning.empty())
            EXPECT_EQ(errors.find("[WARNING]"), std::string::npos) << errors;
        else
            EXPECT_NE(errors.find(withPath(c.warning)), std::string::npos) << errors;
        if (c.message.empty())
        {
            EXPECT_EQ(envelope.vertices.size(), 4u);
            // Ends the test on a different count, because the loop below indexes by the size of
            // Tetrahedron.
            ASSERT_EQ(envelope.triangles.size(), Tetrahedron.size());
            for (size_t t = 0; t < Tetrahedron.size(); t++)
                for (unsigned int k = 0; k < 3; k++) EXPECT_EQ(envelope.triangles[t][k], Tetrahedron[t][k]);
        }
        std::remove(path.c_str());
    }
}

// The extra vertex has index 4, while the triangles use 0 to 3. A far, infinite or NaN vertex
// there must change neither the verdict nor the volume, but a NaN in a used vertex must be
// refused.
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
    // The unused vertex is finite here, so the refusal can come from vertex 2 alone, which is a
    // corner of three triangles.
    Mesh notFinite = withUnused(P(2, 2, 2));
    notFinite.vertices[2] = P(0, nan, 0);
    struct Case
    {
        const char *name;
        Mesh mesh;
        std::string message; // "" when accepted with the tetrahedron's volume
    };
    // The shift 3e7 lies between 2^24 and 2^25, where neighbouring floats are 2 apart, while
    // double holds 3e7 + 1 exactly.
    const Case cases[] = {
        {"unused vertex far away", withUnused(P(3000, 0, 0)), ""},
        {"unused vertex not a number", withUnused(P(nan, 0, 0)), ""},
        {"unused vertex infinite", withUnused(P(0, -inf, 0)), ""},
        {"used vertex not a number", notFinite, "Envelope e.ply has a vertex that is not finite: vertex 2"},
        // Float would round these corners to its spacing of 2 there and flatten the tetrahedron.
        {"far from the origin", withUnused(P(0, 0, 0), 3e7), ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        double volume = 0;
        const std::string message = CheckedMessage(c.mesh, volume);
        EXPECT_EQ(message, c.message);
        if (c.message.empty())
        {
            // The tight tolerance matters for the shifted mesh: products of three raw coordinates
            // are near 2.7e22, where doubles are millions apart, so 1/6 survives only if the
            // volume is built from differences between nearby vertices.
            EXPECT_NEAR(volume, 1. / 6, 1e-12);
        }
    }
}

// The volume is signed: a mesh turned as a whole is accepted with a negative one. Parts that face
// opposite ways are accepted when one lies inside the other, and refused when they lie side by
// side.
TEST(EnvelopeFile, EachPartFacesOutwardsOrIsACavityAndFarVerticesAreNamed)
{
    using Mesh = Reconstructor::Poisson::EnvelopeMesh<double, 3>;
    using P = Point<double, 3>;
    // The boxes' quads on the corners x + 2 y + 4 z, counter-clockwise from outside.
    const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    // Adds a box of half size `half` about `centre`, its triangles turned when `inwards`.
    const auto addBox = [&](Mesh &mesh, P centre, double half, bool inwards)
    {
        const int first = static_cast<int>(mesh.vertices.size());
        // The bits of i choose the signs of x, y and z: i = 5 is binary 101 and gives (+half,
        // -half, +half) about the centre.
        for (int i = 0; i < 8; i++)
            mesh.vertices.push_back(centre + P(i & 1 ? half : -half, i & 2 ? half : -half, i & 4 ? half : -half));
        for (const auto &q : quads)
        {
            const int a = first + q[0], b = first + q[1], c = first + q[2], d = first + q[3];
            // Cuts the quad along the diagonal from a to c: {0, 2, 3, 1} gives (0, 2, 3) and (0,
            // 3, 1). A box has 12 triangles, so a second box starts at triangle 12, the index that
            // the messages below name.
            for (const SimplexIndex<2, int> &t : {SimplexIndex<2, int>(a, b, c), SimplexIndex<2, int>(a, c, d)})
                mesh.triangles.push_back(inwards ? SimplexIndex<2, int>(t[0], t[2], t[1]) : t);
        }
    };
    const auto boxes = [&](std::vector<std::tuple<P, double, bool>> parts)
    {
        Mesh mesh;
        for (const auto &[centre, half, inwards] : parts) addBox(mesh, centre, half, inwards);
        return mesh;
    };
    const auto spike = [&](double x)
    {
        Mesh mesh = boxes({{P(), 1, false}});
        // Vertex 7 was the corner (1, 1, 1), and moving it along x keeps the mesh closed. The
        // volume becomes 8 + 4/3 * (x - 1), a third of the face area 4 for each unit: 1333340 at
        // 1e6, printed as 1.33334e+06.
        mesh.vertices[7] = P(x, 1, 1);
        return mesh;
    };
    struct Case
    {
        const char *name;
        Mesh mesh;
        double volume;       // when accepted
        std::string message; // "" when accepted; else a text of the error
    };
    const std::string opposite = "Envelope e.ply has parts that face opposite ways: ";
    const std::string far = "Envelope e.ply reaches too far for what it encloses: ";
    // A box of half size 1 has volume 8, one of half size 2 has 64. The box about x = 5 spans 3 to
    // 7, clear of the first, which ends at 1; the cavity spans -0.5 to 1.5, inside -2 to 2. The
    // message names the outward part first even when it was added second, as in the fourth row.
    const Case cases[] = {
        {"two boxes side by side", boxes({{P(), 1, false}, {P(5, 0, 0), 2, false}}), 8 + 64, ""},
        {"two boxes side by side, both turned", boxes({{P(), 1, true}, {P(5, 0, 0), 2, true}}), -72, ""},
        // The whole leans inwards, by the larger box; the small box faces the other way outside it.
        {"an outward box beside a larger inward one", boxes({{P(), 1, false}, {P(5, 0, 0), 2, true}}), 0,
         opposite + "the part of triangle 0 faces outwards, the part of triangle 12 inwards, and neither lies inside "
                    "the other (every triangle should run counter-clockwise seen from outside)"},
        {"an inward box beside a larger outward one", boxes({{P(), 1, true}, {P(5, 0, 0), 2, false}}), 0,
         opposite + "the part of triangle 12 faces outwards, the part of triangle 0 inwards"},
        // A hollow box: the inner part faces into the cavity.
        {"a box with a cavity", boxes({{P(), 2, false}, {P(0.5, 0, 0), 1, true}}), 64 - 8, ""},
        {"a box with a cavity, both turned", boxes({{P(), 2, true}, {P(0.5, 0, 0), 1, false}}), 8 - 64, ""},
        {"one corner at 1e6", spike(1e6), 0, far + "it is 1e+06 across but encloses a volume of only 1.33334e+06, as vertex 7 at (1e+06, 1, 1) lies 999999 from "
                      "the middle of the others, which lie within 2 of one another"},
        {"one corner at 3e38", spike(3e38), 0, ", as vertex 7 at (3e+38, 1, 1) lies 3e+38 from the middle of the others"},
        // A corner not so far leaves a volume in proportion to the box.
        {"one corner at 100", spike(100), 0, ""},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        double volume = 0;
        const std::string message = CheckedMessage(c.mesh, volume);
        if (c.message.empty())
        {
            EXPECT_EQ(message, "");
            // Zero means that the row gives no volume to compare: the corner at 100 must be
            // accepted, but its volume, about 140, is not checked.
            if (c.volume != 0)
            {
                EXPECT_NEAR(volume, c.volume, 1e-9);
            }
        }
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << c.message << "\n" << message;
    }
}
} // namespace Velmora
