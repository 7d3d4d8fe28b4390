// The conjugate-gradient solve of one depth and the regular multigrid of the base depth.
#include "SolverTestTrees.h"
#include "solver/FEMTreeCG.h"
#include "solver/RegularMultigrid.h"
#include "solver/RestrictConstraints.h"
#include "solver/SolveSystem.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Velmora
{
namespace
{
using namespace SolverTest;

template <typename S> class DepthSolverTest : public ::testing::Test
{
};
using Signatures = ::testing::Types<Signature<3>, Signature<4>, Signature<6>, Signature<8>>;
TYPED_TEST_SUITE(DepthSolverTest, Signatures);

template <unsigned int K> using System = FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>>;
template <unsigned int K>
using Evaluator =
    FEMIntegrator::PointEvaluator<Pack<K, K, K>,
                                  Pack<FEMSignature<K>::Degree, FEMSignature<K>::Degree, FEMSignature<K>::Degree>>;

// The squared residual of the rows of a depth's system matrix for the depth's coefficients. With `withMean` the
// rows with entries (the functions of the system) also hold the mean of those functions' coefficients, as the
// mean term of the conjugate-gradient solve adds it.
double Residual2(const SparseMatrix<float, int, 0> &M, const float *b, const float *x, bool withMean = false)
{
    double mean = 0;
    size_t n = 0;
    for (size_t i = 0; i < M.rows(); i++)
        if (M.rowSize(i)) n++, mean += x[i];
    if (n) mean /= double(n);
    double r2 = 0;
    for (size_t i = 0; i < M.rows(); i++)
    {
        double p = withMean && M.rowSize(i) ? mean : 0.;
        for (auto e = M.begin(i); e != M.end(i); e++) p += double(e->value) * x[e->column];
        r2 += (p - b[i]) * (p - b[i]);
    }
    return r2;
}

// The number of rows with entries.
size_t NonEmptyRows(const SparseMatrix<float, int, 0> &M)
{
    size_t n = 0;
    for (size_t i = 0; i < M.rows(); i++) n += M.rowSize(i) != 0;
    return n;
}

// The point interpolation of a solve: none, one that fixes the constant, or one that leaves it free.
enum class Interpolation
{
    None,
    FixesConstant,
    LeavesConstant
};

double Norm2(const float *b, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; i++) s += double(b[i]) * b[i];
    return s;
}

// Random constraints at the valid nodes, zero elsewhere.
template <unsigned int K> std::vector<float> Constraints(const Tree &tree, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::vector<float> b = RandomValues(size_t(tree.sortedNodes.size()), rng);
    tree._setFEMValidityFlags(Pack<K, K, K>());
    for (size_t i = 0; i < b.size(); i++)
        if (!tree._isValidFEMNode(Pack<K, K, K>(), tree.sortedNodes.treeNodes[i])) b[i] = 0.f;
    return b;
}

TYPED_TEST(DepthSolverTest, ConjugateGradientsSolveTheDepth)
{
    constexpr unsigned int K = TypeParam::Value;
    const std::vector<PointSample> samples = RandomSamples(60, 2);
    const std::unique_ptr<Tree> tree = MakeTree(4, 1, 0.3, 13, samples);
    TestInterpolationInfo info(*tree, samples, 1.f, true);
    const int d = 3;
    System<K> F({0.25, 1.});
    Evaluator<K> evaluator(4);
    const std::vector<float> b = Constraints<K>(*tree, 5);
    // The prolonged solution is zero, so the right-hand side is the constraints themselves.
    const std::vector<float> prolonged(b.size(), 0.f);
    FEMTreeSolver::SetPointValuesFromProlongedSolution(*tree, Pack<K, K, K>(), d, evaluator, prolonged.data(), &info);
    System<K> G({0.25, 1.});
    const SparseMatrix<float, int, 0> M =
        FEMTreeSystem::systemMatrix(*tree, Pack<K, K, K>(), G, d, std::make_tuple(&info));
    const int begin = tree->_sNodesBegin(d);
    size_t nonEmpty = 0;
    for (size_t i = 0; i < M.rows(); i++) nonEmpty += M.rowSize(i) != 0;

    F.depth = d;
    F.init();
    std::vector<float> x(b.size(), 0.f);
    FEMTreeSolverStats stats;
    const int iterations =
        FEMTreeSolver::SolveSystemCG(*tree, Pack<K, K, K>(), F, evaluator, d, x.data(), prolonged.data(), b.data(),
                                     FEMTreeSolver::FloatProduct(), 1000, stats, true, 1e-4, std::make_tuple(&info));
    EXPECT_GT(iterations, 0);
    EXPECT_LE(size_t(iterations), nonEmpty);
    const double r2 = Residual2(M, b.data() + begin, x.data() + begin);
    EXPECT_LT(r2, 1e-8 * Norm2(b.data() + begin, M.rows()));
    EXPECT_NEAR(stats.constraintNorm2, Norm2(b.data() + begin, M.rows()), 1e-6 * stats.constraintNorm2);
    EXPECT_NEAR(stats.inResidualNorm2, stats.constraintNorm2, 1e-6 * stats.constraintNorm2);
    EXPECT_LT(stats.outResidualNorm2, 1e-8 * stats.inResidualNorm2);
    // Only the depth's coefficients move.
    for (size_t i = 0; i < x.size(); i++)
        if (int(i) < begin || int(i) >= tree->_sNodesEnd(d))
        {
            EXPECT_EQ(x[i], 0.f);
        }

    // A warm start from the solution performs no iteration.
    const std::vector<float> solved = x;
    EXPECT_EQ(FEMTreeSolver::SolveSystemCG(*tree, Pack<K, K, K>(), F, evaluator, d, x.data(), prolonged.data(),
                                           b.data(), FEMTreeSolver::FloatProduct(), 1000, stats, false, 1.,
                                           std::make_tuple(&info)),
              0);
    EXPECT_EQ(x, solved);

    // No iteration for a limit of 0 or below; the figures are still measured.
    for (int limit : {0, -4})
    {
        std::vector<float> y(b.size(), 0.f);
        EXPECT_EQ(FEMTreeSolver::SolveSystemCG(*tree, Pack<K, K, K>(), F, evaluator, d, y.data(), prolonged.data(),
                                               b.data(), FEMTreeSolver::FloatProduct(), limit, stats, true, 1e-4,
                                               std::make_tuple(&info)),
                  0);
        EXPECT_EQ(y, std::vector<float>(b.size(), 0.f));
        EXPECT_EQ(stats.inResidualNorm2, stats.outResidualNorm2);
    }
}

TEST(DepthSolver, ConjugateGradientsAddTheMeanTermOnlyForACompleteSingularDepth)
{
    // Degree-1 free boundary, gradient term only, every function of depth 2 present: the operator leaves the
    // constant undetermined, and the mean term makes the system definite, unless an interpolation fixes the
    // constant. With the mean term the solve converges to (A + 1 1^T / n) x = b over the 125 functions; the
    // depth's other nodes (outside the unit cube) stay out of the mean.
    struct Case
    {
        const char *name;
        Interpolation interpolation;
        bool addsMean;
    };
    const Case cases[] = {
        {"no interpolation", Interpolation::None, true},
        {"interpolation fixing the constant", Interpolation::FixesConstant, false},
        {"interpolation leaving the constant", Interpolation::LeavesConstant, true},
    };
    const std::unique_ptr<Tree> tree = MakeTree(2, 2, 0., 1);
    const std::vector<PointSample> samples = RandomSamples(40, 6);
    const int d = 2;
    const std::vector<float> b = Constraints<3>(*tree, 9);
    const std::vector<float> prolonged(b.size(), 0.f);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        TestInterpolationInfo interpolation(*tree, samples, 1.f, c.interpolation == Interpolation::FixesConstant);
        const auto info = std::make_tuple(c.interpolation == Interpolation::None ? nullptr : &interpolation);
        System<3> F({0., 1.});
        Evaluator<3> evaluator(2);
        if (std::get<0>(info))
            FEMTreeSolver::SetPointValuesFromProlongedSolution(*tree, Pack<3, 3, 3>(), d, evaluator, prolonged.data(),
                                                               std::get<0>(info));
        F.depth = d;
        F.init();
        std::vector<float> x(b.size(), 0.f);
        FEMTreeSolverStats stats;
        FEMTreeSolver::SolveSystemCG(*tree, Pack<3, 3, 3>(), F, evaluator, d, x.data(), prolonged.data(), b.data(),
                                     FEMTreeSolver::FloatProduct(), 500, stats, true, 1e-5, info);
        System<3> G({0., 1.});
        const SparseMatrix<float, int, 0> M = FEMTreeSystem::systemMatrix(*tree, Pack<3, 3, 3>(), G, d, info);
        const int begin = tree->_sNodesBegin(d);
        ASSERT_EQ(NonEmptyRows(M), 125u);
        ASSERT_GT(M.rows(), 125u);
        for (size_t i = 0; i < M.rows(); i++)
            if (!M.rowSize(i))
            {
                EXPECT_EQ(x[size_t(begin) + i], 0.f);
            }
        EXPECT_LT(Residual2(M, b.data() + begin, x.data() + begin, c.addsMean),
                  1e-8 * Norm2(b.data() + begin, M.rows()));
    }
}

// The energy functional 1/2 x^T M x - b^T x of a depth's system.
double Energy(const SparseMatrix<float, int, 0> &M, const float *b, const float *x)
{
    double J = 0;
    for (size_t i = 0; i < M.rows(); i++)
    {
        double p = 0;
        for (auto e = M.begin(i); e != M.end(i); e++) p += double(e->value) * x[e->column];
        J += 0.5 * p * x[i] - double(b[i]) * x[i];
    }
    return J;
}

TYPED_TEST(DepthSolverTest, RegularMultigridMatchesATightConjugateGradientSolve)
{
    constexpr unsigned int K = TypeParam::Value;
    const std::vector<PointSample> samples = RandomSamples(60, 4);
    const std::unique_ptr<Tree> tree = MakeTree(3, 3, 0., 3, samples);
    TestInterpolationInfo info(*tree, samples, 1.f, true);
    const int b = tree->baseDepth;
    const std::vector<float> constraints = Constraints<K>(*tree, 8);
    System<K> G({0.25, 1.});
    const SparseMatrix<float, int, 0> M =
        FEMTreeSystem::systemMatrix(*tree, Pack<K, K, K>(), G, b, std::make_tuple(&info));
    const int begin = tree->_sNodesBegin(b);
    const float *rhs = constraints.data() + begin;

    // The reference: conjugate gradients on the base depth's matrix to a tight tolerance.
    std::vector<float> reference(M.rows(), 0.f);
    SolveCG(SPDFunctor<float, const MatrixEntry<float, int> *>(M, false), M.rows(), rhs, 4000, reference.data(), 1e-6,
            FEMTreeSolver::FloatProduct());
    const double Jmin = Energy(M, rhs, reference.data());
    ASSERT_LT(Jmin, 0.);

    System<K> F({0.25, 1.});
    Evaluator<K> evaluator(b);
    std::vector<float> x(constraints.size(), 0.f);
    FEMTreeSolverStats stats;
    // The energy falls with every V-cycle and reaches the minimum.
    double last = 0;
    for (int cycles : {1, 2, 3, 12})
    {
        std::fill(x.begin(), x.end(), 0.f);
        FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, b, x.data(), constraints.data(),
                                      FEMTreeSolver::FloatProduct(), cycles, 2, stats, true, 1e-6,
                                      std::make_tuple(&info));
        const double J = Energy(M, rhs, x.data() + begin);
        EXPECT_LT(J, last) << cycles;
        last = J;
        EXPECT_LT(stats.outResidualNorm2, stats.inResidualNorm2);
    }
    // The free degree-2 functions centred outside the unit cube barely touch it, which makes that system badly
    // conditioned and its convergence slow.
    const double tolerance = K == 6 ? 0.1 : 1e-5;
    EXPECT_LT(last - Jmin, tolerance * std::fabs(Jmin));
    if (K != 6)
    {
        EXPECT_LT(stats.outResidualNorm2, 1e-6 * stats.inResidualNorm2);
    }
    EXPECT_NEAR(stats.constraintNorm2, Norm2(rhs, M.rows()), 1e-6 * stats.constraintNorm2);
    EXPECT_NEAR(stats.inResidualNorm2, stats.constraintNorm2, 1e-6 * stats.constraintNorm2);
    for (size_t i = 0; i < x.size(); i++)
        if (int(i) < begin || int(i) >= tree->_sNodesEnd(b))
        {
            EXPECT_EQ(x[i], 0.f);
        }
}

TYPED_TEST(DepthSolverTest, RegularMultigridEdgeCases)
{
    constexpr unsigned int K = TypeParam::Value;
    const std::unique_ptr<Tree> tree = MakeTree(3, 2, 0.2, 6);
    const std::vector<float> constraints = Constraints<K>(*tree, 1);
    System<K> F({0.25, 1.});
    Evaluator<K> evaluator(3);
    auto info = std::make_tuple(static_cast<TestInterpolationInfo *>(nullptr));
    std::vector<float> x(constraints.size(), 0.f);
    FEMTreeSolverStats stats;

    try
    {
        FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, 3, x.data(), constraints.data(),
                                      FEMTreeSolver::FloatProduct(), 1, 1, stats, false, 1e-6, info);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Regular MG depth cannot exceed base depth: 3 <= 2"), std::string::npos)
            << e.what();
    }

    // No V-cycle: nothing changes, the figures before and after agree; without norms they keep their values.
    stats.constraintNorm2 = -1;
    FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, 2, x.data(), constraints.data(),
                                  FEMTreeSolver::FloatProduct(), 0, 3, stats, false, 1e-6, info);
    EXPECT_EQ(stats.constraintNorm2, -1.);
    EXPECT_EQ(x, std::vector<float>(x.size(), 0.f));
    FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, 2, x.data(), constraints.data(),
                                  FEMTreeSolver::FloatProduct(), -1, 3, stats, true, 1e-6, info);
    EXPECT_NEAR(stats.inResidualNorm2, stats.outResidualNorm2, 1e-9 * stats.inResidualNorm2);

    // Without smoothing the coarse corrections alone lower the energy; so does smoothing only up to depth 1. (The
    // degree-1 Dirichlet depth 0 has no function, so without smoothing nothing moves there.)
    System<K> G({0.25, 1.});
    const SparseMatrix<float, int, 0> M = FEMTreeSystem::systemMatrix(*tree, Pack<K, K, K>(), G, 2, info);
    const int begin = tree->_sNodesBegin(2);
    for (int depth : {2, 1})
    {
        std::fill(x.begin(), x.end(), 0.f);
        FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, depth, x.data(), constraints.data(),
                                      FEMTreeSolver::FloatProduct(), 2, depth == 2 ? 0 : 2, stats, true, 1e-6, info);
        const double J = Energy(M, constraints.data() + begin, x.data() + begin);
        if (depth == 2 && FEMFunctionsPerAxis(K, 0) == 0)
        {
            EXPECT_EQ(J, 0.);
        }
        else
        {
            EXPECT_LT(J, 0.) << depth;
        }
    }

    // One thread and many agree up to the order of the inner products.
    std::vector<float> serial(x.size(), 0.f);
    {
        PoolSettings settings(1, ThreadPool::NONE);
        FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, 2, serial.data(), constraints.data(),
                                      FEMTreeSolver::FloatProduct(), 3, 2, stats, false, 1e-6, info);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings settings(config.threads, config.type, config.schedule, 3);
        std::vector<float> y(x.size(), 0.f);
        FEMTreeSolver::SolveRegularMG(*tree, Pack<K, K, K>(), F, evaluator, 2, y.data(), constraints.data(),
                                      FEMTreeSolver::FloatProduct(), 3, 2, stats, false, 1e-6, info);
        for (size_t i = 0; i < y.size(); i++) ASSERT_NEAR(y[i], serial[i], 1e-4 * (1 + std::fabs(serial[i]))) << i;
    }
}

// One regular multigrid at base depth 0 with the system of zero-order weight `zeroOrderWeight` and the gradient
// term: one conjugate-gradient solve of depth 0 that is exact, of depth 0's matrix plus, where `addsMean`, the mean
// of the coefficients of the depth's functions.
template <unsigned int K>
void ExpectBaseDepthZeroSolve(const Tree &tree, double zeroOrderWeight, TestInterpolationInfo *interpolation,
                              bool addsMean)
{
    const std::vector<float> constraints = Constraints<K>(tree, 3);
    auto info = std::make_tuple(interpolation);
    System<K> F({zeroOrderWeight, 1.});
    Evaluator<K> evaluator(0);
    std::vector<float> x(constraints.size(), 0.f);
    FEMTreeSolverStats stats;
    FEMTreeSolver::SolveRegularMG(tree, Pack<K, K, K>(), F, evaluator, 0, x.data(), constraints.data(),
                                  FEMTreeSolver::FloatProduct(), 1, 5, stats, true, 1e-7, info);
    if (!addsMean)
    {
        EXPECT_LT(stats.outResidualNorm2, 1e-8 * stats.inResidualNorm2);
    }

    System<K> G({zeroOrderWeight, 1.});
    const SparseMatrix<float, int, 0> M = FEMTreeSystem::systemMatrix(tree, Pack<K, K, K>(), G, 0, info);
    const size_t begin = size_t(tree._sNodesBegin(0)), functions = FEMFunctionsPerAxis(K, 0);
    ASSERT_EQ(NonEmptyRows(M), functions * functions * functions);
    EXPECT_LT(Residual2(M, constraints.data() + begin, x.data() + begin, addsMean),
              1e-8 * Norm2(constraints.data() + begin, M.rows()));
}

// At base depth 0 the regular multigrid is one conjugate-gradient solve of depth 0 (27 functions of the free
// degree-2 signature, 8 of the free degree-1 one; with at most that many iterations it is exact). It adds the mean
// term exactly when nothing fixes the constant: no zero-order term and no interpolation that fixes it.
TEST(DepthSolver, RegularMultigridAtBaseDepthZeroIsOneConjugateGradientSolve)
{
    struct Case
    {
        const char *name;
        unsigned int signature;
        double zeroOrderWeight;
        Interpolation interpolation;
        bool addsMean;
    };
    const Case cases[] = {
        {"free degree 2, zero-order term", 6, 0.25, Interpolation::None, false},
        {"free degree 1, zero-order term", 3, 0.25, Interpolation::None, false},
        {"free degree 1, gradient term only", 3, 0., Interpolation::None, true},
        {"free degree 1, gradient term, interpolation fixing the constant", 3, 0., Interpolation::FixesConstant, false},
        {"free degree 1, gradient term, interpolation leaving the constant", 3, 0., Interpolation::LeavesConstant,
         true},
    };
    const std::unique_ptr<Tree> tree = MakeTree(2, 0, 0.5, 2);
    const std::vector<PointSample> samples = RandomSamples(40, 6);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        TestInterpolationInfo interpolation(*tree, samples, 1.f, c.interpolation == Interpolation::FixesConstant);
        TestInterpolationInfo *info = c.interpolation == Interpolation::None ? nullptr : &interpolation;
        if (c.signature == 6)
            ExpectBaseDepthZeroSolve<6>(*tree, c.zeroOrderWeight, info, c.addsMean);
        else
            ExpectBaseDepthZeroSolve<3>(*tree, c.zeroOrderWeight, info, c.addsMean);
    }
}
} // namespace
} // namespace Velmora
