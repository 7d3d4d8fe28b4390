/*
 * Compares the neighbour windows that Node::NeighborKey returns with windows built entry by entry
 * from an index of the tree's nodes. AdaptiveTree supplies a tree with its index and node list,
 * CheckKeyShape runs one key shape over it, and Entries copies a window so that it can be compared
 * with the result of BruteForceWindow. Windows are flat arrays in which x varies slowest and z
 * fastest, and a position without a node holds null. Look-ups that create nodes leave an earlier
 * index stale, so those tests build the index after the nodes exist.
 */
#include "TreeTestUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using TreeTest::CountingInitializer;
using TreeTest::FindNode;
using TreeTest::Node;
using TreeTest::NodeIndex;

// The same-depth neighbours of `node` at relative offsets -L..R per axis, found by brute force.
template <unsigned int L, unsigned int R> std::vector<Node *> BruteForceWindow(const NodeIndex &index, const Node *node)
{
    std::vector<Node *> window;
    // L is unsigned, so it is converted before the minus sign; negating it directly would wrap
    // around. L = 1, R = 2 gives the offsets -1..2 and so 4 * 4 * 4 = 64 entries.
    const int lo = -int(L), hi = int(R);
    // The nesting order fixes the layout the keys are held to. Every position pushes an entry,
    // found or not, so equal indices in both windows stand for the same offset.
    for (int dx = lo; dx <= hi; dx++)
        for (int dy = lo; dy <= hi; dy++)
            for (int dz = lo; dz <= hi; dz++)
                window.push_back(
                    FindNode(index, node->depth, node->offset[0] + dx, node->offset[1] + dy, node->offset[2] + dz));
    return window;
}

// Copies the entries, so a result stays comparable after the key has been used for another node.
template <typename Window> std::vector<Node *> Entries(const Window &window)
{
    return std::vector<Node *>(window.data, window.data + Window::Size);
}

// A seeded adaptive tree: complete to depth 2, then refined at random down to depth 5.
struct AdaptiveTree
{
    // The atomic member makes the struct non-copyable, which keeps the raw pointers in index and
    // nodes tied to this object's own tree.
    std::atomic<int> counter{0};
    CountingInitializer initializer{&counter};
    Node root;
    NodeIndex index;
    std::vector<Node *> nodes;

    explicit AdaptiveTree(unsigned int seed, double probability = 0.35)
    {
        std::mt19937 rng(seed);
        root.nodeData.nodeIndex = counter++;
        TreeTest::RefineRandomly(root, 5, 2, probability, rng, nullptr, initializer);
        // Both are snapshots of the pointers, so they are taken only once the refinement is
        // finished.
        index = TreeTest::IndexNodes(root);
        nodes = TreeTest::PreOrder(root);
    }
    // RefineRandomly got no allocator for these nodes, so they are released through the root.
    ~AdaptiveTree() { root.cleanChildren(true); }
};

// Cached and complete look-ups of one key shape against brute force, in pre-order and in a shuffled order.
template <unsigned int L, unsigned int R> void CheckKeyShape(AdaptiveTree &tree, unsigned int seed)
{
    using Key = Node::NeighborKey<Pack<L, L, L>, Pack<R, R, R>>;
    // Two keys keep the look-ups apart: a window cached by one kind cannot hide a wrong result of
    // the other.
    Key key, completeKey;
    key.set(tree.root.maxDepth());
    completeKey.set(tree.root.maxDepth());
    std::vector<Node *> order = tree.nodes;
    std::vector<Node *> shuffled = order;
    // Pre-order often moves between close relatives, while the shuffled pass jumps across branches
    // and depths, so windows cached for other ancestors must be replaced. The fixed seed makes a
    // failure repeatable.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    for (Node *node : order)
    {
        const std::vector<Node *> expected = BruteForceWindow<L, R>(tree.index, node);
        // A failed ASSERT_EQ returns from this function only; the calling test goes on with its
        // next shape.
        ASSERT_EQ(Entries(key.getNeighbors(node)), expected) << "shape " << L << "," << R;
        ASSERT_EQ(Entries(completeKey.template getNeighbors<true>(node)), expected) << "shape " << L << "," << R;
        // Asks for the same node again, when the key has just served it, and expects the node
        // itself at the centre.
        EXPECT_EQ(key.getNeighbors(node).data[Key::CenterIndex], node);
    }
}
} // namespace

TEST(NeighborKey, EveryShapeReturnsTheSameDepthNeighbours)
{
    for (unsigned int seed : {1u, 2u, 3u})
    {
        AdaptiveTree tree(seed);
        // Mirrored shapes have windows of equal size but different centres: <1, 2> and <2, 1> both
        // hold 64 entries, centred at 21 and 42. Mixing up L and R would therefore show.
        CheckKeyShape<1, 1>(tree, seed);
        CheckKeyShape<0, 1>(tree, seed);
        CheckKeyShape<1, 0>(tree, seed);
        CheckKeyShape<1, 2>(tree, seed);
        CheckKeyShape<2, 1>(tree, seed);
        CheckKeyShape<2, 2>(tree, seed);
        CheckKeyShape<0, 0>(tree, seed);
    }
}

TEST(NeighborKey, CentreEntriesOfEachShape)
{
    // With width W = L + R + 1 the centre is L * W * W + L * W + L. For L = 1, R = 2 that is 16 +
    // 4 + 1 = 21, and for L = 2, R = 1 it is 32 + 8 + 2 = 42. The extra parentheses keep the
    // template commas from splitting the macro's arguments.
    EXPECT_EQ((Node::NeighborKey<Pack<1, 1, 1>, Pack<1, 1, 1>>::CenterIndex), 13u);
    EXPECT_EQ((Node::NeighborKey<Pack<0, 0, 0>, Pack<1, 1, 1>>::CenterIndex), 0u);
    EXPECT_EQ((Node::NeighborKey<Pack<1, 1, 1>, Pack<0, 0, 0>>::CenterIndex), 7u);
    EXPECT_EQ((Node::NeighborKey<Pack<1, 1, 1>, Pack<2, 2, 2>>::CenterIndex), 21u);
    EXPECT_EQ((Node::NeighborKey<Pack<2, 2, 2>, Pack<1, 1, 1>>::CenterIndex), 42u);
    EXPECT_EQ((Node::NeighborKey<Pack<2, 2, 2>, Pack<2, 2, 2>>::CenterIndex), 62u);
    EXPECT_EQ((Node::NeighborKey<Pack<0, 0, 0>, Pack<0, 0, 0>>::CenterIndex), 0u);
}

TEST(NeighborKey, WindowsOfTheRootAndItsChildren)
{
    // Probability 0 leaves the tree complete to depth 2 and no deeper, which is also the depth the
    // key is set to.
    AdaptiveTree tree(4, 0.0);
    Node::NeighborKey<Pack<1, 1, 1>, Pack<1, 1, 1>> key;
    key.set(2);
    const auto &rootWindow = key.getNeighbors(&tree.root);
    for (size_t i = 0; i < 27; i++) EXPECT_EQ(rootWindow.data[i], i == 13 ? &tree.root : nullptr);

    // Child 0 sees no neighbours at -1 offsets, child 7 none at +1 offsets; the siblings fill the rest.
    for (unsigned int c : {0u, 7u})
    {
        const auto &window = key.getNeighbors(&tree.root.children[c]);
        for (int dx = -1; dx <= 1; dx++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dz = -1; dz <= 1; dz++)
                {
                    // Child numbers hold x in bit 0, y in bit 1 and z in bit 2, the reverse of the
                    // window's order. For c = 7 and (dx, dy, dz) = (-1, 0, 0) the position is (0,
                    // 1, 1): child 0 + 2 + 4 = 6, expected at window entry 0 + 3 + 1 = 4.
                    const int x = (c & 1) + dx, y = ((c >> 1) & 1) + dy, z = ((c >> 2) & 1) + dz;
                    const bool inside = x >= 0 && x <= 1 && y >= 0 && y <= 1 && z >= 0 && z <= 1;
                    const Node *expected = inside ? &tree.root.children[x + 2 * y + 4 * z] : nullptr;
                    EXPECT_EQ(window.data[(dx + 1) * 9 + (dy + 1) * 3 + dz + 1], expected);
                }
    }

    // Querying A, another branch, then A again gives the same window.
    Node *a = &tree.root.children[1].children[6];
    // At depth 2, a has the offset (2, 1, 1) and b (1, 2, 2). Their parents differ, so going back
    // to a cannot rely on the windows left behind by b at depths 1 and 2.
    Node *b = &tree.root.children[6].children[1];
    const std::vector<Node *> first = Entries(key.getNeighbors(a));
    key.getNeighbors(b);
    EXPECT_EQ(Entries(key.getNeighbors(a)), first);
}

TEST(NeighborKey, CallerWindowsAndChildStepsMatchBruteForce)
{
    for (unsigned int seed : {5u, 6u})
    {
        AdaptiveTree tree(seed);
        using Key = Node::NeighborKey<Pack<1, 1, 1>, Pack<1, 1, 1>>;
        Key key;
        key.set(tree.root.maxDepth());
        for (Node *node : tree.nodes)
        {
            Key::Window3 window3;
            key.getNeighbors(node, window3);
            ASSERT_EQ(Entries(window3), (BruteForceWindow<1, 1>(tree.index, node)));
            // The two-wide window reaches only to the negative side: its 8 entries are the offsets
            // -1..0 on each axis.
            Key::Window2 window2;
            key.getNeighbors(node, window2);
            ASSERT_EQ(Entries(window2), (BruteForceWindow<1, 0>(tree.index, node)));
            Key::Window5 parentWindow, nodeWindow;
            key.getNeighbors(node, parentWindow, nodeWindow);
            ASSERT_EQ(Entries(nodeWindow), (BruteForceWindow<2, 2>(tree.index, node)));
            // The root has no parent to compare with, so only its own window is checked.
            if (node->parent())
            {
                ASSERT_EQ(Entries(parentWindow), (BruteForceWindow<2, 2>(tree.index, node->parent())));
            }

            // Child steps from the node's window to every child, counting what they find.
            if (!node->children) continue;
            // The child steps below are static and work from this window alone, without the key.
            const Key::NeighborType &window = key.getNeighbors(node);
            for (unsigned int c = 0; c < 8; c++)
            {
                const Node *child = node->children + c;
                Key::NeighborType same;
                const unsigned int count = Key::getChildNeighbors(window, same, c);
                ASSERT_EQ(Entries(same), (BruteForceWindow<1, 1>(tree.index, child)));
                size_t nonNull = 0;
                for (Node *entry : Entries(same)) nonNull += entry ? 1 : 0;
                // The returned count must equal the number of non-null entries, so positions
                // without a node are not counted.
                EXPECT_EQ(count, nonNull);

                // Three parents per axis are enough even for a reach of 2. A parent at offset 3
                // has children at 6 and 7, whose windows span 4..8 and 5..9, and both ranges lie
                // in the parents 2..4.
                StaticWindow<Node *, Pack<4, 4, 4>> wide12, wide21;
                Key::getChildNeighbors(Pack<1, 1, 1>(), Pack<2, 2, 2>(), window, wide12, c);
                ASSERT_EQ(Entries(wide12), (BruteForceWindow<1, 2>(tree.index, child)));
                Key::getChildNeighbors(Pack<2, 2, 2>(), Pack<1, 1, 1>(), window, wide21, c);
                ASSERT_EQ(Entries(wide21), (BruteForceWindow<2, 1>(tree.index, child)));
                StaticWindow<Node *, Pack<5, 5, 5>> wide22;
                Key::getChildNeighbors(Pack<2, 2, 2>(), Pack<2, 2, 2>(), window, wide22, c);
                ASSERT_EQ(Entries(wide22), (BruteForceWindow<2, 2>(tree.index, child)));
            }
        }
        // A null node leaves the caller's window empty.
        Key::Window3 empty;
        key.getNeighbors(nullptr, empty);
        for (Node *entry : Entries(empty)) EXPECT_EQ(entry, nullptr);
    }
}

TEST(NeighborKey, CreatingLookUpFillsHolesOnce)
{
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node::NodeAllocator nodeAllocator;
    nodeAllocator.set(TreeTest::Tree::AllocatorBlockSize);
    Node root;
    root.nodeData.nodeIndex = counter++;
    root._initChildren(&nodeAllocator, initializer);
    root.children[0]._initChildren(&nodeAllocator, initializer);
    // This node has the offset (1, 1, 1) at depth 2, so its window spans 0..2 on each axis.
    Node *node = &root.children[0].children[7];

    using Key = Node::NeighborKey<Pack<1, 1, 1>, Pack<1, 1, 1>>;
    Key key;
    key.set(3);
    // The siblings of node's parent are leaves, so the cached window has holes.
    const std::vector<Node *> cached = Entries(key.getNeighbors(node));
    size_t holes = 0;
    for (Node *entry : cached) holes += entry ? 0 : 1;
    // Only the node and its seven siblings exist at depth 2 so far, which leaves 19 of the 27
    // entries null.
    EXPECT_EQ(holes, 27u - 8u);

    const Key::NeighborType &created = key.createNeighbors(node, &nodeAllocator, initializer);
    for (Node *entry : Entries(created)) EXPECT_NE(entry, nullptr);
    NodeIndex index = TreeTest::IndexNodes(root);
    EXPECT_EQ(Entries(created), (BruteForceWindow<1, 1>(index, node)));
    // Only the parent-level neighbours the window needs got children.
    size_t refined = 0;
    for (unsigned int c = 0; c < 8; c++) refined += root.children[c].children ? 1 : 0;
    // The window's span 0..2 lies in the parents 0..1 on each axis, so here all eight children of
    // the root are needed.
    EXPECT_EQ(refined, 8u);

    // A second creating look-up returns the cached full window and creates nothing.
    const int drawn = counter;
    const Key::NeighborType *again = &key.createNeighbors(node, &nodeAllocator, initializer);
    EXPECT_EQ(again, &created);
    EXPECT_EQ(counter, drawn);

    // The 5x5x5 creating look-up of a deeper node reaches the whole root cube where it exists.
    using Key5 = Node::NeighborKey<Pack<2, 2, 2>, Pack<2, 2, 2>>;
    Key5 key5;
    key5.set(3);
    // children[7] got its children from the creating look-up above, so this step depends on that
    // order. The node has the offset (2, 2, 2) at depth 2.
    Node *deep = &root.children[7].children[0];
    deep->_initChildren(&nodeAllocator, initializer);
    // Child 3 adds (1, 1, 0), giving (5, 5, 4) at depth 3. Its window spans 3..7, 3..7 and 2..6,
    // all inside 0..7, so no entry may stay null.
    const Key5::NeighborType &window5 = key5.createNeighbors(deep->children + 3, &nodeAllocator, initializer);
    index = TreeTest::IndexNodes(root);
    EXPECT_EQ(Entries(window5), (BruteForceWindow<2, 2>(index, deep->children + 3)));
    for (Node *entry : Entries(window5)) EXPECT_NE(entry, nullptr);
}

// Creating look-ups from many threads at once on one region build the same tree shape as a serial run, and every
// window each thread received is correct for the final tree.
TEST(NeighborKey, CreatingLookUpsFromManyThreadsAgree)
{
    constexpr unsigned int Threads = 6;
    std::atomic<int> counter(0);
    CountingInitializer initializer{&counter};
    Node::NodeAllocator rootAllocator;
    rootAllocator.set(TreeTest::Tree::AllocatorBlockSize);
    Node root;
    root._initChildren(&rootAllocator, initializer);
    for (unsigned int c = 0; c < 8; c++) root.children[c]._initChildren(&rootAllocator, initializer);
    // The query nodes: one branch refined to depth 4.
    Node *branch = &root.children[5].children[2];
    branch->_initChildren(&rootAllocator, initializer);
    for (unsigned int c = 0; c < 8; c++) branch->children[c]._initChildren(&rootAllocator, initializer);
    std::vector<Node *> queries;
    branch->processNodes(
        [&](Node *node)
        {
            if (node->depth == 4) queries.push_back(node);
        });

    using Key = Node::NeighborKey<Pack<2, 2, 2>, Pack<2, 2, 2>>;
    std::vector<Node::NodeAllocator> allocators(Threads);
    for (Node::NodeAllocator &a : allocators) a.set(TreeTest::Tree::AllocatorBlockSize);
    // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
    // needed.
    std::vector<std::vector<std::vector<Node *>>> results(Threads);
    std::atomic<unsigned int> ready(0);
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < Threads; t++)
        threads.emplace_back(
            [&, t]
            {
                Key key;
                key.set(4);
                // Every thread waits here until all have their key ready, so that the look-ups
                // overlap and compete for the same nodes.
                ready++;
                while (ready < Threads) std::this_thread::yield();
                for (size_t i = 0; i < queries.size(); i++)
                {
                    // Each thread visits all 64 queries from its own start, for example 55 for t =
                    // 5, which wraps to query 0 at i = 9. The check after the join repeats this
                    // formula to pair results with queries.
                    Node *query = queries[(i + t * 11) % queries.size()];
                    const std::vector<Node *> window = Entries(key.createNeighbors(query, &allocators[t], initializer));
                    results[t].push_back(window);
                }
            });
    for (std::thread &thread : threads) thread.join();

    // Built after the join, so a thread that had received a node missing from the final tree would
    // fail the pointer comparison.
    const NodeIndex index = TreeTest::IndexNodes(root);
    for (unsigned int t = 0; t < Threads; t++)
        for (size_t i = 0; i < queries.size(); i++)
            ASSERT_EQ(results[t][i], (BruteForceWindow<2, 2>(index, queries[(i + t * 11) % queries.size()])));
    // Every node was created once: the node indices are unique.
    std::set<int> indices;
    size_t nodes = 0;
    root.processNodes(
        [&](Node *node)
        {
            // The root took no number from the counter in this test, so it is left out of the
            // uniqueness check.
            if (node != &root)
            {
                indices.insert(node->nodeData.nodeIndex);
                nodes++;
            }
        });
    EXPECT_EQ(indices.size(), nodes);
}
} // namespace Velmora
