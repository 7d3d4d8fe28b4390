// Bodies of the per-depth evaluator (Evaluator.h).
#pragma once

#include <cassert>
#include <memory>
#include <utility>

namespace Velmora
{
namespace FEMTreeEvaluation
{
template <unsigned int... Sigs, unsigned int P> _Evaluator<ParameterPack::Pack<Sigs...>, P>::~_Evaluator()
{
    _release();
}

template <unsigned int... Sigs, unsigned int P> void _Evaluator<ParameterPack::Pack<Sigs...>, P>::_release()
{
    delete pointEvaluator;
    pointEvaluator = nullptr;
    delete[] stencils;
    stencils = nullptr;
    delete[] cornerEvaluators;
    cornerEvaluators = nullptr;
    delete[] childCornerEvaluators;
    childCornerEvaluators = nullptr;
    maxDepth = -1;
}

template <unsigned int... Sigs, unsigned int P>
_Evaluator<ParameterPack::Pack<Sigs...>, P>::_Evaluator(_Evaluator &&other) noexcept
{
    *this = std::move(other);
}

template <unsigned int... Sigs, unsigned int P>
_Evaluator<ParameterPack::Pack<Sigs...>, P> &
_Evaluator<ParameterPack::Pack<Sigs...>, P>::operator=(_Evaluator &&other) noexcept
{
    if (this == &other) return *this;
    _release();
    std::swap(maxDepth, other.maxDepth);
    std::swap(stencils, other.stencils);
    std::swap(cornerEvaluators, other.cornerEvaluators);
    std::swap(childCornerEvaluators, other.childCornerEvaluators);
    std::swap(pointEvaluator, other.pointEvaluator);
    return *this;
}

template <unsigned int... Sigs, unsigned int P>
void _Evaluator<ParameterPack::Pack<Sigs...>, P>::_AxisCornerValues(const CornerEvaluator (*corner)[Dim],
                                                                    const ChildCornerEvaluator (*child)[Dim], int depth,
                                                                    const int fOff[Dim], const int cOff[Dim],
                                                                    const int cBits[Dim], bool isChild,
                                                                    double out[2 * Dim])
{
    for (unsigned int a = 0; a < Dim; a++)
    {
        const int grid = cOff[a] + cBits[a];
        const EvaluationData::CornerEvaluator &evaluator =
            isChild ? static_cast<const EvaluationData::CornerEvaluator &>(child[depth][a])
                    : static_cast<const EvaluationData::CornerEvaluator &>(corner[depth][a]);
        out[2 * a] = evaluator.value(fOff[a], grid, 0);
        out[2 * a + 1] = P >= 1 ? evaluator.value(fOff[a], grid, 1) : 0.;
    }
}

template <unsigned int... Sigs, unsigned int P>
typename _Evaluator<ParameterPack::Pack<Sigs...>, P>::Entry _Evaluator<ParameterPack::Pack<Sigs...>, P>::_CornerEntry(
    const CornerEvaluator (*corner)[Dim], const ChildCornerEvaluator (*child)[Dim], int depth, const int fOff[Dim],
    const int cOff[Dim], int cornerIndex, bool isChild)
{
    const int bits[Dim] = {cornerIndex & 1, (cornerIndex >> 1) & 1, (cornerIndex >> 2) & 1};
    double v[2 * Dim];
    _AxisCornerValues(corner, child, depth, fOff, cOff, bits, isChild, v);
    const double vx = v[0], dx = v[1], vy = v[2], dy = v[3], vz = v[4], dz = v[5];
    if constexpr (P == 0)
        return (vy * vx) * vz;
    else
    {
        Entry entry;
        entry[0] = (vy * vx) * vz;
        entry[1] = (vy * dx) * vz;
        entry[2] = (dy * vx) * vz;
        entry[3] = (vy * vx) * dz;
        return entry;
    }
}

template <unsigned int... Sigs, unsigned int P>
void _Evaluator<ParameterPack::Pack<Sigs...>, P>::axisCornerValues(int depth, const int fOff[Dim], const int cOff[Dim],
                                                                   const int cBits[Dim], bool child,
                                                                   double out[2 * Dim]) const
{
    assert(depth >= 0 && depth <= maxDepth && (!child || depth >= 1));
    _AxisCornerValues(cornerEvaluators, childCornerEvaluators, depth, fOff, cOff, cBits, child, out);
}

template <unsigned int... Sigs, unsigned int P>
typename _Evaluator<ParameterPack::Pack<Sigs...>, P>::Entry
_Evaluator<ParameterPack::Pack<Sigs...>, P>::cornerValueAndGradient(int depth, const int fOff[Dim], const int cOff[Dim],
                                                                    int corner, bool child) const
{
    assert(depth >= 0 && depth <= maxDepth && (!child || depth >= 1));
    return _CornerEntry(cornerEvaluators, childCornerEvaluators, depth, fOff, cOff, corner, child);
}

namespace EvaluatorInternal
{
// Calls fill(window entry index, function offsets) for every entry of a W^3 window whose functions are
// base + start + (ix, iy, iz), x slowest.
template <unsigned int W, typename Fill> void ForEachWindowEntry(int base, int start, Fill &&fill)
{
    int off[3];
    size_t index = 0;
    for (unsigned int ix = 0; ix < W; ix++)
    {
        off[0] = base + start + static_cast<int>(ix);
        for (unsigned int iy = 0; iy < W; iy++)
        {
            off[1] = base + start + static_cast<int>(iy);
            for (unsigned int iz = 0; iz < W; iz++, index++)
            {
                off[2] = base + start + static_cast<int>(iz);
                fill(index, static_cast<const int *>(off));
            }
        }
    }
}
} // namespace EvaluatorInternal

template <unsigned int... Sigs, unsigned int P> void _Evaluator<ParameterPack::Pack<Sigs...>, P>::set(int depth)
{
    CheckBSplineDepth(depth, MaxBSplineDepth);
    const size_t count = static_cast<size_t>(depth) + 1;
    // Built aside and installed at the end, so that a failure leaves the old tables in place.
    std::unique_ptr<DepthStencils[]> newStencils(new DepthStencils[count]);
    std::unique_ptr<CornerEvaluator[][Dim]> newCorner(new CornerEvaluator[count][Dim]);
    std::unique_ptr<ChildCornerEvaluator[][Dim]> newChild(new ChildCornerEvaluator[count][Dim]);
    for (unsigned int a = 0; a < Dim; a++)
    {
        for (int d = 0; d <= depth; d++) newCorner[d][a].set(d);
        for (int d = 1; d <= depth; d++) newChild[d][a].set(d - 1);
    }

    const CornerEvaluator(*corner)[Dim] = newCorner.get();
    const ChildCornerEvaluator(*child)[Dim] = newChild.get();

    using EvaluatorInternal::ForEachWindowEntry;
    for (int d = 0; d <= depth; d++)
    {
        DepthStencils &record = newStencils[d];
        const int r = (1 << d) >> 1, p = r / 2;
        const int cell[Dim] = {r, r, r};
        for (unsigned int c = 0; c < DepthStencils::ChildCount; c++)
        {
            ForEachWindowEntry<PointSupportWidth>(r, PointSupportStart,
                                                  [&](size_t e, const int *off) {
                                                      record.cornerStencils[c][e] = _CornerEntry(
                                                          corner, child, d, off, cell, static_cast<int>(c), false);
                                                  });
            if constexpr (Degree == 1)
                ForEachWindowEntry<FullWidth>(r, FullStart,
                                              [&](size_t e, const int *off) {
                                                  record.wideCornerStencils[c][e] = _CornerEntry(
                                                      corner, child, d, off, cell, static_cast<int>(c), false);
                                              });
        }
        if (d == 0) continue;
        for (unsigned int j = 0; j < DepthStencils::ChildCount; j++)
        {
            const int childCell[Dim] = {r + static_cast<int>(j & 1), r + static_cast<int>((j >> 1) & 1),
                                        r + static_cast<int>((j >> 2) & 1)};
            for (unsigned int c = 0; c < DepthStencils::ChildCount; c++)
            {
                ForEachWindowEntry<PointSupportWidth>(p, PointSupportStart,
                                                      [&](size_t e, const int *off) {
                                                          record.childCornerStencils[j][c][e] =
                                                              _CornerEntry(corner, child, d, off, childCell,
                                                                           static_cast<int>(c), true);
                                                      });
                if constexpr (Degree == 1)
                    ForEachWindowEntry<FullWidth>(p, FullStart,
                                                  [&](size_t e, const int *off)
                                                  {
                                                      record.wideChildCornerStencils[j][c][e] = _CornerEntry(
                                                          corner, child, d, off, childCell, static_cast<int>(c), true);
                                                  });
            }
        }
    }
    std::unique_ptr<PointEvaluator> newPointEvaluator(new PointEvaluator(depth));

    _release();
    maxDepth = depth;
    stencils = newStencils.release();
    cornerEvaluators = newCorner.release();
    childCornerEvaluators = newChild.release();
    pointEvaluator = newPointEvaluator.release();
}
} // namespace FEMTreeEvaluation
} // namespace Velmora
