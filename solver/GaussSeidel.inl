// Bodies of the Gauss-Seidel relaxation; included at the end of GaussSeidel.h.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "solver/ParallelRanges.h"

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
    ParallelRanges::ForEach(0, matrix.rows(),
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

inline long long FloorDivide(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline long long CeilDivide(long long a, long long b) { return -FloorDivide(-a, b); }
inline size_t NonNegativeRemainder(long long a, size_t m)
{
    const long long r = a % static_cast<long long>(m);
    return static_cast<size_t>(r < 0 ? r + static_cast<long long>(m) : r);
}

// Marks a row that lies in no colour set.
constexpr unsigned char NoColor = 0xff;

// One block as the relaxation holds it: its rows, their reciprocal diagonals (times the relaxation weights) and
// right-hand sides, the colour of every row and the colour sets made from them.
template <class Matrix> struct Block
{
    Matrix matrix;
    std::vector<float> D, b;
    std::vector<unsigned char> colors;
    std::vector<std::vector<size_t>> sets;
};

// Builds the rows of the nodes [nBegin, nEnd) into `block`: the matrix, D, the right-hand side (the constraints
// less the prolonged constraints), and each row's colour (NoColor for a node that takes no part). Then, on the
// calling thread in row order, multiplies D[i] by the weight of node nBegin + i for every row with entries,
// unless every weight is 1.
template <unsigned int Degree, class Assembler, class Matrix, class Weights>
void BuildBlock(Assembler &assembler, Block<Matrix> &block, int nBegin, int nEnd, const float *constraints,
                const Weights &weights)
{
    float *b = block.b.data();
    unsigned char *colors = block.colors.data();
    assembler.build(
        block.matrix, nBegin, nEnd,
        [&](size_t i, bool takesPart, float constraint, const int *off)
        {
            b[i] = constraints[static_cast<size_t>(nBegin) + i] - constraint;
            colors[i] =
                takesPart ? static_cast<unsigned char>(MultiColor::Color<Degree>(off[0], off[1], off[2])) : NoColor;
        },
        block.D.data());
    if constexpr (!std::is_same<Weights, TrivialSORWeights>::value)
        if (!weights.unit())
            for (size_t i = 0; i < block.matrix.rows(); i++)
                if (block.matrix.rowSize(i)) block.D[i] *= weights(static_cast<size_t>(nBegin) + i);
}

// The colour sets of a built block, as SetMultiColorIndices makes them for its node range.
template <unsigned int Degree, class Matrix> void SetBlockColors(Block<Matrix> &block)
{
    block.sets.resize(MultiColor::Count<Degree>());
    for (std::vector<size_t> &set : block.sets) set.clear();
    for (size_t i = 0; i < block.matrix.rows(); i++)
        if (block.colors[i] != NoColor) block.sets[block.colors[i]].push_back(i);
}

// The order in which the sliced form relaxes its blocks. Blocks are numbered 0 .. N-1 in processing order;
// relaxation k of block j (k from 0) updates block j from blocks j - R .. j + R. Round t builds block t, measures
// its residual first (with norms), then runs groups of relaxations, then measures the final residual of one
// block. The relaxations of a group share no block they read or write, so a group runs as one parallel pass per
// colour; the groups of a round run in order.
//
// The step order relaxes, in step t, the blocks t - cR - kR for k = 0 .. n-1, one at a time: that is the order of
// n complete block-ordered sweeps, and needs the fewest blocks alive. The level order places relaxation k of block
// j in round j + cR + (R + 1) k, all of a round in one group. Of two relaxations where one writes a block that the
// other reads (blocks at most R apart), the one that comes first in the step order has the smaller round, so every
// row sees the same values as in the step order and the results are the same; the blocks of one round are more
// than R apart. Each round then relaxes up to n blocks at once, but a block lives about (R + 1) / R times as many
// rounds, so more blocks are alive. Serial settings take the step order.
struct Schedule
{
    long long N, R, n, c;
    long long stride; // R (step order) or R + 1 (level order)
    bool levels;

    Schedule(long long blocks, long long reach, long long sweeps, bool norms, bool levelOrder)
        : N(blocks), R(reach), n(std::max(sweeps, 0LL)), c(norms ? 1 : 0), stride(levelOrder ? reach + 1 : reach),
          levels(levelOrder)
    {
    }
    // Rounds from a block's build to its last use: its last relaxation, or the final residual of the block before
    // it, which reads it.
    long long lifetime() const
    {
        const long long relaxed = n >= 1 ? c * R + stride * (n - 1) : 0;
        return std::max(relaxed, c ? finalResidualDelay() : 0LL);
    }
    long long finalResidualDelay() const { return n >= 1 ? R + c * R + stride * (n - 1) : 2 * R - 1; }
    long long rounds() const { return N + lifetime(); }
    long long slots() const { return std::max(1LL, std::min(N, lifetime() + 1)); }
    // Groups of round t: the level order has one, the step order one per relaxation.
    long long groups() const { return levels ? 1 : n; }
    // The relaxations of group g of round t, as (block, relaxation) pairs; blocks outside 0 .. N-1 are skipped.
    template <class Visit> void relaxations(long long t, long long g, const Visit &visit) const
    {
        for (long long k = levels ? 0 : g; k < (levels ? n : g + 1); k++)
        {
            const long long j = t - c * R - stride * k;
            if (j >= 0 && j < N) visit(j);
        }
    }
};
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
    using Assembler = SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>,
                                        InterpolationInfo>;
    using BlockData = Block<SliceMatrix<degree>>;

    if (sliceBlockSize == 0)
        return SolveFullSystemGS(tree, signature, F, pointEvaluator, depth, solution, prolongedSolution, constraints,
                                 dot, iterations, forward, weights, stats, computeNorms, interpolationInfo);

    stats.systemTime = stats.solveTime = 0;
    typename System::CCStencil ccStencil;
    typename System::PCStencils pcStencils;
    F._setCenterStencil(ccStencil);
    F.setStencils(pcStencils);
    tree._setFEMValidityFlags(signature);

    // Block geometry over the z offsets of the depth's functions.
    constexpr unsigned int zSignature = ParameterPack::Pack<FEMSigs...>::Values[Dim - 1];
    const long long B = sliceBlockSize;
    const long long sBegin = FEMSignature<zSignature>::OffsetBegin(depth),
                    sEnd = FEMSignature<zSignature>::OffsetEnd(depth);
    const long long bBegin = FloorDivide(sBegin, B), bEnd = CeilDivide(sEnd, B);
    const long long N = std::max(0LL, bEnd - bBegin);
    const long long R = degree == 1 ? 1 : (B + 1) / B;
    const Schedule schedule(N, R, iterations, computeNorms, !ParallelRanges::Serial());
    const long long n = schedule.n, c = schedule.c;

    // The node range of the block at processing position j.
    auto blockRange = [&](long long j)
    {
        const long long k = forward ? bEnd - 1 - j : bBegin + j;
        const long long first = std::max(k * B, sBegin), last = std::min((k + 1) * B, sEnd) - 1;
        return std::pair<int, int>(tree._sNodesBegin(depth, static_cast<int>(first)),
                                   tree._sNodesEnd(depth, static_cast<int>(last)));
    };

    size_t largest = 0;
    for (long long j = 0; j < N; j++)
    {
        const std::pair<int, int> range = blockRange(j);
        largest = std::max(largest, static_cast<size_t>(std::max(range.second - range.first, 0)));
    }
    if (largest >= (size_t(1) << 31))
        VELMORA_THROW("more entries in a block than can be indexed in ", sizeof(int), " bytes");

    Assembler assembler(tree, F, pointEvaluator, depth, prolongedSolution, ccStencil, pcStencils, interpolationInfo);
    const size_t slots = static_cast<size_t>(schedule.slots());
    std::vector<BlockData> blocks(slots);
    for (BlockData &block : blocks)
    {
        block.D.assign(largest, 0.f);
        block.b.assign(largest, 0.f);
        block.colors.assign(largest, NoColor);
    }
    auto blockAt = [&](long long j) -> BlockData & { return blocks[NonNegativeRemainder(j, slots)]; };

    // Scratch of the relaxation passes, kept from pass to pass.
    struct Relaxed
    {
        BlockData *block;
        float *x;
    };
    std::vector<Relaxed> group;
    std::vector<size_t> sizes;
    std::vector<ParallelRanges::SegmentChunk> chunks;
    constexpr unsigned int colorCount = MultiColor::Count<degree>();

    double bNorm2 = 0., inNorm2 = 0., outNorm2 = 0.;
    for (long long t = 0; t < schedule.rounds(); t++)
    {
        if (t < N)
        {
            double start = SolverTime();
            const std::pair<int, int> range = blockRange(t);
            BlockData &block = blockAt(t);
            BuildBlock<degree>(assembler, block, range.first, range.second, constraints, weights);
            stats.systemTime += SolverTime() - start;
            if (c)
            {
                const std::pair<double, double> norms =
                    BlockNorms(block.matrix, block.b.data(), solution + range.first, dot);
                bNorm2 += norms.first, inNorm2 += norms.second;
            }
            start = SolverTime();
            if (n >= 1) SetBlockColors<degree>(block);
            stats.solveTime += SolverTime() - start;
        }

        const double start = SolverTime();
        for (long long g = 0; g < schedule.groups(); g++)
        {
            group.clear();
            schedule.relaxations(t, g,
                                 [&](long long j) {
                                     group.push_back({&blockAt(j), solution + blockRange(j).first});
                                 });
            if (group.empty()) continue;
            sizes.resize(group.size());
            for (unsigned int p = 0; p < colorCount; p++)
            {
                const unsigned int color = forward ? p : colorCount - 1 - p;
                for (size_t e = 0; e < group.size(); e++) sizes[e] = group[e].block->sets[color].size();
                ParallelRanges::ForSegments(sizes, chunks,
                                            [&](unsigned int, size_t e, size_t first, size_t last)
                                            {
                                                const BlockData &block = *group[e].block;
                                                SparseMatrixOps::RelaxRows(
                                                    block.matrix, block.sets[color].data() + first, last - first,
                                                    block.D.data(), block.b.data(), group[e].x);
                                            });
            }
        }
        stats.solveTime += SolverTime() - start;

        if (c)
        {
            const long long j = t - schedule.finalResidualDelay();
            if (j >= 0 && j < N)
            {
                const BlockData &block = blockAt(j);
                outNorm2 += BlockNorms(block.matrix, block.b.data(), solution + blockRange(j).first, dot).second;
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
    using Assembler = SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>,
                                        InterpolationInfo>;

    stats.systemTime = stats.solveTime = 0;
    typename System::CCStencil ccStencil;
    typename System::PCStencils pcStencils;
    F._setCenterStencil(ccStencil);
    F.setStencils(pcStencils);
    tree._setFEMValidityFlags(signature);

    double start = SolverTime();
    const int nBegin = tree._sNodesBegin(depth), nEnd = tree._sNodesEnd(depth);
    const size_t rows = static_cast<size_t>(std::max(nEnd - nBegin, 0));
    Block<SliceMatrix<degree>> block;
    block.D.assign(rows, 0.f);
    block.b.assign(rows, 0.f);
    block.colors.assign(rows, NoColor);
    Assembler assembler(tree, F, pointEvaluator, depth, prolongedSolution, ccStencil, pcStencils, interpolationInfo);
    BuildBlock<degree>(assembler, block, nBegin, nEnd, constraints, weights);
    stats.systemTime = SolverTime() - start;
    SetBlockColors<degree>(block);

    float *x = solution + nBegin;
    std::pair<double, double> before(0., 0.);
    if (computeNorms) before = BlockNorms(block.matrix, block.b.data(), x, dot);

    start = SolverTime();
    for (int i = 0; i < iterations; i++)
        block.matrix.gsIteration(block.sets, block.D.data(), block.b.data(), x, forward);
    stats.solveTime = SolverTime() - start;

    if (computeNorms)
    {
        stats.constraintNorm2 = before.first;
        stats.inResidualNorm2 = before.second;
        stats.outResidualNorm2 = BlockNorms(block.matrix, block.b.data(), x, dot).second;
    }
    return iterations;
}
} // namespace FEMTreeSolver
} // namespace Velmora
