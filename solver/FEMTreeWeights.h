// Two per-node measures of how completely the adaptive tree covers a node's basis function, which the
// Gauss-Seidel relaxation can feed to its relaxation-weight functions:
//   support weights:      the fraction of the integral of the node's B-spline that lies over cells of its own
//                         depth that exist and lie inside the unit cube;
//   prolongation weights: the fraction of the node's two-scale weights that falls on children present in the
//                         tree as valid FEM nodes (0 at the finest depth).
// Only active, FEM-valid nodes get a value; every other entry stays 0. Both set the tree's FEM-valid flags for
// the signature, run the depths one after another and the nodes of a depth on the thread pool, and give the
// same values for any thread count.
#pragma once

#include "solver/FEMTreeSolver.h"
#include "system/FEMIntegrator.h"
#include "tree/NodeData.h"

namespace Velmora
{
namespace FEMTreeSolver
{
// The support weight of every sorted node.
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> SupportWeights(const FEMTree<Dim, Real> &tree,
                                                                    ParameterPack::Pack<FEMSigs...> signature);

// The prolongation weight of every sorted node.
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> ProlongationWeights(const FEMTree<Dim, Real> &tree,
                                                                         ParameterPack::Pack<FEMSigs...> signature);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/FEMTreeWeights.inl"
