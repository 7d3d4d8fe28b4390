// Values, and on request gradients, of the solved function at the corners of leaf cells, for the level-set
// extraction. At corner c (bit 0 x, bit 1 y, bit 2 z) of a leaf of local depth d the function is summed from three
// depths: the solution coefficients of the leaf's neighbours, the coarse coefficients of its parent's neighbours
// (which carry every coarser depth), and the solution coefficients of the children of its neighbours around the
// corner. Only the window entries whose B-splines can reach the corner are read (the corner entry lists, built once
// per process and window shape under the thread-safe initialisation of function-local statics).
//
// Two window shapes, per key:
//   point-support key (2x2x2 over [0, +1] for degree 1, 3x3x3 over [-1, +1] for degree 2): value alone, or value
//     and gradient; warns when handed a node that still has active children within the maximum depth;
//   full-window key (4x4x4 over [-1, +2], degree 1): value and gradient, including the degree-1 B-splines that
//     vanish at the corner but whose one-sided derivative does not.
// With `isInterior` the B-spline terms come from the evaluator's stencils (valid when the leaf's parent, of local
// depth p, has all local offsets in [1, 2^p - 1] for degree 1 or [1, 2^p - 2] for degree 2), otherwise from its
// one-dimensional corner evaluators. With degree 1 two cases are always evaluated, because the stencils do not hold
// there: a gradient at a corner on an upper face of the unit cube (the end B-spline's one-sided derivative is not the
// translated one), and the full window of the Dirichlet signature up to depth 3 (its parent stencils are tabulated
// over offsets outside the signature's range). Neighbours that are missing or inactive are skipped; no other test
// applies.
// Derivatives are with respect to the unit-cube coordinates.
//
// Contract of all forms: `key` is the calling thread's key of the form's shape, filled for `node` by getNeighbors
// (so it holds the node's window and its parent's); `coefficients` and `coarseCoefficients` are indexed by node
// index; `evaluator` is set for the tree's maximum depth. Read-only; safe on many threads, each with its own key.
#pragma once

#include "core/Point.h"
#include "evaluation/Evaluator.h"
#include "evaluation/PointEvaluation.h"
#include "tree/FEMTree.h"

namespace Velmora
{
namespace FEMTreeEvaluation
{
// The key of the full window: 4x4x4 over the relative offsets [-1, +2].
template <unsigned int Dim, class Real>
using FullWindowKey =
    typename FEMTree<Dim, Real>::template NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<2, Dim>>;

// Point-support form, value and gradient: (value, d/dx, d/dy, d/dz). `maxDepth` is the tree's maximum local depth.
template <unsigned int Dim, class Real, unsigned int... Sigs>
Point<Real, Dim + 1>
_getCornerValues(const FEMTree<Dim, Real> &tree,
                 PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                 const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner, const Real *coefficients,
                 const Real *coarseCoefficients, const _Evaluator<ParameterPack::Pack<Sigs...>, 1> &evaluator,
                 int maxDepth, bool isInterior);

// Point-support form, value only.
template <unsigned int Dim, class Real, unsigned int... Sigs, unsigned int P>
Real _getCornerValue(const FEMTree<Dim, Real> &tree,
                     PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                     const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner, const Real *coefficients,
                     const Real *coarseCoefficients, const _Evaluator<ParameterPack::Pack<Sigs...>, P> &evaluator,
                     int maxDepth, bool isInterior);

// Full-window form (degree 1), value and gradient.
template <unsigned int Dim, class Real, unsigned int... Sigs>
Point<Real, Dim + 1> _getCornerValues(const FEMTree<Dim, Real> &tree, FullWindowKey<Dim, Real> &key,
                                      const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner,
                                      const Real *coefficients, const Real *coarseCoefficients,
                                      const _Evaluator<ParameterPack::Pack<Sigs...>, 1> &evaluator, bool isInterior);
} // namespace FEMTreeEvaluation

// The corner values of signature K of degree G; PREFIX is "template" in the file that defines them and
// "extern template" here.
#define VELMORA_EVALUATION_CORNERS(PREFIX, K, G)                                                                       \
    PREFIX Point<float, 4> FEMTreeEvaluation::_getCornerValues(                                                        \
        const FEMTree<3, float> &, FEMTreeEvaluation::PointSupportKey<3, float, G> &,                                  \
        const FEMTree<3, float>::FEMTreeNode *, int, const float *, const float *,                                     \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1> &, int, bool);                            \
    PREFIX float FEMTreeEvaluation::_getCornerValue(                                                                   \
        const FEMTree<3, float> &, FEMTreeEvaluation::PointSupportKey<3, float, G> &,                                  \
        const FEMTree<3, float>::FEMTreeNode *, int, const float *, const float *,                                     \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1> &, int, bool);                            \
    PREFIX float FEMTreeEvaluation::_getCornerValue(                                                                   \
        const FEMTree<3, float> &, FEMTreeEvaluation::PointSupportKey<3, float, G> &,                                  \
        const FEMTree<3, float>::FEMTreeNode *, int, const float *, const float *,                                     \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 0> &, int, bool);
// The full-window form exists for the degree-1 signatures.
#define VELMORA_EVALUATION_FULL_CORNERS(PREFIX, K)                                                                     \
    PREFIX Point<float, 4> FEMTreeEvaluation::_getCornerValues(                                                        \
        const FEMTree<3, float> &, FEMTreeEvaluation::FullWindowKey<3, float> &,                                       \
        const FEMTree<3, float>::FEMTreeNode *, int, const float *, const float *,                                     \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1> &, bool);

VELMORA_EVALUATION_CORNERS(extern template, 3, 1)
VELMORA_EVALUATION_CORNERS(extern template, 4, 1)
VELMORA_EVALUATION_CORNERS(extern template, 5, 1)
VELMORA_EVALUATION_CORNERS(extern template, 6, 2)
VELMORA_EVALUATION_CORNERS(extern template, 7, 2)
VELMORA_EVALUATION_CORNERS(extern template, 8, 2)
VELMORA_EVALUATION_FULL_CORNERS(extern template, 3)
VELMORA_EVALUATION_FULL_CORNERS(extern template, 4)
VELMORA_EVALUATION_FULL_CORNERS(extern template, 5)
} // namespace Velmora

#include "evaluation/CornerValues.inl"
