// The conjugate-gradient solve of one depth of the FEM system: the whole depth assembled as one bounded sparse
// matrix (SliceMatrix.h), the right-hand side the depth's constraints less the prolonged constraints of the
// coarser solution, warm-started from the depth's current coefficients.
#pragma once

#include "solver/ConjugateGradient.h"
#include "solver/SliceMatrix.h"
#include "solver/SolverInfo.h"

#include <tuple>

namespace Velmora
{
namespace FEMTreeSolver
{
// Solves local depth `depth` in place in `solution` (indexed by sorted node, like `prolongedSolution` and
// `constraints`) with at most `iterations` iterations (none when 0 or less, or when the depth has no
// non-empty row), to the accuracy `accuracy` / 100000 times the depth's row count. The operator adds its
// mean term when every function of the depth takes part, the interpolation does not fix the constant and
// the system has no zero-order term (never for Dirichlet signatures). `F` must be initialised for the depth,
// the interpolation samples must carry the prolonged dual values of the depth, and the tree's FEM-valid flags
// set for the signature. `dot` forms the products of the inner products and norms. Sets `systemTime` and
// `solveTime` of `stats`, and with `computeNorms` also `constraintNorm2`, `inResidualNorm2` and
// `outResidualNorm2`. Returns the number of iterations performed.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
int SolveSystemCG(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                  const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                  const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
                      &pointEvaluator,
                  int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                  int iterations, FEMTreeSolverStats &stats, bool computeNorms, double accuracy,
                  const std::tuple<InterpolationInfo *> &interpolationInfo);
} // namespace FEMTreeSolver
} // namespace Velmora

#include "solver/FEMTreeCG.inl"
