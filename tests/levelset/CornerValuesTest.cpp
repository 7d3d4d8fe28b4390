// The corner pass: codes against direct sign tests, every corner settled once per slice, values handed up
// to the coarser slices in which the point is an ancestor's corner, and the two sides of a slice.
#include "IsoSurfaceTestUtilities.h"

#include "core/Exceptions.h"
#include "evaluation/PointEvaluation.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using namespace IsoSurfaceTest;
using P3 = Point<float, 3>;

// Evaluates a function at the corners, adding 1000 x the node's depth to tell which depth a stored value
// came from, and logs every evaluation.
struct LoggingCorners
{
    const Tree &tree;
    Function function;
    std::mutex mutex;
    std::map<std::pair<int, std::array<float, 3>>, int> evaluations; // (depth, point) -> count
    int prepared = 0;

    LoggingCorners(const Tree &tree, Function function) : tree(tree), function(function) {}

    float valueAt(int depth, const P3 &p) const { return function.value(p) + 1000.f * float(depth); }
    void prepare(unsigned int, const Node *)
    {
        std::lock_guard<std::mutex> lock(mutex);
        prepared++;
    }
    void evaluate(unsigned int, const Node *node, unsigned int c, bool, float &value, P3 *gradient)
    {
        const P3 p = CornerPosition(tree, node, c);
        const int depth = tree._localDepth(node);
        value = valueAt(depth, p);
        if (gradient) *gradient = P3(float(depth), float(c), 1.f);
        std::lock_guard<std::mutex> lock(mutex);
        evaluations[{depth, {p[0], p[1], p[2]}}]++;
    }
};

// A tree complete to depth 2 with the cells of one octant refined to depth 4, graded.
void BuildTree(Tree &tree)
{
    RefineTo(tree, *tree.spaceRoot, 2);
    RefineWhere(tree, *tree.spaceRoot, 4,
                [&](const Node *node)
                {
                    const P3 p = CornerPosition(tree, node, 0);
                    return p[0] < 0.5f && p[1] < 0.5f && p[2] < 0.5f;
                });
    Grade(tree);
    Finish(tree);
}

// The leaves of `depth` whose face on side `dir` lies on slice `slice`, with their sorted indices.
std::vector<std::pair<size_t, const Node *>> FaceLeaves(const Tree &tree, int depth, int slice,
                                                        HyperCube::Direction dir)
{
    std::vector<std::pair<size_t, const Node *>> leaves;
    const int slab = dir == HyperCube::BACK ? slice : slice - 1;
    for (int i = tree._sNodesBegin(depth, slab); i < tree._sNodesEnd(depth, slab); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (Plain::_IsLeaf(node)) leaves.emplace_back(size_t(i), node);
    }
    return leaves;
}

// Runs the corner pass of finest slice S at every depth of its slice walk, as the driver does.
void CornerStep(Sweep<Plain> &sweep, unsigned int S, LoggingCorners &corners)
{
    LevelSetExtraction::SliceWalk(
        sweep.maxDepth, sweep.fullDepth, S,
        [&](int d, unsigned int s)
        {
            if (s > 0)
                Plain::_SetSliceCornerValuesAndMCIndices<2>(sweep.tree, sweep.isoValue, d, sweep.fullDepth, int(s),
                                                            HyperCube::FRONT, sweep.slabValues, corners);
            if (s < (1u << d))
                Plain::_SetSliceCornerValuesAndMCIndices<2>(sweep.tree, sweep.isoValue, d, sweep.fullDepth, int(s),
                                                            HyperCube::BACK, sweep.slabValues, corners);
        });
}

} // namespace

// Bit k of a leaf's code is set exactly when its stored corner value k lies strictly below the iso-value,
// and that value is the one of the finest depth at which the point is a corner of the leaf's chain.
TEST(CornerValues, CodesAndValuesOfEverySliceStep)
{
    const Function sphere = Sphere(P3(0.4f, 0.45f, 0.42f), 0.23f);
    for (bool gradients : {false, true})
        for (unsigned int threads : {1u, 4u})
        {
            SCOPED_TRACE(testing::Message() << (gradients ? "gradients " : "values ") << threads << " threads");
            PoolThreads pool(threads, threads > 1 ? ThreadPool::OPEN_MP : ThreadPool::NONE);
            Tree tree;
            BuildTree(tree);
            Sweep<Plain> sweep(tree, sphere, 2);
            sweep.outputGradients = gradients;
            sweep.isoValue = 1000.f * 4.f; // the finest depth's values straddle it
            for (unsigned int S = 0; S <= 16; S++)
            {
                SCOPED_TRACE(testing::Message() << "slice " << S);
                sweep.resetSlice(S);
                LoggingCorners corners{tree, sphere};
                CornerStep(sweep, S, corners);
                LevelSetExtraction::SliceWalk(
                    4, 2, S,
                    [&](int d, unsigned int s)
                    {
                        const auto &values = sweep.slabValues[d].sliceValues(s);
                        const auto &scratch = sweep.slabValues[d].sliceScratch(s);
                        for (HyperCube::Direction dir : {HyperCube::FRONT, HyperCube::BACK})
                        {
                            if (dir == HyperCube::FRONT ? s == 0 : s == (1u << d)) continue;
                            for (const auto &leaf : FaceLeaves(tree, d, int(s), dir))
                            {
                                const size_t p = leaf.first - size_t(values.cellIndices.nodeOffset);
                                unsigned int expected = 0;
                                for (unsigned int k = 0; k < 4; k++)
                                {
                                    const unsigned int c = dir == HyperCube::BACK ? k : k + 4;
                                    const int v = values.cellIndices.cornerIndices[4 * p + k];
                                    ASSERT_EQ(scratch.cornerSet[v].load(), 1);
                                    // The stored value is an evaluation of this point, at this depth or a finer one.
                                    const float stored = values.cornerValues[v];
                                    const P3 point = CornerPosition(tree, leaf.second, c);
                                    const int from = int(std::lround((stored - sphere.value(point)) / 1000.f));
                                    EXPECT_GE(from, d);
                                    EXPECT_FLOAT_EQ(stored, corners.valueAt(from, point));
                                    if (stored < sweep.isoValue) expected |= 1u << k;
                                    if (gradients)
                                    {
                                        EXPECT_EQ(values.cornerGradients[v][0], float(from));
                                    }
                                }
                                EXPECT_EQ(values.mcIndices[p], expected);
                            }
                        }
                    });
                // With one thread every corner of a slice record is evaluated once, at the finest depth
                // that has it.
                if (threads == 1)
                {
                    for (const auto &e : corners.evaluations) EXPECT_EQ(e.second, 1);
                }
            }
        }
}

// A corner point shared with a finer leaf through the chain of child numbers is evaluated only at the
// finest depth; the coarse leaf's code uses that value.
TEST(CornerValues, CoarseCornersReuseFinerValues)
{
    Tree tree;
    BuildTree(tree);
    const Function plane = {[](const P3 &p) { return p[0] - 0.3f; }, [](const P3 &) { return P3(1.f, 0.f, 0.f); }};
    Sweep<Plain> sweep(tree, plane, 2);
    sweep.resetSlice(0);
    LoggingCorners corners{tree, plane};
    CornerStep(sweep, 0, corners);
    // (1/2, 0, 0) is corner 1 of the depth-4 leaf at x offset 7, which is its parent's child 1: the value
    // reaches the depth-3 record, where the leaf beyond the octant (x offset 4) has the point as corner 0
    // and uses it without evaluating.
    const std::array<float, 3> point = {0.5f, 0.f, 0.f};
    EXPECT_EQ(corners.evaluations.count({4, point}), 1u);
    EXPECT_EQ(corners.evaluations.count({3, point}), 0u);
    const auto &values = sweep.slabValues[3].sliceValues(0);
    const int offsets[3] = {4, 0, 0};
    const Node *leaf = nullptr;
    for (int i = tree._sNodesBegin(3, 0); i < tree._sNodesEnd(3, 0); i++)
    {
        int d, off[3];
        tree._localDepthAndOffset(tree.sortedNodes.treeNodes[i], d, off);
        if (off[0] == offsets[0] && off[1] == offsets[1] && off[2] == offsets[2]) leaf = tree.sortedNodes.treeNodes[i];
    }
    ASSERT_TRUE(leaf && Plain::_IsLeaf(leaf));
    const size_t p = size_t(leaf->nodeData.nodeIndex - values.cellIndices.nodeOffset);
    EXPECT_EQ(values.cornerValues[values.cellIndices.cornerIndices[4 * p]], corners.valueAt(4, P3(0.5f, 0.f, 0.f)));
}

// The depth equal to the full depth hands nothing up; a depth above it hands up while the chain holds.
TEST(CornerValues, NothingIsHandedBelowTheFullDepth)
{
    Tree tree;
    BuildTree(tree);
    Sweep<Plain> sweep(tree, Sphere(P3(0.4f, 0.45f, 0.42f), 0.23f), 3);
    sweep.resetSlice(0);
    // Depth 2 is below the full depth 3: its record is not reset by the walk and must stay untouched.
    LoggingCorners corners{tree, sweep.function};
    CornerStep(sweep, 0, corners);
    EXPECT_FALSE(sweep.slabValues[2].sliceScratch(0).cornerSet);
    EXPECT_TRUE(sweep.slabValues[3].sliceScratch(0).cornerSet);
}

TEST(CornerValues, OnlyBackAndFrontAreSides)
{
    Tree tree;
    BuildTree(tree);
    Sweep<Plain> sweep(tree, Sphere(P3(0.4f, 0.45f, 0.42f), 0.23f), 2);
    sweep.resetSlice(4);
    LoggingCorners corners{tree, sweep.function};
    const std::string message = ThrownReport(
        [&] {
            Plain::_SetSliceCornerValuesAndMCIndices<2>(tree, 0.f, 4, 2, 4, HyperCube::CROSS, sweep.slabValues,
                                                        corners);
        });
    EXPECT_NE(message.find("Bad direction: 1"), std::string::npos) << message;
    EXPECT_TRUE(corners.evaluations.empty());
}

namespace
{
// The corner pass through the per-depth evaluator on a solution whose leaves of every depth see one function:
// every stored corner matches the leaf's own evaluation on the per-neighbour path. So the window shape
// follows the degree and the gradients (the full window for degree 1 with gradients), and the stencils
// serve exactly the leaves with interior support.
template <unsigned int Sig> void CheckSolutionCorners(bool gradients)
{
    using Evaluator = FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<Sig, Sig, Sig>, 1>;
    constexpr unsigned int Degree = Evaluator::Degree;
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 3);
    RefineWhere(tree, *tree.spaceRoot, 4,
                [&](const Node *node)
                {
                    const P3 p = CornerPosition(tree, node, 0);
                    return p[0] + 2 * p[1] < 0.9f;
                });
    Grade(tree);
    Finish(tree);
    std::mt19937 rng(Sig);
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    // A solution of random coefficients, with the coarse coefficients that carry its coarser depths, so
    // that every leaf around a corner point sees the same function.
    tree._setFEMValidityFlags(ParameterPack::Pack<Sig, Sig, Sig>());
    DenseNodeData<float, ParameterPack::Pack<Sig, Sig, Sig>> solution(size_t(tree.sortedNodes.size()));
    for (size_t i = 0; i < solution.size(); i++) solution[i] = uniform(rng);
    const DenseNodeData<float, ParameterPack::Pack<Sig, Sig, Sig>> coarseData =
        FEMTreeEvaluation::coarseCoefficients(tree, solution);
    std::vector<float> coefficients(solution.data(), solution.data() + solution.size());
    std::vector<float> coarse(coefficients.size(), 0.f);
    std::copy(coarseData.data(), coarseData.data() + coarseData.size(), coarse.begin());
    Evaluator evaluator;
    evaluator.set(tree.maxDepth);

    Sweep<Plain> sweep(tree, Function(), 3);
    sweep.outputGradients = gradients;
    FEMTreeEvaluation::PointSupportKey<3, float, Degree> tightKey;
    FEMTreeEvaluation::FullWindowKey<3, float> wideKey;
    tightKey.set(tree.maxDepth + tree.depthOffset);
    wideKey.set(tree.maxDepth + tree.depthOffset);
    for (unsigned int S : {0u, 5u, 8u, 16u})
    {
        SCOPED_TRACE(testing::Message() << "slice " << S);
        sweep.resetSlice(S);
        LevelSetExtraction::SliceWalk(
            4, 3, S,
            [&](int d, unsigned int s)
            {
                for (HyperCube::Direction dir : {HyperCube::FRONT, HyperCube::BACK})
                {
                    if (dir == HyperCube::FRONT ? s == 0 : s == (1u << d)) continue;
                    Plain::SetSliceCornerValuesAndMCIndices(tree, coefficients.data(), coarse.data(), 0.f, d, 3, int(s),
                                                            dir, sweep.slabValues, evaluator);
                    const auto &values = sweep.slabValues[d].sliceValues(s);
                    for (const auto &leaf : FaceLeaves(tree, d, int(s), dir))
                    {
                        const size_t p = leaf.first - size_t(values.cellIndices.nodeOffset);
                        unsigned int code = 0;
                        for (unsigned int k = 0; k < 4; k++)
                        {
                            const int c = int(dir == HyperCube::BACK ? k : k + 4);
                            const int v = values.cellIndices.cornerIndices[4 * p + k];
                            Point<float, 4> direct;
                            tightKey.getNeighbors(leaf.second);
                            direct =
                                FEMTreeEvaluation::_getCornerValues(tree, tightKey, leaf.second, c, coefficients.data(),
                                                                    coarse.data(), evaluator, tree.maxDepth, false);
                            if constexpr (Degree == 1)
                            {
                                if (gradients)
                                {
                                    wideKey.getNeighbors(leaf.second);
                                    direct = FEMTreeEvaluation::_getCornerValues(tree, wideKey, leaf.second, c,
                                                                                 coefficients.data(), coarse.data(),
                                                                                 evaluator, false);
                                }
                            }
                            EXPECT_NEAR(values.cornerValues[v], direct[0], 2e-5f);
                            if (gradients)
                            {
                                for (int a = 0; a < 3; a++)
                                    EXPECT_NEAR(values.cornerGradients[v][a], direct[a + 1], 2e-4f);
                            }
                            if (values.cornerValues[v] < 0) code |= 1u << k;
                        }
                        EXPECT_EQ(values.mcIndices[p], code);
                    }
                }
            });
    }
}
} // namespace

TEST(CornerValues, SolutionCornersMatchDirectEvaluation)
{
    for (bool gradients : {false, true})
    {
        SCOPED_TRACE(gradients ? "gradients" : "values");
        // Not signature 6: its free quadratic B-splines reach beyond the unit cube, where this tree has no
        // nodes, so leaves of different depths see different functions at the boundary.
        CheckSolutionCorners<3>(gradients);
        CheckSolutionCorners<4>(gradients);
        CheckSolutionCorners<5>(gradients);
        CheckSolutionCorners<7>(gradients);
        CheckSolutionCorners<8>(gradients);
    }
}
} // namespace Velmora
