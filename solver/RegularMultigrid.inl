// Bodies of the regular multigrid of the coarse depths; included at the end of RegularMultigrid.h.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "solver/GaussSeidel.h"
#include "solver/SolverReport.h"
#include "system/FEMTree.SystemMatrix.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT>
void SolveRegularMG(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                    const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                    SparseMatrix<float, int, 0> &&baseMatrix, double setupStart, int depth, float *solution,
                    const float *constraints, TDotT dot, int vCycles, int iterations, FEMTreeSolverStats &stats,
                    bool computeNorms, double cgAccuracy, bool fixesConstant)
{
    using Matrix = SparseMatrix<float, int, 0>;
    using ColorSets = std::vector<std::vector<size_t>>;
    static_assert(ParameterPack::Pack<FEMSigs...>::AllEqual(), "the axes share one FEM signature");
    constexpr unsigned int femSignature = ParameterPack::Pack<FEMSigs...>::Values[0];

    const int b = tree.baseDepth;
    if (depth > b) VELMORA_THROW("Regular MG depth cannot exceed base depth: ", depth, " <= ", b);
    const size_t levels = static_cast<size_t>(b) + 1;

    // Set-up: the Galerkin operators of the coarser depths, their reciprocal diagonals and colour sets.
    std::vector<Matrix> M(levels), R(levels), P(levels);
    M[static_cast<size_t>(b)] = std::move(baseMatrix);
    for (int d = b; d >= 1; d--)
    {
        tree._setFEMValidityFlags(signature);
        const size_t fine = static_cast<size_t>(tree._sNodesSize(d));
        R[d - 1] = DownSampleMatrix(tree, signature, d);
        P[d - 1] = R[d - 1].transpose(fine);
        M[d - 1] = (R[d - 1] * M[d]) * P[d - 1];
    }
    std::vector<std::vector<float>> D(levels), T(levels), X(levels), B(levels);
    std::vector<ColorSets> colors(levels);
    std::vector<float *> x(levels);
    std::vector<const float *> rhs(levels);
    for (int d = 0; d <= b; d++)
    {
        const size_t n = static_cast<size_t>(tree._sNodesSize(d));
        D[d].resize(n), T[d].resize(n);
        M[d].setDiagonalR(D[d].data());
        SetMultiColorIndices(tree, signature, tree._sNodesBegin(d), tree._sNodesEnd(d), colors[d]);
        if (d < b)
        {
            X[d].resize(n), B[d].resize(n);
            x[d] = X[d].data(), rhs[d] = B[d].data();
        }
    }
    x[b] = solution + tree._sNodesBegin(b);
    rhs[b] = constraints + tree._sNodesBegin(b);
    stats.systemTime = SolverTime() - setupStart;

    const double solveStart = SolverTime();
    std::pair<double, double> before(0., 0.);
    if (computeNorms) before = GaussSeidelInternal::BlockNorms(M[b], rhs[b], x[b], dot);

    size_t nonEmpty = 0;
    for (size_t i = 0; i < M[0].rows(); i++)
        if (M[0].rowSize(i)) nonEmpty++;
    const bool addMean = CGAddsMeanTerm(femSignature, 0, nonEmpty, fixesConstant, F.vanishesOnConstants());
    const double eps = static_cast<double>(static_cast<float>(cgAccuracy));
    const SPDFunctor<float, const MatrixEntry<float, int> *> coarsest(M[0], addMean);

    // Long runs say how long they take once the first cycle (and the first relaxation) has run.
    CycleClock cycleClock("--baseVCycles", vCycles, b), relaxationClock("--iters", iterations, b);
    for (int cycle = 0; cycle < vCycles; cycle++)
    {
        for (int d = b; d >= 1; d--)
        {
            if (d <= depth)
                for (int i = 0; i < iterations; i++)
                {
                    M[d].gsIteration(colors[d], D[d].data(), rhs[d], x[d], true);
                    relaxationClock.ran(i + 1);
                }
            float *t = T[d].data();
            M[d].multiply(x[d], t, 0);
            ParallelRanges::ForEach(0, T[d].size(), [&](unsigned int, size_t i) { t[i] = rhs[d][i] - t[i]; });
            R[d - 1].multiply(t, B[d - 1].data(), 0);
            std::fill(X[d - 1].begin(), X[d - 1].end(), 0.f);
        }
        SolveCG(coarsest, M[0].rows(), rhs[0], nonEmpty, x[0], eps, dot);
        for (int d = 1; d <= b; d++)
        {
            P[d - 1].multiply(x[d - 1], x[d], 1);
            if (d <= depth)
                for (int i = 0; i < iterations; i++) M[d].gsIteration(colors[d], D[d].data(), rhs[d], x[d], false);
        }
        cycleClock.ran(cycle + 1);
    }

    if (computeNorms)
    {
        stats.constraintNorm2 = before.first;
        stats.inResidualNorm2 = before.second;
        stats.outResidualNorm2 = GaussSeidelInternal::BlockNorms(M[b], rhs[b], x[b], dot).second;
    }
    stats.solveTime = SolverTime() - solveStart;
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT,
          class InterpolationInfo>
void SolveRegularMG(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
    BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>> &, int depth,
    float *solution, const float *constraints, TDotT dot, int vCycles, int iterations, FEMTreeSolverStats &stats,
    bool computeNorms, double cgAccuracy, const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    if (depth > tree.baseDepth)
        VELMORA_THROW("Regular MG depth cannot exceed base depth: ", depth, " <= ", tree.baseDepth);
    const double start = SolverTime();
    SparseMatrix<float, int, 0> baseMatrix =
        FEMTreeSystem::systemMatrix(tree, signature, F, tree.baseDepth, interpolationInfo);
    const InterpolationInfo *info = std::get<0>(interpolationInfo);
    SolveRegularMG(tree, signature, F, std::move(baseMatrix), start, depth, solution, constraints, dot, vCycles,
                   iterations, stats, computeNorms, cgAccuracy, info && info->fixesConstant());
}
} // namespace FEMTreeSolver
} // namespace Velmora
