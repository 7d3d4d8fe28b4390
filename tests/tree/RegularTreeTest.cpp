/*
 * Tests the octree node type: creating its eight children, numbering them, walking the tree, and
 * writing nodes to a stream. An initializer that draws node indices from a shared counter makes
 * the order of creation visible, so expected indices can be worked out by hand. Child blocks come
 * either from an allocator, which then owns them, or without one, in which case the tests release
 * them with cleanChildren. One test lets threads compete to create the same children, and the last
 * one checks the written bytes field by field.
 */
#include "TreeTestUtilities.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using TreeTest::CountingInitializer;
using TreeTest::Node;

} // namespace

TEST(RegularTreeNode, ChildrenFollowTheChildNumbering)
{
    // Starts at 100 so that indices taken from the counter can't be mistaken for default values or
    // child numbers.
    std::atomic<int> counter(100);
    CountingInitializer initializer{&counter};
    Node node;
    const int offset[3] = {1, 2, 3};
    // At depth 2 an offset runs from 0 to 3 along each axis, so (1, 2, 3) is a valid node with a
    // different value on each axis. Mixed-up axes would show.
    node.setDepthAndOffset(2, offset);
    // Set on the parent only. The children are expected to start with flags 0, so this value must
    // not be passed down.
    node.nodeData.flags = 0x40;

    // Both initializer forms: the functor itself and a std::function over it.
    std::function<void(Node &)> wrapped = initializer;
    // The std::function holds a copy of the functor, but the copy points to the same counter.
    // Resetting the counter makes both rounds expect indices 100 to 107, and the second round
    // replaces the children of the first.
    for (int form = 0; form < 2; form++)
    {
        counter = 100;
        if (form == 0)
            EXPECT_TRUE(node._initChildren(nullptr, initializer));
        else
            EXPECT_TRUE(node._initChildren(nullptr, wrapped));
        ASSERT_NE(node.children, nullptr);
        for (unsigned int i = 0; i < 8; i++)
        {
            const Node &child = node.children[i];
            EXPECT_EQ(child.parent(), &node);
            EXPECT_EQ(child.children, nullptr);
            EXPECT_EQ(child.depth, 3);
            // The child number holds one bit per axis: bit 0 for x, bit 1 for y and bit 2 for z.
            // Each child offset is twice the parent's plus its bit.
            EXPECT_EQ(child.offset[0], 2 * 1 + (i & 1));
            EXPECT_EQ(child.offset[1], 2 * 2 + ((i >> 1) & 1));
            EXPECT_EQ(child.offset[2], 2 * 3 + ((i >> 2) & 1));
            EXPECT_EQ(child.nodeData.nodeIndex, 100 + int(i));
            EXPECT_EQ(child.nodeData.flags, 0);
            EXPECT_EQ(child.childNumber(), i);
        }
        // Eight more than the start, so the initializer ran exactly once for each child.
        EXPECT_EQ(counter, 108);
    }
    // The same rule with plain numbers: 5 is 101 in binary, so x is 2 * 1 + 1 = 3, y is 2 * 2 + 0
    // = 4 and z is 2 * 3 + 1 = 7.
    const Node &child5 = node.children[5];
    EXPECT_EQ(child5.depth, 3);
    EXPECT_EQ(child5.offset[0], 3);
    EXPECT_EQ(child5.offset[1], 4);
    EXPECT_EQ(child5.offset[2], 7);
    node.cleanChildren(true);
    EXPECT_EQ(node.children, nullptr);
}

TEST(RegularTreeNode, HeightRenumberingAndCleanUp)
{
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node root;
    // The height is counted from the node it is asked of, so a node without children gives 0. That
    // is why child 3 further down reports 2 while the root reports 3.
    EXPECT_EQ(root.maxDepth(), 0);
    root._initChildren(nullptr, initializer);
    EXPECT_EQ(root.maxDepth(), 1);
    root.children[3]._initChildren(nullptr, initializer);
    EXPECT_EQ(root.maxDepth(), 2);
    root.children[3].children[6]._initChildren(nullptr, initializer);
    EXPECT_EQ(root.maxDepth(), 3);
    EXPECT_EQ(root.children[3].maxDepth(), 2);

    // Renumbering a subtree as a local root and back.
    Node &sub = root.children[3];
    const int zero[3] = {0, 0, 0};
    sub.setDepthAndOffset(0, zero);
    // Child 6 is 110 in binary and has offset (0, 1, 1) under the local root. Its child 1 adds 1
    // in x only, which gives (1, 2, 2). The reference stays valid across the renumbering, because
    // nodes are changed in place.
    const Node &deep = sub.children[6].children[1];
    EXPECT_EQ(deep.depth, 2);
    EXPECT_EQ(deep.offset[0], 1);
    EXPECT_EQ(deep.offset[1], 2);
    EXPECT_EQ(deep.offset[2], 2);
    // Child 3 is 011 in binary, so this is the offset it had under the root before it was
    // renumbered.
    const int back[3] = {1, 1, 0};
    sub.setDepthAndOffset(1, back);
    EXPECT_EQ(deep.depth, 3);
    // Two levels below sub, its offset counts four times, the bit of child 6 twice and the bit of
    // child 1 once. The result is (5, 6, 2).
    EXPECT_EQ(deep.offset[0], 4 * 1 + 0 * 2 + 1);
    EXPECT_EQ(deep.offset[1], 4 * 1 + 1 * 2 + 0);
    EXPECT_EQ(deep.offset[2], 4 * 0 + 1 * 2 + 0);

    // Without an allocator a second _initChildren releases the old block (the sanitizer build checks leaks).
    sub.children[6].cleanChildren(true);
    // Child 6 was emptied, but sub itself still has its eight children, and this call replaces
    // them. The reference deep points into nodes that are gone by now and must not be read below
    // this line.
    sub._initChildren(nullptr, initializer);
    EXPECT_EQ(root.maxDepth(), 2);
    root.cleanChildren(true);
    EXPECT_EQ(root.maxDepth(), 0);
}

TEST(Allocator, HandsOutChildBlocksFromBlocksOf4096Nodes)
{
    // The allocator counts in child blocks of eight nodes, so 4096 nodes make 512 elements.
    constexpr size_t BlockSize = TreeTest::Tree::AllocatorBlockSize;
    static_assert(BlockSize * Node::ChildCount == 4096, "An allocator block holds 4096 nodes");
    Node::NodeAllocator nodeAllocator;
    nodeAllocator.set(BlockSize);
    // Setting the block size allocates nothing yet. The first request creates the first block.
    EXPECT_EQ(nodeAllocator.blocks.size(), 0u);
    Node::ChildBlock *first = nodeAllocator.newElements(1);
    ASSERT_EQ(nodeAllocator.blocks.size(), 1u);
    EXPECT_EQ(first, nodeAllocator.blocks[0]);
    // Single requests are served one after another from the same block, so the addresses follow
    // each other without gaps.
    for (size_t i = 1; i < BlockSize; i++) EXPECT_EQ(nodeAllocator.newElements(1), first + i);
    EXPECT_EQ(nodeAllocator.blocks.size(), 1u);
    // The block is used up exactly, and a new one is added only with the next request.
    EXPECT_EQ(nodeAllocator.remaining, 0u);
    Node::ChildBlock *second = nodeAllocator.newElements(1);
    ASSERT_EQ(nodeAllocator.blocks.size(), 2u);
    EXPECT_EQ(second, nodeAllocator.blocks[1]);

    // A request that does not fit the rest of a block moves on and leaves the rest idle.
    nodeAllocator.newElements(500);
    // 512 - 1 - 500 leaves 11 elements. The request for 100 below doesn't fit into them, and since
    // its elements must lie side by side, it starts a third block.
    EXPECT_EQ(nodeAllocator.remaining, BlockSize - 1 - 500);
    Node::ChildBlock *third = nodeAllocator.newElements(100);
    ASSERT_EQ(nodeAllocator.blocks.size(), 3u);
    EXPECT_EQ(third, nodeAllocator.blocks[2]);

    // One element more than a whole block holds, so no new block could serve the request either.
    EXPECT_NE(ThrownReport([&] { nodeAllocator.newElements(513); }).find("elements bigger than block-size: 513 > 512"),
              std::string::npos);

    // After a reset and set-up the allocator starts again with a new first block.
    nodeAllocator.set(BlockSize);
    // Setting the size again empties the list of blocks, so the count starts over.
    EXPECT_EQ(nodeAllocator.blocks.size(), 0u);
    nodeAllocator.newElements(1);
    EXPECT_EQ(nodeAllocator.blocks.size(), 1u);
    EXPECT_EQ(nodeAllocator.remaining, BlockSize - 1);
}

// Many threads race to give the same leaves children: exactly one wins per leaf, all see the winner's block,
// node indices stay unique, and no block leaks (sanitizer build).
TEST(RegularTreeNode, RacingChildCreationHasExactlyOneWinnerPerNode)
{
    constexpr unsigned int Threads = 8;
    for (const bool withAllocators : {false, true})
    {
        // Shared by the racing threads. Being atomic, it gives each caller a different number
        // without a lock.
        std::atomic<int> counter(0);
        CountingInitializer initializer{&counter};
        Node::NodeAllocator rootAllocator;
        rootAllocator.set(TreeTest::Tree::AllocatorBlockSize);
        Node root;
        // Three levels of children are built by a single thread before the race, which gives 8 * 8
        // * 8 = 512 leaves at depth 3.
        root._initChildren(&rootAllocator, initializer);
        for (unsigned int c = 0; c < 8; c++) root.children[c]._initChildren(&rootAllocator, initializer);
        for (unsigned int c = 0; c < 8; c++)
            for (unsigned int g = 0; g < 8; g++)
                root.children[c].children[g]._initChildren(&rootAllocator, initializer);
        // Pointers are collected up front, so the threads don't have to walk the tree while it is
        // growing.
        std::vector<Node *> leaves;
        root.processNodes(
            [&](Node *node)
            {
                if (!node->children) leaves.push_back(node);
            });
        ASSERT_EQ(leaves.size(), 512u);

        // One allocator per thread, and thread t uses only its own. No allocator is therefore
        // called by two threads at once.
        std::vector<Node::NodeAllocator> allocators(Threads);
        for (Node::NodeAllocator &a : allocators) a.set(TreeTest::Tree::AllocatorBlockSize);
        // Row t is written by thread t alone, so plain pointers are enough here. The counts in
        // wins are shared between threads and have to be atomic.
        std::vector<std::vector<Node *>> seen(Threads, std::vector<Node *>(leaves.size()));
        std::vector<std::atomic<int>> wins(leaves.size());
        std::atomic<unsigned int> ready(0);
        std::vector<std::thread> threads;
        for (unsigned int t = 0; t < Threads; t++)
            threads.emplace_back(
                [&, t]
                {
                    // Holds each thread until the last one has started. Without it the first
                    // threads could finish many leaves before the others begin, and few races
                    // would happen.
                    ready++;
                    while (ready < Threads) std::this_thread::yield();
                    // The factor 2 * t + 1 is odd and there are 512 leaves, a power of two, so
                    // each thread still visits each leaf exactly once. Thread 1, for example,
                    // starts with leaves 37, 40 and 43.
                    for (size_t i = 0; i < leaves.size(); i++)
                    {
                        // Each thread walks the leaves in its own order so that the races spread out.
                        const size_t l = (i * (2 * t + 1) + t * 37) % leaves.size();
                        // Several threads can find no children and go on to create them. Only the
                        // thread whose block is installed may get true, which the count in wins
                        // checks.
                        if (!leaves[l]->loadChildren() &&
                            leaves[l]->_initChildren_s(withAllocators ? &allocators[t] : nullptr, initializer))
                            wins[l]++;
                        // Read again after the attempt, so that a thread that lost the race
                        // records the winner's block and not its own.
                        seen[t][l] = leaves[l]->loadChildren();
                    }
                });
        // After the joins no thread writes any more, so the results and the children pointers can
        // be read directly.
        for (std::thread &thread : threads) thread.join();

        // Indices only have to be unique, so a set is enough: inserting one twice returns false.
        std::set<int> indices;
        for (size_t l = 0; l < leaves.size(); l++)
        {
            EXPECT_EQ(wins[l], 1) << l;
            ASSERT_NE(leaves[l]->children, nullptr);
            for (unsigned int t = 0; t < Threads; t++) EXPECT_EQ(seen[t][l], leaves[l]->children);
            for (unsigned int c = 0; c < 8; c++)
            {
                const Node &child = leaves[l]->children[c];
                EXPECT_EQ(child.parent(), leaves[l]);
                EXPECT_EQ(child.depth, 4);
                EXPECT_EQ(child.offset[0], 2 * leaves[l]->offset[0] + (c & 1));
                EXPECT_TRUE(indices.insert(child.nodeData.nodeIndex).second);
            }
        }
        // These blocks came without an allocator, so nothing else would release them. The levels
        // above belong to rootAllocator and must not be cleaned here.
        if (!withAllocators)
            for (Node *leaf : leaves) leaf->cleanChildren(true);
        // The root's blocks and the threads' blocks are freed with their allocators.
    }
}

TEST(RegularTreeNode, TraversalsVisitInPreOrder)
{
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node root;
    // The root isn't touched by _initChildren, so it takes index 0 by hand. The order of the calls
    // below then fixes the indices that the later checks rely on.
    root.nodeData.nodeIndex = counter++;
    root._initChildren(nullptr, initializer);
    root.children[2]._initChildren(nullptr, initializer);
    root.children[2].children[7]._initChildren(nullptr, initializer);
    root.children[5]._initChildren(nullptr, initializer);

    // Pre-order: the node, then each child's subtree in order.
    std::vector<const Node *> order;
    root.processNodes([&](const Node *node) { order.push_back(node); });
    // Built from the child pointers with plain loops, independent of the walk being tested. It
    // holds 1 + 4 * 8 = 33 nodes.
    std::vector<const Node *> expected = {&root};
    for (unsigned int c = 0; c < 8; c++)
    {
        expected.push_back(&root.children[c]);
        if (c == 2)
            for (unsigned int g = 0; g < 8; g++)
            {
                expected.push_back(&root.children[2].children[g]);
                if (g == 7)
                    for (unsigned int h = 0; h < 8; h++) expected.push_back(&root.children[2].children[7].children[h]);
            }
        if (c == 5)
            for (unsigned int g = 0; g < 8; g++) expected.push_back(&root.children[5].children[g]);
    }
    EXPECT_EQ(order, expected);

    // A bool result stops the descent below the nodes for which it is false.
    size_t visited = 0;
    // Only the root has a depth below 1, so the walk goes to its eight children and no further: 1
    // + 8 = 9 visits.
    root.processNodes(
        [&](Node *node)
        {
            visited++;
            return node->depth < 1;
        });
    EXPECT_EQ(visited, 9u);

    // Collecting one depth.
    for (int target : {0, 1, 2, 3, 4})
    {
        // The nodes must come in the same order as in the full walk, not just be the same set.
        // Depth 4 doesn't exist in this tree and gives an empty list.
        std::vector<Node *> nodes;
        root.processNodes(target, nodes);
        std::vector<Node *> byWalk;
        for (const Node *node : order)
            if (node->depth == target) byWalk.push_back(const_cast<Node *>(node));
        EXPECT_EQ(nodes, byWalk) << target;
    }
    std::vector<Node *> justRoot;
    root.processNodes(0, justRoot);
    ASSERT_EQ(justRoot.size(), 1u);
    EXPECT_EQ(justRoot[0], &root);

    // Marking the nodes of a subtree, the starting node included, from a field of vectors, then collecting the
    // marked nodes. Node indices: the root 0, its children 1 to 8, those of child 2 from 9, those of its child 7
    // from 17, those of child 5 from 25; child 7 of child 5 has index 32, beyond the first word of bits.
    Node &deep = root.children[2].children[7].children[3], &far = root.children[5].children[7];
    // Index 32 is bit 0 of the second word, as 32 >> 5 is 1 and 32 & 31 is 0. The cases with one
    // and two words of bits depend on it.
    ASSERT_EQ(far.nodeData.nodeIndex, 32);
    // One vector per node, addressed by node index. A node counts as set when one component
    // differs from zero, so the values below try a different component, a negative number and NaN,
    // which is unequal to zero as well.
    std::vector<std::array<float, 3>> values(counter.load(), {0, 0, 0});
    values[root.nodeData.nodeIndex] = {1, 1, 1};
    values[root.children[2].nodeData.nodeIndex] = {0, 1, 0};
    values[deep.nodeData.nodeIndex] = {0, 0, NAN};
    values[root.children[5].children[0].nodeData.nodeIndex] = {1e-3f, 0, 0};
    values[far.nodeData.nodeIndex] = {0, -2, 0};
    // Child 0 of child 5 has a nonzero value, but the field returns null for it. It must stay
    // unmarked, which shows that null means no value, whatever the vector holds.
    std::vector<bool> hasValue(counter.load(), true);
    hasValue[root.children[5].children[0].nodeData.nodeIndex] = false;
    auto normalField = [&](const Node *node) -> const std::array<float, 3> *
    { return hasValue[node->nodeData.nodeIndex] ? &values[node->nodeData.nodeIndex] : nullptr; };
    // Returns false for an index beyond the vector, so the check can ask about node 32 even when
    // there is only one word of bits.
    auto isSet = [](const std::vector<uint32_t> &bits, const Node &node)
    {
        const int index = node.nodeData.nodeIndex;
        return static_cast<size_t>(index >> 5) < bits.size() && ((bits[index >> 5] >> (index & 31)) & 1);
    };
    struct Case
    {
        const char *name;
        Node *start;
        // Number of 32-bit words given to the walk. One word covers the indices 0 to 31, two words
        // cover the whole tree.
        size_t words;
        std::vector<const Node *> marked;
    };
    const Case cases[] = {
        {"whole tree", &root, 2, {&root, &root.children[2], &deep, &far}},
        // Indices the vector does not cover are passed over.
        {"one word of bits", &root, 1, {&root, &root.children[2], &deep}},
        // A walk from a child tests the child itself and nothing outside its subtree.
        {"from child 2", &root.children[2], 2, {&root.children[2], &deep}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> bits(c.words, 0);
        size_t marked = 0;
        c.start->processNodes(normalField, bits, marked);
        EXPECT_EQ(marked, c.marked.size());
        // Checks from the root and not from the starting node, so a bit set outside the subtree
        // that was walked is found too.
        root.processNodes(
            [&](const Node *node)
            {
                const bool expected = std::find(c.marked.begin(), c.marked.end(), node) != c.marked.end();
                EXPECT_EQ(isSet(bits, *node), expected) << node->nodeData.nodeIndex;
            });
    }

    std::vector<uint32_t> bits(2, 0);
    size_t marked = 0;
    root.processNodes(normalField, bits, marked);
    // Collecting is expected to clear 0x80 and keep other flags, so 0x90 becomes 0x10. The second
    // node isn't marked, which shows that the flag is cleared on nodes that aren't collected as
    // well.
    root.children[2].nodeData.flags = 0x80 | 0x10;
    root.children[5].children[4].nodeData.flags = 0x80;
    std::vector<Node *> collected;
    root.processNodes(bits, collected);
    // The collected nodes come in pre-order, so child 2 and its descendant stand before the
    // descendant of child 5.
    EXPECT_EQ(collected, (std::vector<Node *>{&root, &root.children[2], &deep, &far}));
    EXPECT_EQ(root.children[2].nodeData.flags, 0x10);
    EXPECT_EQ(root.children[5].children[4].nodeData.flags, 0);
    root.cleanChildren(true);
}

TEST(RegularTreeNode, RecordsDoNotDependOnWhereNodesLive)
{
    // The children of node take the indices 7 to 14, and those of its child 1 the next eight, 15
    // to 22.
    std::atomic<int> counter(7);
    CountingInitializer initializer{&counter};
    Node node;
    const int offset[3] = {1, 2, 3};
    node.setDepthAndOffset(2, offset);
    node.nodeData.nodeIndex = -1;
    node.nodeData.flags = 0x41;
    node._initChildren(nullptr, initializer);
    node.children[1]._initChildren(nullptr, initializer);

    TreeTest::MemoryStream stream;
    node.write(stream, false);
    // The node's record, its block, then the block of child 1.
    ASSERT_EQ(stream.bytes.size(), 32u + 256u + 256u);
    // The stream's own count has to agree with the bytes stored. A record has 32 bytes, so a block
    // of eight has 256.
    EXPECT_EQ(stream.byteCount, stream.bytes.size());
    const std::vector<unsigned char> &bytes = stream.bytes;
    // The record starts with the depth and three offsets, 16 bits each. The 64-bit value at 8 is
    // 0, and the one at 16 says only whether the node has children, 1 or 0. No memory address is
    // written, so equal trees give equal bytes.
    EXPECT_EQ(TreeTest::ReadUInt16(bytes, 0), 2);
    EXPECT_EQ(TreeTest::ReadUInt16(bytes, 2), 1);
    EXPECT_EQ(TreeTest::ReadUInt16(bytes, 4), 2);
    EXPECT_EQ(TreeTest::ReadUInt16(bytes, 6), 3);
    EXPECT_EQ(TreeTest::ReadUInt64(bytes, 8), 0u);
    EXPECT_EQ(TreeTest::ReadUInt64(bytes, 16), 1u);
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 24), -1);
    EXPECT_EQ(bytes[28], 0x41);
    // The three bytes after the flags are filler and must be written as zeros, or leftover memory
    // would make equal trees differ.
    for (size_t b = 29; b < 32; b++) EXPECT_EQ(bytes[b], 0);
    for (unsigned int c = 0; c < 8; c++)
    {
        // The first block follows the 32 bytes of the node itself, so child 1 starts at byte 64.
        const size_t at = 32 + 32 * c;
        EXPECT_EQ(TreeTest::ReadUInt16(bytes, at), 3);
        EXPECT_EQ(TreeTest::ReadUInt16(bytes, at + 2), 2 + (c & 1));
        EXPECT_EQ(TreeTest::ReadUInt64(bytes, at + 8), 0u);
        EXPECT_EQ(TreeTest::ReadUInt64(bytes, at + 16), c == 1 ? 1u : 0u);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, at + 24), 7 + int(c));
        for (size_t b = 28; b < 32; b++) EXPECT_EQ(bytes[at + b], 0);
    }
    // The block of child 1 starts at 32 + 256 = 288, after the whole first block, and its first
    // node has index 7 + 8 = 15.
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 32 + 256 + 24), 15);

    // A failed write throws instead of passing silently.
    for (size_t failAt = 0; failAt < 3; failAt++)
    {
        // The tree is written in three steps, and each round makes a different one fail: the
        // record, the first block or the second block.
        TreeTest::MemoryStream failing;
        failing.failAtWrite = failAt;
        EXPECT_NE(ThrownReport([&] { node.write(failing, false); }).find("Failed to write tree nodes"),
                  std::string::npos);
    }
    node.cleanChildren(true);
}
} // namespace Velmora
