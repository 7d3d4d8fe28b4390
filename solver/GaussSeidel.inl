// Bodies of the Gauss-Seidel relaxation; included at the end of GaussSeidel.h.
#pragma once

#include "core/Exceptions.h"
#include "core/Point.h"
#include "core/ThreadPool.h"
#include "core/parallel/ChunkPolicy.h"
#include "core/parallel/FixedPieces.h"
#include "core/parallel/ParallelRanges.h"
#include "core/parallel/StepGraph.h"
#include "solver/SolverReport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
namespace GaussSeidelInternal
{
// Adds to bSum and rSum the squares (through `dot`, in float) of b[i] and of the residual (M x - b)[i] for the
// rows [first, last) of `matrix`, in row order, with x shifted to the block's first node.
template <class Matrix, class TDotT>
void AddRowNorms(const Matrix &matrix, const float *b, const float *x, TDotT dot, size_t first, size_t last,
                 double &bSum, double &rSum)
{
    for (size_t i = first; i < last; i++)
    {
        float p = 0.f;
        for (auto e = matrix.begin(i); e != matrix.end(i); e++) p += x[e->column] * e->value;
        bSum += static_cast<double>(dot(b[i], b[i]));
        const float r = p - b[i];
        rSum += static_cast<double>(dot(r, r));
    }
}

// Squared norms over the rows of one block: of the right-hand side b, and of the residual M x - b. Row products in
// float, squares through `dot` in float, sums in double by fixed pieces of rows added in piece order.
template <class Matrix, class TDotT>
std::pair<double, double> BlockNorms(const Matrix &matrix, const float *b, const float *x, TDotT dot)
{
    Point<double, 2> sums;
    FixedPieces::Sum(size_t(0), matrix.rows(), sums, Point<double, 2>(),
                     [&](size_t first, size_t last, Point<double, 2> &partial)
                     { AddRowNorms(matrix, b, x, dot, first, last, partial[0], partial[1]); });
    return {sums[0], sums[1]};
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
// right-hand sides, the colour of every row and the colour sets made from them: `sets` for the full form; for the
// sliced form the rows of colour c are order[offsets[c]] .. order[offsets[c + 1] - 1], in storage set up once
// (rows of a block are counted in 32 bits: the solver refuses larger blocks).
template <class Matrix> struct Block
{
    Matrix matrix;
    std::vector<float> D, b;
    std::vector<unsigned char> colors;
    std::vector<std::vector<size_t>> sets;
    std::vector<uint32_t> order;
    std::vector<size_t> offsets;
};

// Builds rows [first, last) of the block of the nodes from nBegin, on pool thread `thread`, into `block` (its
// matrix prepared for the block): the rows, D, the right-hand side (the constraints less the prolonged
// constraints), and each row's colour (NoColor for a node that takes no part); then multiplies D[i] by the weight
// of node nBegin + i for every row with entries, unless every weight is 1.
template <unsigned int Degree, class Assembler, class Matrix, class Weights>
void BuildBlockRows(Assembler &assembler, Block<Matrix> &block, unsigned int thread, int nBegin, size_t first,
                    size_t last, const float *constraints, const Weights &weights)
{
    float *b = block.b.data();
    unsigned char *colors = block.colors.data();
    assembler.buildRows(
        thread, block.matrix, nBegin, first, last,
        [&](size_t i, bool takesPart, float constraint, const int *off)
        {
            b[i] = constraints[static_cast<size_t>(nBegin) + i] - constraint;
            colors[i] =
                takesPart ? static_cast<unsigned char>(MultiColor::Color<Degree>(off[0], off[1], off[2])) : NoColor;
        },
        block.D.data());
    if constexpr (!std::is_same<Weights, TrivialSORWeights>::value)
        if (!weights.unit())
            for (size_t i = first; i < last; i++)
                if (block.matrix.rowSize(i)) block.D[i] *= weights(static_cast<size_t>(nBegin) + i);
}

// The same for all the nodes [nBegin, nEnd), on the thread pool.
template <unsigned int Degree, class Assembler, class Matrix, class Weights>
void BuildBlock(Assembler &assembler, Block<Matrix> &block, int nBegin, int nEnd, const float *constraints,
                const Weights &weights)
{
    ParallelRanges::For(0, assembler.prepare(block.matrix, nBegin, nEnd),
                        [&](unsigned int thread, size_t first, size_t last) {
                            BuildBlockRows<Degree>(assembler, block, thread, nBegin, first, last, constraints, weights);
                        });
}

// The colour sets of a built block, as SetMultiColorIndices makes them for its node range.
template <unsigned int Degree, class Matrix> void SetBlockColors(Block<Matrix> &block)
{
    block.sets.resize(MultiColor::Count<Degree>());
    for (std::vector<size_t> &set : block.sets) set.clear();
    for (size_t i = 0; i < block.matrix.rows(); i++)
        if (block.colors[i] != NoColor) block.sets[block.colors[i]].push_back(i);
}

// The colour sets of a built block into `order` and `offsets` (sized for the block beforehand, so that nothing is
// allocated here), each set in increasing row order.
template <unsigned int Degree, class Matrix> void SetBlockOrder(Block<Matrix> &block)
{
    std::fill(block.offsets.begin(), block.offsets.end(), size_t(0));
    for (size_t i = 0; i < block.matrix.rows(); i++)
        if (block.colors[i] != NoColor) block.offsets[block.colors[i] + 1u]++;
    for (unsigned int color = 0; color < MultiColor::Count<Degree>(); color++)
        block.offsets[color + 1] += block.offsets[color];
    uint32_t *order = block.order.data();
    std::vector<size_t> &next = block.offsets;
    // Each offset moves to the end of its set as the rows are placed; then every set starts where the one before
    // it ends.
    for (size_t i = 0; i < block.matrix.rows(); i++)
        if (block.colors[i] != NoColor) order[next[block.colors[i]]++] = static_cast<uint32_t>(i);
    for (unsigned int color = MultiColor::Count<Degree>(); color > 0; color--) next[color] = next[color - 1];
    next[0] = 0;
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
    const double wanted =
        ChunkPolicy::IndicesForChunksPerThread(ThreadPool::CurrentChunkSize, ThreadPool::ThreadCount, 4);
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

    std::vector<std::pair<int, int>> ranges(static_cast<size_t>(N));
    auto rowsOf = [&](long long j)
    {
        const std::pair<int, int> &range = ranges[static_cast<size_t>(j)];
        return static_cast<size_t>(std::max(range.second - range.first, 0));
    };
    size_t largest = 0, total = 0, filled = 0;
    for (long long j = 0; j < N; j++)
    {
        ranges[static_cast<size_t>(j)] = blockRange(j);
        const size_t rows = rowsOf(j);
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
    auto slotOf = [&](long long j) { return NonNegativeRemainder(j, slots); };
    // All storage is set up here, on the calling thread, each slot's matrix for the largest block it will hold:
    // the steps that run on other threads allocate nothing.
    std::vector<size_t> slotRows(slots, 0);
    for (long long j = 0; j < N; j++) slotRows[slotOf(j)] = std::max(slotRows[slotOf(j)], rowsOf(j));
    for (size_t slot = 0; slot < slots; slot++)
    {
        BlockData &block = blocks[slot];
        block.matrix.resize(slotRows[slot]);
        block.D.assign(slotRows[slot], 0.f);
        block.b.assign(slotRows[slot], 0.f);
        block.colors.assign(slotRows[slot], NoColor);
        if (n >= 1)
        {
            block.order.assign(slotRows[slot], 0);
            block.offsets.assign(colorCount + 1, 0);
        }
    }

    // The rounds of the schedule become steps of a step graph, run a window of rounds at a time. The solution of
    // each block and the storage of each slot are its resources, so that every step waits for exactly the earlier
    // steps whose data it uses or overwrites, and steps of several rounds run side by side. Each step sees the data
    // it sees when the steps run one after another, so the results do not depend on the threads.
    enum class Kind : unsigned char
    {
        Prepare, // sizes the slot's matrix for the block
        Rows,    // builds rows of the block
        Finish,  // colour sets, and the block's first norms
        Relax,   // relaxes rows of one colour set
        Final    // the block's final residual
    };
    struct StepInfo
    {
        Kind kind;
        unsigned int color; // of a Relax step; for a Finish step its list in `pending`
        long long block;
    };
    ParallelRanges::StepGraph graph(static_cast<size_t>(N) + slots);
    std::vector<StepInfo> steps;
    // Per slot, the Finish step of the current window that finishes its block (None if none does); per such step,
    // the relaxation steps of the window whose chunk counts (from the colour sets) it sets.
    constexpr size_t None = ~size_t(0);
    std::vector<size_t> finishing(slots, None);
    std::vector<std::vector<std::pair<size_t, unsigned int>>> pending;
    const size_t chunk = ChunkPolicy::Length(ThreadPool::CurrentChunkSize);
    auto chunksOf = [&](size_t count) { return static_cast<unsigned int>(ChunkPolicy::Chunks(count, chunk)); };
    auto slotResource = [&](long long j) { return static_cast<size_t>(N) + slotOf(j); };
    auto readNeighbours = [&](long long j, bool withSelf)
    {
        for (long long k = std::max(0LL, j - R); k <= std::min(N - 1, j + R); k++)
            if (withSelf || k != j) graph.reads(static_cast<size_t>(k));
    };
    auto addStep = [&](Kind kind, long long j, unsigned int color, unsigned int chunks)
    {
        const size_t id = graph.add(chunks);
        steps.push_back({kind, color, j});
        return id;
    };

    // The norms of each block, added in block order at the end as the rounds would add them.
    std::vector<double> bNorms(c ? static_cast<size_t>(N) : 0), inNorms(bNorms.size()), outNorms(bNorms.size());
    // Processor seconds per thread of the building, the relaxation and the norms; the wall time of the solve is
    // shared out in their proportion, since the steps overlap.
    struct alignas(64) Seconds
    {
        double system = 0., solve = 0., other = 0.;
    };
    std::vector<Seconds> seconds(std::max(1u, ThreadPool::ThreadCount));
    using Clock = std::chrono::steady_clock;
    auto elapsed = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };

    auto work = [&](unsigned int thread, size_t s, unsigned int part)
    {
        const Clock::time_point begin = Clock::now();
        const StepInfo &info = steps[s];
        const long long j = info.block;
        BlockData &block = blocks[slotOf(j)];
        const int nBegin = ranges[static_cast<size_t>(j)].first;
        float *x = solution + nBegin;
        const size_t first = static_cast<size_t>(part) * chunk;
        switch (info.kind)
        {
        case Kind::Prepare:
            assembler.prepare(block.matrix, nBegin, ranges[static_cast<size_t>(j)].second);
            seconds[thread].system += elapsed(begin);
            break;
        case Kind::Rows:
            BuildBlockRows<degree>(assembler, block, thread, nBegin, first, std::min(first + chunk, rowsOf(j)),
                                   constraints, weights);
            seconds[thread].system += elapsed(begin);
            break;
        case Kind::Finish:
            if (n >= 1)
            {
                SetBlockOrder<degree>(block);
                for (const std::pair<size_t, unsigned int> &p : pending[info.color])
                    graph.setChunks(p.first, chunksOf(block.offsets[p.second + 1] - block.offsets[p.second]));
            }
            seconds[thread].solve += elapsed(begin);
            if (c)
            {
                const Clock::time_point normsBegin = Clock::now();
                AddRowNorms(block.matrix, block.b.data(), x, dot, 0, block.matrix.rows(),
                            bNorms[static_cast<size_t>(j)], inNorms[static_cast<size_t>(j)]);
                seconds[thread].other += elapsed(normsBegin);
            }
            break;
        case Kind::Relax:
        {
            const size_t setBegin = block.offsets[info.color], setSize = block.offsets[info.color + 1] - setBegin;
            SparseMatrixOps::RelaxRows(block.matrix, block.order.data() + setBegin + first,
                                       std::min(chunk, setSize - first), block.D.data(), block.b.data(), x);
            seconds[thread].solve += elapsed(begin);
            break;
        }
        case Kind::Final:
        {
            double unused = 0.;
            AddRowNorms(block.matrix, block.b.data(), x, dot, 0, block.matrix.rows(), unused,
                        outNorms[static_cast<size_t>(j)]);
            seconds[thread].other += elapsed(begin);
            break;
        }
        }
    };

    // Enough steps per window that the threads find work side by side across many rounds.
    constexpr size_t WindowSteps = 4096;
    const Clock::time_point solveBegin = Clock::now();
    CycleClock clock("--iters", iterations, depth);
    for (long long t = 0; t < schedule.rounds(); t++)
    {
        const long long built = schedule.builtIn(t);
        if (built >= 0)
        {
            graph.writes(slotResource(built));
            addStep(Kind::Prepare, built, 0, 1);
            graph.writes(slotResource(built));
            addStep(Kind::Rows, built, 0, chunksOf(rowsOf(built)));
            graph.writes(slotResource(built));
            if (c) readNeighbours(built, true);
            finishing[slotOf(built)] = pending.size();
            pending.emplace_back();
            addStep(Kind::Finish, built, static_cast<unsigned int>(pending.size() - 1), 1);
        }
        for (long long g = 0; g < schedule.groups(); g++)
        {
            // The blocks of a group touch no block another of them writes: colour by colour, their relaxations
            // come side by side.
            for (unsigned int p = 0; p < colorCount; p++)
            {
                const unsigned int color = forward ? p : colorCount - 1 - p;
                schedule.relaxations(t, g,
                                     [&](long long j)
                                     {
                                         const size_t slot = slotOf(j);
                                         const bool open = finishing[slot] != None;
                                         const BlockData &block = blocks[slot];
                                         const size_t rows = open ? 0 : block.offsets[color + 1] - block.offsets[color];
                                         if (!open && rows == 0) return;
                                         graph.reads(slotResource(j));
                                         readNeighbours(j, false);
                                         graph.writes(static_cast<size_t>(j));
                                         const size_t id =
                                             addStep(Kind::Relax, j, color, open ? graph.Open : chunksOf(rows));
                                         if (open) pending[finishing[slot]].push_back({id, color});
                                     });
            }
        }
        if (c)
        {
            const long long j = schedule.finalIn(t);
            if (j >= 0)
            {
                graph.reads(slotResource(j));
                readNeighbours(j, true);
                addStep(Kind::Final, j, 0, 1);
            }
        }
        if (graph.size() >= WindowSteps || t + 1 == schedule.rounds())
        {
            graph.run(work);
            // The rounds spread the iterations evenly: the share of them done, in iterations.
            clock.ran(static_cast<double>(iterations) * static_cast<double>(t + 1) /
                      static_cast<double>(schedule.rounds()));
            graph.clear();
            steps.clear();
            pending.clear();
            std::fill(finishing.begin(), finishing.end(), None);
        }
    }
    const double wall = elapsed(solveBegin);
    double system = 0., solve = 0., other = 0.;
    for (const Seconds &s : seconds) system += s.system, solve += s.solve, other += s.other;
    const double busy = system + solve + other;
    stats.systemTime = busy > 0. ? wall * system / busy : 0.;
    stats.solveTime = busy > 0. ? wall * solve / busy : 0.;

    if (c)
    {
        double bNorm2 = 0., inNorm2 = 0., outNorm2 = 0.;
        for (size_t j = 0; j < bNorms.size(); j++) bNorm2 += bNorms[j], inNorm2 += inNorms[j];
        for (size_t j = 0; j < outNorms.size(); j++) outNorm2 += outNorms[j];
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
    CycleClock clock("--iters", iterations, depth);
    for (int i = 0; i < iterations; i++)
    {
        block.matrix.gsIteration(block.sets, block.D.data(), block.b.data(), x, forward);
        clock.ran(i + 1);
    }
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
