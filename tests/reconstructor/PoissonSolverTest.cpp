#include "OrientedSampleStreams.h"
#include "evaluation/PointEvaluation.h"
#include "reconstructor/PoissonSolver.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using ReconstructorTest::P;
using ReconstructorTest::VectorSampleStream;
using TestSupport::PoolSettings;
using Params = Reconstructor::Poisson::SolutionParameters<float>;
template <unsigned int S, typename... Aux>
using Solver = Reconstructor::Poisson::Solver<float, 3, Pack<S, S, S>, Aux...>;

// The program's defaults at depth 5.
Params DefaultParams()
{
    Params p;
    p.depth = 5;
    p.fullDepth = 5;
    p.scale = 1.1f;
    p.samplesPerNode = 1.5f;
    p.cgAccuracy = 1e-3f;
    p.pullFactor = 32.f;
    p.baseVCycles = 1;
    p.iters = 8;
    p.alignDir = 2;
    p.pointWeight = 4.f;
    p.dirichletErode = true;
    return p;
}

// Samples of the sphere of radius `radius` around `center`, outward unit normals times `normalScale`.
template <typename... Aux>
void AddSphere(VectorSampleStream<Aux...> &stream, size_t count, P center, float radius, unsigned int seed,
               const Aux &...aux)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.f, 1.f);
    for (size_t i = 0; i < count; i++)
    {
        P n(normal(rng), normal(rng), normal(rng));
        n /= std::sqrt(P::SquareNorm(n));
        stream.samples.emplace_back(center + n * radius, n, aux...);
    }
}

// The solution minus the iso-value at a model point, through the implicit function's own transform.
template <unsigned int S, typename Implicit> float Offset(const Implicit &implicit, const P &model)
{
    FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<S, S, S>> evaluator(&implicit.tree, implicit.solution, 1);
    return evaluator.values(implicit.unitCubeToModel.inverse() * model, 0) - implicit.isoValue;
}

TEST(PoissonSolver, SphereSamplesGiveAnIndicatorThatChangesSideOnTheSphere)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> stream;
    const P center(3, -1, 2);
    AddSphere(stream, 4000, center, 2.f, 1);
    std::unique_ptr<Solver<6>::Implicit> implicit(Solver<6>::Solve(stream, DefaultParams(), nullptr));
    // The stream is left at its start.
    EXPECT_EQ(stream.cursor, 0u);
    // The unit cube spans the samples' box enlarged by 1.1: its centre is the sphere's centre.
    const P middle = implicit->unitCubeToModel * P(0.5f, 0.5f, 0.5f);
    EXPECT_LT(std::sqrt(P::SquareNorm(middle - center)), 0.01f);
    EXPECT_EQ(implicit->tree.maxDepth, 5);
    EXPECT_TRUE(std::isfinite(implicit->isoValue));
    EXPECT_EQ(implicit->solution.size(), static_cast<size_t>(implicit->tree.sortedNodes.size()));
    EXPECT_NE(implicit->density, nullptr);
    EXPECT_EQ(implicit->auxData, nullptr);
    // One side inside, the other outside, the iso-value in between on the sphere.
    const float inside = Offset<6>(*implicit, center + P(0.3f, -0.2f, 0.1f));
    const float outside = Offset<6>(*implicit, center + P(2.15f, 0.f, 0.f));
    EXPECT_LT(inside * outside, 0.f) << inside << " " << outside;
    for (const P &d : {P(1, 0, 0), P(0, -1, 0), P(0.6f, 0.f, 0.8f)})
        EXPECT_LT(std::abs(Offset<6>(*implicit, center + d * 2.f)), 0.1f * std::abs(inside - outside));
}

TEST(PoissonSolver, WithoutScaleTheSamplesAreInTheUnitCubeAndOthersAreDropped)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> stream;
    AddSphere(stream, 3000, P(0.5f, 0.5f, 0.5f), 0.3f, 2);
    AddSphere(stream, 500, P(2.f, 0.5f, 0.5f), 0.3f, 3);
    Params params = DefaultParams();
    params.scale = 0;
    params.verbose = true;
    testing::internal::CaptureStdout();
    std::unique_ptr<Solver<3>::Implicit> implicit(Solver<3>::Solve(stream, params, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    for (unsigned int i = 0; i < 16; i++) EXPECT_EQ(implicit->unitCubeToModel.coords[i], i % 5 == 0 ? 1.f : 0.f);
    EXPECT_NE(out.find("Input Points / Samples: 3000 / "), std::string::npos) << out;
    for (const char *label : {"#   Got kernel density: ", "#Initialized point interpolation constraints: ",
                              "#Set point constraints: ", "Iso-Value: "})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    EXPECT_EQ(out.find("#         Got aux data: "), std::string::npos);
    EXPECT_EQ(out.find("Initialized envelope constraints"), std::string::npos);
}

TEST(PoissonSolver, QuietRunPrintsNothingAndNegativeValueWeightWarns)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> stream;
    AddSphere(stream, 1500, P(0, 0, 0), 1.f, 4);
    Params params = DefaultParams();
    params.depth = 4;
    params.fullDepth = 4;
    params.valueInterpolationWeight = -1;
    params.pointWeight = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::unique_ptr<Solver<8>::Implicit> implicit(Solver<8>::Solve(stream, params, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Negative value interpolation weight clamped to zero"), std::string::npos) << err;
    EXPECT_TRUE(std::isfinite(implicit->isoValue));
}

TEST(PoissonSolver, ColourSamplesGiveAnExtraDataFieldOfTheirColours)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<P> stream;
    AddSphere(stream, 3000, P(0, 0, 0), 1.f, 5, P(10, 20, 30));
    std::unique_ptr<Solver<5, P>::Implicit> implicit(Solver<5, P>::Solve(stream, DefaultParams(), P(), nullptr));
    ASSERT_NE(implicit->auxData, nullptr);
    ASSERT_GT(implicit->auxData->size(), 0u);
    // Every entry's value is the one colour of all samples.
    for (size_t i = 0; i < implicit->auxData->size(); i++)
    {
        const auto &entry = implicit->auxData->data(i);
        if (entry.weight == 0) continue;
        const P colour = entry.value().template get<0>();
        EXPECT_NEAR(colour[0], 10.f, 1e-3f);
        EXPECT_NEAR(colour[2], 30.f, 1e-3f);
    }
}

TEST(PoissonSolver, ValuesOfDifferentDimensionsFailWithoutLeaking)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<Point<float>> stream;
    AddSphere(stream, 200, P(0, 0, 0), 1.f, 6, Point<float>(2));
    AddSphere(stream, 1, P(0, 0, 0), 1.f, 7, Point<float>(3));
    try
    {
        delete Solver<6, Point<float>>::Solve(stream, DefaultParams(), Point<float>(2), nullptr);
        FAIL() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Dimensions don't match: "), std::string::npos) << e.what();
    }
}

TEST(PoissonSolver, NoSamplesOrABadEnvelopeFail)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> empty;
    try
    {
        delete Solver<6>::Solve(empty, DefaultParams(), nullptr);
        FAIL() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Cannot fit the samples into the unit cube"), std::string::npos);
    }

    VectorSampleStream<> stream;
    AddSphere(stream, 500, P(0, 0, 0), 1.f, 8);
    Reconstructor::Poisson::EnvelopeMesh<float, 3> envelope;
    envelope.vertices = {P(-1.05f, -1.05f, -1.05f), P(1.05f, -1.05f, -1.05f), P(0, 1.05f, -1.05f)};
    envelope.triangles = {SimplexIndex<2, int>(0, 1, 5)};
    try
    {
        delete Solver<6>::Solve(stream, DefaultParams(), &envelope);
        FAIL() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Triangle index out of range"), std::string::npos) << e.what();
    }
}
} // namespace
} // namespace Velmora
