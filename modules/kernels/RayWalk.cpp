/*
 * Walks rays through a mesh of four-faced cells, from each ray's start cell across one face after
 * another, and records a facet code and a weight per crossing. Entries of all rays are appended to
 * the same two flat arrays, while end cell and step count are kept per ray. Each step finds the
 * exit face, tests the distance limit, looks up the neighbour, records the crossing and only then
 * moves the point. The returned count is the number of entries, or -1 when they do not fit.
 */
#include "modules/kernels/RayWalk.h"

#include <cmath>
#include <limits>

namespace Velmora
{
namespace Kernels
{
namespace
{
// Also the base of the facet codes: code / 4 is the cell and code % 4 the face.
constexpr int FacesPerCell = 4;

inline double Dot(const double *n, const double *x) { return (n[0] * x[0] + n[1] * x[1]) + n[2] * x[2]; }

// The face through which a ray of direction d leaves cell c from point P, and the parameter distance to it;
// -1 when no face lies ahead. The lowest face wins a tie; a NaN distance never wins.
inline int ExitFace(const TetrahedralCells &cells, int64_t c, const double *P, const double *d, double &best)
{
    best = std::numeric_limits<double>::infinity();
    int exit = -1;
    for (int k = 0; k < FacesPerCell; k++)
    {
        const double *n = cells.faceNormals.at(c, k);
        const double den = Dot(n, d);
        // Skips faces the ray runs along or away from, and keeps the division below clear of zero.
        if (den <= 1e-12) continue;
        const double ahead = cells.faceOffsets(c, k) - Dot(n, P);
        // With offset 5, n.P = 3 and den 0.5 the face is 4 ahead. A point already slightly past
        // the plane gets 0, so the walk never steps backwards.
        const double dist = (ahead > 0.0 ? ahead : 0.0) / den;
        if (dist < best)
        {
            best = dist;
            exit = k;
        }
    }
    return exit;
}

// The facet code of leaving cell c through face e into cell m.
inline int64_t FacetCode(const TetrahedralCells &cells, int64_t c, int e, int64_t m, bool fromEnteredCell)
{
    // Leaving cell 7 through face 2 gives 30; seen from entered cell 9, whose face 1 leads back to
    // 7, it gives 37.
    if (!fromEnteredCell) return c * FacesPerCell + e;
    int back = 0;
    for (int k = 0; k < FacesPerCell; k++)
        if (cells.neighbors(m, k) == c)
        {
            back = k;
            break;
        }
    return m * FacesPerCell + back;
}
} // namespace

KernelStatus TraceRaysF8(const TetrahedralCells &cells, const RayBundle &rays, double sigma, double tStart,
                         double stepEps, int64_t maxSteps, int64_t neighborSide, const RayWalkOutput &output)
{
    const int64_t rayCount = rays.origins.rows;
    if (rayCount == 0) return KernelStatus::Success(0);
    // Start cells are not read on this path, so an out-of-range one is not reported.
    if (maxSteps <= 0)
    {
        for (int64_t i = 0; i < rayCount; i++)
        {
            output.endCells[i] = -1;
            output.steps[i] = 0;
        }
        return KernelStatus::Success(0);
    }
    const double twoSigmaSquared = (sigma + sigma) * sigma;
    // Taken from facets alone, so weights must hold at least as many entries.
    const int64_t capacity = output.facets.size;
    int64_t entries = 0;
    for (int64_t i = 0; i < rayCount; i++)
    {
        output.endCells[i] = -1;
        output.steps[i] = 0;
        int64_t c = rays.startCells[i];
        // A negative start cell skips the ray without an error, leaving end cell -1 and 0 steps.
        if (c < 0) continue;
        if (c >= cells.count)
            return KernelStatus::IndexOutOfRange("start_cells[%lld] = %lld is not a cell of the %lld cells",
                                                 static_cast<long long>(i), static_cast<long long>(c),
                                                 static_cast<long long>(cells.count));
        const double *O = rays.origins.row(i), *d = rays.directions.row(i);
        double P[3] = {d[0] * tStart + O[0], d[1] * tStart + O[1], d[2] * tStart + O[2]};
        double t = tStart;
        // Running out of steps leaves the end cell at -1, with steps equal to maxSteps.
        for (int64_t step = 0; step < maxSteps; step++)
        {
            output.steps[i]++;
            double best;
            const int e = ExitFace(cells, c, P, d, best);
            if (e < 0) break;
            const double tHit = t + best;
            // Tested before the neighbour lookup: with t = 3, best = 1.5 and maxDist 4.5 the ray
            // ends in c and this face is not recorded.
            if (tHit >= rays.maxDist[i])
            {
                output.endCells[i] = static_cast<int32_t>(c);
                break;
            }
            const int64_t m = cells.neighbors(c, e);
            // A negative neighbour means nothing lies beyond the face, so the ray ends in c
            // without an entry.
            if (m < 0)
            {
                output.endCells[i] = static_cast<int32_t>(c);
                break;
            }
            if (m >= cells.count)
                return KernelStatus::IndexOutOfRange("neighbors[%lld, %d] = %lld is not a cell of the %lld cells",
                                                     static_cast<long long>(c), e, static_cast<long long>(m),
                                                     static_cast<long long>(cells.count));
            // Reached only when one more entry is needed, so an exact fit succeeds. Later rays
            // keep whatever their outputs held before.
            if (entries >= capacity) return KernelStatus::Success(-1);
            output.facets[entries] = FacetCode(cells, c, e, m, neighborSide != 0);
            if (twoSigmaSquared == 0) return KernelStatus::DivisionByZero();
            // With sigma 1 and tHit 2 the factor is 1 - exp(-2), about 0.865; it grows from 0
            // towards 1 along the ray.
            output.weights[entries] = (1.0 - std::exp(((-tHit) * tHit) / twoSigmaSquared)) * rays.rayWeights[i];
            entries++;
            // The extra stepEps carries the point beyond the shared face into m. P and t advance
            // by the same s, so t stays the ray parameter of P.
            const double s = best + stepEps;
            P[0] = P[0] + s * d[0];
            P[1] = P[1] + s * d[1];
            P[2] = P[2] + s * d[2];
            t = t + s;
            c = m;
        }
    }
    return KernelStatus::Success(entries);
}
} // namespace Kernels
} // namespace Velmora
