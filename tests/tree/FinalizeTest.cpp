#include "SampleTestUtilities.h"
#include "TreeTestUtilities.h"
#include "reconstructor/SampleAccumulator.h"
#include "system/PointInterpolationInfo.h"
#include "tests/support/Thrown.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/FEMTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using ParameterPack::Pack;
using SampleTest::Density;
using SampleTest::Node;
using SampleTest::Point3;
using SampleTest::Sample;
using SampleTest::Tree;
using TestSupport::ThrownReport;
using TreeTest::Box;
using TreeTest::Mesh;
using Initializer = FEMTreeInitializer<3, float>;
using Designators = Initializer::GeometryNodeDesignators;
using NormalField = SparseNodeData<Point3, Pack<6, 6, 6>>;
using Colour = DirectSum<float, Point3>;
using ColourField = SparseNodeData<ProjectiveData<Colour, float>, Pack<0, 0, 0>>;
using ColourSampleData = NodeSampleData<3, float, Point3>;
using LocalKey = std::array<int, 4>;

constexpr unsigned char CellFlag = FEMTreeNodeData::DirichletCellFlag;
constexpr unsigned char SupportFlag = FEMTreeNodeData::DirichletSupportFlag;
constexpr unsigned char GhostFlag = FEMTreeNodeData::GhostChildrenFlag;

LocalKey LocalKeyOf(const Tree &tree, const Node *node)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    return {d, off[0], off[1], off[2]};
}

bool InSpaceSubtree(const Tree &tree, const Node *node)
{
    for (; node; node = node->parent())
        if (node == tree.spaceRoot) return true;
    return false;
}

int FloorHalf(int q) { return q >= 0 ? q / 2 : -((1 - q) / 2); }

// The node of global depth g at global offsets q, or the deepest existing node that covers that cell; null
// outside the root's cube.
const Node *Covering(const TreeTest::NodeIndex &index, int g, std::array<int, 3> q)
{
    for (; g >= 0; g--)
    {
        const int res = 1 << g;
        bool inside = true;
        for (int a = 0; a < 3; a++) inside = inside && q[a] >= 0 && q[a] < res;
        if (inside)
            if (const Node *node = TreeTest::FindNode(index, g, q[0], q[1], q[2])) return node;
        for (int a = 0; a < 3; a++) q[a] = FloorHalf(q[a]);
    }
    return nullptr;
}

// The node at local depth d and local offsets (x, y, z), anywhere in the tree (margins included).
const Node *LocalNodeAt(const Tree &tree, const TreeTest::NodeIndex &index, int d, int x, int y, int z)
{
    const int g = d + tree.depthOffset;
    const int shift = 1 << (g - 1);
    return TreeTest::FindNode(index, g, x + shift, y + shift, z + shift);
}

// The full-depth rule of the pipeline.
struct AddToDepth
{
    int fullDepth;
    bool operator()(int d) const { return d <= fullDepth; }
};

// The has-data rule of the pipeline: a non-zero normal at the node or anywhere below it.
struct HasNormalData
{
    const NormalField *field;
    bool operator()(const Node *node) const
    {
        if (const Point3 *n = (*field)(node))
            if (!((*n)[0] == 0) || !((*n)[1] == 0) || !((*n)[2] == 0)) return true;
        if (node->children)
            for (unsigned int c = 0; c < Node::ChildCount; c++)
                if ((*this)(node->children + c)) return true;
        return false;
    }
};

// The Dirichlet-leaf rule of the pipeline: an exterior designator.
struct ExteriorLeaf
{
    const Designators *designators;
    bool operator()(const Node *node) const
    {
        const int i = node->nodeData.nodeIndex;
        return i >= 0 && size_t(i) < designators->size() && (*designators)[i] == Initializer::EXTERIOR;
    }
};

// Records what the finalization hands to an interpolation info.
struct RecordingInfo
{
    std::vector<int> map;
    size_t count = 0;
    int calls = 0;
    void remapNodeIndices(const int *m, size_t n)
    {
        map.assign(m, m + n);
        count = n;
        calls++;
    }
};

// The pipeline up to the finalization: coloured samples near a sphere read into the tree, dense indices, the
// density estimator, the normal field, optionally the envelope designators of a box around the sphere, and
// the colour field. Build it on one thread so that the data do not depend on the thread count.
struct Pipeline
{
    Tree tree;
    std::vector<Sample> samples;
    std::vector<ColourSampleData> data;
    std::unique_ptr<Density> density;
    NormalField normals;
    ColourField colours;
    Designators designators;
    int baseDepth = 2, fullDepth = 2;

    void build(size_t count, unsigned int seed, int depth, bool envelope)
    {
        SampleTest::VectorStream<Point3, Point3, Point3> stream;
        for (const auto &[position, normal] : SampleTest::SphereSamples(count, seed))
            stream.records.emplace_back(position, normal, Point3(position[0], 1 - position[1], 0.5f));
        Reconstructor::Poisson::ReadSamplesIntoTree(tree, stream, depth, true, samples, data, Point3());
        tree.resetIndices(0xFF);
        density.reset(tree.setDensityEstimator(samples, depth - 2, 1.5f));
        ProjectiveData<Point<float, 2>, float> stats;
        normals = tree.setInterpolatedDataField(
            Point3(), Pack<6, 6, 6>(), samples, data, density.get(), baseDepth, depth, 0, stats,
            [](ColourSampleData d, Point3 &n)
            {
                const float length = Point3::Length(d.get<0>());
                if (length == 0) return false;
                n = d.get<0>() / length;
                return true;
            },
            [](ColourSampleData) { return 0.f; });
        if (envelope)
        {
            Initializer::Refine(
                *tree.spaceRoot, baseDepth, [](int, int[3]) { return true; }, tree._nodeAllocator(0),
                tree.nodeInitializer);
            const Mesh box = Box(Point3(0.0971f, 0.1102f, 0.0856f), Point3(0.9188f, 0.8919f, 0.9044f));
            designators = Initializer::GetGeometryNodeDesignators(tree.spaceRoot, box.vertices, box.triangles,
                                                                  unsigned(baseDepth), unsigned(depth - 1),
                                                                  tree.allocators, tree.nodeInitializer);
            Initializer::PullGeometryNodeDesignatorsFromFiner(tree.spaceRoot, designators, unsigned(baseDepth));
        }
        tree.updateExtrapolatedDataField(
            Colour(), colours, samples.size(), [&](size_t i) -> const Sample & { return samples[i]; },
            [&](size_t i) { return data[i].get<1>(); });
    }

    template <unsigned int Degree, typename... Infos> std::vector<int> finalize(std::tuple<Infos *...> infos)
    {
        if (designators.size())
            return tree.finalizeForMultigrid<2, Degree>(
                baseDepth, AddToDepth{fullDepth}, HasNormalData{&normals}, ExteriorLeaf{&designators}, infos,
                std::make_tuple(&normals, density.get(), &colours, &designators));
        return tree.finalizeForMultigrid<2, Degree>(baseDepth, AddToDepth{fullDepth}, HasNormalData{&normals}, infos,
                                                    std::make_tuple(&normals, density.get(), &colours));
    }
};

// What the node data held for each cell below the space root, with the cell's node index.
struct Snapshot
{
    struct Entry
    {
        int index = -1;
        const Point3 *normal = nullptr;
        Point3 normalValue;
        bool hasDensity = false;
        float densityValue = 0;
        bool hasColour = false;
        ProjectiveData<Colour, float> colourValue;
        int designator = -1;
    };
    std::map<LocalKey, Entry> cells;
    std::map<const Node *, int> indexOf;
    int counter = 0;
    // The node objects whose records trade places when the level above the root is added.
    const Node *formerSpaceRoot, *formerMargin;

    explicit Snapshot(Pipeline &p) : formerSpaceRoot(p.tree.spaceRoot), formerMargin(p.tree.root.children)
    {
        counter = p.tree.nodeCounter.load();
        p.tree.root.processNodes([&](const Node *node) { indexOf[node] = node->nodeData.nodeIndex; });
        p.tree.spaceRoot->processNodes(
            [&](const Node *node)
            {
                Entry &e = cells[LocalKeyOf(p.tree, node)];
                e.index = node->nodeData.nodeIndex;
                if (const Point3 *n = p.normals(node))
                {
                    e.normal = n;
                    e.normalValue = *n;
                }
                if (const float *d = (*p.density)(node)) e.hasDensity = true, e.densityValue = *d;
                if (const auto *c = p.colours(node)) e.hasColour = true, e.colourValue = *c;
                if (const auto *g = p.designators(node)) e.designator = int(*g);
            });
        // Nothing outside the unit cube's subtree carries data.
        p.tree.root.processNodes(
            [&](const Node *node)
            {
                if (InSpaceSubtree(p.tree, node)) return;
                EXPECT_EQ(p.normals(node), nullptr);
                EXPECT_EQ((*p.density)(node), nullptr);
                EXPECT_EQ(p.colours(node), nullptr);
            });
    }
};

// Every active node below the space root finds the values its cell had; every other node finds none.
void ExpectSameValues(Pipeline &p, const Snapshot &before)
{
    size_t normals = 0, densities = 0, colours = 0;
    p.tree.root.processNodes(
        [&](const Node *node)
        {
            const bool active = IsActiveNode(node);
            const auto found = before.cells.find(LocalKeyOf(p.tree, node));
            if (!active || !InSpaceSubtree(p.tree, node) || found == before.cells.end())
            {
                EXPECT_EQ(p.normals(node), nullptr);
                EXPECT_EQ((*p.density)(node), nullptr);
                EXPECT_EQ(p.colours(node), nullptr);
                if (const auto *g = p.designators(node))
                {
                    EXPECT_EQ(*g, Initializer::UNDECIDED);
                }
                return;
            }
            const Snapshot::Entry &e = found->second;
            const Point3 *n = p.normals(node);
            ASSERT_EQ(n != nullptr, e.normal != nullptr);
            if (n)
            {
                EXPECT_EQ(*n, e.normalValue);
                normals++;
            }
            const float *d = (*p.density)(node);
            ASSERT_EQ(d != nullptr, e.hasDensity);
            if (d)
            {
                EXPECT_EQ(*d, e.densityValue);
                densities++;
            }
            const auto *c = p.colours(node);
            ASSERT_EQ(c != nullptr, e.hasColour);
            if (c)
            {
                EXPECT_EQ(c->weight, e.colourValue.weight);
                EXPECT_EQ(c->data.get<0>(), e.colourValue.data.get<0>());
                colours++;
            }
            if (p.designators.size())
            {
                const auto *g = p.designators(node);
                ASSERT_NE(g, nullptr);
                EXPECT_EQ(int(*g), e.designator < 0 ? 0 : e.designator);
            }
        });
    EXPECT_GT(normals, 0u);
    EXPECT_GT(densities, 0u);
    EXPECT_GT(colours, 0u);
}

// Sorted positions, indices, ghosts and the map from new to old indices.
void ExpectSortedIndices(const Tree &tree, const std::vector<int> &map, const Snapshot &before)
{
    const int n = tree.sortedNodes.size();
    ASSERT_EQ(map.size(), size_t(n));
    std::set<int> newIndices;
    int previousDepth = -1, previousSlice = -1;
    for (int i = 0; i < n; i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->nodeData.nodeIndex, i);
        EXPECT_TRUE(IsActiveNode(node));
        // Depth, then z-slice.
        const int depth = node->depth, slice = node->offset[2];
        EXPECT_TRUE(depth > previousDepth || (depth == previousDepth && slice >= previousSlice));
        previousDepth = depth, previousSlice = slice;
        EXPECT_EQ((node->nodeData.flags & FEMTreeNodeData::InSpaceFlag) != 0, tree._isValidSpaceNode(node));
        // The old index: that of the node object, except that the space root took over the record of the
        // former space root; nodes created by the finalization drew new indices.
        const auto old = before.indexOf.find(node);
        if (InSpaceSubtree(tree, node) && before.cells.count(LocalKeyOf(tree, node)))
            EXPECT_EQ(map[i], before.cells.at(LocalKeyOf(tree, node)).index);
        else if (node == before.formerSpaceRoot)
            EXPECT_EQ(map[i], before.indexOf.at(before.formerMargin));
        else if (old != before.indexOf.end())
            EXPECT_EQ(map[i], old->second);
        else
            EXPECT_GE(map[i], before.counter);
        EXPECT_TRUE(newIndices.insert(map[i]).second);
    }
    size_t ghosts = 0;
    tree.root.processNodes(
        [&](const Node *node)
        {
            if (IsActiveNode(node)) return;
            ghosts++;
            EXPECT_EQ(node->nodeData.nodeIndex, -1);
        });
    EXPECT_EQ(tree.root.nodeData.nodeIndex, -1);
    EXPECT_EQ(ghosts, tree.ghostNodes());
    EXPECT_EQ(size_t(n), tree.activeNodes());
    for (int a = 0; a < 3; a++)
    {
        EXPECT_EQ(tree.femSignatureCache[a], -1);
        EXPECT_EQ(tree.dataSignatureCache[a], -1);
    }
}

// Every node of local depth d <= depth with local offsets in [-1, 2^d] exists and is active.
void ExpectComplete(const Tree &tree, const TreeTest::NodeIndex &index, int depth)
{
    for (int d = 0; d <= depth; d++)
    {
        const int res = 1 << d;
        size_t missing = 0;
        for (int x = -1; x <= res; x++)
            for (int y = -1; y <= res; y++)
                for (int z = -1; z <= res; z++)
                {
                    const Node *node = LocalNodeAt(tree, index, d, x, y, z);
                    if (!node || !IsActiveNode(node)) missing++;
                }
        EXPECT_EQ(missing, 0u) << "depth " << d;
    }
}

// Dirichlet support of a node by brute force: one of the support cells' covering nodes is a Dirichlet cell.
bool SupportTouchesDirichletCell(const TreeTest::NodeIndex &index, const Node *node, int degree)
{
    const int hi = degree == 1 ? 0 : 1;
    for (int x = -1; x <= hi; x++)
        for (int y = -1; y <= hi; y++)
            for (int z = -1; z <= hi; z++)
            {
                const Node *cell =
                    Covering(index, node->depth, {node->offset[0] + x, node->offset[1] + y, node->offset[2] + z});
                if (cell && (cell->nodeData.flags & CellFlag)) return true;
            }
    return false;
}

// The base rule by brute force: a node of local depth k <= base is marked when a Dirichlet cell of the base depth
// has an ancestor at depth k within the node's window (offsets a + [0, 1] for degree 1, a + [-1, 1] for 2).
bool NearBaseDirichletCell(const Tree &tree, const std::vector<const Node *> &baseCells, const Node *node, int degree)
{
    const int k = int(node->depth) - tree.depthOffset;
    for (const Node *cell : baseCells)
    {
        bool near = true;
        for (int a = 0; a < 3; a++)
        {
            const int ancestor = int(cell->offset[a]) >> (tree.baseDepth - k);
            const int delta = int(node->offset[a]) - ancestor;
            near = near && delta >= (degree == 1 ? 0 : -1) && delta <= 1;
        }
        if (near) return true;
    }
    return false;
}

// The two flags of a finalized tree against brute force.
void ExpectDirichletFlags(const Tree &tree, int degree, bool expectSupport)
{
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(const_cast<Node &>(tree.root));
    std::vector<const Node *> baseCells;
    tree.root.processNodes(
        [&](const Node *node)
        {
            if (int(node->depth) - tree.depthOffset == tree.baseDepth && (node->nodeData.flags & CellFlag))
                baseCells.push_back(node);
        });
    size_t supported = 0;
    tree.root.processNodes(
        [&](const Node *node)
        {
            // A node with children carries the cell flag exactly when one of its children does.
            if (node->children && InSpaceSubtree(tree, node))
            {
                bool any = false;
                for (unsigned int c = 0; c < Node::ChildCount; c++)
                    any = any || (node->children[c].nodeData.flags & CellFlag);
                EXPECT_EQ((node->nodeData.flags & CellFlag) != 0, any);
            }
            if (!InSpaceSubtree(tree, node))
            {
                EXPECT_FALSE(node->nodeData.flags & CellFlag);
            }
            if (!IsActiveNode(node)) return;
            const int d = int(node->depth) - tree.depthOffset;
            if (d < 0) return;
            const bool flagged = (node->nodeData.flags & SupportFlag) != 0;
            supported += flagged ? 1 : 0;
            // The non-base marking stops at a node whose children are ghosts: at the base depth it keeps the
            // result of the base marking, below it the flag it had before, which no earlier pass set.
            const bool skipped = d >= tree.baseDepth && node->nodeData.getGhostFlag();
            if (d > tree.baseDepth && skipped)
                EXPECT_FALSE(flagged) << "depth " << d;
            else if (d >= tree.baseDepth && !skipped)
                EXPECT_EQ(flagged, SupportTouchesDirichletCell(index, node, degree)) << "depth " << d;
            else
                EXPECT_EQ(flagged, NearBaseDirichletCell(tree, baseCells, node, degree)) << "depth " << d;
        });
    if (expectSupport)
        EXPECT_GT(supported, 0u);
    else
        EXPECT_EQ(supported, 0u);
}

// A tree with the level above its root added, complete to local depth `depth`.
void PrepareComplete(Tree &tree, int depth)
{
    tree._addRootLevel(tree._nodeAllocator(0));
    tree._init();
    tree.baseDepth = depth;
    tree._setFullDepth(tree._nodeAllocator(0), depth);
    tree.maxDepth = tree.root.maxDepth() - tree.depthOffset;
}

// A tree complete to local depth `depth` (also its base depth) with a Dirichlet leaf at local (x, y, z) and its
// neighbour at (x + 1, y, z) refined once more, so that the tree reaches local depth `depth` + 1.
struct RefinedBesideDirichlet
{
    Tree tree;
    Node *node, *dirichlet;

    RefinedBesideDirichlet(int depth, int x, int y, int z)
    {
        PrepareComplete(tree, depth);
        const TreeTest::NodeIndex coarse = TreeTest::IndexNodes(tree.root);
        node = const_cast<Node *>(LocalNodeAt(tree, coarse, depth, x + 1, y, z));
        dirichlet = const_cast<Node *>(LocalNodeAt(tree, coarse, depth, x, y, z));
        node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
        dirichlet->nodeData.flags |= CellFlag;
        tree.maxDepth = depth + 1;
    }
};
} // namespace

// --- Levels above the root ---

TEST(FinalizeLevels, OneLevelIsAddedAndTheDataMovesWithTheSpaceRootRecord)
{
    EXPECT_FALSE(Tree::_RootLevelsSuffice(0));
    EXPECT_FALSE(Tree::_RootLevelsSuffice(1));
    EXPECT_TRUE(Tree::_RootLevelsSuffice(2));
    EXPECT_TRUE(Tree::_RootLevelsSuffice(3));

    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 2);
    tree.resetIndices(0xFF);
    Node *oldSpaceRoot = tree.spaceRoot;
    Node *oldMargin = tree.root.children;
    oldSpaceRoot->nodeData.flags = FEMTreeNodeData::MarkFlag;
    const int spaceIndex = oldSpaceRoot->nodeData.nodeIndex, marginIndex = oldMargin->nodeData.nodeIndex;
    std::map<const Node *, LocalKey> keys;
    for (unsigned int c = 0; c < Node::ChildCount; c++)
        oldSpaceRoot->children[c].processNodes([&](const Node *node) { keys[node] = LocalKeyOf(tree, node); });
    const int counter = tree.nodeCounter.load();

    tree._addRootLevel(tree._nodeAllocator(0));
    tree._init();
    EXPECT_EQ(tree.depthOffset, 2);
    EXPECT_EQ(tree.nodeCounter.load(), counter + 8);
    // The space root: child 7 of the root, then child 0; it carries the former space root's record.
    ASSERT_EQ(tree.spaceRoot, tree.root.children[7].children + 0);
    EXPECT_EQ(tree.spaceRoot, oldMargin);
    EXPECT_EQ(tree.spaceRoot->nodeData.nodeIndex, spaceIndex);
    EXPECT_EQ(tree.spaceRoot->nodeData.flags, FEMTreeNodeData::MarkFlag);
    EXPECT_EQ(LocalKeyOf(tree, tree.spaceRoot), (LocalKey{0, 0, 0, 0}));
    // The former space root is a leaf of the margin with the margin node's record.
    EXPECT_EQ(oldSpaceRoot->children, nullptr);
    EXPECT_EQ(oldSpaceRoot->nodeData.nodeIndex, marginIndex);
    EXPECT_EQ(LocalKeyOf(tree, oldSpaceRoot), (LocalKey{0, 1, 1, 1}));
    // Every node of the data's subtree keeps its local depth and offsets.
    size_t moved = 0;
    for (unsigned int c = 0; c < Node::ChildCount; c++)
        tree.spaceRoot->children[c].processNodes(
            [&](const Node *node)
            {
                EXPECT_EQ(LocalKeyOf(tree, node), keys.at(node));
                moved++;
            });
    EXPECT_EQ(moved, keys.size());
    EXPECT_EQ(tree.root.maxDepth(), 4);
    for (unsigned int c = 0; c < Node::ChildCount; c++) EXPECT_EQ(tree.root.children[c].parent(), &tree.root);
}

TEST(FinalizeLevels, ARootWithoutChildrenThrows)
{
    Tree tree;
    tree.root.cleanChildren(tree.allocators.empty());
    const std::string message = ThrownReport(
        [&]
        {
            tree.finalizeForMultigrid<2, 2>(
                0, AddToDepth{0}, [](const Node *) { return false; }, std::tuple<>(), std::tuple<>());
        });
    EXPECT_NE(message.find("Expected children"), std::string::npos) << message;
    EXPECT_NE(message.find("_finalizeForMultigrid"), std::string::npos) << message;
    EXPECT_EQ(tree.depthOffset, 1);
}

TEST(FinalizeLevels, ANegativeBaseDepthThrows)
{
    Tree tree;
    const std::string message = ThrownReport(
        [&]
        {
            tree.finalizeForMultigrid<2, 1>(
                -1, AddToDepth{0}, [](const Node *) { return false; }, std::tuple<>(), std::tuple<>());
        });
    EXPECT_NE(message.find("Base depth cannot be negative: -1"), std::string::npos) << message;
    EXPECT_EQ(tree.depthOffset, 1);
}

// --- Completion ---

TEST(FinalizeCompletion, BaseDepthZeroGivesTheSpaceRootLevelAllSixtyFourNodes)
{
    Tree tree;
    const int counter = tree.nodeCounter.load();
    const std::vector<int> map = tree.finalizeForMultigrid<2, 2>(
        0, AddToDepth{-1}, [](const Node *) { return false; }, std::tuple<>(), std::tuple<>());
    EXPECT_EQ(tree.depthOffset, 2);
    EXPECT_EQ(tree.maxDepth, 0);
    // The new level (8) and the children of the seven new level nodes that had none (56).
    EXPECT_EQ(tree.nodeCounter.load(), counter + 8 + 56);
    EXPECT_EQ(tree._sNodesSize(0), 64);
    EXPECT_EQ(tree._sNodesSize(-1), 8);
    EXPECT_EQ(map.size(), 72u);
    std::set<LocalKey> level;
    for (int i = tree._sNodesBegin(0); i < tree._sNodesEnd(0); i++)
        level.insert(LocalKeyOf(tree, tree.sortedNodes.treeNodes[i]));
    for (int x = -2; x <= 1; x++)
        for (int y = -2; y <= 1; y++)
            for (int z = -2; z <= 1; z++) EXPECT_EQ(level.count({0, x, y, z}), 1u);
}

TEST(FinalizeCompletion, TheTreeIsCompleteToTheBaseAndFullDepthAndGhostedBelow)
{
    // (base depth, full depth): the tree is complete to the larger; deeper nodes are active only where data are.
    const std::vector<std::pair<int, int>> cases = {{2, 0}, {1, 3}, {3, 3}, {2, 2}};
    for (const auto &[base, full] : cases)
    {
        SCOPED_TRACE("base " + std::to_string(base) + " full " + std::to_string(full));
        Tree tree;
        SampleTest::RefineSpaceRoot(tree, 5);
        tree.resetIndices(0xFF);
        // Data at one deepest node only.
        NormalField normals;
        Node *data = SampleTest::LocalNode(tree, 5, 3, 27, 14);
        normals[data] = Point3(0, 0, 1);
        tree.finalizeForMultigrid<2, 2>(base, AddToDepth{full}, HasNormalData{&normals}, std::tuple<>(),
                                        std::make_tuple(&normals));
        const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
        ExpectComplete(tree, index, std::max(base, full));
        EXPECT_EQ(tree.maxDepth, 5);
        // Every node at the base depth or coarser is active, the root apart.
        tree.root.processNodes(
            [&](const Node *node)
            {
                if (node->parent() && tree._localDepth(node) <= base)
                {
                    EXPECT_TRUE(IsActiveNode(node));
                }
            });
        // The data node and its ancestors are active.
        for (const Node *node = data; node->parent(); node = node->parent()) EXPECT_TRUE(IsActiveNode(node));
        // Below the larger of the two depths the tree is not complete any more.
        const int deeper = std::max(base, full) + 1;
        int inside = 0;
        for (int i = tree._sNodesBegin(deeper); i < tree._sNodesEnd(deeper); i++)
            inside += tree._isValidSpaceNode(tree.sortedNodes.treeNodes[i]) ? 1 : 0;
        EXPECT_GT(inside, 0);
        EXPECT_LT(inside, 1 << (3 * deeper));
        ASSERT_NE(normals(data), nullptr);
        EXPECT_EQ(*normals(data), Point3(0, 0, 1));
    }
}

// --- Clipping and prolongation support ---

TEST(FinalizeClipping, ChildrenAreActiveExactlyWhereDataOrProlongationNeedThem)
{
    const int base = 1, full = 2;
    Tree tree;
    std::mt19937 rng(5);
    TreeTest::CountingInitializer initializer{&tree.nodeCounter};
    TreeTest::RefineRandomly(*tree.spaceRoot, 6 + 1, 2, 0.55, rng, tree._nodeAllocator(0), initializer);
    tree.resetIndices(0xFF);
    NormalField normals;
    std::uniform_real_distribution<double> uniform(0, 1);
    tree.spaceRoot->processNodes(
        [&](Node *node)
        {
            const int d = tree._localDepth(node);
            if (d >= 4 && !node->children && uniform(rng) < 0.02) normals[node] = Point3(0, 1, 0);
            // Zero vectors are no data.
            if (d >= 3 && !node->children && uniform(rng) < 0.05) normals[node] = Point3();
        });
    tree.finalizeForMultigrid<2, 1>(base, AddToDepth{full}, HasNormalData{&normals}, std::tuple<>(),
                                    std::make_tuple(&normals));
    const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
    const HasNormalData hasData{&normals};
    auto activeChildren = [](const Node *node) { return node->children && !node->nodeData.getGhostFlag(); };

    size_t reactivated = 0, ghosted = 0;
    tree.root.processNodes(
        [&](const Node *node)
        {
            const int d = tree._localDepth(node);
            if (!node->children || d < base) return;
            bool kept = d + 1 <= full;
            for (unsigned int c = 0; c < Node::ChildCount && !kept; c++) kept = hasData(node->children + c);
            // Reactivation: a child within two positions of a node of its depth that has active children.
            bool supported = false;
            if (d + 1 <= tree.maxDepth - 1 && d + 1 > base)
                for (unsigned int c = 0; c < Node::ChildCount && !supported; c++)
                {
                    const Node *child = node->children + c;
                    for (int x = -2; x <= 2 && !supported; x++)
                        for (int y = -2; y <= 2 && !supported; y++)
                            for (int z = -2; z <= 2 && !supported; z++)
                            {
                                const Node *other = TreeTest::FindNode(index, child->depth, child->offset[0] + x,
                                                                       child->offset[1] + y, child->offset[2] + z);
                                supported = other && activeChildren(other) && IsActiveNode(other);
                            }
                }
            EXPECT_EQ(activeChildren(node), kept || supported) << "depth " << d;
            reactivated += !kept && supported ? 1 : 0;
            ghosted += node->nodeData.getGhostFlag() ? 1 : 0;
            // A node with active children has its whole 5x5x5 neighbourhood, inside the root's cube, present
            // and active.
            if (activeChildren(node) && IsActiveNode(node) && d > base && d < tree.maxDepth)
            {
                const int res = 1 << node->depth;
                for (int x = -2; x <= 2; x++)
                    for (int y = -2; y <= 2; y++)
                        for (int z = -2; z <= 2; z++)
                        {
                            const int o[] = {node->offset[0] + x, node->offset[1] + y, node->offset[2] + z};
                            if (o[0] < 0 || o[1] < 0 || o[2] < 0 || o[0] >= res || o[1] >= res || o[2] >= res) continue;
                            const Node *other = TreeTest::FindNode(index, node->depth, o[0], o[1], o[2]);
                            EXPECT_TRUE(other && IsActiveNode(other));
                        }
            }
        });
    EXPECT_GT(reactivated, 0u);
    EXPECT_GT(ghosted, 0u);
}

TEST(FinalizeClipping, TheProlongationSupportNeedsTwoDepthsBelowTheBase)
{
    // maxDepth - 1 <= baseDepth: nothing to do; one depth more: nodes are created and activated.
    for (const int base : {3, 2})
    {
        SCOPED_TRACE(base);
        Tree tree;
        PrepareComplete(tree, 3);
        Node *node = const_cast<Node *>(LocalNodeAt(tree, TreeTest::IndexNodes(tree.root), 3, 5, 5, 5));
        node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
        tree.root.processNodes(
            [&](Node *n)
            {
                if (n->children && tree._localDepth(n) >= 2 && n != node) n->nodeData.setGhostFlag(true);
            });
        tree.baseDepth = base;
        tree.maxDepth = 4;
        const int counter = tree.nodeCounter.load();
        const size_t ghosts = tree.ghostNodes();
        tree._supportApproximateProlongation<2>();
        if (base == 3)
        {
            EXPECT_EQ(tree.nodeCounter.load(), counter);
            EXPECT_EQ(tree.ghostNodes(), ghosts);
        }
        else
        {
            // The 5x5x5 neighbours of the node at depth 3 are all present (they were) and active.
            EXPECT_LT(tree.ghostNodes(), ghosts);
            const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
            for (int x = 3; x <= 7; x++)
                for (int y = 3; y <= 7; y++)
                    for (int z = 3; z <= 7; z++)
                    {
                        const Node *other = LocalNodeAt(tree, index, 3, x, y, z);
                        EXPECT_TRUE(other && IsActiveNode(other));
                    }
        }
    }
}

// --- Dirichlet marking ---

TEST(DirichletMarking, ABaseCellMarksTheFunctionsThatContainItAtEveryCoarserDepth)
{
    struct Case
    {
        int degree;
        std::array<int, 3> cell;
    };
    // An inner cell and one at the border of the unit cube, whose windows reach into the margin.
    for (const Case &c : {Case{1, {3, 5, 2}}, Case{2, {3, 5, 2}}, Case{1, {0, 7, 3}}, Case{2, {0, 7, 3}}})
    {
        SCOPED_TRACE("degree " + std::to_string(c.degree));
        Tree tree;
        PrepareComplete(tree, 3);
        const TreeTest::NodeIndex index = TreeTest::IndexNodes(tree.root);
        Node *cell = const_cast<Node *>(LocalNodeAt(tree, index, 3, c.cell[0], c.cell[1], c.cell[2]));
        cell->nodeData.flags |= CellFlag;
        if (c.degree == 1)
            tree._markBaseDirichletElements<1>();
        else
            tree._markBaseDirichletElements<2>();
        const int lo = c.degree == 1 ? 0 : -1;
        std::set<const Node *> expected;
        for (int k = 0; k <= 3; k++)
        {
            const int shift = 3 - k;
            for (int x = lo; x <= 1; x++)
                for (int y = lo; y <= 1; y++)
                    for (int z = lo; z <= 1; z++)
                    {
                        const Node *node = LocalNodeAt(tree, index, k, (c.cell[0] >> shift) + x,
                                                       (c.cell[1] >> shift) + y, (c.cell[2] >> shift) + z);
                        ASSERT_NE(node, nullptr);
                        expected.insert(node);
                    }
            EXPECT_EQ(expected.size(), size_t(k + 1) * (c.degree == 1 ? 8 : 27));
        }
        std::set<const Node *> marked;
        tree.root.processNodes(
            [&](const Node *node)
            {
                if (node->nodeData.flags & SupportFlag) marked.insert(node);
            });
        EXPECT_EQ(marked, expected);
    }
}

TEST(DirichletMarking, PushDownMovesAFlagToTheNewLeavesAndPullUpRestoresItsAncestors)
{
    Tree tree;
    SampleTest::RefineSpaceRoot(tree, 1);
    tree._addRootLevel(tree._nodeAllocator(0));
    tree._init();
    Node *leaf = tree.spaceRoot->children + 6;
    const int leafIndex = leaf->nodeData.nodeIndex;
    tree._designateDirichletLeaves([&](const Node *node) { return node->nodeData.nodeIndex == leafIndex; });
    EXPECT_EQ(leaf->nodeData.flags & CellFlag, CellFlag);
    EXPECT_FALSE(tree.spaceRoot->nodeData.flags & CellFlag);
    tree._setFullDepth(tree._nodeAllocator(0), 3);
    tree._pushDownDirichletCells();
    size_t flaggedLeaves = 0;
    tree.spaceRoot->processNodes(
        [&](const Node *node)
        {
            bool below = false;
            for (const Node *n = node; n; n = n->parent()) below = below || n == leaf;
            const bool flagged = node->nodeData.flags & CellFlag;
            EXPECT_EQ(flagged, below && !node->children);
            flaggedLeaves += flagged ? 1 : 0;
        });
    EXPECT_EQ(flaggedLeaves, 64u);
    tree._pullUpDirichletCells();
    tree.spaceRoot->processNodes(
        [&](const Node *node)
        {
            bool related = false;
            for (const Node *n = node; n; n = n->parent()) related = related || n == leaf;
            for (const Node *n = leaf; n; n = n->parent()) related = related || n == node;
            EXPECT_EQ((node->nodeData.flags & CellFlag) != 0, related);
        });
}

TEST(DirichletMarking, NodesCreatedLateInheritTheFlagOfTheirParent)
{
    Tree tree;
    PrepareComplete(tree, 1);
    Node *flagged = tree.spaceRoot->children + 3, *plain = tree.spaceRoot->children + 4;
    flagged->nodeData.flags |= CellFlag;
    tree.spaceRoot->nodeData.flags |= CellFlag;
    const int firstNew = tree.nodeCounter.load();
    flagged->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    flagged->children[2]._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    plain->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    tree._inheritDirichletCells(firstNew);
    flagged->processNodes([](const Node *node) { EXPECT_TRUE(node->nodeData.flags & CellFlag); });
    plain->processNodes([](const Node *node) { EXPECT_FALSE(node->nodeData.flags & CellFlag); });
}

TEST(DirichletMarking, AFinerNodeTakesTheCellFlagsOfTheCoarserNodesCoveringItsSupport)
{
    for (const int degree : {1, 2})
    {
        SCOPED_TRACE(degree);
        // A refined node next to a Dirichlet leaf of the base depth.
        RefinedBesideDirichlet f(2, 1, 1, 1);
        Tree &tree = f.tree;
        Node *node = f.node, *dirichlet = f.dirichlet;
        const TreeTest::NodeIndex coarse = TreeTest::IndexNodes(tree.root);
        if (degree == 1)
            tree._markNonBaseDirichletElements<1>();
        else
            tree._markNonBaseDirichletElements<2>();
        // Children on the low x side have the leaf in their supports, the others not.
        for (unsigned int c = 0; c < Node::ChildCount; c++)
            EXPECT_EQ((node->children[c].nodeData.flags & SupportFlag) != 0, (c & 1) == 0) << c;
        // At the base depth, the neighbours whose supports hold the leaf.
        EXPECT_TRUE(node->nodeData.flags & SupportFlag);
        EXPECT_TRUE(dirichlet->nodeData.flags & SupportFlag);
        EXPECT_EQ((LocalNodeAt(tree, coarse, 2, 0, 1, 1)->nodeData.flags & SupportFlag) != 0, degree == 2);
        EXPECT_FALSE(LocalNodeAt(tree, coarse, 2, 3, 1, 1)->nodeData.flags & SupportFlag);
    }
}

TEST(DirichletMarking, ANodeWithGhostChildrenKeepsItsFlagsAndSoDoesItsSubtree)
{
    // Degree 2, base depth 1, the Dirichlet leaf at local (0, 0, 0) of depth 1: it lies in the support of every
    // base-depth node and of the low-x children of node (1, 0, 0), not in those of its high-x children. The node
    // whose children are ghosts carries the opposite of what the marking would compute, and so do its ghosts.
    struct Case
    {
        const char *name;
        bool baseDepth;     // the base-depth node (1, 0, 0) itself, else one of its children
        unsigned int child; // which child
        bool preset;        // its DirichletSupportFlag before the marking
    };
    const Case cases[] = {
        {"base-depth node", true, 0, false},
        {"low-x child", false, 0, false},
        {"high-x child", false, 7, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        RefinedBesideDirichlet f(1, 0, 0, 0);
        Node *node = f.node, *dirichlet = f.dirichlet;
        Node *target = c.baseDepth ? node : node->children + c.child;
        if (!c.baseDepth) target->_initChildren(f.tree._nodeAllocator(0), f.tree.nodeInitializer);
        target->nodeData.setGhostFlag(true);
        if (c.preset) target->nodeData.flags |= SupportFlag;
        target->children[0].nodeData.flags |= SupportFlag;
        // The nodes below the refined node's children reach local depth 3.
        f.tree.maxDepth = 3;
        f.tree._markNonBaseDirichletElements<2>();

        EXPECT_EQ((target->nodeData.flags & SupportFlag) != 0, c.preset);
        EXPECT_TRUE(target->children[0].nodeData.flags & SupportFlag);
        EXPECT_FALSE(target->children[7].nodeData.flags & SupportFlag);
        // The other nodes are marked as before.
        EXPECT_TRUE(dirichlet->nodeData.flags & SupportFlag);
        if (!c.baseDepth)
        {
            EXPECT_TRUE(node->nodeData.flags & SupportFlag);
            EXPECT_TRUE(node->children[2].nodeData.flags & SupportFlag);
            EXPECT_FALSE(node->children[3].nodeData.flags & SupportFlag);
        }
    }
}

// --- The whole finalization ---

TEST(Finalize, WithoutEnvelopeNoNodeIsDirichletAndMarksSurvive)
{
    Pipeline p;
    {
        SampleTest::PoolScope one(1);
        p.build(1500, 3, 5, false);
    }
    // Stale flags of an earlier pass are cleared; MarkFlag is left alone.
    p.tree.root.processNodes([](Node *node) { node->nodeData.flags |= CellFlag | SupportFlag | 0x06; });
    Node *marked = p.tree.spaceRoot->children + 5;
    marked->nodeData.flags |= FEMTreeNodeData::MarkFlag;
    const Snapshot before(p);
    RecordingInfo info;
    RecordingInfo *none = nullptr;
    const std::vector<int> map = p.finalize<2>(std::make_tuple(&info, none));
    ExpectSortedIndices(p.tree, map, before);
    ExpectSameValues(p, before);
    EXPECT_EQ(p.tree.dirichletSupportedNodes(), 0u);
    p.tree.root.processNodes(
        [&](const Node *node)
        {
            EXPECT_FALSE(node->nodeData.flags & (CellFlag | SupportFlag));
            EXPECT_EQ((node->nodeData.flags & FEMTreeNodeData::MarkFlag) != 0, node == marked);
        });
    EXPECT_EQ(info.calls, 1);
    EXPECT_EQ(info.map, map);
    EXPECT_EQ(info.count, map.size());
    ExpectComplete(p.tree, TreeTest::IndexNodes(p.tree.root), p.baseDepth);
}

TEST(Finalize, WithEnvelopeTheRemappedDataAndTheDirichletFlagsHold)
{
    for (const int degree : {1, 2})
    {
        SCOPED_TRACE(degree);
        Pipeline p;
        {
            SampleTest::PoolScope one(1);
            p.build(1500, 4, 5, true);
        }
        const Snapshot before(p);
        const std::vector<int> map = degree == 1 ? p.finalize<1>(std::tuple<>()) : p.finalize<2>(std::tuple<>());
        ExpectSortedIndices(p.tree, map, before);
        ExpectSameValues(p, before);
        ExpectComplete(p.tree, TreeTest::IndexNodes(p.tree.root), p.baseDepth);
        ExpectDirichletFlags(p.tree, degree, true);
        // The exterior leaves are Dirichlet cells.
        size_t exterior = 0;
        p.tree.spaceRoot->processNodes(
            [&](const Node *node)
            {
                if (node->children || !IsActiveNode(node) || node->nodeData.nodeIndex < 0) return;
                if (p.designators[node->nodeData.nodeIndex] != Initializer::EXTERIOR) return;
                exterior++;
                EXPECT_TRUE(node->nodeData.flags & CellFlag);
            });
        EXPECT_GT(exterior, 0u);
    }
}

TEST(Finalize, TheInterpolationInfosKeepTheRangesOfTheirNodes)
{
    using ConstraintDual = Reconstructor::Poisson::ConstraintDual<3, float>;
    using SystemDual = Reconstructor::Poisson::SystemDual<3, float>;
    using Info = Tree::InterpolationInfo<float, 0>;
    Pipeline p;
    std::unique_ptr<Info> exact, approximate;
    {
        SampleTest::PoolScope one(1);
        p.build(1500, 6, 5, false);
        exact.reset(FEMTreeSystem::newExactPointInterpolationInfo(p.tree, p.samples, ConstraintDual(0.5f, 2.f),
                                                                  SystemDual(2.f)));
        approximate.reset(FEMTreeSystem::newApproximatePointInterpolationInfo(
            p.tree, p.samples, ConstraintDual(0.5f, 2.f), SystemDual(2.f), 5));
    }
    using Range = std::array<size_t, 4>;
    auto rangesOf = [&](const Node *node)
    {
        Range r;
        exact->sampleRange(node, r[0], r[1]);
        approximate->sampleRange(node, r[2], r[3]);
        return r;
    };
    std::map<LocalKey, Range> before;
    p.tree.spaceRoot->processNodes([&](const Node *node) { before[LocalKeyOf(p.tree, node)] = rangesOf(node); });
    // The exact info's space root covers every record.
    EXPECT_EQ(before.at({0, 0, 0, 0})[0], 0u);
    EXPECT_GT(before.at({0, 0, 0, 0})[1], 0u);

    p.finalize<2>(std::make_tuple(exact.get(), approximate.get()));
    size_t exactRanges = 0, approximateRanges = 0;
    p.tree.root.processNodes(
        [&](const Node *node)
        {
            if (!IsActiveNode(node)) return;
            const Range r = rangesOf(node);
            const auto found = before.find(LocalKeyOf(p.tree, node));
            if (!InSpaceSubtree(p.tree, node) || found == before.end())
            {
                EXPECT_EQ(r[0], r[1]);
                EXPECT_EQ(r[2], r[3]);
                return;
            }
            EXPECT_EQ(r, found->second);
            exactRanges += r[1] > r[0] ? 1 : 0;
            approximateRanges += r[3] > r[2] ? 1 : 0;
        });
    EXPECT_GT(exactRanges, 1u);
    EXPECT_GT(approximateRanges, 1u);
    size_t begin, end;
    exact->sampleRange(p.tree.spaceRoot, begin, end);
    EXPECT_EQ(end - begin, p.samples.size());
}

TEST(Finalize, OneThreadAndAllThreadsGiveTheSameTree)
{
    struct Result
    {
        std::vector<std::array<int, 5>> nodes;
        std::vector<int> oldIndices;
        std::vector<std::pair<bool, Point3>> normals;
        std::vector<int> designators;
    };
    std::vector<Result> results;
    const std::vector<unsigned int> counts = SampleTest::ThreadCounts();
    for (const unsigned int threads : counts)
    {
        SampleTest::PoolScope pool(threads);
        Pipeline p;
        {
            SampleTest::PoolScope one(1);
            p.build(2500, 9, 6, true);
        }
        p.fullDepth = 1;
        const int counter = p.tree.nodeCounter.load();
        const std::vector<int> map = p.finalize<2>(std::tuple<>());
        ExpectDirichletFlags(p.tree, 2, true);
        Result r;
        for (int i = 0; i < p.tree.sortedNodes.size(); i++)
        {
            const Node *node = p.tree.sortedNodes.treeNodes[i];
            r.nodes.push_back({int(node->depth), int(node->offset[0]), int(node->offset[1]), int(node->offset[2]),
                               int(node->nodeData.flags)});
            // Indices drawn by the parallel prolongation support depend on the thread schedule.
            r.oldIndices.push_back(map[i] < counter ? map[i] : -1);
            const Point3 *n = p.normals(node);
            r.normals.emplace_back(n != nullptr, n ? *n : Point3());
            r.designators.push_back(int(p.designators[i]));
        }
        results.push_back(r);
    }
    for (size_t k = 1; k < results.size(); k++)
    {
        EXPECT_EQ(results[k].nodes, results[0].nodes);
        EXPECT_EQ(results[k].oldIndices, results[0].oldIndices);
        EXPECT_EQ(results[k].normals, results[0].normals);
        EXPECT_EQ(results[k].designators, results[0].designators);
    }
}
} // namespace Velmora
