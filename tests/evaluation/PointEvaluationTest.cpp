/*
 * Checks coarse coefficients and point values of a FEM solution against slow, direct computations
 * and against numbers worked out by hand. ReferenceCoarse and DirectValue redo the work in double
 * precision, and the tests compare the float results with them under scaled tolerances. Trees come
 * from SharedTree as mutable references, and the FEM validity flags on them belong to one
 * signature at a time. Tests that call coarseCoefficients directly therefore set the flags for
 * their own K first. The remaining tests cover thread slots, rejected arguments and the warning
 * for a node that is not a leaf, and require threaded values to equal serial ones exactly.
 */
#include "EvaluationTestUtilities.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace Velmora
{
namespace
{
using EvaluationTest::Node;
using EvaluationTest::Pack;
using EvaluationTest::Tree;

// Empty fixture: the type parameter carries the signature as TypeParam::Value, and each test
// builds or fetches its own data, so nothing passes between tests through the fixture.
template <typename T> class PointEvaluation : public ::testing::Test
{
};
using EvaluationTest::Signatures;
TYPED_TEST_SUITE(PointEvaluation, Signatures);

// The coarse coefficients by their rule alone: depth by depth, each active, FEM-valid node gains the two-scale
// weighted finished values of the active, FEM-valid nodes of the depth above, found by offset.
template <unsigned int K> std::vector<double> ReferenceCoarse(const Tree &tree, const float *solution)
{
    // The finest depth has no entry here: the array ends after depth maxDepth - 1. A tree of depth
    // 0 has no such depth, so only the entries of the levels above the root remain.
    const size_t count =
        static_cast<size_t>(tree.maxDepth >= 1 ? tree._sNodesEnd(tree.maxDepth - 1) : tree._sNodesBegin(0));
    std::vector<double> result(count, 0.);
    // The copy starts at the root's index, so entries of the levels above it keep the 0 from the
    // constructor. Depth 0 is finished by this copy alone, since nothing above it contributes.
    for (size_t i = static_cast<size_t>(tree._sNodesBegin(0)); i < count; i++) result[i] = solution[i];
    const auto valid = [&](const Node *n) { return n && tree._isValidFEMNode(Pack<K, K, K>(), n); };
    // Depths must run from coarse to fine: the sum below reads result, not solution, at the
    // parent, so a parent has to hold its own inherited share before its children are visited.
    for (int d = 1; d < tree.maxDepth; d++)
    {
        FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> weights;
        // The depth has to be set before init. It is the fine depth d here, with the parents at d
        // - 1.
        weights.depth = d;
        weights.init();
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!valid(node)) continue;
            int nd, off[3];
            tree._localDepthAndOffset(node, nd, off);
            // Five candidates per axis around off / 2 cover the parents with a nonzero weight. For
            // degree 1, offset 5 has the parents 2 and 3, and the window runs from 0 to 4. The
            // division rounds toward zero, so offset -1 is centred on 0, which the margin of 2
            // absorbs.
            for (int x = -2; x <= 2; x++)
                for (int y = -2; y <= 2; y++)
                    for (int z = -2; z <= 2; z++)
                    {
                        const int q[3] = {off[0] / 2 + x, off[1] / 2 + y, off[2] / 2 + z};
                        const Node *parent = EvaluationTest::FindLocal(tree, d - 1, q[0], q[1], q[2]);
                        // FindLocal may yield null for an offset without a node; valid tests for
                        // that before it reads the flags.
                        if (!valid(parent)) continue;
                        const double w = weights.prolongationWeight(q, off);
                        if (w != 0) result[i] += w * result[parent->nodeData.nodeIndex];
                    }
        }
    }
    return result;
}

TYPED_TEST(PointEvaluation, CoarseCoefficientsFollowTheTwoScaleRule)
{
    constexpr unsigned int K = TypeParam::Value;
    for (size_t s = 0; s < EvaluationTest::Shapes().size(); s++)
    {
        Tree &tree = EvaluationTest::SharedTree(s);
        // The tree is shared by all signatures, so flags left by another K would select the wrong
        // nodes, both in the library call and in ReferenceCoarse.
        tree._setFEMValidityFlags(Pack<K, K, K>());
        const auto solution = EvaluationTest::RandomSolution<K>(tree, 11);
        const auto before = solution;
        const auto coarse = FEMTreeEvaluation::coarseCoefficients(tree, solution);
        const std::vector<double> reference = ReferenceCoarse<K>(tree, solution.data());
        ASSERT_EQ(coarse.size(), reference.size());
        // The bound is absolute near 0 and relative for large values: a reference of 9 allows a
        // difference of 1e-4.
        for (size_t i = 0; i < reference.size(); i++)
            ASSERT_NEAR(coarse[i], reference[i], 1e-5 * (1 + std::fabs(reference[i])))
                << EvaluationTest::Shapes()[s].name << " " << i;
        // Levels above the unit cube's root hold 0; the input is left as it was; a second call agrees.
        for (int i = 0; i < tree._sNodesBegin(0); i++) EXPECT_EQ(coarse[i], 0.f);
        for (size_t i = 0; i < solution.size(); i++) ASSERT_EQ(solution[i], before[i]);
        const auto again = FEMTreeEvaluation::coarseCoefficients(tree, solution);
        for (size_t i = 0; i < coarse.size(); i++) ASSERT_EQ(again[i], coarse[i]);
    }
}

TEST(CoarseCoefficients, OneCoefficientAtTheRootSpreadsByTheTwoScaleWeights)
{
    Tree &tree = EvaluationTest::SharedTree(0);
    tree._setFEMValidityFlags(Pack<3, 3, 3>());
    DenseNodeData<float, Pack<3, 3, 3>> solution(static_cast<size_t>(tree.sortedNodes.size()));
    const Node *root = EvaluationTest::FindLocal(tree, 0, 0, 0, 0);
    // This is the single nonzero coefficient, so every nonzero value found deeper down comes from
    // prolongation.
    solution[root->nodeData.nodeIndex] = 8.f;
    const auto coarse = FEMTreeEvaluation::coarseCoefficients(tree, solution);
    // The depth-0 function at corner 0 expands into the depth-1 functions 0 (weight 1) and 1 (weight 1/2) per axis.
    for (int i = tree._sNodesBegin(1); i < tree._sNodesEnd(1); i++)
    {
        int d, off[3];
        tree._localDepthAndOffset(tree.sortedNodes.treeNodes[i], d, off);
        float expected = 8.f;
        // The node (1, 0, 0) gets 8 * 1/2 = 4 and the node (1, 1, 1) gets 1. An offset of 2 or
        // more, or a negative one, gives 0. The weights are powers of two, so exact comparison
        // holds.
        for (int a = 0; a < 3; a++) expected *= off[a] == 0 ? 1.f : (off[a] == 1 ? 0.5f : 0.f);
        EXPECT_EQ(coarse[i], expected) << off[0] << off[1] << off[2];
    }
    // Depth 2 carries the depth-1 values on: the node (0, 0, 0) still sees 8, the node (1, 0, 0) 8 (1/2 + 1/2 1/2).
    const Node *a = EvaluationTest::FindLocal(tree, 2, 0, 0, 0), *b = EvaluationTest::FindLocal(tree, 2, 1, 0, 0);
    EXPECT_EQ(coarse[a->nodeData.nodeIndex], 8.f);
    EXPECT_EQ(coarse[b->nodeData.nodeIndex], 6.f);
}

TEST(CoarseCoefficients, ShallowTreesAndShortSolutions)
{
    for (int depth : {0, 1})
    {
        auto tree = EvaluationTest::MakeTree({"shallow", depth, depth, 0., 0, 0, 3});
        // The expected sizes below depend on the tree really reaching this depth and going no
        // further.
        ASSERT_EQ(tree->maxDepth, depth);
        tree->_setFEMValidityFlags(Pack<6, 6, 6>());
        const auto solution = EvaluationTest::RandomSolution<6>(*tree, 5);
        const auto coarse = FEMTreeEvaluation::coarseCoefficients(*tree, solution);
        // Depth 0: only the zeros of the levels above the root; depth 1: those and the copied depth 0.
        const int end = depth == 0 ? tree->_sNodesBegin(0) : tree->_sNodesEnd(0);
        ASSERT_EQ(coarse.size(), static_cast<size_t>(end));
        // At depth 1 the root's coefficient is copied unchanged, as no coarser function exists to
        // add to it. At depth 0 the root is itself the finest depth and has no entry.
        for (int i = 0; i < end; i++) EXPECT_EQ(coarse[i], i < tree->_sNodesBegin(0) ? 0.f : solution[i]);
    }
    Tree &tree = EvaluationTest::SharedTree(1);
    tree._setFEMValidityFlags(Pack<3, 3, 3>());
    // The array stops after depth 0, while the coarse depths of this tree need entries beyond
    // that.
    DenseNodeData<float, Pack<3, 3, 3>> tooShort(static_cast<size_t>(tree._sNodesEnd(0)));
    EXPECT_THROW(FEMTreeEvaluation::coarseCoefficients(tree, tooShort), Exception);
    // The extra parentheses keep the commas of the template arguments from splitting the macro's
    // argument. The constructor itself throws, before any point is evaluated.
    EXPECT_THROW((FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<3, 3, 3>>(&tree, tooShort, 1)), Exception);
}

// Points inside the unit cube: random ones, and ones on the faces, the edges and the cell boundaries.
std::vector<Point<float, 3>> TestPoints(unsigned int seed, size_t randomCount)
{
    std::vector<Point<float, 3>> points;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(0.f, 1.f);
    for (size_t i = 0; i < randomCount; i++) points.emplace_back(uniform(rng), uniform(rng), uniform(rng));
    // Apart from 1/3, these values are multiples of 1/16, so they can fall on cell boundaries; 0
    // and 1 lie on the faces.
    const float special[] = {0.f, 1.f, 0.5f, 0.25f, 0.375f, 0.8125f, 1.f / 3};
    // The z index varies with x to mix the special values: x = 0.5 gives (8 + 3) % 7 = 4, so z =
    // 0.375, and x = 0.25 gives index 0, so z = 0. This adds 7 * 4 = 28 points to the random ones.
    for (float x : special)
        for (float y : {0.f, 0.5f, 1.f, 0.6f}) points.emplace_back(x, y, special[(static_cast<int>(x * 16) + 3) % 7]);
    return points;
}

// The point after the evaluator's move off the faces of the cube.
std::array<double, 3> Clamped(const Point<float, 3> &p)
{
    std::array<double, 3> q;
    // Just the exact values 0 and 1 move. The shifted value is rounded to float before it widens
    // to double, so the reference sum is taken at a position that float can represent.
    for (int a = 0; a < 3; a++)
        q[a] = p[a] == 0.f ? static_cast<float>(1e-6) : (p[a] == 1.f ? static_cast<float>(1. - 1e-6) : p[a]);
    return q;
}

TYPED_TEST(PointEvaluation, ValuesMatchTheDirectSumOverAllNodes)
{
    constexpr unsigned int K = TypeParam::Value;
    for (size_t s = 0; s < EvaluationTest::Shapes().size(); s++)
    {
        Tree &tree = EvaluationTest::SharedTree(s);
        // Nodes without a valid function carry values too: they must not count.
        const auto solution = EvaluationTest::RandomSolution<K>(tree, 23);
        // One thread slot is requested, so 0 is the one valid thread index in the calls below.
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> evaluator(&tree, solution, 1);
        for (const Point<float, 3> &p : TestPoints(static_cast<unsigned int>(s) + 1, 120))
        {
            const std::array<double, 3> q = Clamped(p);
            const EvaluationTest::Reference reference =
                EvaluationTest::DirectValue<K>(tree, solution.data(), q.data(), false);
            const float value = evaluator.values(p, 0);
            // The bound grows with valueScale rather than with the value, which may be small even
            // where the scale is not.
            ASSERT_NEAR(value, reference.value, 2e-6 * (1 + reference.valueScale))
                << EvaluationTest::Shapes()[s].name << " " << p;
            // The same when the caller hands over the leaf.
            EXPECT_EQ(evaluator.values(p, 0, tree.leaf(p)), value);
        }
    }
}

TYPED_TEST(PointEvaluation, ThreadedEvaluationMatchesSerial)
{
    constexpr unsigned int K = TypeParam::Value;
    Tree &tree = EvaluationTest::SharedTree(1);
    const auto solution = EvaluationTest::ValidSolution<K>(tree, 31);
    const std::vector<Point<float, 3>> points = TestPoints(9, 2000);
    std::vector<float> serial(points.size());
    {
        // The settings object lives until the closing brace, so the serial run is over before the
        // loop below puts other pool settings in place.
        TestSupport::PoolSettings scope(TestSupport::SerialConfig);
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> evaluator(&tree, solution, 1);
        for (size_t i = 0; i < points.size(); i++) serial[i] = evaluator.values(points[i], 0);
    }
    for (const TestSupport::PoolConfig &config : TestSupport::ThreadedConfigs)
    {
        TestSupport::PoolSettings scope(config);
        // The evaluator is built after the pool settings because it takes its number of slots from
        // ThreadPool::ThreadCount.
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<K, K, K>> evaluator(
            &tree, solution, static_cast<int>(ThreadPool::ThreadCount));
        std::vector<float> threaded(points.size());
        // Each index writes its own element of threaded, so the loop needs no lock. The thread
        // number picks the evaluator's slot and must stay below the slot count.
        ThreadPool::ParallelFor(0, points.size(),
                                [&](unsigned int thread, size_t i)
                                { threaded[i] = evaluator.values(points[i], static_cast<int>(thread)); });
        for (size_t i = 0; i < points.size(); i++) ASSERT_EQ(threaded[i], serial[i]) << config.threads << " " << i;
    }
}

TEST(MultiThreadedEvaluator, ThreadSlotsAndBadArguments)
{
    Tree &tree = EvaluationTest::SharedTree(0);
    const auto solution = EvaluationTest::ValidSolution<6>(tree, 3);
    const Point<float, 3> p(0.3f, 0.4f, 0.7f);
    // Counts of 0 and below act like 1: slot 0 works, while slots 1 and -1 are rejected.
    for (int threads : {0, -3, 1})
    {
        FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<6, 6, 6>> evaluator(&tree, solution, threads);
        EXPECT_NO_THROW(evaluator.values(p, 0));
        EXPECT_THROW(evaluator.values(p, 1), Exception);
        EXPECT_THROW(evaluator.values(p, -1), Exception);
    }
    FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<6, 6, 6>> evaluator(&tree, solution, 3);
    EXPECT_NO_THROW(evaluator.values(p, 2));
    // Without a node the point has to lie in the unit cube; both 1.5 and NaN are refused.
    EXPECT_THROW(evaluator.values(Point<float, 3>(1.5f, 0.5f, 0.5f), 0), Exception);
    EXPECT_THROW(evaluator.values(Point<float, 3>(NAN, 0.5f, 0.5f), 0), Exception);
    // With a node given, a point a little outside its cell is evaluated from the nearest cells.
    const Node *corner = tree.leaf(Point<float, 3>(0.99f, 0.99f, 0.99f));
    EXPECT_TRUE(std::isfinite(evaluator.values(Point<float, 3>(1.0001f, 0.99f, 0.99f), 0, corner)));
}

TEST(MultiThreadedEvaluator, WarnsForANodeThatIsNotALeaf)
{
    Tree &tree = EvaluationTest::SharedTree(1);
    const auto solution = EvaluationTest::ValidSolution<3>(tree, 3);
    FEMTreeEvaluation::MultiThreadedEvaluator<3, float, Pack<3, 3, 3>> evaluator(&tree, solution, 1);
    const Point<float, 3> p(0.3f, 0.4f, 0.7f);
    const Node *leaf = tree.leaf(p);
    const float atLeaf = evaluator.values(p, 0, leaf);
    // Google Test allows one stderr capture at a time, so each capture is read back before the
    // next begins. The first one shows that a leaf gives no warning.
    testing::internal::CaptureStderr();
    const float atLeafAgain = evaluator.values(p, 0, leaf);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(atLeafAgain, atLeaf);
    testing::internal::CaptureStderr();
    // The root of the unit cube is not a leaf in this tree. The call warns but still returns a
    // number, which is checked for being finite and not compared with the leaf's value.
    const float atRoot = evaluator.values(p, 0, tree.spaceRoot);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("[WARNING]"), std::string::npos);
    EXPECT_NE(warning.find("getValue assumes leaf node"), std::string::npos);
    EXPECT_TRUE(std::isfinite(atRoot));
}
} // namespace
} // namespace Velmora
