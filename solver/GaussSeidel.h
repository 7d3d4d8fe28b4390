// Multi-colour Gauss-Seidel relaxation of the FEM system of one depth, with the matrix assembled on the fly.
//
// The sliced form cuts the depth into blocks of consecutive z-slices and keeps the matrices of only a short run
// of blocks alive: block t is built at step t, enters the relaxation range R blocks later when residuals are
// measured (at once otherwise) and is relaxed every R steps after that, R being the number of neighbouring
// blocks a row reaches. This performs n complete Gauss-Seidel sweeps over the blocks in processing order, each
// block relaxed by one multi-colour pass, while at most (n - 1) R + 1 block matrices (plus 2R with residuals)
// exist at a time. The residual figures it reports are those of the whole depth before and after the n sweeps.
// The full form assembles the whole depth as one matrix and relaxes it colour by colour.
//
// Both forms take the right-hand side as the depth's constraints less the prolonged constraints of the coarser
// solution (SliceMatrix.h), scale each node's reciprocal diagonal by its relaxation weight (SORWeights; not for
// TrivialSORWeights), and update the solution entries of the depth in place. Everything is released before they
// return, also when an exception passes.
#pragma once

#include "solver/SliceMatrix.h"
#include "solver/SolverInfo.h"

#include <tuple>

namespace Velmora
{
namespace FEMTreeSolver
{
// Relaxes local depth `depth` by `iterations` sweeps (none when 0 or less) over blocks of `sliceBlockSize`
// slices; 0 hands the call to SolveFullSystemGS. Blocks run in increasing z when `forward` is false and in
// decreasing z when it is true; the colour sets of a block are visited first to last when `forward` is true.
// `solution`, `prolongedSolution` and `constraints` are indexed by sorted node; `F` must be initialised for the
// depth, the interpolation samples must carry the prolonged dual values of the depth, and the tree's FEM-valid
// flags set for the signature. `dot` forms the squares of the residual figures. Sets `systemTime` and
// `solveTime` of `stats`, and with `computeNorms` also `constraintNorm2`, `inResidualNorm2` and
// `outResidualNorm2`. Throws when a block holds 2^31 nodes or more (before anything is relaxed). Returns
// `iterations`.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT, class Weights,
          class InterpolationInfo>
int SolveSlicedSystemGS(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                        const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                        const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>,
                                                            ParameterPack::Pack<Degrees...>> &pointEvaluator,
                        int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                        int iterations, bool forward, unsigned int sliceBlockSize, const Weights &weights,
                        FEMTreeSolverStats &stats, bool computeNorms,
                        const std::tuple<InterpolationInfo *> &interpolationInfo);

// The same over the whole depth as one matrix: `iterations` multi-colour passes of the depth's colour sets.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT, class Weights,
          class InterpolationInfo>
int SolveFullSystemGS(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                      const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                      const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>,
                                                          ParameterPack::Pack<Degrees...>> &pointEvaluator,
                      int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                      int iterations, bool forward, const Weights &weights, FEMTreeSolverStats &stats,
                      bool computeNorms, const std::tuple<InterpolationInfo *> &interpolationInfo);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/GaussSeidel.inl"
