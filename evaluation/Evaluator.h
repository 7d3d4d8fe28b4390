// The per-depth evaluator of one FEM signature: for every local depth of a tree, the one-dimensional corner
// evaluators of the depth and of its parent depth, windows of tensor-product B-spline values (and, with P = 1,
// gradients) at the corners of the depth's representative cell, and a point evaluator over all depths.
//
// Notation: res = 2^d cells per axis at depth d; the representative cell is r = 2^d >> 1 on every axis, its parent
// cell p = r / 2 at depth d - 1; the child cell j of depth d is r + (j_x, j_y, j_z). Corner and child numbers use
// bit 0 for x, bit 1 for y, bit 2 for z. The point-support window holds the B-splines whose support overlaps a cell,
// offsets [0, +1] (degree 1) or [-1, +1] (degree 2) relative to it; the full window, degree 1 only, holds those
// whose closed support contains a corner of the cell, offsets [-1, +2].
//
// Record of depth d (tree/EvaluatorStencils.h), entries in window order (x slowest):
//   cornerStencils[c]               point-support window around r (depth d) at corner c of cell r;
//   childCornerStencils[j][c]       point-support window around p (depth d - 1) at corner c of child cell j;
//   wideCornerStencils[c]           full window around r at corner c of cell r (degree 1 only);
//   wideChildCornerStencils[j][c]   full window around p at corner c of child cell j (degree 1 only).
// A degree-2 record has no wide members; the child members of depth 0 stay zero. A stencil applies to another cell of
// its depth by shifting the offsets, wherever the B-splines involved have the shape they have at the representative
// cell.
//
// set() runs on one thread; afterwards every member is read-only and shared by any number of threads.
#pragma once

#include "bspline/BSplineEvaluationData.h"
#include "core/ParameterPack.h"
#include "core/Point.h"
#include "system/PointEvaluator.h"
#include "tree/EvaluatorStencils.h"

#include <type_traits>

namespace Velmora
{
namespace FEMTreeEvaluation
{
template <typename Signatures, unsigned int P> struct _Evaluator;

template <unsigned int... Sigs, unsigned int P> struct _Evaluator<ParameterPack::Pack<Sigs...>, P>
{
    static constexpr unsigned int Dim = sizeof...(Sigs);
    static_assert(Dim == 3, "the evaluator is written for three axes");
    static_assert(ParameterPack::Pack<Sigs...>::AllEqual(), "the axes share one FEM signature");
    static_assert(P <= 1, "values, or values and first derivatives");
    static constexpr unsigned int Signature = ParameterPack::Pack<Sigs...>::Values[0];
    static constexpr unsigned int Degree = FEMSignature<Signature>::Degree;
    static_assert(Degree == 1 || Degree == 2, "evaluators exist for the signatures 3 to 8");

    // Point-support window: lowest relative offset and width; full window likewise (degree 1).
    static constexpr int PointSupportStart = Degree == 2 ? -1 : 0;
    static constexpr unsigned int PointSupportWidth = Degree + 1;
    static constexpr int FullStart = -1;
    static constexpr unsigned int FullWidth = Degree + 3;

    // A stencil entry: the value (P = 0), or the value and the partial derivatives along x, y and z (P = 1).
    using Entry = std::conditional_t<P == 0, double, Point<double, Dim + 1>>;
    using DepthStencils = ::Velmora::DepthStencils<Dim, Degree, Entry>;
    using CornerEvaluator = typename BSplineEvaluationData<Signature>::template CornerEvaluator<P>::Evaluator;
    using ChildCornerEvaluator = typename BSplineEvaluationData<Signature>::template CornerEvaluator<P>::ChildEvaluator;
    // The point evaluator: values only for P = 0; for P = 1 every derivative up to the degree.
    using PointEvaluator = FEMIntegrator::PointEvaluator<ParameterPack::Pack<Sigs...>,
                                                         ParameterPack::Pack<(Sigs * 0 + (P == 0 ? 0 : Degree))...>>;

    // The depth of the last set, -1 before.
    int maxDepth = -1;
    // maxDepth + 1 records, index = local depth.
    DepthStencils *stencils = nullptr;
    // Element d: the x, y and z evaluators of depth d.
    CornerEvaluator (*cornerEvaluators)[Dim] = nullptr;
    // Element d (d >= 1): the x, y and z evaluators of the parent depth d - 1 at the corners of depth d. Element 0 is
    // never set.
    ChildCornerEvaluator (*childCornerEvaluators)[Dim] = nullptr;
    // The per-axis piece tables of depths 0 .. maxDepth.
    PointEvaluator *pointEvaluator = nullptr;

    // Empty: every member null.
    _Evaluator() = default;
    // Frees the point evaluator, then the stencil records, then the evaluator arrays.
    ~_Evaluator();
    _Evaluator(const _Evaluator &) = delete;
    _Evaluator &operator=(const _Evaluator &) = delete;
    // Takes over the other's tables, leaving it empty.
    _Evaluator(_Evaluator &&other) noexcept;
    _Evaluator &operator=(_Evaluator &&other) noexcept;

    // Rebuilds every member for the local depths 0 .. depth, releasing what an earlier set built. Raises an
    // Exception unless 0 <= depth <= MaxBSplineDepth; a failed allocation propagates and leaves the evaluator as it
    // was. One thread, no concurrent readers.
    void set(int depth);

    // For each axis a (x, y, z): out[2a] the value and out[2a + 1] the first derivative (0 when P = 0) of the
    // one-dimensional B-spline of offset fOff[a] at the grid point cOff[a] + cBits[a] of `depth`. With child false
    // the B-spline is of `depth` (cornerEvaluators); with child true it is of depth - 1 (childCornerEvaluators,
    // depth >= 1). Offsets outside the signature's range and grid points outside the tabulated support give 0.
    void axisCornerValues(int depth, const int fOff[Dim], const int cOff[Dim], const int cBits[Dim], bool child,
                          double out[2 * Dim]) const;

    // The stencil entry of the B-spline fOff at corner `corner` (0..7) of the cell cOff of `depth`, as in
    // axisCornerValues: value (vy vx) vz, and for P = 1 the derivatives (vy dx) vz, (dy vx) vz, (vy vx) dz.
    Entry cornerValueAndGradient(int depth, const int fOff[Dim], const int cOff[Dim], int corner, bool child) const;

  private:
    void _release();
    // axisCornerValues and cornerValueAndGradient over the given evaluator arrays.
    static void _AxisCornerValues(const CornerEvaluator (*corner)[Dim], const ChildCornerEvaluator (*child)[Dim],
                                  int depth, const int fOff[Dim], const int cOff[Dim], const int cBits[Dim],
                                  bool isChild, double out[2 * Dim]);
    static Entry _CornerEntry(const CornerEvaluator (*corner)[Dim], const ChildCornerEvaluator (*child)[Dim], int depth,
                              const int fOff[Dim], const int cOff[Dim], int cornerIndex, bool isChild);
};
} // namespace FEMTreeEvaluation

// The evaluators of signature K; PREFIX is "template" in the file that defines them and "extern template" here.
#define VELMORA_EVALUATION_EVALUATORS(PREFIX, K)                                                                       \
    PREFIX struct FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 0>;                                      \
    PREFIX struct FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1>;

VELMORA_EVALUATION_EVALUATORS(extern template, 3)
VELMORA_EVALUATION_EVALUATORS(extern template, 4)
VELMORA_EVALUATION_EVALUATORS(extern template, 5)
VELMORA_EVALUATION_EVALUATORS(extern template, 6)
VELMORA_EVALUATION_EVALUATORS(extern template, 7)
VELMORA_EVALUATION_EVALUATORS(extern template, 8)
} // namespace Velmora

#include "evaluation/Evaluator.inl"
