#include "tests/support/PoolSettings.h"
#include "tests/support/TreeBuilders.h"
#include "tree/FEMTree.h"
#include "tree/TreeTraversal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;
using Node = FEMTreeNode<3>;

// Serial and threaded settings; the threaded passes must give what the plain walks give.
const PoolConfig Configs[] = {
    {1, ThreadPool::NONE, ThreadPool::DYNAMIC, 128},    {4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 128},
    {7, ThreadPool::OPEN_MP, ThreadPool::STATIC, 3},    {3, ThreadPool::ASYNC, ThreadPool::DYNAMIC, 16},
    {64, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1},
};

// Trees of several shapes: a leaf root, a shallow full tree (leaves above any split level) and adaptive shells
// with ghost subtrees, so that active and inactive nodes and leaves above the split level all occur.
struct Shape
{
    const char *name;
    int depth, fullDepth;
    double probability;
};
const Shape Shapes[] = {{"leaf root", 0, 0, 0.0}, {"full depth 2", 2, 2, 0.0}, {"shell depth 6", 6, 2, 0.4},
                        {"sparse shell depth 7", 7, 1, 0.15}};

void Build(FEMTree<3, float> &tree, const Shape &shape, unsigned int seed)
{
    std::mt19937 rng(seed);
    if (shape.depth > 0) TestSupport::RefineShell(tree, *tree.spaceRoot, shape.depth, shape.fullDepth, shape.probability, rng);
    // Ghost a few subtrees.
    std::vector<Node *> nodes;
    tree.root.processNodes([&](Node *node) { nodes.push_back(node); });
    std::uniform_int_distribution<size_t> pick(0, nodes.size() - 1);
    for (int k = 0; k < 5 && nodes.size() > 1; k++)
    {
        Node *node = nodes[pick(rng)];
        if (node->children && node->depth >= 3) TestSupport::SetGhostFlags(*node, true);
    }
}

std::vector<const Node *> PreOrder(const Node &root)
{
    std::vector<const Node *> nodes;
    root.processNodes([&](const Node *node) { nodes.push_back(node); });
    return nodes;
}
} // namespace

TEST(TreeTraversal, ParallelPassesGiveTheResultsOfTheSerialWalks)
{
    for (const Shape &shape : Shapes)
        for (const PoolConfig &config : Configs)
        {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(config.threads) + " threads, back end " +
                         std::to_string(config.type));
            FEMTree<3, float> tree;
            Build(tree, shape, 11);
            const std::vector<const Node *> order = PreOrder(tree.root);
            PoolSettings pool(config);

            EXPECT_EQ(TreeTraversal::MaxDepth(&tree.root), tree.root.maxDepth());
            for (int d = 0; d <= tree.root.maxDepth() + 1; d++)
            {
                std::vector<Node *> serial, parallel;
                tree.root.processNodes(d, serial);
                TreeTraversal::NodesOfDepth(&tree.root, d, parallel);
                EXPECT_EQ(parallel, serial) << "depth " << d;
            }

            // Counts of all nodes and of a subset that a split would cut through (odd child numbers at odd depths).
            const auto odd = [](const Node *node) { return node->depth % 2 == 1 && node->offset[0] % 2 == 1; };
            EXPECT_EQ(TreeTraversal::CountNodes(&tree.root, [](const Node *) { return true; }), order.size());
            EXPECT_EQ(TreeTraversal::CountNodes(&tree.root, odd),
                      static_cast<size_t>(std::count_if(order.begin(), order.end(), odd)));

            // Pre-order numbering, counted on from a first index.
            std::vector<size_t> index(order.size());
            const size_t end = TreeTraversal::ParallelPreOrderNumbering(
                &tree.root, 5, [&](Node *node, size_t i) { node->nodeData.nodeIndex = static_cast<int>(i); });
            EXPECT_EQ(end, 5 + order.size());
            for (size_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i]->nodeData.nodeIndex, int(5 + i)) << i;

            // A pre-order function that reads its parent: the depth of each node below the root, as parent + 1,
            // written into the node's index.
            TreeTraversal::ParallelPreOrder(&tree.root,
                                            [](Node *node)
                                            {
                                                node->nodeData.nodeIndex =
                                                    node->parent() ? node->parent()->nodeData.nodeIndex + 1 : 0;
                                            });
            for (const Node *node : order) ASSERT_EQ(node->nodeData.nodeIndex, int(node->depth));

            // Renumbering depths and offsets from a new root position, as the local-tree scopes do.
            const int off[3] = {3, 0, 5};
            TreeTraversal::SetDepthAndOffset(tree.spaceRoot, 4, off);
            std::vector<std::vector<int>> parallel;
            for (const Node *node : order)
                parallel.push_back({node->depth, node->offset[0], node->offset[1], node->offset[2]});
            tree.spaceRoot->setDepthAndOffset(4, off);
            for (size_t i = 0; i < order.size(); i++)
                ASSERT_EQ(parallel[i], (std::vector<int>{order[i]->depth, order[i]->offset[0], order[i]->offset[1],
                                                         order[i]->offset[2]}))
                    << i;
        }
}

TEST(TreeTraversal, SortedNodesAreListedInTheOrderOfOneWalkOverTheTree)
{
    for (const Shape &shape : Shapes)
    {
        SCOPED_TRACE(shape.name);
        FEMTree<3, float> tree;
        Build(tree, shape, 23);
        // The reference: active nodes by depth, slice and pre-order, from one serial walk.
        const int levels = tree.root.maxDepth() + 1;
        std::vector<std::vector<std::vector<const Node *>>> buckets(levels);
        for (int d = 0; d < levels; d++) buckets[d].resize(size_t(1) << d);
        for (const Node *node : PreOrder(tree.root))
            if (IsActiveNode(node)) buckets[node->depth][node->offset[2]].push_back(node);
        std::vector<const Node *> expected;
        std::vector<std::vector<int>> starts(levels);
        for (int d = 0; d < levels; d++)
            for (const auto &slice : buckets[d])
            {
                starts[d].push_back(static_cast<int>(expected.size()));
                expected.insert(expected.end(), slice.begin(), slice.end());
            }

        for (const PoolConfig &config : Configs)
        {
            SCOPED_TRACE(std::to_string(config.threads) + " threads, back end " + std::to_string(config.type));
            PoolSettings pool(config);
            SortedTreeNodes<3> sorted;
            sorted.reset(tree.root);
            ASSERT_EQ(sorted.levels, levels);
            ASSERT_EQ(sorted.size(), static_cast<int>(expected.size()));
            for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(sorted.treeNodes[i], expected[i]) << i;
            for (int d = 0; d < levels; d++)
            {
                for (int s = 0; s < (1 << d); s++) ASSERT_EQ(sorted.begin(d, s), starts[d][s]) << d << " " << s;
                EXPECT_EQ(sorted.end(d), d + 1 < levels ? starts[d + 1][0] : static_cast<int>(expected.size()));
            }
        }
    }
}
} // namespace Velmora
