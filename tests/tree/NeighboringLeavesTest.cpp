/*
 * Checks processNeighboringLeaves, which calls a function for each of the 27 positions around
 * every given node, passing the node that covers the position: one of the same depth, or a coarser
 * leaf. Positions outside the root's cube cause no call. Calls runs the pass and collects the
 * number of calls per node index in a CallCounter, while ExpectedCalls derives the same numbers by
 * descending from the root. Further tests look at single windows, at hand-counted cases and at a
 * callback that marks ancestors from several threads.
 */
#include "TreeTestUtilities.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/TreeBuilders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::CoveringNode;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using TestSupport::ThreadedConfigs;
using TreeTest::Node;
using TreeTest::Tree;

// Counts the calls per node index; safe to call from several threads.
struct CallCounter
{
    // Copies of the counter share this one array, so the counts reach the caller's object even
    // through a copy. A vector of atomics could not be copied itself.
    std::shared_ptr<std::vector<std::atomic<int>>> counts;
    explicit CallCounter(size_t nodes) : counts(std::make_shared<std::vector<std::atomic<int>>>(nodes)) {}
    // The index is not range-checked: it must lie in 0..nodes - 1.
    void operator()(Node *node) const { (*counts)[node->nodeData.nodeIndex].fetch_add(1); }
    // Leaves out nodes that were never called, so the map compares directly with the one from
    // ExpectedCalls. Read it once the pass has ended.
    std::map<int, int> nonZero() const
    {
        std::map<int, int> result;
        for (size_t i = 0; i < counts->size(); i++)
            if ((*counts)[i]) result[int(i)] = (*counts)[i];
        return result;
    }
};

// The calls the pass must make for the given nodes, found by descending from the root for every position.
std::map<int, int> ExpectedCalls(Node &root, const std::vector<Node *> &nodes)
{
    std::map<int, int> calls;
    for (Node *node : nodes)
        for (int i = -1; i <= 1; i++)
            for (int j = -1; j <= 1; j++)
                for (int k = -1; k <= 1; k++)
                {
                    const int offset[] = {node->offset[0] + i, node->offset[1] + j, node->offset[2] + k};
                    // A coarse leaf covering several positions is counted once for each; null
                    // means that the position lies outside the cube.
                    if (Node *covering = CoveringNode(root, node->depth, offset)) calls[covering->nodeData.nodeIndex]++;
                }
    return calls;
}

std::map<int, int> Calls(const Tree &tree, const std::vector<Node *> &nodes)
{
    // The array is sized from the node counter at the time of the call, so nodes added between two
    // calls are covered as well.
    CallCounter counter(size_t(tree.nodeCounter.load()));
    tree.processNeighboringLeaves<1, 1>(nodes.data(), nodes.size(), counter);
    return counter.nonZero();
}

void Refine(Tree &tree, Node &node, int depth)
{
    if (node.depth >= depth) return;
    // Existing children are kept, so this also completes a partly refined tree. The depth is
    // absolute, not relative to the node.
    if (!node.children) node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    for (unsigned int c = 0; c < 8; c++) Refine(tree, node.children[c], depth);
}

TEST(NeighboringLeaves, EmptyListCallsNothing)
{
    Tree tree;
    EXPECT_TRUE(Calls(tree, {}).empty());
}

TEST(NeighboringLeaves, CoveringNeighboursMatchADescentFromTheRoot)
{
    Tree tree;
    std::mt19937 rng(5);
    TreeTest::RefineRandomly(tree.root, 6, 2, 0.3, rng, tree._nodeAllocator(0), tree.nodeInitializer);
    const std::vector<Node *> all = TreeTest::PreOrder(tree.root);
    // Every node on its own, and all leaves together.
    for (Node *node : all)
    {
        const std::vector<Node *> one = {node};
        Tree::NeighborListKey<1, 1> key;
        // The key only has to reach this node's depth, since covering nodes are never deeper.
        key.set(node->depth);
        Tree::NeighborList<1, 1> neighbors;
        Tree::_coveringNeighbors<1, 1>(key, node, neighbors);
        EXPECT_EQ(neighbors.data[13], node);
        for (int e = 0; e < 27; e++)
        {
            // Splits the entry number into base-3 digits, x first. Entry 5 gives (-1, 0, 1), and
            // entry 13 gives (0, 0, 0), the node itself.
            const int offset[] = {node->offset[0] + e / 9 - 1, node->offset[1] + (e / 3) % 3 - 1,
                                  node->offset[2] + e % 3 - 1};
            EXPECT_EQ(neighbors.data[e], CoveringNode(tree.root, node->depth, offset)) << "entry " << e;
        }
    }
    std::vector<Node *> leaves;
    for (Node *node : all)
        if (!node->children) leaves.push_back(node);
    // One expected result serves the serial run and all threaded ones. Leaves share neighbours, so
    // threads may count the same node at the same time and a lost increment would show.
    const std::map<int, int> expected = ExpectedCalls(tree.root, leaves);
    {
        PoolSettings pool(1, ThreadPool::NONE);
        EXPECT_EQ(Calls(tree, leaves), expected);
    }
    for (const PoolConfig &config : ThreadedConfigs)
    {
        PoolSettings pool(config.threads, config.type, config.schedule, 5);
        EXPECT_EQ(Calls(tree, leaves), expected);
    }
}

TEST(NeighboringLeaves, FullNeighbourhoodPassesTwentySevenDistinctNodes)
{
    Tree tree;
    Refine(tree, tree.root, 3);
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
    // The neighbours of (3, 4, 2) span 2..4, 3..5 and 1..3, all inside 0..7, and the tree is
    // complete at this depth.
    Node *node = TreeTest::FindNode(index, 3, 3, 4, 2);
    const std::map<int, int> calls = Calls(tree, {node});
    EXPECT_EQ(calls.size(), 27u);
    for (const auto &call : calls) EXPECT_EQ(call.second, 1);
    EXPECT_EQ(calls.count(node->nodeData.nodeIndex), 1u);
    // A corner node of the root's cube has only 8 covering positions.
    EXPECT_EQ(Calls(tree, {TreeTest::FindNode(index, 3, 7, 7, 7)}).size(), 8u);
    EXPECT_EQ(Calls(tree, {TreeTest::FindNode(index, 3, 0, 0, 0)}).size(), 8u);
}

TEST(NeighboringLeaves, CoarserLeavesArePassedOncePerCoveredPosition)
{
    // Depth 1 everywhere; child 0 of the root refined to depth 3 around one node.
    Tree tree;
    Refine(tree, tree.root.children[0], 3);
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
    // Depth 3 node (3, 1, 2): its +x neighbours (x = 4) lie in the depth-1 leaf (1, 0, 0), two depths coarser,
    // which covers all nine of them.
    Node *node = TreeTest::FindNode(index, 3, 3, 1, 2);
    Node *coarse = TreeTest::FindNode(index, 1, 1, 0, 0);
    ASSERT_TRUE(node && coarse && !coarse->children);
    std::map<int, int> calls = Calls(tree, {node});
    // The nine positions are x = 4, y in 0..2 and z in 1..3; divided by 4 they all fall on (1, 0,
    // 0) at depth 1.
    EXPECT_EQ(calls[coarse->nodeData.nodeIndex], 9);
    EXPECT_EQ(calls, ExpectedCalls(tree.root, {node}));

    // One depth coarser: with (1, 1, 0, 0) refined once, its child (2, 2, 0, 0) covers the four +x neighbours
    // (y, z in 0..1) of the depth-3 node (3, 1, 1).
    coarse->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    // The first index lacks the children just created, so a new one is needed to find the leaf.
    const TreeTest::NodeIndex refined = TreeTest::IndexNodes(tree.root);
    Node *corner = TreeTest::FindNode(refined, 3, 3, 1, 1);
    Node *leaf = TreeTest::FindNode(refined, 2, 2, 0, 0);
    ASSERT_TRUE(corner && leaf && !leaf->children);
    calls = Calls(tree, {corner});
    // The other five positions at x = 4 have y = 2 or z = 2 and fall to three siblings of this
    // leaf, with 2, 2 and 1 calls.
    EXPECT_EQ(calls[leaf->nodeData.nodeIndex], 4);
    EXPECT_EQ(calls, ExpectedCalls(tree.root, {corner}));
}

TEST(NeighboringLeaves, NeighbouringGivenNodesPassEachOtherAndThemselves)
{
    Tree tree;
    Refine(tree, tree.root, 2);
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
    Node *a = TreeTest::FindNode(index, 2, 1, 1, 1), *b = TreeTest::FindNode(index, 2, 2, 1, 1);
    const std::map<int, int> calls = Calls(tree, {a, b});
    // Each node is passed once for itself and once as the other's neighbour; the pass does not
    // merge repeats across the given nodes.
    EXPECT_EQ(calls.at(a->nodeData.nodeIndex), 2);
    EXPECT_EQ(calls.at(b->nodeData.nodeIndex), 2);
    EXPECT_EQ(calls, ExpectedCalls(tree.root, {a, b}));
}

TEST(NeighboringLeaves, MarkingAncestorsFromManyThreads)
{
    // The envelope step's use: mark the ancestor at depth 2 of every node passed.
    Tree tree;
    std::mt19937 rng(9);
    // The tree is complete to depth 3, so every covering node has an ancestor at depth 2 to mark.
    TreeTest::RefineRandomly(tree.root, 6, 3, 0.25, rng, tree._nodeAllocator(0), tree.nodeInitializer);
    std::vector<Node *> deep;
    for (Node *node : TreeTest::PreOrder(tree.root))
        if (node->depth == 5) deep.push_back(node);
    // Without nodes at depth 5 the comparison below would pass without testing the marking.
    ASSERT_FALSE(deep.empty());
    const auto mark = [](Node *node)
    {
        while (node->depth > 2) node = node->parent();
        // Nodes handled by different threads can share an ancestor, so the bit is set atomically.
        // Relaxed order is enough, as the flags are read only after the pass.
        __atomic_fetch_or(&node->nodeData.flags, FEMTreeNodeData::MarkFlag, __ATOMIC_RELAXED);
    };
    std::set<Node *> expected;
    for (Node *node : deep)
        for (int e = 0; e < 27; e++)
        {
            const int offset[] = {node->offset[0] + e / 9 - 1, node->offset[1] + (e / 3) % 3 - 1,
                                  node->offset[2] + e % 3 - 1};
            if (Node *covering = CoveringNode(tree.root, node->depth, offset))
            {
                while (covering->depth > 2) covering = covering->parent();
                expected.insert(covering);
            }
        }
    PoolSettings pool(4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 3);
    tree.processNeighboringLeaves<1, 1>(deep.data(), deep.size(), mark);
    // Goes over all nodes, not just those at depth 2, so a mark in the wrong place fails as much
    // as a missing one.
    for (Node *node : TreeTest::PreOrder(tree.root))
        EXPECT_EQ((node->nodeData.flags & FEMTreeNodeData::MarkFlag) != 0, expected.count(node) == 1);
}
} // namespace
} // namespace Velmora
