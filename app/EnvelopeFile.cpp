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
    // The connected parts: triangles that share an edge are in one part (union by the lowest triangle).
    std::vector<size_t> part(envelope.triangles.size());
    for (size_t t = 0; t < part.size(); t++) part[t] = t;
    const auto root = [&](size_t t)
    {
        while (part[t] != t) t = part[t] = part[part[t]];
        return t;
    };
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
        const size_t r0 = root(std::get<3>(edges[i])), r1 = root(std::get<3>(edges[i + 1]));
        part[std::max(r0, r1)] = std::min(r0, r1);
        i = j;
    }
    for (size_t t = 0; t < part.size(); t++) part[t] = root(t);

    // Volumes are taken about the used vertices' per-axis median, which lies among the vertices even when a few
    // lie far from the rest, so that their size does not swamp the others' terms.
    std::vector<size_t> usedIndices;
    for (size_t i = 0; i < envelope.vertices.size(); i++)
        if (used[i]) usedIndices.push_back(i);
    double lo[3], hi[3], centre[3], spread = 0, size = 0;
    for (unsigned int d = 0; d < 3; d++)
    {
        std::vector<double> values;
        values.reserve(usedIndices.size());
        for (size_t i : usedIndices) values.push_back(envelope.vertices[i][d]);
        std::sort(values.begin(), values.end());
        lo[d] = values.front(), hi[d] = values.back(), centre[d] = values[values.size() / 2];
        size = std::max(size, hi[d] - lo[d]);
        // The middle half of the vertices along the axis.
        spread = std::max(spread, values[3 * values.size() / 4] - values[values.size() / 4]);
    }
    const auto volumeTerm = [&](const SimplexIndex<2, int> &t, const double origin[3])
    {
        double p[3][3];
        for (unsigned int k = 0; k < 3; k++)
            for (unsigned int d = 0; d < 3; d++) p[k][d] = envelope.vertices[t[k]][d] - origin[d];
        return p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
               p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    };
    std::vector<double> partVolume(part.size(), 0);
    double volume = 0;
    for (size_t t = 0; t < envelope.triangles.size(); t++)
    {
        const double term = volumeTerm(envelope.triangles[t], centre) / 6;
        partVolume[part[t]] += term;
        volume += term;
    }

    // Flat: the enclosed volume vanishes against the box. When a few vertices lie far from the rest, it is the
    // box that is out of proportion, not the volume.
    if (!(std::fabs(volume) > 1e-9 * size * size * size))
    {
        constexpr double FarSpreads = 64;
        size_t farthest = usedIndices.front();
        double reach = -1;
        for (size_t i : usedIndices)
            for (unsigned int d = 0; d < 3; d++)
                if (std::fabs(envelope.vertices[i][d] - centre[d]) > reach)
                    reach = std::fabs(envelope.vertices[i][d] - centre[d]), farthest = i;
        if (spread > 0 && reach > FarSpreads * spread)
        {
            const auto &v = envelope.vertices[farthest];
            VELMORA_THROW("Envelope ", fileName, " reaches too far for what it encloses: it is ", size,
                          " across but encloses a volume of only ", std::fabs(volume), ", as vertex ", farthest,
                          " at (", v[0], ", ", v[1], ", ", v[2], ") lies ", reach,
                          " from the middle of the others, which lie within ", spread, " of one another");
        }
        VELMORA_THROW("Envelope ", fileName, " encloses no volume: the closed mesh is flat");
    }

    // Parts that face the other way than the whole are cavities: each must lie inside the rest, where the other
    // parts wind about it once. Otherwise one part is reversed and no single turn can mend the envelope.
    const double orientation = volume > 0 ? 1 : -1;
    for (size_t p = 0; p < part.size(); p++)
    {
        if (part[p] != p || !(partVolume[p] * orientation < 0)) continue;
        double q[3];
        for (unsigned int d = 0; d < 3; d++) q[d] = envelope.vertices[envelope.triangles[p][0]][d];
        double winding = 0;
        for (size_t t = 0; t < envelope.triangles.size(); t++)
        {
            if (part[t] == p) continue;
            double a[3][3], length[3];
            for (unsigned int k = 0; k < 3; k++)
            {
                for (unsigned int d = 0; d < 3; d++) a[k][d] = envelope.vertices[envelope.triangles[t][k]][d] - q[d];
                length[k] = std::sqrt(a[k][0] * a[k][0] + a[k][1] * a[k][1] + a[k][2] * a[k][2]);
            }
            const auto dot = [&](int i, int j) { return a[i][0] * a[j][0] + a[i][1] * a[j][1] + a[i][2] * a[j][2]; };
            // The solid angle of the triangle seen from q (the formula of the tangent of its half).
            const double triple = volumeTerm(envelope.triangles[t], q);
            const double below = length[0] * length[1] * length[2] + dot(0, 1) * length[2] + dot(0, 2) * length[1] +
                                 dot(1, 2) * length[0];
            winding += 2 * std::atan2(triple, below);
        }
        winding *= orientation / (4 * M_PI);
        if (!(std::fabs(winding - 1) < 0.5))
        {
            size_t other = 0;
            while (!(part[other] == other && partVolume[other] * orientation > 0)) other++;
            const size_t outward = orientation > 0 ? other : p, inward = orientation > 0 ? p : other;
            VELMORA_THROW("Envelope ", fileName, " has parts that face opposite ways: the part of triangle ", outward,
                          " faces outwards, the part of triangle ", inward, " inwards, and neither lies inside the ",
                          "other (every triangle should run counter-clockwise seen from outside)");
        }
    }
    return volume;
}
} // namespace Program
} // namespace Velmora
