// Bodies of the Gauss-Seidel relaxation; included at the end of GaussSeidel.h.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "solver/ParallelRanges.h"

#include <algorithm>
#include <cmath>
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
// relaxation k of block j (k from 0) updates block j from blocks j - R .. j + R, and c is 1 when residuals are
// measured. Each round may build a block and measure its residual first, then runs groups of relaxations, then
// may measure the final residual of a block. The relaxations of one group touch no block that another of them
// writes, so the blocks of a group are relaxed side by side; the groups of a round run in order.
//
// The step order builds block t in round t and relaxes in it the blocks t - cR - kR for k = 0 .. n-1, one group
// each: n complete block-ordered sweeps with the fewest blocks alive. The interleaved order with spacing a builds
// block j in round a j and runs relaxation k of block j in round a (j + cR) + (a R + 1) k, all relaxations of a
// round in one group. Of two relaxations where one writes a block that the other reads (blocks at most R apart),
// the one that comes first in the step order has the smaller round, so every row sees the values it sees in the
// step order and the results are the same. A round then relaxes about n / a blocks at once, for (n - 1) / a more
// blocks alive than in the step order.
class Schedule
{
  public:
    const long long N, R, n, c;

    // The step order when `spacing` is 0.
    Schedule(long long blocks, long long reach, long long sweeps, bool norms, long long spacing)
        : N(blocks), R(reach), n(std::max(sweeps, 0LL)), c(norms ? 1 : 0), _a(n >= 1 ? spacing : 0),
          _b(_a ? _a * reach + 1 : reach)
    {
    }

    // Rounds from the build of a block to its last use: its last relaxation, or the final residual of the block R
    // before it, which reads it.
    long long lifetime() const
    {
        const long long relaxed = n >= 1 ? relaxationRound(0, n - 1) : 0;
        return std::max(relaxed, c ? finalResidualRound(0) : 0LL);
    }
    long long rounds() const { return buildRound(N - 1) + lifetime() + 1; }
    // Blocks alive at once: a block's storage is free again when the block that many after it is built.
    long long slots() const { return std::max(1LL, std::min(N, lifetime() / spacing() + 1)); }

    // The block built (and first measured) in round t, or -1.
    long long builtIn(long long t) const
    {
        const long long j = t / spacing();
        return t % spacing() == 0 && j < N ? j : -1;
    }
    // The block whose final residual is measured in round t, or -1.
    long long finalIn(long long t) const
    {
        const long long rest = t - finalResidualRound(0);
        const long long j = rest >= 0 && rest % spacing() == 0 ? rest / spacing() : -1;
        return j < N ? j : -1;
    }
    long long groups() const { return _a ? 1 : n; }
    // visit(j) for the blocks of group g of round t.
    template <class Visit> void relaxations(long long t, long long g, const Visit &visit) const
    {
        for (long long k = _a ? 0 : g; k < (_a ? n : g + 1); k++)
        {
            const long long rest = t - relaxationRound(0, k);
            if (rest < 0 || rest % spacing()) continue;
            const long long j = rest / spacing();
            if (j < N) visit(j);
        }
    }

  private:
    const long long _a, _b;

    long long spacing() const { return _a ? _a : 1; }
    long long buildRound(long long j) const { return spacing() * j; }
    long long relaxationRound(long long j, long long k) const { return spacing() * (j + c * R) + _b * k; }
    // After the last relaxation of block j + R; for n = 0 the step order's 2R - 1 rounds after the build.
    long long finalResidualRound(long long j) const
    {
        return n >= 1 ? relaxationRound(j + R, n - 1) : buildRound(j) + 2 * R - 1;
    }
};

// The spacing of the interleaved order for a depth (0 for the step order): one relaxation's pass over a colour
// holds about `rows` / `colors` rows; enough relaxations run together for every thread to get several chunks of
// the pool, as long as that takes more than one.
inline long long InterleaveSpacing(long long sweeps, double rows, unsigned int colors)
{
    if (ParallelRanges::Serial() || sweeps < 2 || rows <= 0) return 0;
    const double wanted = 4. * static_cast<double>(ThreadPool::ThreadCount) *
                          static_cast<double>(std::max<size_t>(ThreadPool::CurrentChunkSize, 1));
    const long long together = static_cast<long long>(std::ceil(wanted * colors / rows));
    if (together <= 1) return 0;
    const long long spacing = (sweeps + together - 1) / together;
    return spacing < sweeps ? spacing : 0;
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

    // The node range of the block at processing position j.
    auto blockRange = [&](long long j)
    {
        const long long k = forward ? bEnd - 1 - j : bBegin + j;
        const long long first = std::max(k * B, sBegin), last = std::min((k + 1) * B, sEnd) - 1;
        return std::pair<int, int>(tree._sNodesBegin(depth, static_cast<int>(first)),
                                   tree._sNodesEnd(depth, static_cast<int>(last)));
    };

    size_t largest = 0, total = 0, filled = 0;
    for (long long j = 0; j < N; j++)
    {
        const std::pair<int, int> range = blockRange(j);
        const size_t rows = static_cast<size_t>(std::max(range.second - range.first, 0));
        largest = std::max(largest, rows);
        total += rows;
        filled += rows ? 1 : 0;
    }
    if (largest >= (size_t(1) << 31))
        VELMORA_THROW("more entries in a block than can be indexed in ", sizeof(int), " bytes");

    // The colours a block holds: those of its slices' z offsets.
    constexpr unsigned int colorCount = MultiColor::Count<degree>();
    const unsigned int blockColors =
        colorCount / (degree + 1) * static_cast<unsigned int>(std::min<long long>(B, degree + 1));
    const Schedule schedule(N, R, iterations, computeNorms,
                            InterleaveSpacing(iterations,
                                              filled ? static_cast<double>(total) / static_cast<double>(filled) : 0.,
                                              blockColors));
    const long long n = schedule.n, c = schedule.c;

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

    double bNorm2 = 0., inNorm2 = 0., outNorm2 = 0.;
    for (long long t = 0; t < schedule.rounds(); t++)
    {
        const long long built = schedule.builtIn(t);
        if (built >= 0)
        {
            double start = SolverTime();
            const std::pair<int, int> range = blockRange(built);
            BlockData &block = blockAt(built);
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
            if (group.size() >= 2 && 2 * group.size() >= ThreadPool::ThreadCount)
            {
                // Enough blocks for the threads, and they touch no block another of them writes: each is relaxed
                // through all its colours by one thread, with one pass over the group instead of one per colour,
                // and its rows stay in that thread's cache.
                ThreadPool::ParallelFor(
                    0, group.size(),
                    [&](unsigned int, size_t e)
                    {
                        const BlockData &block = *group[e].block;
                        for (unsigned int p = 0; p < colorCount; p++)
                        {
                            const std::vector<size_t> &set = block.sets[forward ? p : colorCount - 1 - p];
                            SparseMatrixOps::RelaxRows(block.matrix, set.data(), set.size(), block.D.data(),
                                                       block.b.data(), group[e].x);
                        }
                    },
                    ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
                continue;
            }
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
            const long long j = schedule.finalIn(t);
            if (j >= 0)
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
