// Bodies of the Gauss-Seidel relaxation; included at the end of GaussSeidel.h.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
namespace GaussSeidelInternal
{
// Squared norms over the rows of one block: of the right-hand side b, and of the residual M x - b, with x
// shifted to the block's first node. Row products in float, squares through `dot` in float, sums in double per
// thread, added in thread order.
template <class Matrix, class TDotT>
std::pair<double, double> BlockNorms(const Matrix &matrix, const float *b, const float *x, TDotT dot)
{
    const size_t threads = std::max(1u, ThreadPool::ThreadCount);
    std::vector<double> bSums(threads, 0.), rSums(threads, 0.);
    ThreadPool::ParallelFor(0, matrix.rows(),
                            [&](unsigned int t, size_t i)
                            {
                                float p = 0.f;
                                for (auto e = matrix.begin(i); e != matrix.end(i); e++) p += x[e->column] * e->value;
                                bSums[t] += static_cast<double>(dot(b[i], b[i]));
                                const float r = p - b[i];
                                rSums[t] += static_cast<double>(dot(r, r));
                            });
    double bSum = 0., rSum = 0.;
    for (size_t t = 0; t < threads; t++) bSum += bSums[t], rSum += rSums[t];
    return {bSum, rSum};
}

// b[i] := constraints[nBegin + i] - b[i], then, for weighted relaxation, D[i] *= weight of node nBegin + i for
// every row with entries (on the calling thread, in row order).
template <class Matrix, class Weights>
void FinishBlock(const Matrix &matrix, const float *constraints, int nBegin, float *b, float *D, const Weights &weights)
{
    ThreadPool::ParallelFor(
        0, matrix.rows(), [&](unsigned int, size_t i) { b[i] = constraints[static_cast<size_t>(nBegin) + i] - b[i]; });
    if constexpr (!std::is_same<Weights, TrivialSORWeights>::value)
        for (size_t i = 0; i < matrix.rows(); i++)
            if (matrix.rowSize(i)) D[i] *= weights(static_cast<size_t>(nBegin) + i);
}

inline long long FloorDivide(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline long long CeilDivide(long long a, long long b) { return -FloorDivide(-a, b); }
inline size_t NonNegativeRemainder(long long a, size_t m)
{
    const long long r = a % static_cast<long long>(m);
    return static_cast<size_t>(r < 0 ? r + static_cast<long long>(m) : r);
}
} // namespace GaussSeidelInternal

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT, class Weights,
          class InterpolationInfo>
int SolveSlicedSystemGS(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                        const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                        const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>,
                                                            ParameterPack::Pack<Degrees...>> &pointEvaluator,
                        int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                        int iterations, bool forward, unsigned int sliceBlockSize, const Weights &weights,
                        FEMTreeSolverStats &stats, bool computeNorms,
                        const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    using namespace GaussSeidelInternal;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int degree = System::Degree;
    using Matrix = SliceMatrix<degree>;
    using ColorSets = std::vector<std::vector<size_t>>;

    if (sliceBlockSize == 0)
        return SolveFullSystemGS(tree, signature, F, pointEvaluator, depth, solution, prolongedSolution, constraints,
                                 dot, iterations, forward, weights, stats, computeNorms, interpolationInfo);

    stats.systemTime = stats.solveTime = 0;
    typename System::CCStencil ccStencil;
    typename System::PCStencils pcStencils;
    F._setCenterStencil(ccStencil);
    F.setStencils(pcStencils);

    // Block geometry over the z offsets of the depth's functions.
    constexpr unsigned int zSignature = ParameterPack::Pack<FEMSigs...>::Values[Dim - 1];
    const long long B = sliceBlockSize;
    const long long sBegin = FEMSignature<zSignature>::OffsetBegin(depth),
                    sEnd = FEMSignature<zSignature>::OffsetEnd(depth);
    const long long bBegin = FloorDivide(sBegin, B), bEnd = CeilDivide(sEnd, B);
    const long long N = std::max(0LL, bEnd - bBegin);
    const long long R = degree == 1 ? 1 : (B + 1) / B;
    const long long n = std::max(iterations, 0), c = computeNorms ? 1 : 0;
    const long long G = n >= 1 ? (n - 1) * R + 1 : 0;
    const long long colorSlots = std::max(0LL, std::min(N, G));
    const long long slots = std::max(1LL, std::min(N, colorSlots + 2 * c * R));

    // The node range of block k.
    auto blockRange = [&](long long k)
    {
        const long long first = std::max(k * B, sBegin), last = std::min((k + 1) * B, sEnd) - 1;
        return std::pair<int, int>(tree._sNodesBegin(depth, static_cast<int>(first)),
                                   tree._sNodesEnd(depth, static_cast<int>(last)));
    };
    // The block of processing position j.
    auto blockAt = [&](long long j) { return forward ? bEnd - 1 - j : bBegin + j; };

    size_t largest = 0;
    for (long long k = bBegin; k < bEnd; k++)
    {
        const std::pair<int, int> range = blockRange(k);
        largest = std::max(largest, static_cast<size_t>(std::max(range.second - range.first, 0)));
    }
    if (largest >= (size_t(1) << 31))
        VELMORA_THROW("more entries in a block than can be indexed in ", sizeof(int), " bytes");

    std::vector<Matrix> matrices(static_cast<size_t>(slots));
    std::vector<std::vector<float>> diagonals(static_cast<size_t>(slots), std::vector<float>(largest, 0.f));
    std::vector<std::vector<float>> rhs(static_cast<size_t>(slots), std::vector<float>(largest, 0.f));
    std::vector<ColorSets> colors(static_cast<size_t>(colorSlots));

    double bNorm2 = 0., inNorm2 = 0., outNorm2 = 0.;
    const long long steps = N + std::max(n >= 1 ? c * R + (n - 1) * R : 0LL, c ? G + 2 * R - 1 : 0LL);
    for (long long t = 0; t < steps; t++)
    {
        if (t < N)
        {
            const double start = SolverTime();
            const long long k = blockAt(t);
            const size_t slot = NonNegativeRemainder(k, static_cast<size_t>(slots));
            const std::pair<int, int> range = blockRange(k);
            GetSliceMatrixAndProlongationConstraints(
                tree, signature, F, matrices[slot], diagonals[slot].data(), pointEvaluator, depth, range.first,
                range.second, prolongedSolution, rhs[slot].data(), ccStencil, pcStencils, interpolationInfo);
            FinishBlock(matrices[slot], constraints, range.first, rhs[slot].data(), diagonals[slot].data(), weights);
            stats.systemTime += SolverTime() - start;
            if (c)
            {
                const std::pair<double, double> norms =
                    BlockNorms(matrices[slot], rhs[slot].data(), solution + range.first, dot);
                bNorm2 += norms.first, inNorm2 += norms.second;
            }
        }
        const double start = SolverTime();
        if (n >= 1)
        {
            const long long j = t - c * R;
            if (j >= 0 && j < N)
            {
                const long long k = blockAt(j);
                ColorSets &sets = colors[NonNegativeRemainder(k, static_cast<size_t>(colorSlots))];
                for (std::vector<size_t> &set : sets) set.clear();
                const std::pair<int, int> range = blockRange(k);
                SetMultiColorIndices(tree, signature, range.first, range.second, sets);
            }
        }
        for (long long s = 0; s < n; s++)
        {
            const long long j = t - c * R - s * R;
            if (j < 0 || j >= N) continue;
            const long long k = blockAt(j);
            const size_t slot = NonNegativeRemainder(k, static_cast<size_t>(slots));
            const std::pair<int, int> range = blockRange(k);
            matrices[slot].gsIteration(colors[NonNegativeRemainder(k, static_cast<size_t>(colorSlots))],
                                       diagonals[slot].data(), rhs[slot].data(), solution + range.first, forward);
        }
        stats.solveTime += SolverTime() - start;
        if (c)
        {
            const long long j = t - (G + 2 * R - 1);
            if (j >= 0 && j < N)
            {
                const long long k = blockAt(j);
                const size_t slot = NonNegativeRemainder(k, static_cast<size_t>(slots));
                const std::pair<int, int> range = blockRange(k);
                outNorm2 += BlockNorms(matrices[slot], rhs[slot].data(), solution + range.first, dot).second;
            }
        }
    }
    if (c)
    {
        stats.constraintNorm2 = bNorm2;
        stats.inResidualNorm2 = inNorm2;
        stats.outResidualNorm2 = outNorm2;
    }
    return iterations;
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class TDotT, class Weights,
          class InterpolationInfo>
int SolveFullSystemGS(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                      const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                      const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>,
                                                          ParameterPack::Pack<Degrees...>> &pointEvaluator,
                      int depth, float *solution, const float *prolongedSolution, const float *constraints, TDotT dot,
                      int iterations, bool forward, const Weights &weights, FEMTreeSolverStats &stats,
                      bool computeNorms, const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    using namespace GaussSeidelInternal;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int degree = System::Degree;

    stats.systemTime = stats.solveTime = 0;
    typename System::CCStencil ccStencil;
    typename System::PCStencils pcStencils;
    F._setCenterStencil(ccStencil);
    F.setStencils(pcStencils);

    double start = SolverTime();
    const int nBegin = tree._sNodesBegin(depth), nEnd = tree._sNodesEnd(depth);
    const size_t rows = static_cast<size_t>(std::max(nEnd - nBegin, 0));
    SliceMatrix<degree> matrix;
    std::vector<float> D(rows, 0.f), b(rows, 0.f);
    GetSliceMatrixAndProlongationConstraints(tree, signature, F, matrix, D.data(), pointEvaluator, depth, nBegin, nEnd,
                                             prolongedSolution, b.data(), ccStencil, pcStencils, interpolationInfo);
    FinishBlock(matrix, constraints, nBegin, b.data(), D.data(), weights);
    stats.systemTime = SolverTime() - start;

    std::vector<std::vector<size_t>> colors;
    SetMultiColorIndices(tree, signature, nBegin, nEnd, colors);

    float *x = solution + nBegin;
    std::pair<double, double> before(0., 0.);
    if (computeNorms) before = BlockNorms(matrix, b.data(), x, dot);

    start = SolverTime();
    for (int i = 0; i < iterations; i++) matrix.gsIteration(colors, D.data(), b.data(), x, forward);
    stats.solveTime = SolverTime() - start;

    if (computeNorms)
    {
        stats.constraintNorm2 = before.first;
        stats.inResidualNorm2 = before.second;
        stats.outResidualNorm2 = BlockNorms(matrix, b.data(), x, dot).second;
    }
    return iterations;
}
} // namespace FEMTreeSolver
} // namespace Velmora
