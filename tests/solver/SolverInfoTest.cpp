/*
 * Pins down the defaults and call rules of the solver's settings, statistics and relaxation
 * weights. An iteration count holds one constant and three callables, and its kind decides which
 * of them answers a call. The weight functors hand a node's support and prolongation weights to a
 * function chosen by the caller. No tree is built and no solve runs here.
 */
#include "solver/SolverInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace Velmora
{
using IterationCount = FEMTreeSolverInfo::IterationCount;

TEST(SolverInfo, DefaultsMatchTheSingleCascadicCycle)
{
    const FEMTreeSolverInfo info;
    EXPECT_FALSE(info.vCycle);
    EXPECT_EQ(info.cgDepth, 0);
    EXPECT_TRUE(info.cascadic);
    EXPECT_EQ(info.sliceBlockSize, 1u);
    EXPECT_FALSE(info.useSupportWeights);
    EXPECT_FALSE(info.useProlongationWeights);
    EXPECT_EQ(info.sorRestrictionFunction(0.25f, 3.f), 1.f);
    EXPECT_EQ(info.sorProlongationFunction(0.25f, 3.f), 1.f);
    EXPECT_EQ(info.cycles, 1);
    EXPECT_EQ(info.cgAccuracy, 0.);
    EXPECT_TRUE(info.clearSolution);
    EXPECT_EQ(info.baseVCycles, 1);
    EXPECT_FALSE(info.verbose);
    EXPECT_FALSE(info.showResidual);
    EXPECT_EQ(info.residualTable, 0);
    for (int cycle : {0, 3})
        for (bool descending : {false, true})
            for (int depth : {0, 5, 9}) EXPECT_EQ(info.iters(cycle, descending, depth), 1);

    const FEMTreeSolverStats stats;
    EXPECT_EQ(stats.constraintUpdateTime + stats.systemTime + stats.solveTime, 0.);
    EXPECT_EQ(stats.constraintNorm2 + stats.inResidualNorm2 + stats.outResidualNorm2, 0.);
}

TEST(SolverInfo, IterationCountSelectsItsFunctionByKind)
{
    IterationCount count(4);
    EXPECT_EQ(count(2, true, 7), 4);

    count.depthFunction = [](int depth) { return 2 * depth; };
    count.directionDepthFunction = [](bool descending, int) { return descending ? 3 : 5; };
    count.cycleDirectionDepthFunction = [](int cycle, bool descending, int depth)
    { return 100 * cycle + 10 * descending + depth; };
    // The callables return distinct numbers, so a wrong choice shows: kind 1 at depth 6 gives 2 *
    // 6 = 12, and kind 3 at cycle 2, descending, depth 4 gives 200 + 10 + 4 = 214.
    count.kind = 1;
    EXPECT_EQ(count(0, false, 6), 12);
    count.kind = 2;
    for (int depth = 0; depth < 4; depth++)
    {
        EXPECT_EQ(count(0, true, depth), 3);
        EXPECT_EQ(count(1, false, depth), 5);
    }
    count.kind = 3;
    EXPECT_EQ(count(2, true, 4), 214);
    // A kind outside 0 to 3 yields zero iterations, neither the constant 4 nor an exception.
    count.kind = 7;
    EXPECT_EQ(count(0, true, 3), 0);
    count.kind = -1;
    EXPECT_EQ(count(0, false, 3), 0);
}

TEST(SolverInfo, EmptySelectedFunctionFails)
{
    for (int kind : {1, 2, 3})
    {
        IterationCount count(2);
        // The constant 2 is no fallback: a kind whose callable was never set ends in the exception
        // of an empty std::function.
        count.kind = kind;
        EXPECT_THROW(count(0, false, 5), std::bad_function_call) << kind;
    }
}

TEST(SolverInfo, MoveAssignmentFromAConstantResetsEveryMember)
{
    IterationCount count;
    count.depthFunction = [](int) { return 9; };
    count.kind = 1;
    count = IterationCount(8);
    EXPECT_EQ(count.value, 8);
    EXPECT_EQ(count.kind, 0);
    EXPECT_FALSE(count.depthFunction);
    EXPECT_FALSE(count.directionDepthFunction);
    EXPECT_FALSE(count.cycleDirectionDepthFunction);
    EXPECT_EQ(count(0, true, 3), 8);

    FEMTreeSolverInfo info;
    info.iters = 8;
    EXPECT_EQ(info.iters(0, false, 6), 8);
}

TEST(SORWeights, UsesOneForMissingWeightsAndTheLegFunction)
{
    SORWeights<std::vector<float>> weights;
    weights.sorFunction = [](float support, float prolongation) { return support + 10.f * prolongation; };
    // With both vectors empty each weight counts as 1, so the sum is 1 + 10 * 1 = 11. Support
    // weights alone give 0.25 + 10 * 1 = 10.25 at index 1, and both together 0.25 + 10 * 3 =
    // 30.25.
    EXPECT_EQ(weights(3), 11.f);
    weights.supportWeights = {0.5f, 0.25f};
    EXPECT_EQ(weights(1), 10.25f);
    weights.prolongationWeights = {2.f, 3.f};
    EXPECT_EQ(weights(1), 30.25f);

    const SORWeights<std::vector<float>> copy = weights;
    EXPECT_EQ(copy(0), 20.5f);

    SORWeights<std::vector<float>> empty;
    EXPECT_THROW(empty(0), std::bad_function_call);
    EXPECT_EQ(TrivialSORWeights()(12345), 1.f);
}
} // namespace Velmora
