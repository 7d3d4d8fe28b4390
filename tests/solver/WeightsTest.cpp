/*
 * Checks the solver's support and prolongation weights against slow direct sums over the cells or
 * children around each node. Both sides give one float per entry of sortedNodes, so results are
 * compared index by index. All tests share one tree, and _setFEMValidityFlags marks its nodes for
 * a single signature at a time, so each direct function sets the flags again before it calls
 * IsValid. A last test compares threaded runs with a serial one.
 */
#include "SolverTestTrees.h"
#include "solver/FEMTreeWeights.h"

#include <gtest/gtest.h>

namespace Velmora
{
namespace
{
using namespace SolverTest;

template <typename S> class WeightsTest : public ::testing::Test
{
};
using Signatures = ::testing::Types<Signature<3>, Signature<4>, Signature<6>, Signature<8>>;
TYPED_TEST_SUITE(WeightsTest, Signatures);

// Built on the first call and then shared by every test and signature, so the validity flags that
// one test leaves are still there when the next one starts.
const Tree &AdaptiveTree()
{
    static const std::unique_ptr<Tree> tree = MakeTree(4, 1, 0.35, 11);
    return *tree;
}

// IsActiveNode is tested first, so nodeData is read only for a node that passed it. Callers hand
// in the result of FindNode without a check of their own.
bool IsValid(const Node *node) { return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag); }

// Support weights directly: every support cell's integral from the integrator, the cells looked up in the tree.
template <unsigned int K> std::vector<float> DirectSupportWeights(const Tree &tree)
{
    constexpr int W = FEMSignature<K>::Degree + 1;
    FEMIntegrator::ScalarConstraint<Pack<K, K, K>, Pack<0, 0, 0>, Pack<0, 0, 0>, Pack<0, 0, 0>> integrator({1.});
    tree._setFEMValidityFlags(Pack<K, K, K>());
    std::vector<float> weights(static_cast<size_t>(tree.sortedNodes.size()), 0.f);
    for (int d = 0; d <= tree.maxDepth; d++)
    {
        integrator.depth = d;
        // init() runs again at each level, after the new depth is set and before the first
        // integral is taken.
        integrator.init();
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!IsValid(node)) continue;
            int ld, o[3];
            tree._localDepthAndOffset(node, ld, o);
            double total = 0, part = 0;
            for (int x = 0; x < W; x++)
                for (int y = 0; y < W; y++)
                    for (int z = 0; z < W; z++)
                    {
                        // The box starts one cell below the node's offset on each axis: with W = 3
                        // and o[0] = 5, x runs over cells 4, 5 and 6.
                        const int cell[3] = {o[0] - 1 + x, o[1] - 1 + y, o[2] - 1 + z};
                        const double w = integrator.sameDepthIntegral(o, cell)[0];
                        total += w;
                        // There is no range check here: every cell of the box counts in total, and
                        // a cell the tree lacks is left out of part, which pulls the weight below
                        // 1.
                        if (tree._isValidSpaceNode(FindNode(tree, d, cell[0], cell[1], cell[2]))) part += w;
                    }
            weights[size_t(i)] = float(part / total);
        }
    }
    return weights;
}

// Prolongation weights directly: the one-axis two-scale weights of every in-range child, the children looked up in
// the tree.
template <unsigned int K> std::vector<float> DirectProlongationWeights(const Tree &tree)
{
    constexpr int V = FEMSignature<K>::Degree + 2;
    tree._setFEMValidityFlags(Pack<K, K, K>());
    std::vector<float> weights(static_cast<size_t>(tree.sortedNodes.size()), 0.f);
    typename BSplineEvaluationData<K>::UpSampleEvaluator evaluator;
    // The loop stops before maxDepth because the weights need children at d + 1, so nodes of the
    // finest level keep the initial 0.
    for (int d = 0; d < tree.maxDepth; d++)
    {
        evaluator.set(d);
        for (int i = tree._sNodesBegin(d); i < tree._sNodesEnd(d); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!IsValid(node)) continue;
            int ld, o[3];
            tree._localDepthAndOffset(node, ld, o);
            double total = 0, part = 0;
            for (int x = 0; x < V; x++)
                for (int y = 0; y < V; y++)
                    for (int z = 0; z < V; z++)
                    {
                        // Child offsets start at twice the node's offset less one: with V = 4 and
                        // o[0] = 3 they are 5, 6, 7 and 8.
                        const int c[3] = {2 * o[0] - 1 + x, 2 * o[1] - 1 + y, 2 * o[2] - 1 + z};
                        bool inRange = true;
                        for (int a = 0; a < 3; a++) inRange = inRange && FEMSignature<K>::IsValidOffset(d + 1, c[a]);
                        // An out-of-range child enters neither sum, so a node at the boundary
                        // still gets 1 when all its in-range children are valid.
                        if (!inRange) continue;
                        const double w =
                            evaluator.value(o[0], c[0]) * evaluator.value(o[1], c[1]) * evaluator.value(o[2], c[2]);
                        total += w;
                        if (IsValid(FindNode(tree, d + 1, c[0], c[1], c[2]))) part += w;
                    }
            weights[size_t(i)] = float(part / total);
        }
    }
    return weights;
}

TYPED_TEST(WeightsTest, SupportWeightsMatchDirectIntegration)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = AdaptiveTree();
    const std::vector<float> expected = DirectSupportWeights<K>(tree);
    const auto weights = FEMTreeSolver::SupportWeights(tree, Pack<K, K, K>());
    ASSERT_EQ(weights.size(), expected.size());
    size_t full = 0, partial = 0;
    for (size_t i = 0; i < expected.size(); i++)
    {
        EXPECT_NEAR(weights[i], expected[i], 2e-6) << i;
        // Comparing with exactly 1 works because, with every cell present, part and total add the
        // same terms in the same order and their quotient has no rounding error.
        if (expected[i] == 1.f) full++;
        if (expected[i] > 0.f && expected[i] < 1.f) partial++;
    }
    // The tree has nodes with every support cell present and nodes next to the boundary or to missing cells.
    EXPECT_GT(full, 0u);
    EXPECT_GT(partial, 0u);
}

TYPED_TEST(WeightsTest, ProlongationWeightsMatchTheTwoScaleWeightsOfPresentChildren)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = AdaptiveTree();
    const std::vector<float> expected = DirectProlongationWeights<K>(tree);
    const auto weights = FEMTreeSolver::ProlongationWeights(tree, Pack<K, K, K>());
    ASSERT_EQ(weights.size(), expected.size());
    size_t full = 0, partial = 0;
    for (size_t i = 0; i < expected.size(); i++)
    {
        EXPECT_NEAR(weights[i], expected[i], 2e-6) << i;
        if (expected[i] == 1.f) full++;
        if (expected[i] > 0.f && expected[i] < 1.f) partial++;
    }
    EXPECT_GT(full, 0u);
    EXPECT_GT(partial, 0u);
    // The finest level has no children to weigh, so the result must be exactly 0, without a
    // tolerance.
    for (int i = tree._sNodesBegin(tree.maxDepth); i < tree._sNodesEnd(tree.maxDepth); i++) EXPECT_EQ(weights[i], 0.f);
}

TYPED_TEST(WeightsTest, InvalidNodesKeepZeroAndThreadsAgree)
{
    constexpr unsigned int K = TypeParam::Value;
    const Tree &tree = AdaptiveTree();
    std::vector<float> support, prolongation;
    {
        PoolSettings serial(1, ThreadPool::NONE);
        const auto s = FEMTreeSolver::SupportWeights(tree, Pack<K, K, K>());
        const auto p = FEMTreeSolver::ProlongationWeights(tree, Pack<K, K, K>());
        // Copied out because s and p end with this block, as do the serial pool settings.
        support.assign(s.data(), s.data() + s.size());
        prolongation.assign(p.data(), p.data() + p.size());
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        // The fixed chunk size 3 replaces the one in config.
        PoolSettings threaded(config.threads, config.type, config.schedule, 3);
        const auto s = FEMTreeSolver::SupportWeights(tree, Pack<K, K, K>());
        const auto p = FEMTreeSolver::ProlongationWeights(tree, Pack<K, K, K>());
        for (size_t i = 0; i < support.size(); i++)
        {
            // Equality is exact here, unlike the comparison with the direct sums: how the work is
            // split among threads must not change a result.
            ASSERT_EQ(s[i], support[i]) << i;
            ASSERT_EQ(p[i], prolongation[i]) << i;
        }
    }
    // This test sets no flags itself, so IsValid reads those last set on the shared tree.
    for (size_t i = 0; i < support.size(); i++)
        if (!IsValid(tree.sortedNodes.treeNodes[i]))
        {
            EXPECT_EQ(support[i], 0.f) << i;
            EXPECT_EQ(prolongation[i], 0.f) << i;
        }
}
} // namespace
} // namespace Velmora
