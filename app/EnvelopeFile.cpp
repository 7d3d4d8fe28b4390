#include "app/EnvelopeFile.h"

#include "core/Exceptions.h"
#include "io/Ply.h"
#include "io/VertexFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
namespace Program
{
Reconstructor::Poisson::EnvelopeMesh<double, 3> ReadEnvelope(const std::string &fileName, const char *caller)
{
    const VertexFactory::PositionFactory<double, 3> factory(VertexFactory::DiskType::Float, true);
    Reconstructor::Poisson::EnvelopeMesh<double, 3> envelope;
    std::vector<std::vector<int>> polygons;
    std::vector<std::string> comments;
    int fileType = 0;
    PLY::ReadPolygons(fileName, factory, envelope.vertices, polygons, fileType, comments);
    envelope.triangles.resize(polygons.size());
    for (size_t i = 0; i < polygons.size(); i++)
    {
        if (polygons[i].size() != 3)
        {
            VELMORA_WARN_FOR(caller, "Envelope ", fileName, ": face ", i, " has ", polygons[i].size(),
                             " vertices, but an envelope's faces must be triangles");
            VELMORA_THROW_FOR(caller, "Not a simplex");
        }
        // The reader has checked every index against the vertex count.
        for (unsigned int k = 0; k < 3; k++) envelope.triangles[i][k] = polygons[i][k];
    }

    // The polygon reader leaves a missing position at 0: the header tells whether the file has them.
    bool hasPositions[3] = {false, false, false};
    std::vector<PlyPropertyDesc> others;
    uint64_t vertexCount = 0;
    PLY::ReadVertexHeader(fileName, factory, hasPositions, others, vertexCount);
    if (CheckEnvelope(envelope, hasPositions, fileName) < 0)
    {
        // Consistently oriented but facing inwards: the same surface with its triangles turned.
        VELMORA_WARN_FOR(caller, "Envelope ", fileName,
                         " faces inwards (its enclosed volume is negative): its triangles are reversed");
        for (SimplexIndex<2, int> &t : envelope.triangles) std::swap(t[1], t[2]);
    }
    return envelope;
}

double CheckEnvelope(const Reconstructor::Poisson::EnvelopeMesh<double, 3> &envelope, const bool hasPositions[3],
                   const std::string &fileName)
{
    const char *const names[3] = {"x", "y", "z"};
    for (unsigned int d = 0; d < 3; d++)
        if (!hasPositions[d])
            VELMORA_THROW("Envelope ", fileName, " has no vertex positions: its vertices lack \"", names[d], "\"");
    if (envelope.triangles.empty()) VELMORA_THROW("Envelope ", fileName, " has no triangles");
    // Only the vertices that some triangle uses are part of the surface; the others are passed over.
    const std::vector<bool> used = envelope.usedVertices();
    for (size_t i = 0; i < envelope.vertices.size(); i++)
        for (unsigned int d = 0; d < 3; d++)
            if (used[i] && !std::isfinite(envelope.vertices[i][d]))
                VELMORA_THROW("Envelope ", fileName, " has a vertex that is not finite: vertex ", i);

    // Closed: every edge, in either direction, borders exactly two triangles. Consistently oriented: the two
    // run along it in opposite directions. An entry is (lower vertex, higher vertex, runs upwards, triangle).
    std::vector<std::tuple<int, int, bool, size_t>> edges;
    edges.reserve(3 * envelope.triangles.size());
    for (size_t t = 0; t < envelope.triangles.size(); t++)
        for (unsigned int k = 0; k < 3; k++)
        {
            const int a = envelope.triangles[t][k], b = envelope.triangles[t][(k + 1) % 3];
            if (a == b)
                VELMORA_THROW("Envelope ", fileName, " has a degenerate triangle: triangle ", t, " repeats vertex ", a);
            edges.emplace_back(std::min(a, b), std::max(a, b), a < b, t);
        }
    std::sort(edges.begin(), edges.end());
    const auto sameEdge = [&](size_t i, size_t j)
    { return std::get<0>(edges[i]) == std::get<0>(edges[j]) && std::get<1>(edges[i]) == std::get<1>(edges[j]); };
    for (size_t i = 0; i < edges.size();)
    {
        size_t j = i;
        while (j < edges.size() && sameEdge(i, j)) j++;
        const int a = std::get<0>(edges[i]), b = std::get<1>(edges[i]);
        if (j - i == 1)
            VELMORA_THROW("Envelope ", fileName, " is not a closed triangle mesh: edge (", a, ", ", b,
                          ") borders only one triangle");
        if (j - i > 2)
            VELMORA_THROW("Envelope ", fileName, " is not a closed triangle mesh: edge (", a, ", ", b,
                          ") is shared by ", j - i, " triangles");
        // The edge's two entries: one must run upwards, the other downwards.
        if (std::get<2>(edges[i]) == std::get<2>(edges[i + 1]))
        {
            const size_t t0 = std::min(std::get<3>(edges[i]), std::get<3>(edges[i + 1]));
            const size_t t1 = std::max(std::get<3>(edges[i]), std::get<3>(edges[i + 1]));
            VELMORA_THROW("Envelope ", fileName, " is not consistently oriented: triangles ", t0, " and ", t1,
                          " both run along edge (", a, ", ", b, ") from ", std::get<2>(edges[i]) ? a : b, " to ",
                          std::get<2>(edges[i]) ? b : a,
                          " (every triangle should run counter-clockwise seen from outside)");
        }
        i = j;
    }

    // Flat: the enclosed volume, taken about the used vertices' box centre, vanishes against the box.
    double lo[3], hi[3];
    for (unsigned int d = 0; d < 3; d++) lo[d] = HUGE_VAL, hi[d] = -HUGE_VAL;
    for (size_t i = 0; i < envelope.vertices.size(); i++)
        for (unsigned int d = 0; used[i] && d < 3; d++)
            lo[d] = std::min(lo[d], envelope.vertices[i][d]), hi[d] = std::max(hi[d], envelope.vertices[i][d]);
    double centre[3], size = 0;
    for (unsigned int d = 0; d < 3; d++) centre[d] = (lo[d] + hi[d]) / 2, size = std::max(size, hi[d] - lo[d]);
    double volume = 0;
    for (const SimplexIndex<2, int> &t : envelope.triangles)
    {
        double p[3][3];
        for (unsigned int k = 0; k < 3; k++)
            for (unsigned int d = 0; d < 3; d++) p[k][d] = envelope.vertices[t[k]][d] - centre[d];
        volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) -
                  p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) + p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    }
    volume /= 6;
    if (!(std::fabs(volume) > 1e-9 * size * size * size))
        VELMORA_THROW("Envelope ", fileName, " encloses no volume: the closed mesh is flat");
    return volume;
}
} // namespace Program
} // namespace Velmora
