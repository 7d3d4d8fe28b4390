// Polygon output: whole polygons, triangles, fans around a centroid and minimal-area triangulations, each
// written in the reverse of the loop order.
#include "IsoSurfaceTestUtilities.h"

#include "core/Exceptions.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using namespace IsoSurfaceTest;
using P3 = Point<float, 3>;
using Faces = std::vector<std::vector<int>>;

Faces FacesOf(const PolygonStream &stream)
{
    Faces faces;
    for (const auto &record : stream.records) faces.push_back(std::get<0>(record));
    return faces;
}

Plain::Polygon PlainPolygon(const std::vector<Point<float, 3>> &positions, int firstIndex = 10)
{
    Plain::Polygon polygon;
    for (size_t k = 0; k < positions.size(); k++)
    {
        Plain::Vertex v;
        v.position = positions[k];
        v.gradient = P3(float(k), 0.f, 1.f);
        v.density = float(k);
        polygon.emplace_back(firstIndex + int(k), v);
    }
    return polygon;
}

// A quadrilateral whose opposite corners 0 and 2 share their x coordinate, and neighbours nothing else.
const std::vector<Point<float, 3>> Kite = {P3(0.5f, 0.1f, 0.2f), P3(0.7f, 0.4f, 0.3f), P3(0.5f, 0.8f, 0.25f),
                                           P3(0.2f, 0.45f, 0.35f)};

} // namespace

TEST(IsoPolygons, WholePolygonsAndTrianglesAreReversed)
{
    struct Case
    {
        size_t n;
        bool polygonMesh;
        Faces expected;
    };
    const std::vector<Point<float, 3>> square = {P3(0.f, 0.f, 0.5f), P3(1.f, 0.f, 0.5f), P3(1.f, 1.f, 0.5f),
                                                 P3(0.f, 1.f, 0.5f)};
    const Case cases[] = {
        {3, false, {{12, 11, 10}}},
        {3, true, {{12, 11, 10}}},
        {4, true, {{13, 12, 11, 10}}},
        {2, true, {{11, 10}}},
        {2, false, {}},
        {1, false, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.n << (c.polygonMesh ? " polygon mesh" : " triangles"));
        PlainVertexStream vertices;
        PolygonStream polygons;
        const std::vector<Point<float, 3>> positions(square.begin(), square.begin() + c.n);
        Plain::AddIsoPolygons(0, vertices, polygons, PlainPolygon(positions), c.polygonMesh, true);
        EXPECT_EQ(FacesOf(polygons), c.expected);
        EXPECT_TRUE(vertices.records.empty());
    }
}

// Two non-neighbouring corners on one axis-aligned plane: with forceManifold a fan around a new centroid,
// otherwise the minimal-area triangles; corners that share a coordinate only with their neighbours never fan.
TEST(IsoPolygons, ManifoldFansAroundTheCentroid)
{
    {
        PlainVertexStream vertices;
        vertices.records.resize(7); // the centroid takes the stream's next index
        PolygonStream polygons;
        Plain::AddIsoPolygons(3, vertices, polygons, PlainPolygon(Kite), false, true);
        ASSERT_EQ(vertices.records.size(), 8u);
        EXPECT_EQ(FacesOf(polygons), (Faces{{10, 7, 11}, {11, 7, 12}, {12, 7, 13}, {13, 7, 10}}));
        const auto &centroid = vertices.records[7];
        Point<float, 3> mean;
        for (const Point<float, 3> &p : Kite) mean += p;
        mean /= 4.f;
        EXPECT_EQ(std::get<0>(centroid), mean);
        EXPECT_EQ(std::get<1>(centroid), P3(1.5f, 0.f, 1.f));
        EXPECT_EQ(std::get<2>(centroid), 1.5f);
    }
    {
        PlainVertexStream vertices;
        PolygonStream polygons;
        Plain::AddIsoPolygons(0, vertices, polygons, PlainPolygon(Kite), false, false);
        EXPECT_TRUE(vertices.records.empty());
        ASSERT_EQ(polygons.records.size(), 2u);
    }
    {
        // The square shares coordinates only between neighbours (as on a cell face): no fan.
        const std::vector<Point<float, 3>> square = {P3(0.f, 0.f, 0.1f), P3(1.f, 0.f, 0.2f), P3(1.f, 1.f, 0.3f),
                                                     P3(0.f, 1.f, 0.4f)};
        PlainVertexStream vertices;
        PolygonStream polygons;
        Plain::AddIsoPolygons(0, vertices, polygons, PlainPolygon(square), false, true);
        EXPECT_TRUE(vertices.records.empty());
        EXPECT_EQ(polygons.records.size(), 2u);
    }
}

// Larger polygons are written as their minimal-area triangles, each triangle reversed.
TEST(IsoPolygons, MinimalAreaTrianglesAreReversed)
{
    std::vector<Point<float, 3>> ring;
    for (int k = 0; k < 7; k++)
        ring.push_back(P3(0.5f + 0.3f * std::cos(0.9f * float(k)), 0.5f + 0.3f * std::sin(0.9f * float(k)),
                          0.1f + 0.05f * float(k)));
    MinimalAreaTriangulation<float> triangulation(ring.data(), ring.size());
    Faces expected;
    for (const SimplexIndex<2, int> &t : triangulation.triangulate())
        expected.push_back({20 + t[2], 20 + t[1], 20 + t[0]});
    PlainVertexStream vertices;
    PolygonStream polygons;
    Plain::AddIsoPolygons(0, vertices, polygons, PlainPolygon(ring, 20), false, true);
    EXPECT_EQ(FacesOf(polygons), expected);

    // NaN positions leave the triangulation short.
    ring[4][0] = std::numeric_limits<float>::quiet_NaN();
    const std::string message = ThrownReport(
        [&]
        {
            PolygonStream failed;
            Plain::AddIsoPolygons(0, vertices, failed, PlainPolygon(ring, 20), false, false);
        });
    EXPECT_NE(message.find("Minimal area triangulation failed:"), std::string::npos) << message;
    EXPECT_NE(message.find(" != 5"), std::string::npos) << message;
}

// The centroid's data is the mean of the corners' data: three colour components, or values of run-time
// dimension, whose dimensions must agree.
TEST(IsoPolygons, CentroidDataIsTheMean)
{
    {
        MemoryStream<Point<float, 3>, Point<float, 3>, float, Colour> vertices;
        PolygonStream polygons;
        Coloured::Polygon polygon;
        for (size_t k = 0; k < Kite.size(); k++)
        {
            Coloured::Vertex v;
            v.position = Kite[k];
            v.data = Colour(P3(float(k), 2.f * float(k), 4.f));
            polygon.emplace_back(int(k), v);
        }
        Coloured::AddIsoPolygons(0, vertices, polygons, polygon, false, true);
        ASSERT_EQ(vertices.records.size(), 1u);
        EXPECT_EQ(std::get<3>(vertices.records[0]).get<0>(), P3(1.5f, 3.f, 4.f));
    }
    {
        MemoryStream<Point<float, 3>, Point<float, 3>, float, ExtraData> vertices;
        PolygonStream polygons;
        // Corner k carries (k, 1, ...) of dimension dims[k].
        auto polygonOf = [](const std::vector<unsigned int> &dims)
        {
            Extra::Polygon polygon;
            for (size_t k = 0; k < Kite.size(); k++)
            {
                Extra::Vertex v;
                v.position = Kite[k];
                Point<float> values(dims[k]);
                for (unsigned int d = 0; d < dims[k]; d++) values[d] = d ? 1.f : float(k);
                v.data = ExtraData(values);
                polygon.emplace_back(int(k), v);
            }
            return polygon;
        };
        Extra::AddIsoPolygons(0, vertices, polygons, polygonOf({2, 2, 2, 2}), false, true);
        ASSERT_EQ(vertices.records.size(), 1u);
        const Point<float> &mean = std::get<3>(vertices.records[0]).get<0>();
        ASSERT_EQ(mean.dim(), 2u);
        EXPECT_EQ(mean[0], 1.5f);
        EXPECT_EQ(mean[1], 1.f);

        const std::string message = ThrownReport(
            [&] {
                Extra::AddIsoPolygons(0, vertices, polygons, polygonOf({2, 2, 3, 2}), false, true);
            });
        EXPECT_NE(message.find("Dimensions don't match"), std::string::npos) << message;
    }
}
} // namespace Velmora
