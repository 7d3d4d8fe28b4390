// Bodies of the conjugate-gradient solve of one depth; included at the end of FEMTreeCG.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "solver/GaussSeidel.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
int SolveSystemCG(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                  const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                  const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
                      &pointEvaluator,
                  int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                  int iterations, FEMTreeSolverStats &stats, bool computeNorms, double accuracy,
                  const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int degree = System::Degree;
    constexpr unsigned int femSignature = ParameterPack::Pack<FEMSigs...>::Values[0];
    static_assert(ParameterPack::Pack<FEMSigs...>::AllEqual(), "the axes share one FEM signature");

    const int nBegin = tree._sNodesBegin(depth), nEnd = tree._sNodesEnd(depth);
    stats.systemTime = stats.solveTime = 0;
    double start = SolverTime();

    const size_t rows = static_cast<size_t>(std::max(nEnd - nBegin, 0));
    std::vector<float> b(rows, 0.f);
    typename System::CCStencil ccStencil;
    typename System::PCStencils pcStencils;
    F._setCenterStencil(ccStencil);
    F.setStencils(pcStencils);
    SliceMatrix<degree> matrix;
    GetSliceMatrixAndProlongationConstraints(tree, signature, F, matrix, static_cast<float *>(nullptr), pointEvaluator,
                                             depth, nBegin, nEnd, prolongedSolution, b.data(), ccStencil, pcStencils,
                                             interpolationInfo);
    ParallelRanges::ForEach(
        0, rows, [&](unsigned int, size_t i) { b[i] = constraints[static_cast<size_t>(nBegin) + i] - b[i]; });
    stats.systemTime = SolverTime() - start;
    start = SolverTime();

    const double eps = static_cast<double>(static_cast<float>(accuracy / 100000) * static_cast<float>(matrix.rows()));
    size_t nonEmpty = 0;
    for (size_t i = 0; i < matrix.rows(); i++)
        if (matrix.rowSize(i)) nonEmpty++;
    const InterpolationInfo *info = std::get<0>(interpolationInfo);
    const bool addMean =
        CGAddsMeanTerm(femSignature, depth, nonEmpty, info && info->fixesConstant(), F.vanishesOnConstants());

    float *x = solution + nBegin;
    std::pair<double, double> before(0., 0.);
    if (computeNorms) before = GaussSeidelInternal::BlockNorms(matrix, b.data(), x, dot);

    const size_t limit = CGIterationLimit(iterations, nonEmpty);
    size_t performed = 0;
    if (limit)
        performed = SolveCG(SPDFunctor<float, const MatrixEntry<float, int> *>(matrix, addMean), matrix.rows(),
                            b.data(), limit, x, eps, dot);
    stats.solveTime = SolverTime() - start;

    if (computeNorms)
    {
        stats.constraintNorm2 = before.first;
        stats.inResidualNorm2 = before.second;
        stats.outResidualNorm2 = GaussSeidelInternal::BlockNorms(matrix, b.data(), x, dot).second;
    }
    return static_cast<int>(performed);
}
} // namespace FEMTreeSolver
} // namespace Velmora
