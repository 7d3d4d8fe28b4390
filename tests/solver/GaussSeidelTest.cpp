/*
 * Checks the Gauss-Seidel solvers against a plain serial reference that must match to the last
 * bit. DepthSystem sets up one depth with random data and screening; its wholeDepth() assembles
 * the rows, diagonal and right-hand side at once, and blockSweeps() relaxes them block by block
 * and colour by colour. The tests run SolveSlicedSystemGS or SolveFullSystemGS from the same start
 * vector and compare solutions exactly and norms within a tolerance. Setup order matters: the
 * constructor writes the tree's validity flags and fills the interpolation info from the prolonged
 * solution, and later solves rely on both.
 */
#include "SolverTestTrees.h"
#include "solver/GaussSeidel.h"
#include "solver/RestrictConstraints.h"
#include "solver/SolveSystem.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using namespace SolverTest;

constexpr int MaxDepth = 4;

// Built once on first use, so the trees and the interpolation info work on the same points.
const std::vector<PointSample> &Samples()
{
    static const std::vector<PointSample> samples = RandomSamples(100, 23);
    return samples;
}

// The tests share this tree, and although it is const, a DepthSystem rewrites its validity flags
// for signature K. Systems of different signatures must therefore not be in use on it at the same
// time.
const Tree &TestTree()
{
    static const std::unique_ptr<Tree> tree = MakeTree(MaxDepth, 1, 0.3, 31, Samples());
    return *tree;
}

// One depth of the FEM system with screening, random constraints, a random prolonged solution of the depth above
// and a random starting solution.
template <unsigned int K> struct DepthSystem
{
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
    using System = FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>>;
    using Weights = SORWeights<DenseNodeData<float, Pack<K, K, K>>>;

    // A reference, so the tree has to outlive the system.
    const Tree &tree;
    int depth;
    System F;
    FEMIntegrator::PointEvaluator<Pack<K, K, K>, Pack<Degree, Degree, Degree>> evaluator;
    TestInterpolationInfo info;
    // Indexed by sorted position over the whole tree, unlike the rows, which start at the first
    // node of the depth.
    std::vector<float> constraints, prolonged, start;
    Weights weights;

    DepthSystem(const Tree &t, int d, unsigned int seed)
        : tree(t), depth(d), F({0.25, 1.}), evaluator(MaxDepth), info(t, Samples(), 2.f, true)
    {
        // The flags must be set before the loop below asks which nodes are valid.
        tree._setFEMValidityFlags(Pack<K, K, K>());
        // The vectors are drawn from one generator, so a seed fixes the system only as long as the
        // draws keep their order.
        std::mt19937 rng(seed);
        const size_t n = size_t(tree.sortedNodes.size());
        // Constraints only where the system has a function, as the constraint passes leave them.
        constraints = RandomValues(n, rng);
        for (size_t i = 0; i < n; i++)
            if (!tree._isValidFEMNode(Pack<K, K, K>(), tree.sortedNodes.treeNodes[i])) constraints[i] = 0.f;
        prolonged = RandomValues(n, rng);
        start = RandomValues(n, rng);
        // init() takes no arguments, so the depth has to be in place first.
        F.depth = d;
        F.init();
        // This ties info to depth d and to the values of prolonged; changing either would require
        // filling it again.
        FEMTreeSolver::SetPointValuesFromProlongedSolution(tree, Pack<K, K, K>(), d, evaluator, prolonged.data(),
                                                           &info);
        weights.supportWeights = tree.initDenseNodeData(Pack<K, K, K>());
        const std::vector<float> s = RandomValues(n, rng);
        // The weight is at least 0.5, so no valid row loses its update: s = -0.4 gives 0.5 + 0.2 =
        // 0.7.
        for (size_t i = 0; i < n; i++) weights.supportWeights[i] = 0.5f + 0.5f * std::fabs(s[i]);
        weights.sorFunction = [](float support, float prolongation) { return support * prolongation; };
    }

    // The rows of the whole depth with the weighted reciprocal diagonal and the right-hand side.
    template <class W>
    void wholeDepth(FEMTreeSolver::SliceMatrix<Degree> &matrix, std::vector<float> &D, std::vector<float> &b,
                    const W &w)
    {
        typename System::Base::CCStencil ccStencil;
        typename System::Base::PCStencils pcStencils;
        F._setCenterStencil(ccStencil);
        F.setStencils(pcStencils);
        const int begin = tree._sNodesBegin(depth), end = tree._sNodesEnd(depth);
        // Rows without entries keep a reciprocal diagonal of 0, so a sweep adds nothing to their
        // nodes.
        D.assign(size_t(end - begin), 0.f);
        b.assign(size_t(end - begin), 0.f);
        // On return b holds the contribution of the prolonged solution, not yet the right-hand
        // side.
        FEMTreeSolver::GetSliceMatrixAndProlongationConstraints(tree, Pack<K, K, K>(), F, matrix, D.data(), evaluator,
                                                                depth, begin, end, prolonged.data(), b.data(),
                                                                ccStencil, pcStencils, std::make_tuple(&info));
        for (size_t i = 0; i < b.size(); i++)
        {
            // Moves the prolonged part to the right-hand side. b counts from the start of the
            // depth, while constraints is indexed by sorted position, hence the added begin.
            b[i] = constraints[size_t(begin) + i] - b[i];
            // Trivial weights leave the diagonal as it is. Otherwise the weight is folded into D,
            // so the sweep itself needs no separate factor.
            if constexpr (!std::is_same<W, TrivialSORWeights>::value)
                if (matrix.rowSize(i)) D[i] *= w(size_t(begin) + i);
        }
    }

    // Squared norms of b and of the residual over the whole depth, in double.
    static std::pair<double, double> Norms(const FEMTreeSolver::SliceMatrix<Degree> &matrix,
                                           const std::vector<float> &b, const float *x)
    {
        double bb = 0, rr = 0;
        for (size_t i = 0; i < matrix.rows(); i++)
        {
            // Row products and squares are computed in float and just the sums in double. The
            // comparison at 1e-9 needs this, because rounding the terms differently would show. x
            // must point to the first node of the depth, as the columns count from there.
            float p = 0.f;
            for (auto e = matrix.begin(i); e != matrix.end(i); e++) p += x[e->column] * e->value;
            bb += double(b[i] * b[i]);
            const float r = p - b[i];
            rr += double(r * r);
        }
        return {bb, rr};
    }

    // n Gauss-Seidel sweeps in block order on the whole-depth rows: per sweep, block after block in processing
    // order, each block's colour sets in turn, serially.
    template <class W> std::vector<float> blockSweeps(int n, bool forward, unsigned int blockSize, const W &w)
    {
        FEMTreeSolver::SliceMatrix<Degree> matrix;
        std::vector<float> D, b;
        wholeDepth(matrix, D, b, w);
        std::vector<float> x = start;
        const int begin = tree._sNodesBegin(depth);
        float *xd = x.data() + begin;
        const int sBegin = FEMSignature<K>::OffsetBegin(depth), sEnd = FEMSignature<K>::OffsetEnd(depth);
        std::vector<std::pair<int, int>> blocks;
        const int B = int(blockSize);
        // Integer division truncates towards zero, so a negative first slice needs its own
        // rounding down. For sBegin = -1 and B = 2 the result is -((1 + 1) / 2) = -1, whereas -1 /
        // 2 would give 0 and lose that slice. The end is rounded up, so that a partial last block
        // is kept.
        const int bBegin = sBegin >= 0 ? sBegin / B : -((-sBegin + B - 1) / B), bEnd = (sEnd + B - 1) / B;
        // Blocks are cut to the slices that exist. Block -1 of size 2 spans slices -2 and -1, and
        // with sBegin = -1 it keeps just -1. The end call takes the last slice itself, hence the -
        // 1.
        for (int k = bBegin; k < bEnd; k++)
            blocks.push_back({tree._sNodesBegin(depth, std::max(k * B, sBegin)),
                              tree._sNodesEnd(depth, std::min((k + 1) * B, sEnd) - 1)});
        // A forward sweep takes the blocks from the highest slices down and the colours in
        // ascending order; a backward sweep reverses both.
        if (forward) std::reverse(blocks.begin(), blocks.end());
        for (int sweep = 0; sweep < n; sweep++)
            for (const std::pair<int, int> &block : blocks)
            {
                std::vector<std::vector<size_t>> colors;
                // Colours are computed per block, so their indices count from block.first and are
                // shifted below to rows of the depth.
                FEMTreeSolver::SetMultiColorIndices(tree, Pack<K, K, K>(), block.first, block.second, colors);
                for (size_t c = 0; c < colors.size(); c++)
                {
                    const std::vector<size_t> &set = colors[forward ? c : colors.size() - 1 - c];
                    for (size_t j : set)
                    {
                        const size_t r = j + size_t(block.first - begin);
                        // v becomes the row's residual, diagonal included, and multiplying it by
                        // the reciprocal diagonal solves the row for its own unknown. With a
                        // diagonal of 4, D = 0.25 and a residual of 2, x grows by 0.5. The update
                        // is in place, so later rows already use it, which is why the order of
                        // blocks and colours affects the result.
                        float v = b[r];
                        for (auto e = matrix.begin(r); e != matrix.end(r); e++) v -= xd[e->column] * e->value;
                        xd[r] += v * D[r];
                    }
                }
            }
        return x;
    }
};

// An empty fixture; its type parameter carries the signature number as Value, and each typed test
// runs for 3, 4, 6 and 7.
template <typename S> class GaussSeidelTest : public ::testing::Test
{
};
using Signatures = ::testing::Types<Signature<3>, Signature<4>, Signature<6>, Signature<7>>;
TYPED_TEST_SUITE(GaussSeidelTest, Signatures);

// Goes through two depths, block sizes, sweep counts, directions, weightings and norm settings, 64
// solves per signature. The expected solution is computed before the norms loop because measuring
// must not change it.
TYPED_TEST(GaussSeidelTest, SlicedRelaxationIsBlockOrderedGaussSeidelOverTheWholeDepth)
{
    constexpr unsigned int K = TypeParam::Value;
    for (int d : {MaxDepth - 1, MaxDepth})
    {
        DepthSystem<K> system(TestTree(), d, 100 + unsigned(d));
        const int begin = TestTree()._sNodesBegin(d);
        for (unsigned int blockSize : {1u, 2u})
            for (int n : {1, 3})
                for (bool forward : {false, true})
                    for (bool weighted : {false, true})
                    {
                        const std::vector<float> expected =
                            weighted ? system.blockSweeps(n, forward, blockSize, system.weights)
                                     : system.blockSweeps(n, forward, blockSize, TrivialSORWeights());
                        for (bool norms : {false, true})
                        {
                            std::vector<float> x = system.start;
                            FEMTreeSolverStats stats;
                            // A squared norm cannot be -1, so a value that is still -1 shows that
                            // the solver did not write it.
                            stats.constraintNorm2 = stats.inResidualNorm2 = stats.outResidualNorm2 = -1;
                            int result;
                            // The two kinds of weights have different types, so they need two
                            // calls rather than one conditional argument.
                            if (weighted)
                                result = FEMTreeSolver::SolveSlicedSystemGS(
                                    TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                    system.prolonged.data(), system.constraints.data(), FEMTreeSolver::FloatProduct(),
                                    n, forward, blockSize, system.weights, stats, norms, std::make_tuple(&system.info));
                            else
                                result = FEMTreeSolver::SolveSlicedSystemGS(
                                    TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                    system.prolonged.data(), system.constraints.data(), FEMTreeSolver::FloatProduct(),
                                    n, forward, blockSize, TrivialSORWeights(), stats, norms,
                                    std::make_tuple(&system.info));
                            EXPECT_EQ(result, n);
                            // Exact equality requires the solver to do the same float operations
                            // in the same order as the reference.
                            ASSERT_EQ(x, expected)
                                << "depth " << d << " block " << blockSize << " sweeps " << n << " forward " << forward
                                << " weighted " << weighted << " norms " << norms;
                            if (!norms)
                            {
                                EXPECT_EQ(stats.inResidualNorm2, -1.);
                                continue;
                            }
                            FEMTreeSolver::SliceMatrix<FEMSignature<K>::Degree> matrix;
                            std::vector<float> D, b;
                            // Norms() uses the rows and b, which the weights do not affect, so
                            // trivial weights serve the weighted runs too.
                            system.wholeDepth(matrix, D, b, TrivialSORWeights());
                            const auto before = DepthSystem<K>::Norms(matrix, b, system.start.data() + begin);
                            const auto after = DepthSystem<K>::Norms(matrix, b, x.data() + begin);
                            // The solver may add up the terms in another order, so the norms are
                            // compared with a relative tolerance.
                            EXPECT_NEAR(stats.constraintNorm2, before.first, 1e-9 * before.first);
                            EXPECT_NEAR(stats.inResidualNorm2, before.second, 1e-9 * before.second);
                            EXPECT_NEAR(stats.outResidualNorm2, after.second, 1e-9 * after.second);
                            EXPECT_LT(stats.outResidualNorm2, stats.inResidualNorm2);
                        }
                    }
    }
}

// With threads, blocks far enough apart are relaxed together; how many depends on the block sizes, the thread count
// and the chunk size. Each pool setting of the table must still give the block-ordered sweeps exactly.
TYPED_TEST(GaussSeidelTest, ThreadedRelaxationIsBlockOrderedGaussSeidelForEveryGrouping)
{
    constexpr unsigned int K = TypeParam::Value;
    const int d = MaxDepth;
    DepthSystem<K> system(TestTree(), d, 91);
    struct Case
    {
        unsigned int threads;
        ThreadPool::ParallelType type;
        size_t chunk;
        bool norms;
    };
    // Chunks from 1 to 1000 with 2 to 7 threads vary how blocks are grouped, and both norm
    // settings occur, as measuring belongs to the same pass.
    const Case cases[] = {{2, ThreadPool::OPEN_MP, 1, false},
                          {4, ThreadPool::OPEN_MP, 2, true},
                          {4, ThreadPool::ASYNC, 8, false},
                          {7, ThreadPool::OPEN_MP, 32, true},
                          {3, ThreadPool::OPEN_MP, 1000, false}};
    for (unsigned int blockSize : {1u, 3u})
        for (int n : {2, 8})
            for (bool forward : {false, true})
            {
                // The reference does not depend on the pool settings, so one result serves the
                // five cases.
                const std::vector<float> expected = system.blockSweeps(n, forward, blockSize, system.weights);
                for (const Case &config : cases)
                {
                    PoolSettings settings(config.threads, config.type, ThreadPool::DYNAMIC, config.chunk);
                    std::vector<float> x = system.start;
                    FEMTreeSolverStats stats;
                    FEMTreeSolver::SolveSlicedSystemGS(
                        TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(), system.prolonged.data(),
                        system.constraints.data(), FEMTreeSolver::FloatProduct(), n, forward, blockSize, system.weights,
                        stats, config.norms, std::make_tuple(&system.info));
                    ASSERT_EQ(x, expected) << "block " << blockSize << " sweeps " << n << " forward " << forward
                                           << " threads " << config.threads << " chunk " << config.chunk;
                    if (config.norms)
                    {
                        EXPECT_LT(stats.outResidualNorm2, stats.inResidualNorm2);
                    }
                }
            }
}

TYPED_TEST(GaussSeidelTest, FullFormSharesTheFiguresAndReducesTheResidual)
{
    constexpr unsigned int K = TypeParam::Value;
    const int d = MaxDepth;
    DepthSystem<K> system(TestTree(), d, 7);
    // Runs n full sweeps from a fresh copy of the start vector, so the results for different n can
    // be compared directly.
    auto full = [&](int n, FEMTreeSolverStats &stats)
    {
        std::vector<float> x = system.start;
        FEMTreeSolver::SolveFullSystemGS(TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                         system.prolonged.data(), system.constraints.data(),
                                         FEMTreeSolver::FloatProduct(), n, true, TrivialSORWeights(), stats, true,
                                         std::make_tuple(&system.info));
        return x;
    };
    FEMTreeSolverStats zero, one, five, sliced;
    EXPECT_EQ(full(0, zero), system.start);
    EXPECT_EQ(full(-2, zero), system.start);
    // Nothing was relaxed, so the residual before and after is the same number, not merely close.
    EXPECT_EQ(zero.inResidualNorm2, zero.outResidualNorm2);
    full(1, one);
    full(5, five);
    EXPECT_LT(one.outResidualNorm2, one.inResidualNorm2);
    // Both runs start from the same vector, so more sweeps must leave the smaller residual.
    EXPECT_LT(five.outResidualNorm2, one.outResidualNorm2);

    std::vector<float> x = system.start;
    FEMTreeSolver::SolveSlicedSystemGS(TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                       system.prolonged.data(), system.constraints.data(),
                                       FEMTreeSolver::FloatProduct(), 1, true, 1u, TrivialSORWeights(), sliced, true,
                                       std::make_tuple(&system.info));
    // These two figures are measured on the start vector, so they do not depend on the order of
    // relaxation. The final residuals may differ and are not compared.
    EXPECT_NEAR(sliced.constraintNorm2, one.constraintNorm2, 1e-9 * one.constraintNorm2);
    EXPECT_NEAR(sliced.inResidualNorm2, one.inResidualNorm2, 1e-9 * one.inResidualNorm2);

    // Block size 0 is the full form.
    std::vector<float> y = system.start;
    FEMTreeSolverStats viaZero;
    FEMTreeSolver::SolveSlicedSystemGS(TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, y.data(),
                                       system.prolonged.data(), system.constraints.data(),
                                       FEMTreeSolver::FloatProduct(), 5, true, 0u, TrivialSORWeights(), viaZero, true,
                                       std::make_tuple(&system.info));
    // five is written again by this call with the same input, so the next line still compares like
    // with like.
    EXPECT_EQ(y, full(5, five));
    EXPECT_EQ(viaZero.outResidualNorm2, five.outResidualNorm2);
}

TYPED_TEST(GaussSeidelTest, NoSweepsMeasureOnlyAndPinnedNodesKeepTheirValues)
{
    constexpr unsigned int K = TypeParam::Value;
    const int d = MaxDepth - 1;
    // This test sets flags on nodes, so it builds its own tree instead of altering the shared one.
    std::unique_ptr<Tree> tree = MakeTree(MaxDepth, 1, 0.3, 31, Samples());
    DepthSystem<K> system(*tree, d, 3);
    // A sweep count of zero or less leaves the solution alone but still measures both norms.
    for (int n : {0, -1})
    {
        std::vector<float> x = system.start;
        FEMTreeSolverStats stats;
        FEMTreeSolver::SolveSlicedSystemGS(*tree, Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                           system.prolonged.data(), system.constraints.data(),
                                           FEMTreeSolver::FloatProduct(), n, false, 1u, system.weights, stats, true,
                                           std::make_tuple(&system.info));
        EXPECT_EQ(x, system.start);
        EXPECT_EQ(stats.inResidualNorm2, stats.outResidualNorm2);
        // Shows that the residual was really measured; two zeros would also pass the equality
        // above.
        EXPECT_GT(stats.inResidualNorm2, 0.);
    }

    // Dirichlet-supported nodes have no row and a zero reciprocal diagonal: sweeps leave them alone.
    std::vector<int> pinned;
    // Every fifth position is tried and pinned if its node holds a function. This happens after
    // the system was set up, so the solver has to read the flag at solve time.
    for (int i = tree->_sNodesBegin(d); i < tree->_sNodesEnd(d); i += 5)
        if (tree->_isValidFEMNode(Pack<K, K, K>(), tree->sortedNodes.treeNodes[i]))
        {
            tree->sortedNodes.treeNodes[i]->nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
            pinned.push_back(i);
        }
    // With no pinned nodes the check on their values would pass without testing anything.
    ASSERT_FALSE(pinned.empty());
    std::vector<float> x = system.start;
    FEMTreeSolverStats stats;
    FEMTreeSolver::SolveSlicedSystemGS(*tree, Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                       system.prolonged.data(), system.constraints.data(),
                                       FEMTreeSolver::FloatProduct(), 3, true, 1u, TrivialSORWeights(), stats, false,
                                       std::make_tuple(&system.info));
    for (int i : pinned) EXPECT_EQ(x[size_t(i)], system.start[size_t(i)]);
    // Counts the changed nodes, since a solver that did nothing would also keep the pinned values.
    size_t moved = 0;
    for (int i = tree->_sNodesBegin(d); i < tree->_sNodesEnd(d); i++) moved += x[size_t(i)] != system.start[size_t(i)];
    EXPECT_GT(moved, 0u);
}

TYPED_TEST(GaussSeidelTest, ThreadCountDoesNotChangeTheSweeps)
{
    constexpr unsigned int K = TypeParam::Value;
    const int d = MaxDepth;
    DepthSystem<K> system(TestTree(), d, 55);
    auto run = [&](FEMTreeSolverStats &stats)
    {
        std::vector<float> x = system.start;
        FEMTreeSolver::SolveSlicedSystemGS(TestTree(), Pack<K, K, K>(), system.F, system.evaluator, d, x.data(),
                                           system.prolonged.data(), system.constraints.data(),
                                           FEMTreeSolver::FloatProduct(), 2, true, 1u, system.weights, stats, true,
                                           std::make_tuple(&system.info));
        return x;
    };
    FEMTreeSolverStats serialStats;
    std::vector<float> serial;
    {
        PoolSettings settings(1, ThreadPool::NONE);
        serial = run(serialStats);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings settings(config.threads, config.type, config.schedule, 4);
        FEMTreeSolverStats stats;
        // The solution must be identical for any pool setting, while the norm gets a tolerance
        // because threads may add its parts in a different order.
        EXPECT_EQ(run(stats), serial);
        EXPECT_NEAR(stats.outResidualNorm2, serialStats.outResidualNorm2, 1e-9 * serialStats.outResidualNorm2);
    }
}
} // namespace
} // namespace Velmora
