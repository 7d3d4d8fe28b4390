// The corrections that carry the effect of one depth's solution to its neighbouring depth:
//   coarse to fine (screening): SetPointValuesFromProlongedSolution stores in every interpolation sample of the
//       finer depth its weight times the system dual of the prolonged coarser solution at the sample, which the
//       slice matrices read as the samples' part of the prolonged constraints;
//   fine to coarse (operator and screening): UpdateRestrictedIntegralConstraints and
//       UpdateRestrictedInterpolationConstraints add the coupling between the solution of depth `highDepth`
//       and every function of depth `highDepth` - 1 into the depth-(highDepth - 1) entries of a constraint
//       array, which the multigrid driver subtracts before it relaxes that depth.
// A valid FEM node is active and FEM-valid (the flags must be set for the signature); a valid space node is
// active and inside the unit cube. Each operation is one parallel pass over the nodes of one depth; the two
// fine-to-coarse operations only add, by slabs of z-slices (FEMTree::_forSliceSlabs), so their sums do not depend on
// the threads.
#pragma once

#include "solver/FEMTreeSolver.h"
#include "system/BaseFEMIntegrator.h"
#include "system/PointEvaluator.h"

namespace Velmora
{
namespace FEMTreeSolver
{
// constraints[Q] += parent-child integral (Q, N) x solution[N] for every valid FEM node N of depth `highDepth`
// and every valid FEM node Q of depth `highDepth` - 1 around N's parent. `F` must be initialised for
// `highDepth`. Nothing for highDepth <= 0.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees>
void UpdateRestrictedIntegralConstraints(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                                         const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                                         int highDepth, const float *solution, float *constraints);

// For every sample of every valid space node of depth `highDepth`: dualValue := weight x system dual of the
// value at the sample of `prolongedSolution` (read at depth highDepth - 1). Samples of other nodes keep their
// dual value. Nothing without interpolation data or for highDepth < 1. The evaluator must cover
// highDepth - 1.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
void SetPointValuesFromProlongedSolution(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature, int highDepth,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    const float *prolongedSolution, InterpolationInfo *interpolationInfo);

// For every sample of every valid space node C of depth `highDepth` - 1: with f the value at the sample of
// `solution` at depth `highDepth`, constraints[Q] += B_Q(sample) x weight x system dual of f for every valid
// FEM node Q of C's window. Nothing without interpolation data or for highDepth < 1. The evaluator must cover
// highDepth.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
void UpdateRestrictedInterpolationConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    int highDepth, const float *solution, float *constraints, const InterpolationInfo *interpolationInfo);

// The child position (bit 0 x) of `node` whose cell holds `point`; a coordinate on a centre plane goes to the
// upper child.
template <unsigned int Dim, class Real>
unsigned int ChildOctant(const FEMTree<Dim, Real> &tree, const typename FEMTree<Dim, Real>::FEMTreeNode *node,
                         const Point<Real, Dim> &point);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/RestrictConstraints.inl"
