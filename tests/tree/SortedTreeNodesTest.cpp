/*
 * Builds small trees, lists them with SortedTreeNodes::set, and checks the depth and slice ranges,
 * the order of the listed nodes and the map from new to old indices. Nodes have to be numbered
 * before set runs, because set writes each listed node's position into its nodeIndex and puts the
 * index it had before into the map. Two trees are built by hand with known numbers; the seeded
 * ones are compared with a plain filter over their pre-order walk.
 */
#include "TreeTestUtilities.h"
#include "tests/support/PoolSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace Velmora
{
namespace
{
using TreeTest::CountingInitializer;
using TreeTest::Node;

// Depth d has 1 << d slices and one more table entry: entry s is where slice s begins and entry s
// + 1 where it ends. Depth 1 thus gives three numbers, such as {0, 4, 8}. The depth must be below
// levels, as nothing here checks it.
std::vector<int> Table(const SortedTreeNodes<3> &sorted, int d)
{
    return std::vector<int>(sorted.sliceStart[d], sorted.sliceStart[d] + (1 << d) + 1);
}
} // namespace

TEST(SortedTreeNodes, RootAndItsChildren)
{
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node root;
    // The root takes index 0, so the children created later get 1 to 8 from the same counter.
    root.nodeData.nodeIndex = counter++;
    SortedTreeNodes<3> sorted;
    std::vector<int> map;

    // Only a root: one level, nothing listed.
    sorted.set(root, map);
    EXPECT_EQ(sorted.levels, 1);
    // The root counts as a level but is not listed itself, so both ends of its one slice are 0.
    EXPECT_EQ(sorted.size(), 0);
    EXPECT_EQ(Table(sorted, 0), (std::vector<int>{0, 0}));
    EXPECT_TRUE(map.empty());

    // A root with eight leaves: children 0-3 lie in slice 0, 4-7 in slice 1.
    root._initChildren(nullptr, initializer);
    map.clear();
    sorted.set(root, map);
    EXPECT_EQ(sorted.levels, 2);
    EXPECT_EQ(sorted.size(), 8);
    EXPECT_EQ(Table(sorted, 0), (std::vector<int>{0, 0}));
    EXPECT_EQ(Table(sorted, 1), (std::vector<int>{0, 4, 8}));
    for (int i = 0; i < 8; i++)
    {
        EXPECT_EQ(sorted.treeNodes[i], &root.children[i]);
        EXPECT_EQ(root.children[i].nodeData.nodeIndex, i);
        // Child i had index i + 1 before set and stands at position i after it.
        EXPECT_EQ(map[i], i + 1);
    }
    // Ranges are half open: slice 1 begins at the position where slice 0 ends.
    EXPECT_EQ(sorted.begin(1, 1), 4);
    EXPECT_EQ(sorted.end(1, 0), 4);

    // With two levels, -1 and 2 are the nearest depths on either side of the valid ones. If
    // nothing is thrown, message stays empty and the search in it fails the test.
    for (int d : {-1, 2})
    {
        std::string message;
        try
        {
            sorted.size(d);
        }
        catch (const Exception &e)
        {
            message = e.what();
        }
        EXPECT_NE(message.find("bad depth: 0 <= " + std::to_string(d) + " < 2"), std::string::npos) << message;
    }
    root.cleanChildren(true);
}

TEST(SortedTreeNodes, GhostsAreLeftOutAndIndicesMap)
{
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node root;
    root.nodeData.nodeIndex = counter++;
    root._initChildren(nullptr, initializer);
    root.children[3]._initChildren(nullptr, initializer);
    root.children[5]._initChildren(nullptr, initializer);
    root.children[5].children[0]._initChildren(nullptr, initializer);
    // Ghost children below child 5 (flagged as finalization does, on every node of the ghost subtree): its
    // descendants of depths 2 and 3 are left out, and depth 3 holds only ghost nodes.
    root.children[5].nodeData.setGhostFlag(true);
    root.children[5].children[0].nodeData.setGhostFlag(true);
    // An index of -1 does not keep the node out of the list: child 2 is still placed at position
    // 2, and the map hands back its -1.
    root.children[2].nodeData.nodeIndex = -1;

    SortedTreeNodes<3> sorted;
    std::vector<int> map;
    sorted.set(root, map);
    // Levels follow the deepest node, ghost or not, so depth 3 counts although its range is empty.
    EXPECT_EQ(sorted.levels, 4);
    EXPECT_EQ(sorted.size(1), 8);
    EXPECT_EQ(sorted.size(2), 8);
    EXPECT_EQ(sorted.size(3), 0);
    EXPECT_EQ(sorted.begin(3), sorted.end(3));
    // The eight children of the root and the eight of child 3; the sixteen nodes below child 5 are
    // missing.
    EXPECT_EQ(sorted.size(), 16);
    ASSERT_EQ(map.size(), 16u);
    EXPECT_EQ(map[2], -1);
    for (int i = 0; i < sorted.size(); i++)
    {
        EXPECT_EQ(sorted.treeNodes[i]->nodeData.nodeIndex, i);
        EXPECT_FALSE(sorted.treeNodes[i]->parent() == &root.children[5]);
    }
    root.cleanChildren(true);
}

// On seeded adaptive trees every depth and slice range holds exactly its nodes, in pre-order, and every active
// node is listed once; serially and threaded, where the subtrees are counted and placed side by side.
TEST(SortedTreeNodes, RangesHoldTheirDepthAndSliceInPreOrder)
{
    std::vector<TestSupport::PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    for (unsigned int seed : {11u, 12u, 13u})
    {
        std::atomic<int> counter(0);
        CountingInitializer initializer{&counter};
        Node root;
        std::mt19937 rng(seed);
        TreeTest::RefineRandomly(root, 6, 1, 0.3, rng, nullptr, initializer);
        // Turn a few subtrees into ghosts.
        root.processNodes(
            [&](Node *node)
            {
                // Offsets 1 and 2 along the first and third axis add up to 3 and are flagged; 1
                // and 1 add up to 2 and are not.
                if (node->depth == 2 && node->children && (node->offset[0] + node->offset[2]) % 3 == 0)
                    node->nodeData.setGhostFlag(true);
            });
        const std::vector<Node *> preOrder = TreeTest::PreOrder(root);
        for (const TestSupport::PoolConfig &config : configs)
        {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", threads " << config.threads);
            TestSupport::PoolSettings scope(config);
            SortedTreeNodes<3> sorted;
            std::vector<int> map;
            sorted.set(root, map);
            ASSERT_EQ(sorted.levels, root.maxDepth() + 1);

            // Running total of the nodes expected so far. Comparing it with begin and end of each
            // depth shows that the ranges follow one another without gap or overlap.
            int expectedPosition = 0;
            for (int d = 0; d < sorted.levels; d++)
            {
                EXPECT_EQ(sorted.begin(d), expectedPosition);
                for (int s = 0; s < (1 << d); s++)
                {
                    std::vector<Node *> expected;
                    // A slice is one value of the third offset; filtering the pre-order walk keeps
                    // its order, so the comparison below checks order as well as content.
                    for (Node *node : preOrder)
                        if (IsActiveNode(node) && node->depth == d && node->offset[2] == s) expected.push_back(node);
                    const std::vector<Node *> listed(sorted.treeNodes + sorted.begin(d, s),
                                                     sorted.treeNodes + sorted.end(d, s));
                    ASSERT_EQ(listed, expected) << d << " " << s;
                    expectedPosition += static_cast<int>(expected.size());
                }
                EXPECT_EQ(sorted.end(d), expectedPosition);
            }
            EXPECT_EQ(sorted.size(), expectedPosition);
        }
        root.cleanChildren(true);
    }
}
} // namespace Velmora
