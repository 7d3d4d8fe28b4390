// Bodies of the unit-cube transform; included at the end of UnitCubeTransform.h.

#include "core/Exceptions.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velmora
{
namespace Reconstructor
{
template <typename Real> DirectionalExtents<Real>::DirectionalExtents()
{
    for (std::pair<Real, Real> &e : extents)
        e = std::make_pair(std::numeric_limits<Real>::infinity(), -std::numeric_limits<Real>::infinity());
}

// Inline, so that the bounding pass over the samples keeps the extents in registers.
template <typename Real> inline void DirectionalExtents<Real>::add(const Point<Real, 3> &p)
{
    // A point that is not finite never lands in the tree; it must not stretch the box either.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
    Real projections[AlignmentDirectionCount];
    bool finite = true;
    for (unsigned int k = 0; k < AlignmentDirectionCount; k++)
    {
        const float *d = AlignmentDirections[k];
        projections[k] = ((Real(0) + p[0] * d[0]) + p[1] * d[1]) + p[2] * d[2];
        finite = finite && std::isfinite(projections[k]);
    }
    // In double where the float sum of projections of coordinates near the float range overflows (rare: checked
    // once for all directions).
    if (!finite)
        for (unsigned int k = 0; k < AlignmentDirectionCount; k++)
            if (!std::isfinite(projections[k]))
            {
                const float *d = AlignmentDirections[k];
                projections[k] =
                    static_cast<Real>(((0.0 + static_cast<double>(p[0]) * d[0]) + static_cast<double>(p[1]) * d[1]) +
                                      static_cast<double>(p[2]) * d[2]);
            }
    for (unsigned int k = 0; k < AlignmentDirectionCount; k++)
    {
        extents[k].first = std::min(extents[k].first, projections[k]);
        extents[k].second = std::max(extents[k].second, projections[k]);
    }
}

template <typename Real> XForm<Real, 4> DirectionalExtents<Real>::toUnitCube(Real scale, unsigned int alignDir) const
{
    unsigned int k = alignDir;
    if (alignDir >= AlignmentDirectionCount)
    {
        k = 0;
        for (unsigned int kk = 1; kk < AlignmentDirectionCount; kk++)
            if (extents[kk].second - extents[kk].first > extents[k].second - extents[k].first) k = kk;
    }
    const unsigned int *frame = AlignmentFrames[k];

    // Row i of R is direction frame[i]: it takes that direction to axis i.
    XForm<Real, 4> R = XForm<Real, 4>::Identity();
    Point<Real, 3> min, max;
    for (unsigned int i = 0; i < 3; i++)
    {
        for (unsigned int c = 0; c < 3; c++) R(c, i) = AlignmentDirections[frame[i]][c];
        min[i] = extents[frame[i]].first;
        max[i] = extents[frame[i]].second;
    }
    return BoxToUnitCube(min, max, scale, alignDir >= AlignmentDirectionCount) * R;
}

// Says in a warning why the box [min, max] enlarged by scale gives no usable cube side.
template <typename Real>
void _WarnWhyTheBoxDoesNotFit(const Point<Real, 3> &min, const Point<Real, 3> &max, double extent, Real scale)
{
    if (!(min[0] <= max[0]) || !(min[1] <= max[1]) || !(min[2] <= max[2]))
        VELMORA_WARN("The samples' bounding box is empty: no sample with a finite position was read");
    else if (!(scale > 0) || !std::isfinite(scale))
        VELMORA_WARN("The scale factor must be a positive number: ", scale);
    else if (extent == 0)
        VELMORA_WARN("Every sample lies at the same point (", min[0], ", ", min[1], ", ", min[2],
                     "): the bounding box has no extent");
    else
        VELMORA_WARN("The samples' bounding box enlarged by the scale factor is too large for single precision: ",
                     extent, " x ", scale);
}

template <typename Real>
XForm<Real, 4> BoxToUnitCube(const Point<Real, 3> &min, const Point<Real, 3> &max, Real scale, bool permute)
{
    // In single precision, unless a step leaves the float range: a box near the float range, or a tiny scale.
    {
        const Point<Real, 3> extent = max - min;
        unsigned int longest = 0;
        if (extent[1] > extent[longest]) longest = 1;
        if (extent[2] > extent[longest]) longest = 2;
        const Real side = extent[longest] * scale;
        if (side > 0 && std::isfinite(side))
        {
            XForm<Real, 4> T = XForm<Real, 4>::Identity(), S = XForm<Real, 4>::Identity(),
                           P = XForm<Real, 4>::Identity();
            for (unsigned int i = 0; i < 3; i++) T(3, i) = side / 2 - (min[i] + max[i]) / 2;
            const Real s = static_cast<Real>(1.0 / static_cast<double>(side));
            for (unsigned int i = 0; i < 3; i++) S(i, i) = s;
            if (permute)
            {
                // Axis longest goes to z, the next one (cyclically) to x, the one after to y.
                P = XForm<Real, 4>();
                P((longest + 1) % 3, 0) = 1;
                P((longest + 2) % 3, 1) = 1;
                P(longest, 2) = 1;
                P(3, 3) = 1;
            }
            const XForm<Real, 4> M = P * S * T;
            bool normal = s >= std::numeric_limits<Real>::min();
            for (unsigned int i = 0; i < 16; i++) normal = normal && std::isfinite(M.coords[i]);
            if (normal) return M;
        }
    }

    // Otherwise in double throughout.
    double extent[3];
    for (unsigned int i = 0; i < 3; i++) extent[i] = static_cast<double>(max[i]) - static_cast<double>(min[i]);
    unsigned int longest = 0;
    if (extent[1] > extent[longest]) longest = 1;
    if (extent[2] > extent[longest]) longest = 2;
    const double side = extent[longest] * static_cast<double>(scale);
    // The side must be a float too: the transform back from the cube scales by it.
    if (!(side > 0) || !(side <= static_cast<double>(std::numeric_limits<Real>::max())))
    {
        _WarnWhyTheBoxDoesNotFit(min, max, extent[longest], scale);
        VELMORA_THROW("Cannot fit the samples into the unit cube: box side ", static_cast<Real>(side));
    }

    XForm<double, 4> T = XForm<double, 4>::Identity(), S = XForm<double, 4>::Identity(),
                     P = XForm<double, 4>::Identity();
    for (unsigned int i = 0; i < 3; i++)
        T(3, i) = side / 2 - (static_cast<double>(min[i]) + static_cast<double>(max[i])) / 2;
    const double s = 1.0 / side;
    for (unsigned int i = 0; i < 3; i++) S(i, i) = s;
    if (permute)
    {
        // Axis longest goes to z, the next one (cyclically) to x, the one after to y.
        P = XForm<double, 4>();
        P((longest + 1) % 3, 0) = 1;
        P((longest + 2) % 3, 1) = 1;
        P(longest, 2) = 1;
        P(3, 3) = 1;
    }
    const XForm<double, 4> M = P * S * T;
    XForm<Real, 4> result;
    for (unsigned int i = 0; i < 16; i++) result.coords[i] = static_cast<Real>(M.coords[i]);
    return result;
}

template <typename Real>
XForm<Real, 4> ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>> &stream, Real scale,
                               unsigned int alignDir)
{
    return _ModelToUnitCube(stream, scale, alignDir);
}

template <typename Real, typename AuxData>
XForm<Real, 4> ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>, AuxData> &stream, const AuxData &zero,
                               Real scale, unsigned int alignDir)
{
    return _ModelToUnitCube(stream, scale, alignDir, zero);
}

template <typename Real, typename... AuxData>
XForm<Real, 4> _ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>, AuxData...> &stream, Real scale,
                                unsigned int alignDir, AuxData... data)
{
    DirectionalExtents<Real> extents;
    Point<Real, 3> position, normal;
    while (stream.read(position, normal, data...)) extents.add(position);
    return extents.toUnitCube(scale, alignDir);
}
} // namespace Reconstructor
} // namespace Velmora
