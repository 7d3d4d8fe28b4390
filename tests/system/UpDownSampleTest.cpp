/*
 * Checks that carrying node values between neighbouring depths of a tree, from coarse to fine and
 * back, follows the weights of the integrator. The trees are built once and shared, and before
 * each typed test the fixture sets their validity flags for the signature at hand. The typed tests
 * run the library and compare it with slow loops that look nodes up one by one, with properties
 * such as transposition, or with a serial run. The reference loops are compared exactly, so they
 * must add their float terms in the library's order. Two untyped tests at the end check the parent
 * table and the child stencil against written-out numbers.
 */
#include "SystemTestUtilities.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace Velmora
{
namespace
{
using SystemTest::Node;
using SystemTest::Pack;
using SystemTest::Signature;
using SystemTest::Tree;

constexpr int TreeDepth = 5;

// The trees every test walks, both over the unit cube and the shell of one cell around it, with the depth offset
// of a finalized tree: complete to local depth 5, and an adaptive one with ghost subtrees.
struct TestTree
{
    const char *name;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<SystemTest::NodeMap> nodes;
};

// The list is built on the first call and shared by all tests, which may change flags but must
// leave the nodes in place. Index 0 is the complete tree, which two tests rely on.
std::vector<TestTree> &TestTrees()
{
    static std::vector<TestTree> trees = []
    {
        std::vector<TestTree> list;
        for (int kind = 0; kind < 2; kind++)
        {
            TestTree t{kind == 0 ? "complete" : "adaptive", std::make_unique<Tree>(), nullptr};
            SystemTest::SetDepthOffsetTwo(*t.tree);
            // Both trees start from the same fixed seed, so their shapes are the same in every
            // run.
            std::mt19937 rng(7);
            if (kind == 0)
                TestSupport::RefineShell(*t.tree, t.tree->root, TreeDepth, TreeDepth, 1., rng);
            else
            {
                TestSupport::RefineShell(*t.tree, t.tree->root, TreeDepth, 2, 0.6, rng);
                // The level just above the leaves is marked first, then the one above it. Ghost
                // subtrees of two different heights arise this way.
                SystemTest::MarkGhosts(*t.tree, TreeDepth - 1, 0.2, rng);
                SystemTest::MarkGhosts(*t.tree, TreeDepth - 2, 0.2, rng);
            }
            SystemTest::Sort(*t.tree);
            // The map holds node addresses. The tree sits behind a unique_ptr, so moving the entry
            // into the list or growing the list leaves those addresses valid.
            t.nodes = std::make_unique<SystemTest::NodeMap>(*t.tree);
            list.push_back(std::move(t));
        }
        return list;
    }();
    return trees;
}

// Global offsets of a node.
std::array<int, 3> OffsetOf(const Node *node) { return {node->offset[0], node->offset[1], node->offset[2]}; }

// The prolongation by the rules alone: for every valid fine node, the admitted coarse offsets per axis in table
// order (x outermost), each looked up in the tree and, when valid, weighted by the integrator directly.
template <unsigned int K, typename C>
void ReferenceUpSample(const TestTree &t, int highDepth, const std::vector<C> &coarse, std::vector<C> &fine)
{
    // The degree decides which coarse nodes reach a fine one: one or two per axis for degree 1,
    // two per axis for degree 2.
    constexpr unsigned int G = FEMSignature<K>::Degree;
    const Tree &tree = *t.tree;
    FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> weights;
    // The depth must be set before init, which prepares the weights for the step from highDepth -
    // 1 to highDepth.
    weights.depth = highDepth;
    weights.init();
    const int lowBegin = tree._sNodesBegin(highDepth - 1), highBegin = tree._sNodesBegin(highDepth);
    for (int i = highBegin; i < tree._sNodesEnd(highDepth); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!SystemTest::IsValid(node)) continue;
        const std::array<int, 3> parent = OffsetOf(node->parent());
        // Example with a child at offset 6 or 7, whose parent is at 3: in degree 1, child 6 takes
        // only 3 and child 7 takes 3 and 4; in degree 2, child 6 takes 2 and 3 and child 7 takes 3
        // and 4. The value -1 stands for no second candidate.
        int candidates[3][2];
        for (int a = 0; a < 3; a++)
        {
            const bool odd = node->offset[a] & 1;
            candidates[a][0] = G == 1 ? parent[a] : (odd ? parent[a] : parent[a] - 1);
            candidates[a][1] = G == 1 ? (odd ? parent[a] + 1 : -1) : (odd ? parent[a] + 1 : parent[a]);
        }
        // Look-ups in the map use global depth and offsets, while the weights are asked for with
        // local ones, so both nodes are converted.
        int nodeDepth, nodeOff[3];
        tree._localDepthAndOffset(node, nodeDepth, nodeOff);
        for (int x = 0; x < 2; x++)
            for (int y = 0; y < 2; y++)
                for (int z = 0; z < 2; z++)
                {
                    const int q[3] = {candidates[0][x], candidates[1][y], candidates[2][z]};
                    // This drops the missing second candidate of degree 1 as well as a parent - 1
                    // that falls off the low side. The high side is left to the look-up, which
                    // returns null there.
                    if (q[0] < 0 || q[1] < 0 || q[2] < 0) continue;
                    const Node *coarseNode = t.nodes->find(node->depth - 1, q);
                    if (!SystemTest::IsValid(coarseNode)) continue;
                    int qDepth, qOff[3];
                    tree._localDepthAndOffset(coarseNode, qDepth, qOff);
                    // Node indices run through all depths, while the value vectors hold one depth
                    // each, so the first index of the depth is subtracted. The weight is rounded
                    // to float before the product, because the results are compared bit for bit.
                    fine[i - highBegin] += coarse[coarseNode->nodeData.nodeIndex - lowBegin] *
                                           float(weights.prolongationWeight(qOff, nodeOff));
                }
    }
}

// The restriction by the rules alone: for every valid coarse node, its children 2p - 1 ... in window order.
template <unsigned int K>
void ReferenceDownSample(const TestTree &t, int highDepth, const std::vector<float> &fine, std::vector<float> &coarse)
{
    // The number of children per axis that a coarse node reaches: 3 for degree 1 and 4 for degree
    // 2. A parent at 4 reaches 7 to 9 or 7 to 10.
    constexpr int V = int(FEMSignature<K>::Degree) + 2;
    const Tree &tree = *t.tree;
    FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> weights;
    weights.depth = highDepth;
    weights.init();
    const int lowBegin = tree._sNodesBegin(highDepth - 1), highBegin = tree._sNodesBegin(highDepth);
    for (int i = lowBegin; i < tree._sNodesEnd(highDepth - 1); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!SystemTest::IsValid(node)) continue;
        int nodeDepth, nodeOff[3];
        tree._localDepthAndOffset(node, nodeDepth, nodeOff);
        for (int e = 0; e < V * V * V; e++)
        {
            // The single counter is split into three digits with the last axis running fastest.
            // With three children per axis, e = 13 gives the digits 1, 1, 1 and so the child at
            // twice the parent's offsets.
            const int c[3] = {2 * node->offset[0] - 1 + e / (V * V), 2 * node->offset[1] - 1 + (e / V) % V,
                              2 * node->offset[2] - 1 + e % V};
            const Node *child = t.nodes->find(node->depth + 1, c);
            if (!SystemTest::IsValid(child)) continue;
            int childDepth, childOff[3];
            tree._localDepthAndOffset(child, childDepth, childOff);
            // The same weight as in the prolongation, coarse offsets first, but gathered at the
            // coarse node; this makes the restriction its transpose.
            coarse[i - lowBegin] +=
                fine[child->nodeData.nodeIndex - highBegin] * float(weights.prolongationWeight(nodeOff, childOff));
        }
    }
}

// Runs one library step on vectors. The destination is taken by value and returned, so the
// caller's vector stays as it was and can serve as the starting values of several runs. Both steps
// add to what the destination holds.
template <unsigned int K> struct Sampling
{
    using Prolongation = FEMIntegrator::RestrictionProlongation<Pack<K, K, K>>;
    static std::vector<float> Up(const Tree &tree, int highDepth, const std::vector<float> &coarse,
                                 std::vector<float> fine)
    {
        // A new integrator for each call, without depth or init: the step itself has to prepare
        // it, and nothing carries over from an earlier call.
        Prolongation prolongation;
        FEMTreeSystem::_upSample(tree, Pack<K, K, K>(), prolongation, highDepth, coarse.data(), fine.data());
        return fine;
    }
    static std::vector<float> Down(const Tree &tree, int highDepth, const std::vector<float> &fine,
                                   std::vector<float> coarse)
    {
        Prolongation prolongation;
        FEMTreeSystem::_downSample(tree, Pack<K, K, K>(), prolongation, highDepth, fine.data(), coarse.data());
        return coarse;
    }
};

template <typename T> class UpDownSampleTest : public ::testing::Test
{
  protected:
    static constexpr unsigned int K = T::Value;
    // Validity depends on the signature, but the trees are shared by all of them. Without this
    // step a test would work with the flags left by the signature that ran before it.
    void SetUp() override
    {
        for (TestTree &t : TestTrees()) t.tree->_setFEMValidityFlags(Pack<K, K, K>());
    }
};
using SystemTest::Signatures;
TYPED_TEST_SUITE(UpDownSampleTest, Signatures);

// Compares both directions with the reference loops at each depth of both trees, starting from
// random destination values so that overwriting instead of adding would show.
TYPED_TEST(UpDownSampleTest, AddsThePairwiseWeightsOfTheTwoScaleRelation)
{
    constexpr unsigned int K = TypeParam::Value;
    std::mt19937 rng(K);
    int interiorParents = 0;
    for (const TestTree &t : TestTrees())
    {
        const Tree &tree = *t.tree;
        // Depth 0 has no coarser partner, so the steps start at fine depth 1.
        for (int d = 1; d <= tree.maxDepth; d++)
        {
            SCOPED_TRACE(std::string(t.name) + " depth " + std::to_string(d));
            const std::vector<float> coarse = SystemTest::RandomValues(tree._sNodesSize(d - 1), rng);
            const std::vector<float> fine = SystemTest::RandomValues(tree._sNodesSize(d), rng);
            // Prolongation adds to the values already there.
            std::vector<float> expectedFine = fine;
            ReferenceUpSample<K>(t, d, coarse, expectedFine);
            // The comparison has no tolerance: float sums depend on the order of their terms, so
            // this also pins the order of the library's additions.
            EXPECT_EQ(Sampling<K>::Up(tree, d, coarse, fine), expectedFine);
            std::vector<float> expectedCoarse = coarse;
            ReferenceDownSample<K>(t, d, fine, expectedCoarse);
            EXPECT_EQ(Sampling<K>::Down(tree, d, fine, coarse), expectedCoarse);
            for (int i = tree._sNodesBegin(d - 1); i < tree._sNodesEnd(d - 1); i++)
            {
                int ld, off[3];
                tree._localDepthAndOffset(tree.sortedNodes.treeNodes[i], ld, off);
                // Counts the parents that the library's own interior test accepts. The check after
                // the loops makes sure that the trees have enough of them, so the comparison does
                // not rest on boundary nodes alone.
                interiorParents += FEMTreeSystem::_IsInteriorForSampling<TypeParam::Degree, 3>(1 << (d - 1), off);
            }
        }
    }
    EXPECT_GT(interiorParents, 100);
}

// For random x and y, the product of y with the prolonged x must equal the product of x with the
// restricted y. This ties the two directions together without using the reference loops.
TYPED_TEST(UpDownSampleTest, DownSamplingIsTheTransposeOfUpSampling)
{
    constexpr unsigned int K = TypeParam::Value;
    std::mt19937 rng(100 + K);
    for (const TestTree &t : TestTrees())
    {
        const Tree &tree = *t.tree;
        for (int d = 1; d <= tree.maxDepth; d++)
        {
            SCOPED_TRACE(std::string(t.name) + " depth " + std::to_string(d));
            const std::vector<float> x = SystemTest::RandomValues(tree._sNodesSize(d - 1), rng);
            const std::vector<float> y = SystemTest::RandomValues(tree._sNodesSize(d), rng);
            // Both destinations start at zero, since any starting values would be added to the
            // products and spoil the equality.
            const std::vector<float> px = Sampling<K>::Up(tree, d, x, std::vector<float>(y.size(), 0.f));
            const std::vector<float> ry = Sampling<K>::Down(tree, d, y, std::vector<float>(x.size(), 0.f));
            double yPx = 0, xRy = 0, scale = 0;
            // The scale sums the absolute terms. The products can nearly cancel, and a tolerance
            // relative to the small result would then be too tight for float rounding.
            for (size_t i = 0; i < y.size(); i++) yPx += double(y[i]) * px[i], scale += std::fabs(double(y[i]) * px[i]);
            for (size_t i = 0; i < x.size(); i++) xRy += double(x[i]) * ry[i];
            // The tiny constant keeps the tolerance positive where all terms are zero.
            EXPECT_NEAR(yPx, xRy, 1e-6 * scale + 1e-30);
            // (The Dirichlet degree-1 signature has no function at depth 0.)
            if (d >= 2)
            {
                EXPECT_GT(scale, 0.);
            }
        }
    }
}

// The serial results are the reference for each threaded setting, and equality is exact: no sum
// may depend on how the nodes were divided among threads.
TYPED_TEST(UpDownSampleTest, ResultsDoNotDependOnTheThreads)
{
    constexpr unsigned int K = TypeParam::Value;
    std::mt19937 rng(200 + K);
    for (const TestTree &t : TestTrees())
    {
        const Tree &tree = *t.tree;
        const int d = tree.maxDepth;
        const std::vector<float> coarse = SystemTest::RandomValues(tree._sNodesSize(d - 1), rng);
        const std::vector<float> fine = SystemTest::RandomValues(tree._sNodesSize(d), rng);
        std::vector<float> up, down;
        {
            TestSupport::PoolSettings scope(TestSupport::SerialConfig);
            up = Sampling<K>::Up(tree, d, coarse, fine);
            down = Sampling<K>::Down(tree, d, fine, coarse);
        }
        for (const TestSupport::PoolConfig &c : TestSupport::ThreadedConfigs)
        {
            TestSupport::PoolSettings scope(c);
            EXPECT_EQ(Sampling<K>::Up(tree, d, coarse, fine), up) << t.name << " " << c.threads;
            EXPECT_EQ(Sampling<K>::Down(tree, d, fine, coarse), down) << t.name << " " << c.threads;
        }
    }
}

// An interior child of a constant field gets the constant back. The expected 1 is exact, because
// the weights are halves and quarters, whose products and sums have no rounding error in float.
TYPED_TEST(UpDownSampleTest, InteriorChildrenOfConstantsAreConstant)
{
    constexpr unsigned int K = TypeParam::Value, G = TypeParam::Degree;
    const TestTree &t = TestTrees()[0];
    const Tree &tree = *t.tree;
    std::mt19937 rng(300 + K);
    // At fine depth 4 the parents lie on a grid of 8 cells per axis, at depth 5 on one of 16. The
    // count at the end of the loop proves that interior parents were met at each depth.
    for (int d = 4; d <= tree.maxDepth; d++)
    {
        const int resLow = 1 << (d - 1);
        const std::vector<float> ones(tree._sNodesSize(d - 1), 1.f);
        const std::vector<float> coarse = SystemTest::RandomValues(ones.size(), rng);
        const std::vector<float> fromOnes = Sampling<K>::Up(tree, d, ones, std::vector<float>(tree._sNodesSize(d)));
        const std::vector<float> fromRandom = Sampling<K>::Up(tree, d, coarse, std::vector<float>(tree._sNodesSize(d)));
        int checked = 0;
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            int ld, off[3];
            // The interior test is about the parent, so its offsets and the resolution of the
            // coarse depth are used, not those of the child.
            tree._localDepthAndOffset(node->parent(), ld, off);
            if (!FEMTreeSystem::_IsInteriorForSampling<G, 3>(resLow, off)) continue;
            checked++;
            // The weights of every fine node sum to one: 1/2 + 1/2 or 1 per axis (degree 1), 3/4 + 1/4 (degree 2).
            EXPECT_EQ(fromOnes[i - tree._sNodesBegin(d)], 1.f);
            // Degree 1: child 0 lies on its parent and takes exactly its value.
            if (G == 1 && node->childNumber() == 0)
            {
                // The random values matter here: with ones alone, a child that mixed in a
                // neighbour of its parent would still get 1.
                EXPECT_EQ(fromRandom[i - tree._sNodesBegin(d)],
                          coarse[node->parent()->nodeData.nodeIndex - tree._sNodesBegin(d - 1)]);
            }
        }
        EXPECT_GT(checked, 0);
    }
}

// Samples a vector of points in one call and three plain float vectors in separate calls, built
// from the same random numbers. Each component must match its float run exactly, so the point type
// may not change the order or precision of the sums.
TYPED_TEST(UpDownSampleTest, PointValuesAreSampledComponentByComponent)
{
    constexpr unsigned int K = TypeParam::Value;
    std::mt19937 rng(400 + K);
    for (const TestTree &t : TestTrees())
    {
        const Tree &tree = *t.tree;
        const int d = tree.maxDepth;
        std::vector<float> coarse[3], fine[3];
        std::vector<Point<float, 3>> coarsePoints(tree._sNodesSize(d - 1)), finePoints(tree._sNodesSize(d));
        for (int c = 0; c < 3; c++)
        {
            coarse[c] = SystemTest::RandomValues(coarsePoints.size(), rng);
            fine[c] = SystemTest::RandomValues(finePoints.size(), rng);
            // The same numbers are stored twice, once per component and once interleaved in the
            // points.
            for (size_t i = 0; i < coarsePoints.size(); i++) coarsePoints[i][c] = coarse[c][i];
            for (size_t i = 0; i < finePoints.size(); i++) finePoints[i][c] = fine[c][i];
        }
        FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> prolongation;
        FEMTreeSystem::_upSample(tree, Pack<K, K, K>(), prolongation, d, coarsePoints.data(), finePoints.data());
        for (int c = 0; c < 3; c++)
        {
            const std::vector<float> expected = Sampling<K>::Up(tree, d, coarse[c], fine[c]);
            // ASSERT ends the test at the first difference, where EXPECT would report each wrong
            // entry of a large vector.
            for (size_t i = 0; i < finePoints.size(); i++) ASSERT_EQ(finePoints[i][c], expected[i]) << t.name << c;
        }
    }
}

// A call for fine depth 0 has no coarse side, so it must return without touching the values or the
// integrator.
TYPED_TEST(UpDownSampleTest, DepthZeroIsLeftAlone)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = *TestTrees()[0].tree;
    std::vector<float> values(tree._sNodesSize(0), 3.f);
    const Point<float, 3> point(1.f, 2.f, 3.f);
    std::vector<Point<float, 3>> points(values.size(), point);
    FEMIntegrator::RestrictionProlongation<Pack<K, K, K>> prolongation;
    // A depth set by hand serves as a marker: it is still 4 after the three calls only if none of
    // them prepared the integrator.
    prolongation.depth = 4;
    // Source and destination are the same buffer, so adding anything to it would show in the
    // comparison below.
    FEMTreeSystem::_upSample(tree, Pack<K, K, K>(), prolongation, 0, values.data(), values.data());
    FEMTreeSystem::_upSample(tree, Pack<K, K, K>(), prolongation, 0, points.data(), points.data());
    FEMTreeSystem::_downSample(tree, Pack<K, K, K>(), prolongation, 0, values.data(), values.data());
    EXPECT_EQ(values, std::vector<float>(values.size(), 3.f));
    using Points = std::vector<Point<float, 3>>;
    EXPECT_EQ(points, Points(points.size(), point));
    EXPECT_EQ(prolongation.depth, 4);
    // A step leaves the integrator prepared for its fine depth.
    const std::vector<float> coarse(tree._sNodesSize(2), 1.f);
    std::vector<float> fine(tree._sNodesSize(3), 0.f);
    // The integrator still carries the marker 4 and must be prepared anew. Afterwards it holds the
    // fine depth 3, while its up-samplers hold the coarse depth 2.
    FEMTreeSystem::_upSample(tree, Pack<K, K, K>(), prolongation, 3, coarse.data(), fine.data());
    EXPECT_EQ(prolongation.depth, 3);
    EXPECT_EQ(prolongation.upSamplers[0].depth, 2);
}

TEST(UpSampleParentTable, ListsTheParentsThatReachEachChild)
{
    // Degree 1 numbers the parents in a window of two per axis as 4x + 2y + z, and bit 0 of the
    // child number stands for x. Child 1 is odd in x alone and so lists 0 and 4.
    const std::vector<std::vector<uint32_t>> degree1 = {{0},    {0, 4},       {0, 2},       {0, 2, 4, 6},
                                                        {0, 1}, {0, 1, 4, 5}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}};
    // Degree 2 uses a window of three per axis, 9x + 3y + z, with the child's own parent at 13.
    // Child 0 takes positions 0 and 1 on each axis, from 0 up to 13; child 1 takes 1 and 2 in x,
    // which adds 9 to each entry.
    const std::vector<std::vector<uint32_t>> degree2 = {{0, 1, 3, 4, 9, 10, 12, 13},  {9, 10, 12, 13, 18, 19, 21, 22},
                                                        {3, 4, 6, 7, 12, 13, 15, 16}, {12, 13, 15, 16, 21, 22, 24, 25},
                                                        {1, 2, 4, 5, 10, 11, 13, 14}, {10, 11, 13, 14, 19, 20, 22, 23},
                                                        {4, 5, 7, 8, 13, 14, 16, 17}, {13, 14, 16, 17, 22, 23, 25, 26}};
    FEMTreeSystem::UpSampleParentTable<3, 1> table1;
    FEMTreeSystem::UpSampleParentTable<3, 2> table2;
    table1.set();
    table2.set();
    for (unsigned int c = 0; c < 8; c++)
    {
        // Only the first count[c] entries of a row are compared; nothing is assumed about the
        // rest.
        EXPECT_EQ(std::vector<uint32_t>(table1.entries[c], table1.entries[c] + table1.count[c]), degree1[c]) << c;
        EXPECT_EQ(std::vector<uint32_t>(table2.entries[c], table2.entries[c] + table2.count[c]), degree2[c]) << c;
    }
}

TEST(UpSampleStencil, HoldsTheWeightsFromOneParentToItsChildren)
{
    BSplineEvaluationData<3>::UpSampleEvaluator linear[3];
    BSplineEvaluationData<8>::UpSampleEvaluator quadratic[3];
    // Both sets of evaluators are prepared for depth 3, where the parents used below have the
    // offsets 4 and 0.
    for (int a = 0; a < 3; a++) linear[a].set(3), quadratic[a].set(3);
    // Interior parent 4 of depth 3: products of 1/2, 1, 1/2 and of 1/4, 3/4, 3/4, 1/4.
    double stencil1[27], stencil2[64];
    FEMTreeSystem::_upSampleStencil<1>(linear, 4, 1., stencil1);
    FEMTreeSystem::_upSampleStencil<2>(quadratic, 4, 1., stencil2);
    const double w1[3] = {0.5, 1., 0.5}, w2[4] = {0.25, 0.75, 0.75, 0.25};
    // The first axis is the slowest digit of the entry. Entry 13 has the digits 1, 1, 1 and the
    // weight 1; in the quadratic stencil entry 21 has the same digits and the weight 0.75 cubed,
    // 0.421875. These products are exact in binary, so equality is tested without tolerance.
    for (int e = 0; e < 27; e++) EXPECT_EQ(stencil1[e], w1[e / 9] * w1[(e / 3) % 3] * w1[e % 3]) << e;
    for (int e = 0; e < 64; e++) EXPECT_EQ(stencil2[e], w2[e / 16] * w2[(e / 4) % 4] * w2[e % 4]) << e;
    EXPECT_EQ(stencil1[13], 1.);
    // At a boundary parent the entries are the factor times the evaluators' weights.
    FEMTreeSystem::_upSampleStencil<2>(quadratic, 0, 2., stencil2);
    // Children of parent 0 run from -1 to 2, so the stencil also has entries for a child outside
    // the grid. The factor may be multiplied in at another place than here, hence the comparison
    // up to a few units in the last place.
    for (int e = 0; e < 64; e++)
        EXPECT_DOUBLE_EQ(stencil2[e], 2 * quadratic[0].value(0, -1 + e / 16) * quadratic[1].value(0, -1 + (e / 4) % 4) *
                                          quadratic[2].value(0, -1 + e % 4))
            << e;
}
} // namespace
} // namespace Velmora
