/*
 * Runs the solver on small synthetic spheres and checks the result by its behaviour, not by stored
 * numbers. Each test fills a vector-backed stream, adjusts a common parameter set, calls Solve and
 * then probes the returned function at model points, or reads the exception text and the captured
 * output. The probes take the value minus the iso-value, so a sign change between two points means
 * that the surface lies between them. Solve hands over a raw pointer, which the tests put into a
 * unique_ptr or delete at once. The pool setting is constructed first in each test, ahead of any
 * solving.
 */
#include "OrientedSampleStreams.h"
#include "evaluation/PointEvaluation.h"
#include "reconstructor/PoissonSolver.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <tuple>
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
// The one number S is used for all three axes. Further types must match those of the sample
// stream; with one such type, Solve takes a value of it ahead of the envelope pointer.
template <unsigned int S, typename... Aux>
using Solver = Reconstructor::Poisson::Solver<float, 3, Pack<S, S, S>, Aux...>;

// The program's defaults at depth 5.
Params DefaultParams()
{
    // depth and fullDepth are equal here, and the tests that lower one lower the other with it.
    // verbose is not set, so a test that reads the progress output must switch it on itself.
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
    // The fixed seed makes the samples repeatable with one standard library. The sequence of
    // std::normal_distribution differs between libraries, so the expectations must hold for any
    // even scatter, not for particular points.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.f, 1.f);
    for (size_t i = 0; i < count; i++)
    {
        // Three independent normal deviates have no preferred direction, so dividing by the length
        // spreads the points evenly over the sphere. Drawing the coordinates uniformly from a cube
        // would crowd them towards its corners.
        P n(normal(rng), normal(rng), normal(rng));
        n /= std::sqrt(P::SquareNorm(n));
        stream.samples.emplace_back(center + n * radius, n, aux...);
    }
}

// The solution minus the iso-value at a model point, through the implicit function's own transform.
template <unsigned int S, typename Implicit> float Offset(const Implicit &implicit, const P &model)
{
    // S must be the one the solution was computed with, as the coefficients belong to that basis.
    // The evaluator is built anew for each call, for one thread, which is why the value is asked
    // for with thread index 0.
    FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<S, S, S>> evaluator(&implicit.tree, implicit.solution, 1);
    // Callers pass model coordinates; the inverse transform takes them into the unit cube, where
    // the tree lives.
    return evaluator.values(implicit.unitCubeToModel.inverse() * model, 0) - implicit.isoValue;
}

TEST(PoissonSolver, SphereSamplesGiveAnIndicatorThatChangesSideOnTheSphere)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> stream;
    const P center(3, -1, 2);
    AddSphere(stream, 4000, center, 2.f, 1);
    // Solve takes the stream by reference and returns an object the caller owns. The null pointer
    // means no envelope.
    std::unique_ptr<Solver<6>::Implicit> implicit(Solver<6>::Solve(stream, DefaultParams(), nullptr));
    // The stream is left at its start.
    EXPECT_EQ(stream.cursor, 0u);
    // The unit cube spans the samples' box enlarged by 1.1: its centre is the sphere's centre.
    const P middle = implicit->unitCubeToModel * P(0.5f, 0.5f, 0.5f);
    // Random samples stop just short of the sphere's extremes, by about 2 / 4000 of the radius 2,
    // or 0.001, on each side. The box centre is off by no more than such gaps, and 0.01 leaves
    // room for an unlucky draw.
    EXPECT_LT(std::sqrt(P::SquareNorm(middle - center)), 0.01f);
    EXPECT_EQ(implicit->tree.maxDepth, 5);
    EXPECT_TRUE(std::isfinite(implicit->isoValue));
    // One coefficient for each sorted node: a mismatch would mean that node indices no longer
    // address the solution.
    EXPECT_EQ(implicit->solution.size(), static_cast<size_t>(implicit->tree.sortedNodes.size()));
    EXPECT_NE(implicit->density, nullptr);
    // The stream carries no values beyond position and normal, so there is no extra field to
    // build.
    EXPECT_EQ(implicit->auxData, nullptr);
    // One side inside, the other outside, the iso-value in between on the sphere.
    const float inside = Offset<6>(*implicit, center + P(0.3f, -0.2f, 0.1f));
    // The box side of about 4 times 1.1 gives the cube a half width of 2.2. A probe at 2.15 is
    // therefore outside the sphere of radius 2 but still within the cube.
    const float outside = Offset<6>(*implicit, center + P(2.15f, 0.f, 0.f));
    // A negative product asks only for opposite signs, leaving open which side is the positive
    // one.
    EXPECT_LT(inside * outside, 0.f) << inside << " " << outside;
    // All three directions have unit length (0.36 + 0.64 = 1 for the last), so the probes lie on
    // the sphere. The tolerance is a tenth of the step from inside to outside, which keeps it
    // independent of the indicator's scale.
    for (const P &d : {P(1, 0, 0), P(0, -1, 0), P(0.6f, 0.f, 0.8f)})
        EXPECT_LT(std::abs(Offset<6>(*implicit, center + d * 2.f)), 0.1f * std::abs(inside - outside));
}

TEST(PoissonSolver, WithoutScaleTheSamplesAreInTheUnitCubeAndOthersAreDropped)
{
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<> stream;
    // This sphere spans 0.2 to 0.8 on each axis and lies wholly in the cube; the next spans 1.7 to
    // 2.3 in x and lies wholly outside. The count of 3000 in the output, out of 3500 given, shows
    // that exactly the second one was dropped.
    AddSphere(stream, 3000, P(0.5f, 0.5f, 0.5f), 0.3f, 2);
    AddSphere(stream, 500, P(2.f, 0.5f, 0.5f), 0.3f, 3);
    Params params = DefaultParams();
    params.scale = 0;
    params.verbose = true;
    testing::internal::CaptureStdout();
    std::unique_ptr<Solver<3>::Implicit> implicit(Solver<3>::Solve(stream, params, nullptr));
    const std::string out = testing::internal::GetCapturedStdout();
    // Entries 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix, so this demands the exact
    // identity: without a scale nothing may move the samples.
    for (unsigned int i = 0; i < 16; i++) EXPECT_EQ(implicit->unitCubeToModel.coords[i], i % 5 == 0 ? 1.f : 0.f);
    EXPECT_NE(out.find("Input Points / Samples: 3000 / "), std::string::npos) << out;
    for (const char *label : {"#   Got kernel density: ", "#Initialized point interpolation constraints: ",
                              "#Set point constraints: ", "Iso-Value: "})
        EXPECT_NE(out.find(label), std::string::npos) << label;
    // Neither extra values nor an envelope were passed, so their stages must not report anything.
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
    // The warning belongs on stderr even in a quiet run, which is why the two streams are captured
    // and checked separately.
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
    // With one colour for all samples, any weighted mean of them is that colour again, so the
    // expected value does not depend on how samples are spread over the nodes.
    AddSphere(stream, 3000, P(0, 0, 0), 1.f, 5, P(10, 20, 30));
    std::unique_ptr<Solver<5, P>::Implicit> implicit(Solver<5, P>::Solve(stream, DefaultParams(), P(), nullptr));
    // Fatal checks, because the loop below dereferences the field, and an empty one would let the
    // test pass without comparing anything.
    ASSERT_NE(implicit->auxData, nullptr);
    ASSERT_GT(implicit->auxData->size(), 0u);
    // Every entry's value is the one colour of all samples.
    for (size_t i = 0; i < implicit->auxData->size(); i++)
    {
        const auto &entry = implicit->auxData->data(i);
        // An entry without weight has no mean colour to compare.
        if (entry.weight == 0) continue;
        const P colour = entry.value().template get<0>();
        EXPECT_NEAR(colour[0], 10.f, 1e-3f);
        EXPECT_NEAR(colour[2], 30.f, 1e-3f);
    }
}

TEST(PoissonSolver, ValuesOfDifferentDimensionsFailWithoutLeaking)
{
    // Point<float> gets its dimension at run time, so samples of 2 and 3 values can share one
    // stream, which the type system cannot rule out. The 200 matching samples come first, so the
    // mismatch arises with work already under way.
    PoolSettings serial(1, ThreadPool::NONE);
    VectorSampleStream<Point<float>> stream;
    AddSphere(stream, 200, P(0, 0, 0), 1.f, 6, Point<float>(2));
    AddSphere(stream, 1, P(0, 0, 0), 1.f, 7, Point<float>(3));
    try
    {
        // The delete covers the case that Solve returns after all. The assertions see only the
        // message; a leak on the throwing path shows up only under a leak checker.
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
    // The vertices stay within the cube's half width of about 1.1, so the only thing wrong with
    // this mesh is the index 5, where three vertices allow 0 to 2.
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

// Far from unit size: the sphere's radius and the normals' lengths reach the ends of the float range, where
// squares, cubes and box sums of single-precision numbers overflow or underflow.
TEST(PoissonSolver, SpheresOfAnyScaleAndNormalsOfAnyLengthGiveTheSameIndicator)
{
    PoolSettings serial(1, ThreadPool::NONE);
    const struct
    {
        // For example, 1e20 squared is 1e40, beyond the largest float of about 3.4e38, and 1e-20
        // squared is 1e-40, below the smallest normal one.
        float radius, normalLength;
    } cases[] = {{1.f, 1.f}, {1e20f, 1.f}, {1e-20f, 1.f}, {1e30f, 1.f}, {1.f, 1e30f}, {1.f, 1e-30f}, {1e20f, 1e30f}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.normalLength));
        VectorSampleStream<> stream;
        // The same seed and unit sphere in each case, scaled afterwards: the cases differ only in
        // the two factors, not in the scatter.
        AddSphere(stream, 1500, P(0, 0, 0), 1.f, 1);
        for (auto &sample : stream.samples)
        {
            std::get<0>(sample) *= c.radius;
            std::get<1>(sample) *= c.normalLength;
        }
        Params params = DefaultParams();
        params.depth = params.fullDepth = 4;
        std::unique_ptr<Solver<6>::Implicit> implicit(Solver<6>::Solve(stream, params, nullptr));
        ASSERT_TRUE(std::isfinite(implicit->isoValue));
        const float inside = Offset<6>(*implicit, P(0.2f, -0.1f, 0.1f) * c.radius);
        // The probes scale with the sphere. 1.05 radii is outside it but inside the cube, whose
        // half width is about 1.1 radii.
        const float outside = Offset<6>(*implicit, P(1.05f, 0.f, 0.f) * c.radius);
        EXPECT_LT(inside * outside, 0.f) << inside << " " << outside;
        for (const P &d : {P(1, 0, 0), P(0, -1, 0), P(0.6f, 0.f, 0.8f)})
            EXPECT_LT(std::abs(Offset<6>(*implicit, d * c.radius)), 0.1f * std::abs(inside - outside));
    }
}

TEST(PoissonSolver, SampleSetsThatCannotGiveASurfaceFailWithTheReason)
{
    PoolSettings serial(1, ThreadPool::NONE);
    using Samples = decltype(VectorSampleStream<>::samples);
    // A length of 0 or NaN makes all the normals unusable while the positions stay good.
    auto sphere = [](size_t count, float normalLength)
    {
        VectorSampleStream<> stream;
        AddSphere(stream, count, P(0, 0, 0), 1.f, 5);
        for (auto &sample : stream.samples) std::get<1>(sample) *= normalLength;
        return stream.samples;
    };
    const float nan = std::nanf("");
    // In `mixed`, many of the samples given a zero normal also lie outside [0, 1]^3, yet the
    // expected message counts 50 and 50. A sample is thus counted once, and a bad normal takes
    // precedence over a bad position.
    Samples coinciding, outlier = sphere(300, 1.f), mixed = sphere(100, 1.f), shifted = sphere(200, 1.f);
    for (auto &sample : shifted) std::get<0>(sample) += P(5, 5, 5);
    for (int i = 0; i < 50; i++) coinciding.emplace_back(P(1, 2, 3), P(0, 0, 1));
    Samples oneNormal = sphere(200, 0.f), line, clusters = sphere(300, 1.f);
    std::get<1>(oneNormal[7]) = P(0, 0, 1);
    for (int i = 0; i < 100; i++) line.emplace_back(P(i, 2 * i, 3 * i), P(0, 0, 1));
    // The box side becomes about 1e6, so a cell of depth 4 is about 1.1e6 / 16 = 68750 wide and
    // each sphere of width 2 vanishes in a few cells.
    for (size_t i = 150; i < clusters.size(); i++) std::get<0>(clusters[i]) += P(1e6f, 0, 0);
    outlier.emplace_back(P(1e20f, 0, 0), P(1, 0, 0));
    // Every other sample with a zero normal, the others far outside the unit cube.
    for (size_t i = 0; i < mixed.size(); i++)
        (i % 2 ? std::get<0>(mixed[i]) : std::get<1>(mixed[i])) *= i % 2 ? 5.f : 0.f;
    struct Case
    {
        // An empty `warning` demands that no warning is printed, and an empty `message` that Solve
        // succeeds. The case of three samples is the one that warns and still returns.
        const char *name;
        Samples samples;
        float scale;
        std::string warning, message;
    };
    const Case cases[] = {
        {"no samples", Samples(), 1.1f, "The samples' bounding box is empty",
         "Cannot fit the samples into the unit cube: box side -inf"},
        {"one point", coinciding, 1.1f, "Every sample lies at the same point (1, 2, 3)",
         "Cannot fit the samples into the unit cube: box side 0"},
        {"no samples in the unit cube", Samples(), 0.f, "", "The input holds no samples"},
        {"zero normals", sphere(200, 0.f), 1.1f, "",
         "No sample with a usable normal: all 200 samples have a zero or non-finite normal"},
        {"NaN normals", sphere(200, nan), 1.1f, "",
         "No sample with a usable normal: all 200 samples have a zero or non-finite normal"},
        {"outside the cube", shifted, 0.f, "",
         "Every sample lies outside the unit cube: with a scale factor of 0 the samples are not fitted into the "
         "cube and must lie in [0, 1]^3 already"},
        {"bad normals and outside", mixed, 0.f, "",
         "No usable sample: of 100 samples 50 have a zero or non-finite normal and 50 lie outside the unit cube or "
         "have no finite position"},
        {"far outlier", outlier, 1.1f, "",
         "The 301 samples fall into only 2 cells of depth 5: a few far points dominate the bounding box"},
        {"three samples", sphere(3, 1.f), 1.1f, "Only 3 samples in 3 cells of depth 5: too few for a surface", ""},
        {"one usable normal", oneNormal, 1.1f, "",
         "Only 1 of the 200 samples are usable, too few for a surface: 199 have a zero or non-finite normal and 0 lie "
         "outside the unit cube or have no finite position"},
        {"on one line", line, 1.1f, "",
         "All 100 samples lie on one line, within 1/16 of a cell of depth 5 of it: they span no surface"},
        {"two clusters far apart", clusters, 1.1f, "",
         "The 300 samples gather in 2 clusters that each fit into 2 x 2 x 2 cells of depth 4: far apart for their "
         "size, they leave no surface at depth 5; reconstruct each cluster on its own"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        VectorSampleStream<> stream;
        stream.samples = c.samples;
        Params params = DefaultParams();
        params.scale = c.scale;
        std::string message;
        testing::internal::CaptureStderr();
        try
        {
            delete Solver<6>::Solve(stream, params, nullptr);
        }
        catch (const Exception &e)
        {
            const std::string text = e.what();
            // Keeps the last line of the exception text without its indentation. If there is no
            // line break, rfind gives npos, npos + 1 wraps to 0 and the whole text is searched.
            message = text.substr(text.find_first_not_of(' ', text.rfind('\n') + 1));
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        // Exact equality, so the counts and cell numbers in the message are tested too. If nothing
        // was thrown, `message` is still empty.
        EXPECT_EQ(message, c.message);
        if (c.warning.empty())
            EXPECT_EQ(warnings.find("[WARNING]"), std::string::npos) << warnings;
        else
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
}

TEST(PoissonSolver, AnEnvelopeReachingOutsideTheCubeGrowsItByWhatTheWarningSays)
{
    PoolSettings serial(1, ThreadPool::NONE);
    // A cube around the unit sphere's samples, `half` wide on each side.
    auto box = [](float half)
    {
        // Bits 0, 1 and 2 of the vertex number choose the side in x, y and z: vertex 5 is (half,
        // -half, half).
        Reconstructor::Poisson::EnvelopeMesh<float, 3> envelope;
        for (int i = 0; i < 8; i++)
            envelope.vertices.push_back(P(i & 1 ? half : -half, i & 2 ? half : -half, i & 4 ? half : -half));
        // Two triangles per face, each wound so that its right-hand normal points out of the box.
        // Keep that order when editing the table.
        const int faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                  {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        for (const auto &f : faces) envelope.triangles.push_back(SimplexIndex<2, int>(f[0], f[1], f[2]));
        return envelope;
    };
    // (half width, scale, warned)
    const std::tuple<float, float, bool> cases[] = {{1.05f, 1.1f, false}, {1.21f, 1.1f, true}, {1.21f, 1.3f, false}};
    // The cube's half width equals the scale: 1.05 fits into 1.1, 1.21 does not, and 1.21 fits
    // into 1.3.
    for (const auto &[half, scale, warned] : cases)
    {
        SCOPED_TRACE(std::to_string(half) + " " + std::to_string(scale));
        VectorSampleStream<> stream;
        AddSphere(stream, 2000, P(0, 0, 0), 1.f, 6);
        // The samples' box is exactly [-1, 1]^3, so the cube is 2 x scale wide.
        for (int d = 0; d < 3; d++)
            for (float side : {-1.f, 1.f})
            {
                // The six axis points pin the box exactly, which random samples would miss
                // slightly. On a unit sphere the position is also the outward normal, hence `p`
                // twice.
                P p(0, 0, 0);
                p[d] = side;
                stream.samples.emplace_back(p, p);
            }
        const Reconstructor::Poisson::EnvelopeMesh<float, 3> envelope = box(half);
        Params params = DefaultParams();
        params.scale = scale;
        testing::internal::CaptureStderr();
        std::unique_ptr<Solver<6>::Implicit> implicit(Solver<6>::Solve(stream, params, &envelope));
        const std::string warnings = testing::internal::GetCapturedStderr();
        // The cube's width in model units.
        const double width = implicit->unitCubeToModel(0, 0);
        const size_t at = warnings.find("The envelope reaches outside the unit cube the samples were scaled into, by ");
        EXPECT_EQ(at != std::string::npos, warned) << warnings;
        if (at == std::string::npos)
        {
            // Without the warning the cube must keep the size that the scale alone gives it.
            EXPECT_NEAR(width, 2 * scale, 1e-5);
            continue;
        }
        // 1.21 of the half width 1.1 reaches 0.05 of the cube's width beyond it; the cube grows a little more than
        // 1.21 / 1.1, to the cube of a scale a little above 1.21, and holds the envelope.
        double beyond = 0, growth = 0, holding = 0;
        // sscanf returns the number of values read, so 3 also confirms the wording up to the last
        // number. The check is fatal because the comparisons below need all three.
        ASSERT_EQ(std::sscanf(warnings.c_str() + at,
                              "The envelope reaches outside the unit cube the samples were scaled into, by %lf of the "
                              "cube's width: the cube grows by a factor of %lf to hold it, as with a scale factor "
                              "(--scale) of %lf",
                              &beyond, &growth, &holding),
                  3)
            << warnings;
        EXPECT_NEAR(beyond, 0.05, 1e-4);
        EXPECT_NEAR(growth, 1.1, 2e-3);
        EXPECT_NEAR(holding, 1.21, 2e-3);
        // Strictly above, as a scale of exactly 1.21 would leave the envelope on the cube's
        // boundary.
        EXPECT_GT(holding, 1.21);
        // Ties the printed scale to the cube really used: the box side of 2 times that scale. The
        // tolerance is wider than above because the number went through printed digits.
        EXPECT_NEAR(width, 2 * holding, 1e-4);
    }
}
} // namespace
} // namespace Velmora
