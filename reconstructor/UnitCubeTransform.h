// The model-to-unit-cube transform: one pass over the samples records the range of their projections onto the
// nine alignment directions; the transform then rotates the samples into the frame of one direction (a given
// one, or the one of largest range), centres their box in the unit cube and scales it so that its longest side,
// enlarged by `scale`, spans the cube. The result P * S * T * R never mirrors: R is a rotation, P a cyclic
// permutation of the axes and S a positive uniform scaling.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "core/XForm.h"
#include "reconstructor/AlignmentTables.h"

#include <utility>

namespace Velmora
{
namespace Reconstructor
{
// Per alignment direction, the smallest and the largest projection of the samples.
template <typename Real> struct DirectionalExtents
{
    // (minimum, maximum) of direction k.
    std::pair<Real, Real> extents[AlignmentDirectionCount];

    // Every minimum +infinity, every maximum -infinity.
    DirectionalExtents();

    // Takes the projections of p onto every direction into the ranges; a point with a coordinate that is not
    // finite changes nothing.
    void add(const Point<Real, 3> &p);

    // BoxToUnitCube of the box spanned by the ranges of the frame of direction k, times the frame's rotation:
    // k = alignDir when alignDir < 9, else the direction of largest range (the lowest index among equals), and
    // then the box's longest axis is permuted to z as well. Throws as BoxToUnitCube.
    XForm<Real, 4> toUnitCube(Real scale, unsigned int alignDir) const;
};

// The transform that centres the box [min, max] in the unit cube and scales it by 1 / side, side = scale x the
// longest box extent (the first of equal extents); with `permute` the axes are then cycled so that the longest
// one becomes z, the next one x and the one after y. Computed in double and rounded once, so that boxes of
// any float extent fit. Throws "Cannot fit the samples into the unit cube: box side " side when the side is not
// a positive float (no samples, coinciding samples, a scale <= 0, or a box too large), after a warning that says
// which.
template <typename Real>
XForm<Real, 4> BoxToUnitCube(const Point<Real, 3> &min, const Point<Real, 3> &max, Real scale, bool permute);

// Reads the stream to its end with the plain read (starting where it stands; the caller resets it before and
// after) and returns DirectionalExtents::toUnitCube of the sample positions' ranges. `zero` is the initial value
// of the extra-data read buffer (a run-time-dimension point carries its dimension). Single-threaded.
template <typename Real>
XForm<Real, 4> ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>> &stream, Real scale,
                               unsigned int alignDir);
template <typename Real, typename AuxData>
XForm<Real, 4> ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>, AuxData> &stream, const AuxData &zero,
                               Real scale, unsigned int alignDir);
// The body of both forms.
template <typename Real, typename... AuxData>
XForm<Real, 4> _ModelToUnitCube(InputDataStream<Point<Real, 3>, Point<Real, 3>, AuxData...> &stream, Real scale,
                                unsigned int alignDir, AuxData... data);

extern template struct DirectionalExtents<float>;
extern template XForm<float, 4> BoxToUnitCube<float>(const Point<float, 3> &, const Point<float, 3> &, float, bool);
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/UnitCubeTransform.inl"
