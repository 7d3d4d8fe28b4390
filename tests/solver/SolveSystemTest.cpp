// The multigrid solve driver against the dense hierarchical system, its schedules, reports and checks.
#include "SolverTestTrees.h"
#include "solver/SolveSystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

namespace Velmora
{
namespace
{
using namespace SolverTest;

constexpr int MaxDepth = 4, BaseDepth = 2;

// A manufactured hierarchical system: coefficients x* on the depths from the base depth up, and constraints
// b = A x* of the dense model, so that the exact solution's function is known.
template <unsigned int K> struct Manufactured
{
    using Data = DenseNodeData<float, Pack<K, K, K>>;
    std::vector<PointSample> samples;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<TestInterpolationInfo> info;
    std::unique_ptr<DenseModel<K>> model;
    std::vector<double> xStar;
    Data constraints;

    int maxDepth, baseDepth;

    // An adaptive tree of depth 4 over base depth 2 by default; a probability of 1 refines the unit cube
    // completely.
    explicit Manufactured(unsigned int seed, bool screening = true, int depth = MaxDepth, int base = BaseDepth,
                          double probability = 0.3)
        : maxDepth(depth), baseDepth(base)
    {
        if (screening) samples = RandomSamples(80, seed);
        tree = MakeTree(depth, base, probability, seed, samples);
        info.reset(new TestInterpolationInfo(*tree, samples, 2.f, true));
        model.reset(new DenseModel<K>(*tree, {0.25, 1.}, base, samples, 2.f));
        std::mt19937 rng(seed);
        const std::vector<float> values = RandomValues(size_t(tree->sortedNodes.size()), rng);
        xStar.assign(values.size(), 0.);
        for (size_t i = 0; i < values.size(); i++)
            if (model->inModel(i)) xStar[i] = values[i];
        const std::vector<double> b = model->apply(xStar);
        constraints = tree->initDenseNodeData(Pack<K, K, K>());
        for (size_t i = 0; i < b.size(); i++) constraints[i] = float(b[i]);
    }

    // As the program passes it: a pointer to the interface, so that the solve is the library's instance.
    Tree::InterpolationInfo<float, 0> *interpolation() { return samples.empty() ? nullptr : info.get(); }

    Data solve(const FEMTreeSolverInfo &settings) { return solve(settings, baseDepth, maxDepth); }
    Data solve(const FEMTreeSolverInfo &settings, int minSolveDepth, int maxSolveDepth)
    {
        FEMIntegrator::System<Pack<K, K, K>, Pack<1, 1, 1>> F({0.25, 1.});
        return FEMTreeSolver::SolveSystem(*tree, Pack<K, K, K>(), F, constraints, minSolveDepth, maxSolveDepth,
                                          settings, std::make_tuple(interpolation()));
    }

    // The energy of the error relative to the energy of the exact solution.
    double error(const Data &x) const
    {
        std::vector<double> e(xStar.size());
        for (size_t i = 0; i < e.size(); i++) e[i] = (model->inModel(i) ? double(x[i]) : 0.) - xStar[i];
        return model->energy(e) / model->energy(xStar);
    }
};

// Relaxes every depth going down and going up, several cycles.
FEMTreeSolverInfo ConvergingSettings(int cycles)
{
    FEMTreeSolverInfo settings;
    settings.cascadic = false;
    settings.cycles = cycles;
    settings.iters = 4;
    settings.baseVCycles = 3;
    settings.cgAccuracy = 1e-5;
    return settings;
}

template <typename S> class SolveSystemTest : public ::testing::Test
{
};
using Signatures = ::testing::Types<Signature<3>, Signature<4>, Signature<6>, Signature<7>, Signature<8>>;
TYPED_TEST_SUITE(SolveSystemTest, Signatures);

TYPED_TEST(SolveSystemTest, CyclesConvergeToTheSolutionOfTheWholeHierarchicalSystem)
{
    constexpr unsigned int K = TypeParam::Value;
    // Over a completely refined unit cube the cycles reach the exact solution of the dense system. (The free
    // degree-2 functions centred outside the unit cube barely touch it, which slows that signature down.)
    Manufactured<K> complete(20 + K, true, 3, 1, 1.);
    const double tolerance = K == 6 ? 1e-3 : 1e-7;
    EXPECT_LT(complete.error(complete.solve(ConvergingSettings(16))), tolerance);
    // The same with conjugate gradients at every depth above the base depth, and with the V-cycle schedule.
    FEMTreeSolverInfo cg = ConvergingSettings(16);
    cg.cgDepth = 3;
    cg.iters = 40;
    EXPECT_LT(complete.error(complete.solve(cg)), tolerance);
    FEMTreeSolverInfo v = ConvergingSettings(16);
    v.vCycle = true;
    EXPECT_LT(complete.error(complete.solve(v)), tolerance);

    // Over an adaptive tree the error falls with every further cycle.
    Manufactured<K> adaptive(40 + K, true, 3, 1, 0.4);
    double last = adaptive.error(adaptive.solve(ConvergingSettings(1)));
    EXPECT_LT(last, 0.1);
    for (int cycles : {2, 4})
    {
        const double error = adaptive.error(adaptive.solve(ConvergingSettings(cycles)));
        EXPECT_LT(error, 0.9 * last) << cycles;
        last = error;
    }
}

TYPED_TEST(SolveSystemTest, OneThreadAndManyAgree)
{
    constexpr unsigned int K = TypeParam::Value;
    Manufactured<K> system(60 + K, true, 3, 1, 0.4);
    FEMTreeSolverInfo settings = ConvergingSettings(3);
    typename Manufactured<K>::Data serial;
    {
        PoolSettings pool(1, ThreadPool::NONE);
        serial = system.solve(settings);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 3);
        const auto threaded = system.solve(settings);
        ASSERT_EQ(threaded.size(), serial.size());
        // Only the order of the reductions and of the atomic additions differs. The coefficients of all depths
        // together are not unique (coarse and fine functions can describe the same function), so the two results
        // are compared as functions: by the energy of their difference.
        std::vector<double> difference(serial.size());
        for (size_t i = 0; i < serial.size(); i++)
            difference[i] = system.model->inModel(i) ? double(threaded[i]) - double(serial[i]) : 0.;
        EXPECT_LT(system.model->energy(difference), 1e-8 * system.model->energy(system.xStar))
            << config.threads << " threads";
    }
}

TEST(SolveSystem, ContinuingFromAGivenSolutionIsTheNextCycle)
{
    Manufactured<3> system(5);
    PoolSettings pool(1, ThreadPool::NONE);
    const auto two = system.solve(ConvergingSettings(2));
    FEMTreeSolverInfo first = ConvergingSettings(1);
    auto x = system.solve(first);
    first.clearSolution = false;
    FEMIntegrator::System<Pack<3, 3, 3>, Pack<1, 1, 1>> F({0.25, 1.});
    FEMTreeSolver::SolveSystem(*system.tree, Pack<3, 3, 3>(), F, system.constraints, x, FEMTreeSolver::FloatProduct(),
                               BaseDepth, MaxDepth, first, std::make_tuple(system.interpolation()));
    ASSERT_EQ(x.size(), two.size());
    for (size_t i = 0; i < x.size(); i++) ASSERT_FLOAT_EQ(x[i], two[i]) << i;
}

TEST(SolveSystem, TheReconstructorsSingleCascadicPassImprovesEveryDepthInOrder)
{
    Manufactured<6> system(7);
    FEMTreeSolverInfo settings;
    settings.iters = 8;
    settings.cgAccuracy = 1e-3;
    settings.verbose = true;
    settings.showResidual = true;
    testing::internal::CaptureStdout();
    const auto x = system.solve(settings);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(system.error(x), 0.5);
    // One block per depth from the base depth up, all in cycle 0; the base depth's residual line names the
    // multigrid, the others Gauss-Seidel indented by two blanks per depth above the base.
    const std::regex header("Cycle\\[(\\d+)\\] Depth\\[(\\d+)/(\\d+)\\]:\\t");
    std::vector<int> depths;
    for (std::sregex_iterator it(out.begin(), out.end(), header), end; it != end; ++it)
    {
        EXPECT_EQ((*it)[1], "0");
        EXPECT_EQ((*it)[3], "4");
        depths.push_back(std::stoi((*it)[2]));
    }
    EXPECT_EQ(depths, (std::vector<int>{2, 3, 4}));
    EXPECT_NE(out.find("\nMG x 1: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n      GS: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n        GS: "), std::string::npos) << out;
    EXPECT_NE(out.find("Nodes: "), std::string::npos);
}

// The depths in the order the report shows them.
std::vector<int> VisitedDepths(const std::string &out)
{
    const std::regex header("Depth\\[(\\d+)/\\d+\\]");
    std::vector<int> depths;
    for (std::sregex_iterator it(out.begin(), out.end(), header), end; it != end; ++it)
        depths.push_back(std::stoi((*it)[1]));
    return depths;
}

TEST(SolveSystem, SchedulesVisitTheDepthsInTheirOrder)
{
    Manufactured<3> system(9, false);
    FEMTreeSolverInfo settings;
    settings.verbose = true;
    settings.cascadic = false;
    settings.showResidual = true;

    testing::internal::CaptureStdout();
    system.solve(settings);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(VisitedDepths(out), (std::vector<int>{4, 3, 2, 2, 3, 4}));
    // The descending visit of the base depth prints no residual line.
    size_t mg = 0;
    for (size_t at = out.find("MG x "); at != std::string::npos; at = out.find("MG x ", at + 1)) mg++;
    EXPECT_EQ(mg, 1u);

    settings.vCycle = true;
    settings.showResidual = false;
    testing::internal::CaptureStdout();
    system.solve(settings);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(VisitedDepths(out), (std::vector<int>{4, 3, 2, 2, 3, 3, 2, 2, 2, 2, 3, 3, 2, 2, 3, 4}));
}

TEST(SolveSystem, ResidualTableRowsShrinkFromCycleToCycle)
{
    Manufactured<3> system(11);
    FEMTreeSolverInfo settings = ConvergingSettings(2);
    settings.residualTable = 2;
    testing::internal::CaptureStdout();
    system.solve(settings);
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line;
    std::vector<std::vector<double>> rows;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string number;
        std::getline(fields, number, '\t');
        EXPECT_EQ(number, rows.empty() ? "  1" : "  2");
        std::vector<double> values;
        for (std::string v; std::getline(fields, v, '\t');) values.push_back(std::stod(v));
        EXPECT_EQ(values.size(), size_t(MaxDepth - BaseDepth + 1));
        rows.push_back(values);
    }
    ASSERT_EQ(rows.size(), 2u);
    for (size_t d = 0; d < rows[0].size(); d++)
    {
        EXPECT_GT(rows[0][d], 0.);
        EXPECT_LT(rows[1][d], rows[0][d]) << d;
    }

    // One row after the last cycle only.
    settings.residualTable = 1;
    testing::internal::CaptureStdout();
    system.solve(settings);
    const std::string last = testing::internal::GetCapturedStdout();
    EXPECT_EQ(last.rfind("  2\t", 0), 0u) << last;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

TEST(SolveSystem, DepthChecksWarnClampOrReturn)
{
    Manufactured<3> system(13, false);
    FEMTreeSolverInfo settings;
    PoolSettings pool(1, ThreadPool::NONE);
    testing::internal::CaptureStderr();
    const auto deep = system.solve(settings, BaseDepth, 10);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Solver depth should not exceed maximum depth: 10 <= 4"), std::string::npos) << err;
    EXPECT_EQ(deep.size(), size_t(system.tree->sortedNodes.size()));
    EXPECT_LT(system.error(deep), 1.);

    testing::internal::CaptureStderr();
    const auto shallow = system.solve(settings, 0, MaxDepth);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Minimum solver depth should not be smaller than base solver depth: 0 >= 2"), std::string::npos)
        << err;
    for (size_t i = 0; i < shallow.size(); i++) ASSERT_EQ(shallow[i], deep[i]);

    // A minimum above the maximum returns at once: the empty result stays empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(system.solve(settings, 4, 3).size(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Both depths below the base depth: only the base depth is visited, smoothed up to the maximum depth given.
    testing::internal::CaptureStderr();
    const auto below = system.solve(settings, 0, 1);
    testing::internal::GetCapturedStderr();
    for (int i = 0; i < system.tree->_sNodesEnd(MaxDepth); i++)
    {
        const int d = system.tree->_localDepth(system.tree->sortedNodes.treeNodes[i]);
        if (d != BaseDepth)
        {
            ASSERT_EQ(below[i], 0.f) << i;
        }
    }
}

TEST(SolveSystem, AKeptSolutionMustCoverTheTree)
{
    Manufactured<3> system(15, false);
    FEMTreeSolverInfo settings;
    settings.clearSolution = false;
    const size_t n = size_t(system.tree->sortedNodes.size());
    DenseNodeData<float, Pack<3, 3, 3>> x(n - 1);
    FEMIntegrator::System<Pack<3, 3, 3>, Pack<1, 1, 1>> F({0.25, 1.});
    try
    {
        FEMTreeSolver::SolveSystem(*system.tree, Pack<3, 3, 3>(), F, system.constraints, x,
                                   FEMTreeSolver::FloatProduct(), BaseDepth, MaxDepth, settings,
                                   std::make_tuple(system.interpolation()));
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        // Raised in the name of the solve, not of its internal driver.
        std::ostringstream expected;
        expected << "\n"
                 << std::string(12, ' ') << "Velmora::FEMTreeSolver::SolveSystem\n"
                 << std::string(12, ' ') << "Solution is the wrong size: " << n - 1 << " != " << n;
        EXPECT_NE(std::string(e.what()).find(expected.str()), std::string::npos) << e.what();
    }
    EXPECT_EQ(x.size(), n - 1);
}

TEST(SolveSystem, BaseVCyclesAndRelaxationWeightsReachTheirDepths)
{
    Manufactured<4> system(17);
    // No V-cycle: the base depth is not solved.
    FEMTreeSolverInfo settings;
    settings.baseVCycles = 0;
    settings.iters = 3;
    auto x = system.solve(settings);
    size_t moved = 0;
    for (int i = system.tree->_sNodesBegin(BaseDepth); i < system.tree->_sNodesEnd(BaseDepth); i++)
        ASSERT_EQ(x[i], 0.f);
    for (int i = system.tree->_sNodesBegin(MaxDepth); i < system.tree->_sNodesEnd(MaxDepth); i++) moved += x[i] != 0.f;
    EXPECT_GT(moved, 0u);

    // A zero weight on the ascending leg freezes every Gauss-Seidel depth; the base depth is still solved. The
    // support and prolongation weights are computed and handed to the function.
    settings = FEMTreeSolverInfo();
    settings.useSupportWeights = settings.useProlongationWeights = true;
    int calls = 0;
    settings.sorProlongationFunction = [&](float support, float prolongation)
    {
        calls++;
        EXPECT_GE(support, 0.f);
        EXPECT_LE(support, 1.f);
        EXPECT_GE(prolongation, 0.f);
        EXPECT_LE(prolongation, 1.f);
        return 0.f;
    };
    x = system.solve(settings);
    EXPECT_GT(calls, 0);
    moved = 0;
    for (int i = system.tree->_sNodesBegin(BaseDepth); i < system.tree->_sNodesEnd(MaxDepth); i++)
    {
        const int d = system.tree->_localDepth(system.tree->sortedNodes.treeNodes[i]);
        if (d > BaseDepth)
        {
            ASSERT_EQ(x[i], 0.f) << i;
        }
        if (d == BaseDepth) moved += x[i] != 0.f;
    }
    EXPECT_GT(moved, 0u);
}
} // namespace
} // namespace Velmora
