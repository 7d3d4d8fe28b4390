// The matrix of the FEM system restricted to the nodes of one depth: the same-depth operator integrals of the
// system integrator between a node's basis function and those of its neighbours, plus the screening term of the
// point samples that lie in the support of both functions.
//
// Row r belongs to the sorted node begin + r of the depth (begin its first sorted index), column c to the node
// with index begin + c; every node of the depth has a row. A row holds the diagonal entry first, then the other
// valid neighbours in window order (first axis outer), at most W^3 entries, W = 3 (degree 1) or 5 (degree 2).
// Empty rows: a null slot, a ghost node, a node without FemValidFlag or with DirichletSupportFlag; no row has a
// column of such a node. Interior rows take their operator values from the stencil of the centre of the depth;
// rows near the border of the unit cube call the integrator.
//
// These are the tree's matrix members, written as functions of the tree.
#pragma once

#include "solver/SparseMatrix.h"
#include "system/FEMIntegrator.h"
#include "system/PointEvaluator.h"
#include "system/PointInterpolationInfo.h"
#include "tree/FEMTree.h"
#include "tree/StaticWindow.h"

#include <tuple>

namespace Velmora
{
namespace FEMTreeSystem
{
// The neighbour window of a row: the W^3 nodes of the row's depth centred on the row's node, W = 2 Degree + 1.
template <unsigned int Dim, unsigned int Degree>
using MatrixRowWindow = StaticWindow<FEMTreeNode<Dim> *, ParameterPack::Uniform<2 * Degree + 1, Dim>>;

// The matrix of local depth `depth`: operator plus screening term (none for a null info pointer). Refreshes
// FemValidFlag for the signature, writes `depth` into the integrator and leaves it prepared for that depth.
// Throws "System depth out of bounds: 0 <= " depth " <= " maxDepth unless 0 <= depth <= the tree's maximum depth.
// The tree must be finalized (sorted nodes, InSpaceFlag). The result does not depend on the thread count.
// Multi-threaded.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, typename InterpolationInfo>
SparseMatrix<Real, int, 0> systemMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
                                        BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F, int depth,
                                        const std::tuple<InterpolationInfo *> &interpolationInfo);

// Assembles and stores row `row` of the node at the centre of `window`: empty for a node with
// DirichletSupportFlag, else the diagonal and then the valid neighbours in window order, each the operator value
// (from `stencil` for an interior row, from F otherwise) plus the screening term. `begin` is the depth's first
// sorted index. Writes only its own row; safe on many rows at once.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Ds, unsigned int... Degrees,
          typename InterpolationInfo>
void _assembleMatrixRow(
    const FEMTree<Dim, Real> &tree, const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
    const MatrixRowWindow<Dim, BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::Degree> &window, size_t row,
    SparseMatrix<Real, int, 0> &matrix, int begin,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::CCStencil &stencil,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Ds...>> &evaluator,
    const std::tuple<InterpolationInfo *> &interpolationInfo);

// Adds the screening term of the row of the node at the centre of `window` into `pointValues` (W^3 floats in
// window order): for every sample held by an active, in-space node of the row function's support cells, the
// sample weight times the system value of the row function at the sample, times the value there of the function
// of each valid window position whose support covers the sample's cell. Does nothing for a null info. Positions
// whose node carries DirichletSupportFlag receive a sum too. Read-only on the tree and the info.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Ds, typename InterpolationInfo>
void _addInterpolationToMatrixRow(
    const FEMTree<Dim, Real> &tree,
    const MatrixRowWindow<Dim, FEMSignature<ParameterPack::Pack<FEMSigs...>::Values[0]>::Degree> &window,
    float *pointValues,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Ds...>> &evaluator,
    const InterpolationInfo *interpolationInfo);
} // namespace FEMTreeSystem

// The matrix of signature K of degree G with the program's interpolation info; PREFIX is "template" in the file
// that defines it (FEMTree.SystemMatrix.Sig<K>.cpp) and "extern template" here.
#define VELMORA_SYSTEM_MATRIX(PREFIX, K, G)                                                                            \
    PREFIX SparseMatrix<float, int, 0> FEMTreeSystem::systemMatrix(                                                    \
        const FEMTree<3, float> &, ParameterPack::Pack<K, K, K>,                                                       \
        BaseFEMIntegrator::System<ParameterPack::Pack<G, G, G>> &, int,                                                \
        const std::tuple<FEMTree<3, float>::InterpolationInfo<float, 0> *> &);                                         \
    PREFIX void FEMTreeSystem::_addInterpolationToMatrixRow(                                                           \
        const FEMTree<3, float> &, const FEMTreeSystem::MatrixRowWindow<3, G> &, float *,                              \
        const FEMIntegrator::PointEvaluator<ParameterPack::Pack<K, K, K>, ParameterPack::Pack<G, G, G>> &,             \
        const FEMTree<3, float>::InterpolationInfo<float, 0> *);

VELMORA_SYSTEM_MATRIX(extern template, 3, 1)
VELMORA_SYSTEM_MATRIX(extern template, 4, 1)
VELMORA_SYSTEM_MATRIX(extern template, 5, 1)
VELMORA_SYSTEM_MATRIX(extern template, 6, 2)
VELMORA_SYSTEM_MATRIX(extern template, 7, 2)
VELMORA_SYSTEM_MATRIX(extern template, 8, 2)
} // namespace Velmora

#include "system/FEMTree.SystemMatrix.inl"
