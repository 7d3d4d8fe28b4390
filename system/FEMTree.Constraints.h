// The right-hand side of the FEM system:
//   _addFEMConstraints:           the integrals of the solution's basis functions against the splatted normal field,
//                                 every pair of a FEM node and a field node; same-depth pairs directly, finer field
//                                 nodes gathered one depth up and restricted down the tree, coarser ones prolonged
//                                 to the depth just above the FEM node first;
//   _addInterpolationConstraints: the screening term of the point samples, every sample record's dual value times
//                                 the value at the sample of each basis function that covers it.
// Both add to a vector of one float per sorted node and run on the finalized tree. Interior nodes take their
// integrals from stencils of the centre of each depth; nodes near the border of the unit cube call the integrator.
// Tasks that add to shared entries run by slabs of z-slices, even slabs and then odd ones (FEMTree::_forSliceSlabs),
// or, for the finer field nodes' terms on several threads, are gathered at each coarser FEM node in that same order:
// every entry receives its terms in an order fixed by the tree, so the sums do not depend on the threads.
//
// These are the tree's constraint members, written as functions of the tree.
#pragma once

#include "core/Point.h"
#include "system/FEMIntegrator.h"
#include "system/FEMTree.UpDownSample.h"
#include "system/PointEvaluator.h"
#include "system/PointInterpolationInfo.h"
#include "tree/FEMTree.h"
#include "tree/NodeData.h"

namespace Velmora
{
namespace FEMTreeSystem
{
// Adds to constraints[i] of every sorted node i the sum, over the field nodes M that have a value v(M), of the
// integral that F gives for the node's basis function and M's field function, dotted with v(M): down to local depth
// min(maxDepth, the tree's maximum depth). Only active nodes with FemValidFlag (of FEMSigs) receive terms, only
// active field nodes with DataFemValidFlag (of FieldSigs) give them; nodes carrying FemValidFlag and
// DirichletSupportFlag end with 0 times their sum. Sets both validity flags; leaves F prepared for the last depth
// it used. `coefficients` is a SparseNodeData, DenseNodeData or their common base of Point<float, CDim>; only its
// look-up is read. `constraints` holds one float per sorted node. Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... FieldSigs, unsigned int... FEMDegrees,
          unsigned int... FieldDegrees, unsigned int CDim, class Coefficients>
void _addFEMConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<FieldSigs...>,
    BaseFEMIntegrator::Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<FieldDegrees...>, CDim> &F,
    const Coefficients &coefficients, float *constraints, int maxDepth);

// Adds the screening term: for every sample record s held by an active node H carrying InSpaceFlag of local depth
// 0 to min(maxDepth, the tree's maximum depth), and every node M of H's depth whose basis function covers H's cell
// (active, FemValidFlag set, DirichletSupportFlag clear), (float) phi_M(position of s) x dualValue of s is added to
// constraints[M]. Sets FemValidFlag for the signature. `interpolationInfo` must not be null. Multi-threaded.
template <unsigned int Dim, class Real, typename T, unsigned int... FEMSigs, typename InterpolationInfo>
void _addInterpolationConstraints(const FEMTree<Dim, Real> &tree,
                                  DenseNodeData<T, ParameterPack::Pack<FEMSigs...>> &constraints, int maxDepth,
                                  const InterpolationInfo *interpolationInfo);
} // namespace FEMTreeSystem

// The constraint passes of solution signature K of degree G with normal-field signature N; PREFIX is "template" in
// the file that defines them (FEMTree.Constraints.Sig<K>.cpp) and "extern template" here.
#define VELMORA_FEM_CONSTRAINTS_OF(PREFIX, K, G, N, CONTAINER)                                                         \
    PREFIX void FEMTreeSystem::_addFEMConstraints(                                                                     \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>, ParameterPack::Pack<N, N, N>,                         \
        BaseFEMIntegrator::Constraint<ParameterPack::Pack<G, G, G>, ParameterPack::Pack<2, 2, 2>, 3> &,                \
        const CONTAINER<Point<float, 3>, ParameterPack::Pack<N, N, N>> &, float *, int);
#define VELMORA_FEM_CONSTRAINTS(PREFIX, K, G, N)                                                                       \
    VELMORA_FEM_CONSTRAINTS_OF(PREFIX, K, G, N, SparseNodeData)                                                        \
    VELMORA_FEM_CONSTRAINTS_OF(PREFIX, K, G, N, DenseNodeData)                                                         \
    VELMORA_FEM_CONSTRAINTS_OF(PREFIX, K, G, N, _SparseOrDenseNodeData)                                                \
    PREFIX void FEMTreeSystem::_addInterpolationConstraints(const FEMTree<3, float> &,                                 \
                                                            DenseNodeData<float, ParameterPack::Pack<K, K, K>> &, int, \
                                                            const FEMTree<3, float>::InterpolationInfo<float, 0> *);

VELMORA_FEM_CONSTRAINTS(extern template, 3, 1, 6)
VELMORA_FEM_CONSTRAINTS(extern template, 4, 1, 8)
VELMORA_FEM_CONSTRAINTS(extern template, 5, 1, 7)
VELMORA_FEM_CONSTRAINTS(extern template, 6, 2, 6)
VELMORA_FEM_CONSTRAINTS(extern template, 7, 2, 8)
VELMORA_FEM_CONSTRAINTS(extern template, 8, 2, 7)
} // namespace Velmora

#include "system/FEMTree.Constraints.inl"
