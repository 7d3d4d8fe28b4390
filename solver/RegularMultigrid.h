// The solve of the base depth by a Galerkin multigrid over the complete coarse depths 0 .. b (b the tree's base
// depth): the system matrix of depth b is assembled once, the matrices of the coarser depths follow from it as
// R M R^T with the down-sampling matrices R, and V-cycles of multi-colour Gauss-Seidel smoothing with a
// conjugate-gradient solve at depth 0 reduce the residual of depth b. The solution and the constraints of
// depth b are worked on in place; nothing else of them is read or written, and nothing survives the call.
#pragma once

#include "solver/ConjugateGradient.h"
#include "solver/FEMTreeSolver.h"
#include "solver/SolverInfo.h"
#include "solver/SparseMatrix.h"
#include "system/BaseFEMIntegrator.h"
#include "system/PointEvaluator.h"

#include <tuple>

namespace Velmora
{
namespace FEMTreeSolver
{
// Runs `vCycles` V-cycles (none when 0 or less) on the base depth, smoothing with `iterations` sweeps at every
// depth from 1 up to `depth` (the driver passes the smaller of its maximum solve depth and b). The depth-0
// solve takes at most as many iterations as depth 0 has non-empty rows, to the accuracy `cgAccuracy` rounded
// to float, and adds its mean term when depth 0 carries every function, the interpolation does not fix the
// constant and the system has no zero-order term (never for Dirichlet signatures). `F` is prepared for depth
// b. Sets `systemTime` and `solveTime` of `stats`, and with `computeNorms` also the three squared norms of
// depth b. Throws "Regular MG depth cannot exceed base depth: " when `depth` exceeds b, before anything else.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
void SolveRegularMG(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                    BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>,
                                                        ParameterPack::Pack<Degrees...>> &pointEvaluator,
                    int depth, float *solution, const float *constraints, TDotT dot, int vCycles, int iterations,
                    FEMTreeSolverStats &stats, bool computeNorms, double cgAccuracy,
                    const std::tuple<InterpolationInfo *> &interpolationInfo);

// The same from a given system matrix of depth b (one row per node of depth b, columns the sorted index minus
// the first of depth b), whose assembly started at `setupStart` (SolverTime()); `fixesConstant` tells whether
// interpolation data pin the constant. SolveRegularMG assembles the matrix and calls this.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT>
void SolveRegularMG(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                    const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                    SparseMatrix<float, int, 0> &&baseMatrix, double setupStart, int depth, float *solution,
                    const float *constraints, TDotT dot, int vCycles, int iterations, FEMTreeSolverStats &stats,
                    bool computeNorms, double cgAccuracy, bool fixesConstant);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/RegularMultigrid.inl"
