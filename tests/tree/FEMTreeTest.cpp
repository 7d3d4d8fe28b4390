/*
 * Checks the octree's numbering, validity flags, point lookup, depth and slice ranges, temporary
 * re-rooting, threaded growth and written bytes, against values worked out by hand or by brute
 * force. Nodes carry global depths and offsets, while most expectations are local to the space
 * root: the local depth is the global one minus depthOffset, and for a positive depthOffset the
 * local offsets are the global ones minus half the resolution of that depth. Tests that use flags,
 * slices or full depth first refine the tree and then sort it, since these work on the sorted
 * nodes, and sort again after further refinement.
 */
#include "TreeTestUtilities.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"
#include "tests/support/TreeBuilders.h"
#include "tree/FEMTree.Initialize.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <string>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using TestSupport::PoolThreads;
using TestSupport::RefineTo;
using TestSupport::SortNodes;
using TestSupport::ThrownReport;
using TreeTest::Node;
using TreeTest::Tree;

// A node of the given global depth and offsets, with a parent so that it counts as active.
struct StandaloneNode
{
    // Owns the block that `node` points into, so the pointer is valid only as long as this object
    // lives.
    Node parent;
    Node *node;
    // The low bits of the offsets choose the child: (5, 4, 7) gives 1, 0, 1 and so child 5. The
    // depth and offsets are then overwritten, so the parent's own depth does not have to fit them.
    StandaloneNode(int depth, int x, int y, int z)
    {
        std::atomic<int> counter(0);
        TreeTest::CountingInitializer initializer{&counter};
        parent._initChildren(nullptr, initializer);
        // The child whose place in the block the offsets give.
        node = parent.children + ((x & 1) | (y & 1) << 1 | (z & 1) << 2);
        const int offset[3] = {x, y, z};
        node->setDepthAndOffset(depth, offset);
    }
    // The block was made without an allocator, so it has to be freed here.
    ~StandaloneNode() { parent.cleanChildren(true); }
};

// The nodes under `root` (`root` included) whose parent() is not the node that holds their block of children (null
// for `root` and for `detached`) or whose childNumber() is not their place in the block (0 without parent).
size_t WrongParentLinks(const Node &root, const Node *detached)
{
    // The walk below checks children only, so the root is checked by itself first.
    size_t wrong = root.parent() || root.childNumber() ? 1 : 0;
    root.processNodes(
        [&](const Node *node)
        {
            if (!node->children) return;
            for (unsigned int c = 0; c < Node::ChildCount; c++)
            {
                const Node &child = node->children[c];
                // A detached child must report no parent and child number 0, although it still
                // sits in its parent's block; its siblings are held to the normal rule.
                const Node *expected = &child == detached ? nullptr : node;
                if (child.parent() != expected || child.childNumber() != (expected ? c : 0)) wrong++;
            }
        });
    return wrong;
}

// Tests a node with the same signature on all three axes.
template <unsigned int Sig> bool IsValid(const Tree &tree, const Node *node)
{
    return tree._isValidFEMNode(Pack<Sig, Sig, Sig>(), node);
}

} // namespace

TEST(FEMTree, NewTreeHasARootWithEightChildren)
{
    Tree tree;
    EXPECT_EQ(tree.allNodes(), 9u);
    EXPECT_EQ(tree.activeNodes(), 8u);
    // The root is the one ghost: it has no parent and so does not count as active.
    EXPECT_EQ(tree.ghostNodes(), 1u);
    EXPECT_EQ(tree.dirichletSupportedNodes(), 0u);
    EXPECT_EQ(tree.depthOffset, 1);
    // Child 7 has global offsets (1, 1, 1) at depth 1; taking off the inset of 1 makes it local
    // (0, 0, 0).
    EXPECT_EQ(tree.spaceRoot, &tree.root.children[7]);
    int d, off[3];
    tree._localDepthAndOffset(tree.spaceRoot, d, off);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(off[0], 0);
    EXPECT_EQ(off[1], 0);
    EXPECT_EQ(off[2], 0);
    EXPECT_EQ(tree.root.nodeData.nodeIndex, 0);
    for (int c = 0; c < 8; c++) EXPECT_EQ(tree.root.children[c].nodeData.nodeIndex, c + 1);
    EXPECT_EQ(tree.nodeCounter, 9);
    EXPECT_EQ(tree.allocators.size(), ThreadPool::ThreadCount);
    for (int a = 0; a < 3; a++)
    {
        // -1 stands for no signature yet, so the first flag pass on a new tree has to do its work.
        EXPECT_EQ(tree.femSignatureCache[a], -1);
        EXPECT_EQ(tree.dataSignatureCache[a], -1);
    }
    EXPECT_EQ(tree.sortedNodes.levels, 0);
    tree.root.children[2].nodeData.flags |= FEMTreeNodeData::DirichletSupportFlag;
    EXPECT_EQ(tree.dirichletSupportedNodes(), 1u);
}

TEST(FEMTree, LocalDepthAndOffset)
{
    struct Case
    {
        int depthOffset, depth, x, y, z, localDepth, lx, ly, lz;
    };
    // First case: depthOffset 2 and global depth 3 give local depth 1, and the inset 1 << 2 = 4
    // turns (5, 4, 7) into (1, 0, 3). With depthOffset 0 there is no inset. A node above the space
    // root's depth reports -1 for the depth and for each offset.
    const Case cases[] = {
        {2, 3, 5, 4, 7, 1, 1, 0, 3},   {0, 3, 5, 4, 7, 3, 5, 4, 7},     {1, 1, 1, 1, 1, 0, 0, 0, 0},
        {1, 1, 0, 1, 0, 0, -1, 0, -1}, {2, 1, 1, 0, 1, -1, -1, -1, -1}, {1, 0, 0, 0, 0, -1, -1, -1, -1},
    };
    Tree tree;
    for (const Case &c : cases)
    {
        StandaloneNode standalone(c.depth, c.x, c.y, c.z);
        tree.depthOffset = c.depthOffset;
        int d, off[3];
        tree._localDepthAndOffset(standalone.node, d, off);
        EXPECT_EQ(d, c.localDepth);
        EXPECT_EQ(off[0], c.lx);
        EXPECT_EQ(off[1], c.ly);
        EXPECT_EQ(off[2], c.lz);
        unsigned int ud;
        tree._localDepthAndOffset(standalone.node, ud, off);
        // In the unsigned overload a local depth of -1 wraps to the largest unsigned value.
        EXPECT_EQ(ud, static_cast<unsigned int>(c.localDepth));
        if (c.localDepth < 0)
        {
            EXPECT_FALSE(IsValid<6>(tree, standalone.node));
            EXPECT_FALSE(tree._isValidSpaceNode(standalone.node));
        }
    }
    // The cases overwrote the offset; this puts back the value that fits the tree's real shape.
    tree.depthOffset = 1;
}

TEST(FEMTree, ValidOffsetsPerSignatureAtLocalDepth2)
{
    Tree tree;
    tree.depthOffset = 2;
    // Local offsets -2 .. 5 at local depth 2 (res 4): global depth 4, inset 8.
    struct Range
    {
        int first, last;
    };
    // Indexed by signature with both bounds inclusive; entries 0 to 2 are fillers that the
    // comparison loop skips. Out of the four cells 0 to 3, signature 4 accepts 1 to 3, while
    // signature 6 accepts -1 to 4 and so reaches one step outside on both sides.
    const Range ranges[9] = {{}, {}, {}, {0, 4}, {1, 3}, {0, 4}, {-1, 4}, {0, 3}, {0, 3}};
    for (int o = -2; o <= 5; o++)
    {
        StandaloneNode standalone(4, o + 8, o + 8, o + 8);
        const Node *node = standalone.node;
        // The signature is a template argument, so the calls are written out here and the loop
        // below compares the results.
        const bool valid[9] = {false,
                               false,
                               false,
                               IsValid<3>(tree, node),
                               IsValid<4>(tree, node),
                               IsValid<5>(tree, node),
                               IsValid<6>(tree, node),
                               IsValid<7>(tree, node),
                               IsValid<8>(tree, node)};
        for (int sig = 3; sig <= 8; sig++)
            EXPECT_EQ(valid[sig], o >= ranges[sig].first && o <= ranges[sig].last) << "sig " << sig << " offset " << o;
        EXPECT_EQ(tree._isValidSpaceNode(node), o >= 0 && o < 4) << o;

        // One axis out of range makes the node invalid.
        StandaloneNode mixed(4, 8 + 1, o + 8, 8 + 1);
        // The x and z offsets stay at local 1, which signature 4 accepts, so the result depends on
        // y alone.
        EXPECT_EQ(IsValid<4>(tree, mixed.node), o >= 1 && o <= 3);

        // Below a ghost parent nothing is valid.
        standalone.parent.nodeData.setGhostFlag(true);
        // Signature 6 accepts offsets -1 to 4, so for most of these offsets it is the ghost parent
        // that makes the node invalid.
        EXPECT_FALSE(IsValid<6>(tree, node));
    }
    tree.depthOffset = 1;
}

TEST(FEMTree, ValidityFlagsAreRecomputedOnlyWhenTheSignatureChanges)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    // Refining a child outside the unit cube as well gives the flag passes nodes on both sides of
    // the boundary.
    RefineTo(tree, tree.root.children[0], 1);
    SortNodes(tree);
    auto checkFlags = [&](auto signature, unsigned char flag, const char *what)
    {
        for (int i = 0; i < tree.sortedNodes.size(); i++)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            // The stored flag is compared with a direct evaluation of the same signature, so a
            // flag left over from an earlier signature shows up as a mismatch.
            ASSERT_EQ((node->nodeData.flags & flag) != 0, tree._isValidFEMNode(signature, node)) << what << " " << i;
        }
    };
    tree._setFEMValidityFlags(Pack<3, 3, 3>());
    checkFlags(Pack<3, 3, 3>(), FEMTreeNodeData::FemValidFlag, "3");
    EXPECT_EQ(tree.femSignatureCache[0], 3);

    // The same signature again changes nothing, not even a flag cleared by hand.
    Node *probe = nullptr;
    for (int i = 0; i < tree.sortedNodes.size() && !probe; i++)
        if (tree.sortedNodes.treeNodes[i]->nodeData.flags & FEMTreeNodeData::FemValidFlag)
            probe = tree.sortedNodes.treeNodes[i];
    ASSERT_NE(probe, nullptr);
    // The flag is now wrong on purpose: a pass that really ran would set it again, so finding it
    // still cleared proves that the cached signature stopped the pass.
    probe->nodeData.flags &= ~FEMTreeNodeData::FemValidFlag;
    tree._setFEMValidityFlags(Pack<3, 3, 3>());
    EXPECT_FALSE(probe->nodeData.flags & FEMTreeNodeData::FemValidFlag);

    // 3, then 6, then 3 recomputes each time; the data flags keep their own cache.
    tree._setFEMValidityFlags(Pack<6, 6, 6>());
    checkFlags(Pack<6, 6, 6>(), FEMTreeNodeData::FemValidFlag, "6");
    // Falls between two changes of the other signature, so that a cache or flag bit shared by the
    // two passes would spoil one of the checks below.
    tree._setDataFEMValidityFlags(Pack<8, 8, 8>());
    tree._setFEMValidityFlags(Pack<3, 3, 3>());
    checkFlags(Pack<3, 3, 3>(), FEMTreeNodeData::FemValidFlag, "3 again");
    checkFlags(Pack<8, 8, 8>(), FEMTreeNodeData::DataFemValidFlag, "data 8");
    EXPECT_EQ(tree.dataSignatureCache[0], 8);
    // Signatures 4 and 8 differ exactly at the boundary offsets.
    tree._setDataFEMValidityFlags(Pack<4, 4, 4>());
    checkFlags(Pack<4, 4, 4>(), FEMTreeNodeData::DataFemValidFlag, "data 4");
}

TEST(FEMTree, SpaceFlagsMarkTheNodesInsideTheUnitCube)
{
    PoolThreads settings(4, ThreadPool::ASYNC);
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 3);
    // These nodes lie outside the unit cube, so they must add nothing to the count at the end,
    // which is 1 + 8 + 64 + 512 = 585.
    RefineTo(tree, tree.root.children[3], 2);
    SortNodes(tree);
    for (int i = 0; i < tree.sortedNodes.size(); i++) tree.sortedNodes.treeNodes[i]->nodeData.flags |= 0x01;
    tree.root.children[3].nodeData.flags |= 0x01;
    tree._setSpaceValidityFlags();
    size_t inside = 0;
    for (int i = 0; i < tree.sortedNodes.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        const bool flagged = node->nodeData.flags & FEMTreeNodeData::InSpaceFlag;
        EXPECT_EQ(flagged, tree._isValidSpaceNode(node));
        inside += flagged ? 1 : 0;
    }
    // The space root and its subtree down to local depth 3.
    EXPECT_EQ(inside, 1u + 8u + 64u + 512u);
}

TEST(FEMTree, LeafFindsTheCellOfAPoint)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 1);
    // The octants end at different depths, so the depth of a returned leaf also tells which octant
    // it came from.
    RefineTo(tree, tree.spaceRoot->children[0], 3);
    RefineTo(tree, tree.spaceRoot->children[7], 2);
    auto isBelow = [](const Node *node, const Node *ancestor)
    {
        for (; node; node = node->parent())
            if (node == ancestor) return true;
        return false;
    };
    // The centre touches all eight octants and goes to the lower one on each axis, child 0. That
    // octant is refined to local depth 3, which is global depth 4.
    const Node *center = tree.leaf(Point<float, 3>(0.5f, 0.5f, 0.5f));
    ASSERT_NE(center, nullptr);
    EXPECT_TRUE(isBelow(center, &tree.spaceRoot->children[0]));
    EXPECT_EQ(center->depth, 4);
    const Node *corner = tree.leaf(Point<float, 3>(1.f, 1.f, 1.f));
    ASSERT_NE(corner, nullptr);
    EXPECT_TRUE(isBelow(corner, &tree.spaceRoot->children[7]));
    EXPECT_EQ(tree.leaf(Point<float, 3>(0.f, 0.f, 0.f))->depth, 4);

    // Points outside the unit cube, and non-finite coordinates, find nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const Point<float, 3> &p :
         {Point<float, 3>(-0.01f, 0.f, 0.f), Point<float, 3>(0.f, 1.0001f, 0.f), Point<float, 3>(nan, 0.5f, 0.5f),
          Point<float, 3>(0.5f, nan, 0.5f), Point<float, 3>(0.5f, 0.5f, nan), Point<float, 3>(inf, 0.5f, 0.5f),
          Point<float, 3>(0.5f, -inf, 0.5f), Point<float, 3>(0.5f, 0.5f, inf)})
    {
        EXPECT_EQ(tree.leaf(p), nullptr);
        EXPECT_FALSE(Tree::_InUnitCube(p));
    }

    // Against brute force: the leaf below the space root whose cube holds the point, a point on a cell
    // boundary counting to the lower cell.
    std::vector<const Node *> leaves;
    tree.spaceRoot->processNodes(
        [&](const Node *node)
        {
            if (!node->children) leaves.push_back(node);
        });
    // The fixed seed makes a failing point reproducible.
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> grid(0, 16);
    std::uniform_real_distribution<float> uniform(0, 1);
    for (int k = 0; k < 2000; k++)
    {
        Point<float, 3> p;
        // Odd rounds draw arbitrary points. Even rounds draw multiples of 1/16, including 0 and 1;
        // the finest cells are 1/8 wide, so many of these fall exactly on cell faces, where the
        // tie rule matters.
        for (int a = 0; a < 3; a++) p[a] = k % 2 ? uniform(rng) : grid(rng) / 16.f;
        const Node *expected = nullptr;
        for (const Node *leaf : leaves)
        {
            int d, off[3];
            tree._localDepthAndOffset(leaf, d, off);
            bool holds = true;
            for (int a = 0; a < 3; a++)
            {
                // The divisors are powers of two, so these bounds are exact floats and can be
                // compared without a tolerance.
                const float lo = float(off[a]) / float(1 << d), hi = float(off[a] + 1) / float(1 << d);
                // Cells are open below and closed above, except that the first cell also takes 0.
                // At depth 1 a coordinate of 0.5 belongs to cell 0, (0, 0.5], and not to cell 1,
                // (0.5, 1], so exactly one leaf holds each point.
                holds = holds && (p[a] > lo || (off[a] == 0 && p[a] == 0)) && p[a] <= hi;
            }
            if (holds) expected = leaf;
        }
        ASSERT_EQ(tree.leaf(p), expected) << p[0] << " " << p[1] << " " << p[2];
    }
}

TEST(FEMTree, FullDepth)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    SortNodes(tree);
    // The bounds count cells of the local depth passed with them, with the end exclusive: at depth
    // 0 they cover the whole cube, at depth 2 just the first of four cells per axis.
    const int begin[3] = {0, 0, 0}, end[3] = {1, 1, 1};
    EXPECT_EQ(tree.getFullDepth(Pack<3, 3, 3>(), 0, begin, end), 2);
    // Degree-2 functions of the outer cells reach into the cube, and those cells are leaves of local depth 0.
    EXPECT_EQ(tree.getFullDepth(Pack<7, 7, 7>(), 0, begin, end), 0);

    RefineTo(tree, tree.spaceRoot->children[0], 3);
    // The new nodes are not in the earlier sorted order, so the tree is sorted again before it is
    // queried.
    SortNodes(tree);
    EXPECT_EQ(tree.maxDepth, 3);
    // One octant now goes deeper, but over the whole cube the answer stays at the depth that every
    // octant reaches.
    EXPECT_EQ(tree.getFullDepth(Pack<3, 3, 3>(), 0, begin, end), 2);
    // The lower octant alone is complete one level deeper for degree 1.
    EXPECT_EQ(tree.getFullDepth(Pack<4, 4, 4>(), 2, begin, end), 3);
    EXPECT_EQ(tree.getFullDepth(Pack<6, 6, 6>(), 2, begin, end), 0);

    // Only axis 1 is out of order, so the report must name that axis and its two values.
    const int badBegin[3] = {0, 3, 0}, badEnd[3] = {1, 2, 1};
    EXPECT_NE(
        ThrownReport([&] { tree.getFullDepth(Pack<3, 3, 3>(), 2, badBegin, badEnd); }).find("Bad bounds [1]: 3 <= 2"),
        std::string::npos);
    const int negative[3] = {-1, 0, 0};
    EXPECT_NE(ThrownReport([&] { tree.getFullDepth(Pack<3, 3, 3>(), 2, negative, end); })
                  .find("Start bound cannot be negative [0]: 0 <= -1"),
              std::string::npos);
    // Local depth 1 has two cells per axis, so an end of 3 on axis 2 lies past the resolution.
    const int tooFar[3] = {1, 1, 3};
    EXPECT_NE(ThrownReport([&] { tree.getFullDepth(Pack<3, 3, 3>(), 1, begin, tooFar); })
                  .find("End bound cannot exceed resolution [2]: 3 <=2"),
              std::string::npos);

    // A root without children.
    tree.root.cleanChildren(false);
    EXPECT_EQ(tree.getFullDepth(Pack<3, 3, 3>(), 0, begin, end), -1);
}

TEST(FEMTree, SliceRangesByLocalDepth)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    // Child 1 lies at the low z side, outside the unit cube, and so supplies nodes with negative
    // local slices.
    RefineTo(tree, tree.root.children[1], 1);
    SortNodes(tree);
    ASSERT_EQ(tree.maxDepth, 2);
    EXPECT_EQ(tree._sNodesEnd(tree.maxDepth), tree.sortedNodes.size());
    // Local depth -1 is the level above the space root, global depth 0 here.
    for (int d = -1; d <= 2; d++)
    {
        EXPECT_EQ(tree._sNodesSize(d), tree._sNodesEnd(d) - tree._sNodesBegin(d));
        if (d > -1)
        {
            // The depths follow each other without a gap in the sorted order.
            EXPECT_EQ(tree._sNodesBegin(d), tree._sNodesEnd(d - 1));
        }
        // Local slices, also outside the depth: each range holds exactly the nodes of that local z-offset.
        const int res = d >= 0 ? 1 << d : 1;
        // Runs past the slices that exist on both sides: at depth 1 it asks for -4 to 4, while the
        // root's cube holds only -2 to 1.
        for (int s = -res - 2; s <= res + 2; s++)
        {
            const int b = tree._sNodesBegin(d, s), e = tree._sNodesEnd(d, s);
            // Even for a slice outside the cube the range has to stay within its depth and must
            // not be reversed.
            ASSERT_LE(tree._sNodesBegin(d), b);
            ASSERT_LE(b, e);
            ASSERT_LE(e, tree._sNodesEnd(d));
            for (int i = b; i < e; i++)
            {
                int ld, off[3];
                tree._localDepthAndOffset(tree.sortedNodes.treeNodes[i], ld, off);
                ASSERT_EQ(off[2], s);
            }
            // The lowest slice at local depth d is -(1 << (d + depthOffset - 1)), for example -2
            // at depth 1. Below it, the range must be empty and sit at the start of the depth.
            if (d >= 0 && s < -(1 << (d + tree.depthOffset - 1)))
            {
                EXPECT_EQ(e, tree._sNodesBegin(d));
            }
        }
    }
    // Local depth 1 has the nodes of the space root's children (local slices 0 and 1) and of the root's child
    // 1 (local slices -2 and -1).
    EXPECT_EQ(tree._sNodesBegin(1, 0), tree._sNodesBegin(1, -2) + 8);
    EXPECT_EQ(tree._sNodesEnd(1, 1) - tree._sNodesBegin(1, 0), 8);
    // With the line after it, this shows that the slices -2 to 1 cover the whole depth.
    EXPECT_EQ(tree._sNodesBegin(1, -2), tree._sNodesBegin(1));
    EXPECT_EQ(tree._sNodesEnd(1, 1), tree._sNodesEnd(1));
    // The report gives global numbers: local depth 3 plus the offset 1 is 4, and the sorted tree
    // has the levels 0 to 3.
    EXPECT_NE(ThrownReport([&] { tree._sNodesBegin(3); }).find("bad depth: 0 <= 4 < 4"), std::string::npos);
    EXPECT_NE(ThrownReport([&] { tree._sNodesEnd(3, 0); }).find("bad depth: 0 <= 4 < 4"), std::string::npos);
}

TEST(FEMTree, LocalTreeScopeRestoresTheSpaceRoot)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    Node *spaceRoot = tree.spaceRoot;
    // Child 6 has the offset bits (0, 1, 1) and its child 5 has (1, 0, 1). Doubling the first and
    // adding the second gives the local offsets (1, 2, 3) expected below.
    Node *deep = &spaceRoot->children[6].children[5];
    // The first pass leaves the scope normally and the second by an exception; the checks after
    // the handler run for both, so the scope must restore the tree either way.
    for (int pass = 0; pass < 2; pass++)
    {
        try
        {
            Tree::_LocalTreeScope scope(tree);
            EXPECT_EQ(spaceRoot->parent(), nullptr);
            EXPECT_EQ(spaceRoot->depth, 0);
            EXPECT_EQ(tree.depthOffset, 0);
            int d, off[3];
            tree._localDepthAndOffset(deep, d, off);
            EXPECT_EQ(d, 2);
            EXPECT_EQ(deep->depth, 2);
            EXPECT_EQ(off[0], 1);
            EXPECT_EQ(off[1], 2);
            EXPECT_EQ(off[2], 3);
            if (pass == 1) VELMORA_THROW("leaving the pass");
        }
        catch (const Exception &)
        {
        }
        EXPECT_EQ(spaceRoot->parent(), &tree.root);
        EXPECT_EQ(tree.depthOffset, 1);
        EXPECT_EQ(spaceRoot->depth, 1);
        EXPECT_EQ(deep->depth, 3);
        // At global depth 3 the inset is 1 << 2 = 4, which the restored offsets contain again.
        EXPECT_EQ(deep->offset[0], 4 + 1);
        EXPECT_EQ(deep->offset[1], 4 + 2);
        EXPECT_EQ(deep->offset[2], 4 + 3);
    }
}

// Every node finds its parent in the header of its block, in a grown tree, while a local-tree scope or a root scope
// numbers a subtree as a root of its own (only that root is without parent, its siblings keep theirs), and after
// levels are added above the root.
TEST(FEMTree, EveryNodeReadsItsParentFromItsBlock)
{
    Tree tree;
    std::mt19937 rng(11);
    TestSupport::RefineShell(tree, tree.root, 4, 3, 0.3, rng);
    EXPECT_EQ(WrongParentLinks(tree.root, nullptr), 0u);
    {
        Tree::_LocalTreeScope scope(tree);
        // Within the scope the space root is the one node expected to have no parent.
        EXPECT_EQ(WrongParentLinks(tree.root, tree.spaceRoot), 0u);
    }
    EXPECT_EQ(WrongParentLinks(tree.root, nullptr), 0u);
    Node *inner = &tree.spaceRoot->children[5].children[2];
    // Without children there would be no links below this node for the root scope to disturb.
    ASSERT_NE(inner->children, nullptr);
    {
        FEMTreeInitializer<3, float>::_RootScope scope(*inner);
        EXPECT_EQ(inner->depth, 0);
        EXPECT_EQ(WrongParentLinks(tree.root, inner), 0u);
    }
    EXPECT_EQ(WrongParentLinks(tree.root, nullptr), 0u);
    for (int level = 0; level < 2; level++)
    {
        tree._addRootLevel(tree._nodeAllocator(0));
        // Has to follow the added level: the depth offset and the parent links are checked only
        // after it.
        tree._init();
        EXPECT_EQ(tree.depthOffset, 2 + level);
        EXPECT_EQ(WrongParentLinks(tree.root, nullptr), 0u);
    }
}

// Child blocks made from many threads at once come from each thread's own allocator; racing creations of the same
// node have one winner, indices stay unique, and the tree frees everything.
TEST(FEMTree, ThreadedGrowthWithPerThreadAllocators)
{
    // Set before the tree is built, because the tree makes one allocator per pool thread. Declared
    // first, it is also destroyed after the tree.
    PoolThreads settings(6, ThreadPool::ASYNC);
    Tree tree;
    ASSERT_EQ(tree.allocators.size(), 6u);
    RefineTo(tree, *tree.spaceRoot, 2);
    std::vector<Node *> leaves;
    tree.spaceRoot->processNodes(
        [&](Node *node)
        {
            if (!node->children) leaves.push_back(node);
        });
    std::vector<std::atomic<int>> wins(leaves.size());
    // Every leaf is attempted three times from wherever the schedule puts the indices.
    ThreadPool::ParallelFor(0, 3 * leaves.size(),
                            [&](unsigned int thread, size_t i)
                            {
                                // 7 and the 64 leaves have no common factor, so the 192 indices
                                // hit each leaf exactly three times, while neighbouring indices go
                                // to different leaves.
                                Node *leaf = leaves[(i * 7) % leaves.size()];
                                // The load skips leaves that already have children. Two threads
                                // may both pass it, so the creating call decides the race, and a
                                // win is counted only when it returns true.
                                if (!leaf->loadChildren() &&
                                    leaf->_initChildren_s(tree._nodeAllocator(thread), tree.nodeInitializer))
                                    wins[(i * 7) % leaves.size()]++;
                            });
    std::set<int> indices;
    for (size_t l = 0; l < leaves.size(); l++)
    {
        // Three attempts on each leaf must leave exactly one win.
        EXPECT_EQ(wins[l], 1);
        for (int c = 0; c < 8; c++) EXPECT_TRUE(indices.insert(leaves[l]->children[c].nodeData.nodeIndex).second);
    }
    // The 9 starting nodes plus the levels below the space root make 593; a block attached twice
    // or lost would change this.
    EXPECT_EQ(tree.allNodes(), 9u + 8u + 64u + 512u);
    EXPECT_EQ(WrongParentLinks(tree.root, nullptr), 0u);
    // Every new block lies inside a block of one of the tree's allocators.
    for (const Node *leaf : leaves)
    {
        // Each allocator hands out child blocks from arrays of AllocatorBlockSize blocks, so
        // ownership means that the block's address falls inside one of these arrays.
        bool owned = false;
        for (const auto *nodeAllocator : tree.allocators)
            for (const Node::ChildBlock *block : nodeAllocator->blocks)
                owned = owned || (Node::BlockOf(leaf->children) >= block &&
                                  Node::BlockOf(leaf->children) < block + Tree::AllocatorBlockSize);
        EXPECT_TRUE(owned);
    }
}

TEST(FEMTree, TreeBodyLayout)
{
    {
        Tree tree;
        TreeTest::MemoryStream stream;
        tree.write(stream);
        const std::vector<unsigned char> &bytes = stream.bytes;
        // A 16-byte header, the root's 32-byte record, one block of 8 x 32 bytes for its children
        // and a 4-byte level count, which is 0 because this tree was never sorted.
        ASSERT_EQ(bytes.size(), 16u + 32u + 256u + 4u);
        EXPECT_EQ(stream.byteCount, bytes.size());
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 0), 9);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 4), 0);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 8), 1);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 12), 0);
        EXPECT_EQ(TreeTest::ReadUInt64(bytes, 16 + 16), 1u);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 16 + 24), 0);
        for (int c = 0; c < 8; c++)
        {
            // The children's records start behind the header and the root, at 16 + 32 = 48; child
            // 3 is therefore at 144.
            const size_t at = 48 + 32 * c;
            EXPECT_EQ(TreeTest::ReadUInt16(bytes, at), 1);
            EXPECT_EQ(TreeTest::ReadUInt16(bytes, at + 2), c & 1);
            EXPECT_EQ(TreeTest::ReadUInt16(bytes, at + 4), (c >> 1) & 1);
            EXPECT_EQ(TreeTest::ReadUInt16(bytes, at + 6), (c >> 2) & 1);
            EXPECT_EQ(TreeTest::ReadInt32(bytes, at + 24), c + 1);
        }
        EXPECT_EQ(TreeTest::ReadInt32(bytes, 304), 0);
    }

    // A sorted tree whose active nodes reach global depth 3: the body ends with slice tables of 2, 3, 5 and 9 ints.
    auto build = [](Tree &tree)
    {
        RefineTo(tree, *tree.spaceRoot, 2);
        RefineTo(tree, tree.root.children[2], 1);
        // Makes the children of this node inactive. They are still part of the body, as the size
        // check below counts their block like the others.
        tree.root.children[2].nodeData.setGhostFlag(true);
        tree.baseDepth = 1;
        SortNodes(tree);
    };
    Tree tree;
    build(tree);
    TreeTest::MemoryStream stream;
    tree.write(stream);
    const std::vector<unsigned char> &bytes = stream.bytes;
    size_t withChildren = 0;
    const std::vector<Node *> preOrder = TreeTest::PreOrder(tree.root);
    for (const Node *node : preOrder) withChildren += node->children ? 1 : 0;
    // The root, the space root, the root's child 2 and the eight children of the space root each
    // own a block.
    EXPECT_EQ(withChildren, 1u + 1u + 1u + 8u);
    // A level of global depth d has (1 << d) + 1 slice bounds, one more than it has slices.
    const size_t tables = 2 + 3 + 5 + 9;
    ASSERT_EQ(bytes.size(), 16u + 32u + 256u * withChildren + 4u + 4u * tables);
    EXPECT_EQ(stream.byteCount, bytes.size());
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 0), tree.nodeCounter.load());
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 4), 2);
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 8), 1);
    // This header field was 0 for the new tree and follows the baseDepth of 1 set while building.
    EXPECT_EQ(TreeTest::ReadInt32(bytes, 12), 1);

    // The records in the order of the body: the root, then the blocks in pre-order of their parents.
    std::vector<const Node *> recordOrder = {&tree.root};
    for (const Node *node : preOrder)
        if (node->children)
            for (int c = 0; c < 8; c++) recordOrder.push_back(node->children + c);
    for (size_t r = 0; r < recordOrder.size(); r++)
    {
        const Node *node = recordOrder[r];
        const size_t at = 16 + 32 * r;
        ASSERT_EQ(TreeTest::ReadUInt16(bytes, at), node->depth);
        for (int a = 0; a < 3; a++) EXPECT_EQ(TreeTest::ReadUInt16(bytes, at + 2 + 2 * a), node->offset[a]);
        // These eight bytes are zero in each record, and the next field tells only whether there
        // are children, so no memory address gets into the output.
        EXPECT_EQ(TreeTest::ReadUInt64(bytes, at + 8), 0u);
        EXPECT_EQ(TreeTest::ReadUInt64(bytes, at + 16), node->children ? 1u : 0u);
        EXPECT_EQ(TreeTest::ReadInt32(bytes, at + 24), node->nodeData.nodeIndex);
        EXPECT_EQ(bytes[at + 28], node->nodeData.flags);
        // The bytes behind the flags are written as zeros; leftover memory there would make equal
        // trees differ.
        for (int b = 29; b < 32; b++) EXPECT_EQ(bytes[at + b], 0);
    }
    size_t at = 16 + 32 * recordOrder.size();
    EXPECT_EQ(TreeTest::ReadInt32(bytes, at), 4);
    at += 4;
    // The tables follow each other without separators, so `at` moves on by one int per bound over
    // all four levels.
    for (int d = 0; d < 4; d++)
        for (int s = 0; s <= (1 << d); s++, at += 4)
            EXPECT_EQ(TreeTest::ReadInt32(bytes, at), tree.sortedNodes.sliceStart[d][s]);

    // The bytes do not depend on where the nodes live.
    Tree twin;
    build(twin);
    TreeTest::MemoryStream twinStream;
    twin.write(twinStream);
    // The twin is built by the same steps but has its nodes at other addresses.
    EXPECT_EQ(twinStream.bytes, bytes);

    // The same bytes through a file.
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    FileStream fileStream(file);
    tree.write(fileStream);
    EXPECT_EQ(fileStream.byteCount, bytes.size());
    // Moves back to the start; C also requires a reposition or flush between writing and reading
    // the same stream.
    std::rewind(file);
    std::vector<unsigned char> fromFile(bytes.size());
    EXPECT_TRUE(fileStream.read(fromFile.data(), fromFile.size()));
    EXPECT_EQ(fromFile, bytes);
    std::fclose(file);

    TreeTest::MemoryStream parameter;
    Tree::WriteParameter(parameter);
    EXPECT_EQ(parameter.bytes, (std::vector<unsigned char>{0, 0, 0, 0}));
    EXPECT_EQ(parameter.byteCount, 4u);
}

// A write that fails anywhere in the body throws; it is never reported as success.
TEST(FEMTree, FailedWritesOfTheBodyThrow)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 1);
    SortNodes(tree);
    // A complete write first, to learn how many separate writes the body takes.
    TreeTest::MemoryStream complete;
    tree.write(complete);
    ASSERT_GT(complete.writes, 5u);
    // Fails each of these writes once, from the header to the last one, so that no single result
    // can go unchecked.
    for (size_t failAt = 0; failAt < complete.writes; failAt++)
    {
        TreeTest::MemoryStream failing;
        failing.failAtWrite = failAt;
        const std::string message = ThrownReport([&] { tree.write(failing); });
        EXPECT_NE(message.find("Failed to write tree"), std::string::npos) << failAt;
    }
    TreeTest::MemoryStream failing;
    failing.failAtWrite = 0;
    EXPECT_NE(ThrownReport([&] { Tree::WriteParameter(failing); }).find("Failed to write tree"), std::string::npos);

    // A full device through an unbuffered file.
    if (FILE *full = std::fopen("/dev/full", "wb"))
    {
        // Without a buffer the device's error appears in the write itself; with one, a small body
        // could seem to succeed and fail only when flushed. The mode must be set before the stream
        // is used.
        std::setvbuf(full, nullptr, _IONBF, 0);
        FileStream fileStream(full);
        EXPECT_NE(ThrownReport([&] { tree.write(fileStream); }).find("Failed to write tree"), std::string::npos);
        std::fclose(full);
    }
}
} // namespace Velmora
