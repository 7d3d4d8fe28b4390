// Moving per-node values of the FEM tree between two consecutive local depths with the two-scale weights of a
// restriction-prolongation integrator:
//   _upSample   (prolongation): every valid node of depth d gains, from each valid node of depth d - 1 whose
//               B-spline takes part in its two-scale relation, that node's value times the weight;
//   _downSample (restriction):  every valid node of depth d - 1 gains the weighted values of the valid nodes of
//               depth d that its B-spline reaches, with the same weights: the transpose of _upSample.
// A node is valid when it exists, is active (its parent exists and does not carry GhostChildrenFlag) and carries
// FemValidFlag; the caller sets that flag for the signature in use (FEMTree::_setFEMValidityFlags) first.
//
// Per-depth value arrays: the array of depth d starts at the value of the first sorted node of d, so node n's
// value is element n.nodeIndex - begin(d). Both operations only add to their output; each call runs one pass over
// the sorted nodes of one depth on all pool threads, each iteration writing only its own node's element, so the
// result does not depend on the thread count or the schedule. Weights are doubles rounded to float before they
// multiply a float value.
//
// These are the tree's protected one-depth steps, written as functions of the tree.
#pragma once

#include "core/Point.h"
#include "system/FEMIntegrator.h"
#include "tree/FEMTree.h"

#include <cstdint>

namespace Velmora
{
namespace FEMTreeSystem
{
// For each child number c (bit 0 x, bit 1 y, bit 2 z), the positions of the parent's neighbour window (width W =
// Degree + 1, entry (x W + y) W + z) whose nodes can reach a child with c's parities: per axis, parity 0 admits
// positions {0} (degree 1) or {0, 1} (degree 2), parity 1 admits {0, 1} or {1, 2}; x outermost, z innermost.
template <unsigned int Dim, unsigned int Degree> struct UpSampleParentTable
{
    static_assert(Degree == 1 || Degree == 2, "up-sampling exists for degrees 1 and 2");
    static constexpr unsigned int ChildCount = 1u << Dim;
    static constexpr unsigned int Width = Degree + 1;
    static constexpr unsigned int WindowSize = ParameterPack::Uniform<Width, Dim>::Product();

    uint32_t count[ChildCount];
    uint32_t entries[ChildCount][WindowSize];

    // Fills both arrays.
    void set();
};

// Whether a node of depth d - 1 with local offsets `off` lies far enough from the boundary, on every axis, for the
// stencils of the centre of the depth to hold: 2 <= o < res - 1 (degree 1) or 3 <= o < res - 3 (degree 2), res
// being 2^(d - 1).
template <unsigned int Degree, unsigned int Dim> bool _IsInteriorForSampling(int res, const int off[Dim]);

// Prolongs the values of depth highDepth - 1 (`coarse`, only read) into depth highDepth (`fine`, added to).
// Leaves `prolongation` with depth highDepth and init() run. Does nothing for highDepth <= 0. Both depths must
// have sorted ranges and the arrays must cover them. C is float or Point<float, 3>. Multi-threaded.
template <typename C, unsigned int Dim, class Real, unsigned int... Degrees, unsigned int... FEMSigs>
void _upSample(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
               BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>> &prolongation, int highDepth,
               const C *coarse, C *fine);

// Restricts the float values of depth highDepth (`fine`, only read) into depth highDepth - 1 (`coarse`, added to),
// with the same weights and contract as _upSample. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... Degrees, unsigned int... FEMSigs>
void _downSample(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
                 BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>> &prolongation,
                 int highDepth, const float *fine, float *coarse);

// The up-sampling weights from one parent to its children as a dense window of V^3 doubles, V = Degree + 2:
// entry (i V + j) V + k is factor times the three 1-D weights from parentOffset to the children 2a - 1 + i,
// 2a - 1 + j, 2a - 1 + k (a = parentOffset). `evaluators` are the x, y and z evaluators, set for the parent
// depth.
template <unsigned int Degree, class Evaluator>
void _upSampleStencil(const Evaluator (&evaluators)[3], unsigned int parentOffset, double factor, double *stencil);
} // namespace FEMTreeSystem

// The one-depth steps of signature K of degree G over the tree of the program; PREFIX is "template" in the file
// that defines them (FEMTree.System.Sig<K>.cpp) and "extern template" here.
#define VELMORA_FEM_SAMPLING(PREFIX, K, G)                                                                             \
    PREFIX void FEMTreeSystem::_upSample<float>(                                                                       \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                                                       \
        BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<G, G, G>> &, int, const float *, float *);      \
    PREFIX void FEMTreeSystem::_upSample<Point<float, 3>>(                                                             \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                                                       \
        BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<G, G, G>> &, int, const Point<float, 3> *,      \
        Point<float, 3> *);                                                                                            \
    PREFIX void FEMTreeSystem::_downSample<>(                                                                          \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                                                       \
        BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<G, G, G>> &, int, const float *, float *);

VELMORA_FEM_SAMPLING(extern template, 3, 1)
VELMORA_FEM_SAMPLING(extern template, 4, 1)
VELMORA_FEM_SAMPLING(extern template, 5, 1)
VELMORA_FEM_SAMPLING(extern template, 6, 2)
VELMORA_FEM_SAMPLING(extern template, 7, 2)
VELMORA_FEM_SAMPLING(extern template, 8, 2)
} // namespace Velmora

#include "system/FEMTree.UpDownSample.inl"
