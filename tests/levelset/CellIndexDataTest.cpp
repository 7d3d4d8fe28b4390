#include "levelset/CellIndexData.h"

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "levelset/MarchingCubes.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/SortedTreeNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using namespace LevelSetExtraction;
using HyperCube::Cube;
using HyperCube::Direction;
using TreeNode = FEMTreeNode<3>;

// A tree built from a root, with its sorted nodes; frees its blocks on destruction.
struct TestTree
{
    TreeNode root;
    SortedTreeNodes<3> sNodes;
    int nextIndex = 1;

    TestTree() { root.nodeData.nodeIndex = 0; }
    ~TestTree() { root.cleanChildren(true); }

    void refine(TreeNode &node)
    {
        node._initChildren(nullptr, [this](TreeNode &child) { child.nodeData.nodeIndex = nextIndex++; });
    }
    void refineTo(TreeNode &node, int depth)
    {
        if (node.depth >= depth) return;
        refine(node);
        for (unsigned int c = 0; c < 8; c++) refineTo(node.children[c], depth);
    }
    void sort()
    {
        std::vector<int> map;
        sNodes.set(root, map);
    }
    // The active node of `depth` at `offset`, or null.
    const TreeNode *find(int depth, const int offset[3]) const
    {
        for (int a = 0; a < 3; a++)
            if (offset[a] < 0 || offset[a] >= (1 << depth)) return nullptr;
        const TreeNode *node = &root;
        for (int d = 1; d <= depth; d++)
        {
            if (!node->children) return nullptr;
            unsigned int c = 0;
            for (int a = 0; a < 3; a++) c |= ((offset[a] >> (depth - d)) & 1) << a;
            node = node->children + c;
        }
        return IsActiveNode(node) ? node : nullptr;
    }
};

// Saves and restores the pool settings around a test that changes them.
struct PoolGuard
{
    unsigned int threads = ThreadPool::ThreadCount;
    ThreadPool::ParallelType type = ThreadPool::CurrentParallelType;
    ~PoolGuard()
    {
        ThreadPool::ThreadCount = threads;
        ThreadPool::CurrentParallelType = type;
    }
};

// Element kinds of a plane or a slab: the cube element of square slot k of a node, and its dimension.
struct Kind
{
    unsigned int dimension;
    unsigned int slots; // 4 per node, or 1
    unsigned int (*cubeElement)(bool below, unsigned int k);
};

// The active cells of `depth` around element (kind, slot k) of `node`, in incident order (previous cell before the
// next one, x, y, z from the lowest bit), each with the element's directions as seen from it.
std::vector<std::pair<const TreeNode *, std::array<Direction, 3>>>
IncidentCells(const TestTree &tree, int depth, const TreeNode *node, bool below, const Kind &kind, unsigned int k)
{
    std::vector<std::pair<const TreeNode *, std::array<Direction, 3>>> cells;
    Direction dirs[3];
    const unsigned int e = kind.cubeElement(below, k);
    for (int a = 0; a < 3; a++)
        dirs[a] = kind.dimension == 0   ? Cube<3>::ElementDirections<0>[e][a]
                  : kind.dimension == 1 ? Cube<3>::ElementDirections<1>[e][a]
                  : kind.dimension == 2 ? Cube<3>::ElementDirections<2>[e][a]
                                        : Cube<3>::ElementDirections<3>[e][a];
    unsigned int free = 0;
    for (int a = 0; a < 3; a++) free += dirs[a] != HyperCube::CROSS ? 1 : 0;
    for (unsigned int c = 0; c < (1u << free); c++)
    {
        int offset[3];
        std::array<Direction, 3> seen;
        unsigned int bit = 0;
        for (int a = 0; a < 3; a++)
        {
            offset[a] = node->offset[a];
            seen[size_t(a)] = dirs[a];
            if (dirs[a] == HyperCube::CROSS) continue;
            const bool upper = (c >> bit++) & 1;
            if (dirs[a] == HyperCube::BACK && !upper) offset[a]--;
            if (dirs[a] == HyperCube::FRONT && upper) offset[a]++;
            seen[size_t(a)] = upper ? HyperCube::BACK : HyperCube::FRONT;
        }
        if (const TreeNode *cell = tree.find(depth, offset)) cells.emplace_back(cell, seen);
    }
    return cells;
}

// Independent numbering of the elements of one kind: the owner of an element is the first active cell
// around it in incident order; the indices follow the owners' slots. Returns the expected index of every slot of
// the range.
std::vector<int> ExpectedIndices(const TestTree &tree, int depth, int begin, int split, int end, const Kind &kind,
                                 size_t &count)
{
    const size_t n = static_cast<size_t>(end - begin);
    std::vector<size_t> ownerSlot(n * kind.slots);
    for (size_t p = 0; p < n; p++)
    {
        const TreeNode *node = tree.sNodes.treeNodes[static_cast<size_t>(begin) + p];
        const bool below = static_cast<int>(begin + p) < split;
        for (unsigned int k = 0; k < kind.slots; k++)
        {
            const auto cells = IncidentCells(tree, depth, node, below, kind, k);
            if (cells.empty()) continue;
            const TreeNode *owner = cells[0].first;
            Direction seen[3] = {cells[0].second[0], cells[0].second[1], cells[0].second[2]};
            // The owner's slot: the element's directions seen from it, without the z axis.
            unsigned int slot = 0;
            if (kind.slots == 4)
            {
                if (kind.dimension == 0)
                    slot = Cube<2>::Element<0>(seen).index;
                else if (kind.dimension == 1)
                    slot =
                        seen[2] == HyperCube::CROSS ? Cube<2>::Element<0>(seen).index : Cube<2>::Element<1>(seen).index;
                else
                    slot = Cube<2>::Element<1>(seen).index;
            }
            ownerSlot[p * kind.slots + k] = static_cast<size_t>(owner->nodeData.nodeIndex - begin) * kind.slots + slot;
        }
    }
    std::vector<size_t> owners(ownerSlot);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    count = owners.size();
    std::vector<int> expected(ownerSlot.size());
    for (size_t i = 0; i < ownerSlot.size(); i++)
        expected[i] = static_cast<int>(std::lower_bound(owners.begin(), owners.end(), ownerSlot[i]) - owners.begin());
    return expected;
}

// Independent first leaves: for every slot of the range, `layers` entries (the nodes before `split` form the first
// layer), the smallest sorted index of a leaf (inside the unit cube, no active children) of that layer among the
// cells around the element, or NoLeaf.
std::vector<int> ExpectedFirstLeaves(const TestTree &tree, int depth, int begin, int split, int end, const Kind &kind,
                                     size_t layers)
{
    const size_t n = static_cast<size_t>(end - begin);
    std::vector<int> expected(n * kind.slots * layers, NoLeaf);
    for (size_t p = 0; p < n; p++)
    {
        const TreeNode *node = tree.sNodes.treeNodes[static_cast<size_t>(begin) + p];
        for (unsigned int k = 0; k < kind.slots; k++)
            for (const auto &cell : IncidentCells(tree, depth, node, static_cast<int>(begin + p) < split, kind, k))
            {
                const TreeNode *m = cell.first;
                const bool leaf =
                    (m->nodeData.flags & FEMTreeNodeData::InSpaceFlag) && !(m->children && !m->nodeData.getGhostFlag());
                if (!leaf) continue;
                int &first =
                    expected[(p * kind.slots + k) * layers + (layers > 1 && m->nodeData.nodeIndex >= split ? 1 : 0)];
                if (first == NoLeaf || m->nodeData.nodeIndex < first) first = m->nodeData.nodeIndex;
            }
    }
    return expected;
}

// The first leaves of the table, per slot of the range, through the slot's element index.
std::vector<int> TableFirstLeaves(const std::unique_ptr<int[]> &indices, const std::unique_ptr<int[]> &leaves,
                                  size_t slots, size_t layers)
{
    std::vector<int> result;
    for (size_t i = 0; i < slots; i++)
        for (size_t l = 0; l < layers; l++) result.push_back(leaves[layers * static_cast<size_t>(indices[i]) + l]);
    return result;
}

const Kind SliceCorners{0, 4, [](bool below, unsigned int k) { return below ? 4 + k : k; }};
const Kind SliceEdges{1, 4, [](bool below, unsigned int k) { return below ? 8 + k : k; }};
const Kind SliceFaces{2, 1, [](bool below, unsigned int) { return below ? 5u : 0u; }};
const Kind SlabEdges{1, 4, [](bool, unsigned int k) { return 4 + k; }};
const Kind SlabFaces{2, 4, [](bool, unsigned int k) { return 1 + k; }};
const Kind SlabCubes{3, 1, [](bool, unsigned int) { return 0u; }};

std::vector<int> Table(const std::unique_ptr<int[]> &table, size_t entries)
{
    return std::vector<int>(table.get(), table.get() + entries);
}

// Checks every table of plane `slice` and slab `slice` of `depth` against the independent numbering; the records
// are new, their work spaces their own or the given ones.
void CheckAgainstOwners(const TestTree &tree, int depth, int slice, _Scratch<2, 2> *planeScratch = nullptr,
                        _Scratch<2, 2> *slabScratch = nullptr)
{
    const int planes = 1 << depth;
    auto start = [&](int s) { return tree.sNodes.sliceStart[depth][std::min(std::max(s, 0), planes)]; };
    SliceCellIndexData<3> plane;
    if (planeScratch)
        plane.set(tree.sNodes, depth, slice, *planeScratch);
    else
        plane.set(tree.sNodes, depth, slice);
    const int begin = start(slice - 1), split = start(slice), end = start(slice + 1);
    const size_t n = static_cast<size_t>(end - begin);
    ASSERT_EQ(plane.nodeCount, n);
    ASSERT_EQ(plane.nodeOffset, begin);
    size_t count = 0;
    EXPECT_EQ(Table(plane.cornerIndices, 4 * n), ExpectedIndices(tree, depth, begin, split, end, SliceCorners, count));
    EXPECT_EQ(plane.cornerCount, count);
    EXPECT_EQ(Table(plane.edgeIndices, 4 * n), ExpectedIndices(tree, depth, begin, split, end, SliceEdges, count));
    EXPECT_EQ(plane.edgeCount, count);
    EXPECT_EQ(Table(plane.faceIndices, n), ExpectedIndices(tree, depth, begin, split, end, SliceFaces, count));
    EXPECT_EQ(plane.faceCount, count);
    EXPECT_EQ(TableFirstLeaves(plane.cornerIndices, plane.cornerLeaves, 4 * n, 2),
              ExpectedFirstLeaves(tree, depth, begin, split, end, SliceCorners, 2));
    EXPECT_EQ(TableFirstLeaves(plane.edgeIndices, plane.edgeLeaves, 4 * n, 2),
              ExpectedFirstLeaves(tree, depth, begin, split, end, SliceEdges, 2));
    EXPECT_EQ(TableFirstLeaves(plane.faceIndices, plane.faceLeaves, n, 2),
              ExpectedFirstLeaves(tree, depth, begin, split, end, SliceFaces, 2));

    if (slice >= planes) return;
    SlabCellIndexData<3> slab;
    if (slabScratch)
        slab.set(tree.sNodes, depth, slice, *slabScratch);
    else
        slab.set(tree.sNodes, depth, slice);
    const int slabBegin = start(slice), slabEnd = start(slice + 1);
    const size_t m = static_cast<size_t>(slabEnd - slabBegin);
    ASSERT_EQ(slab.nodeCount, m);
    EXPECT_EQ(Table(slab.edgeIndices, 4 * m),
              ExpectedIndices(tree, depth, slabBegin, slabBegin, slabEnd, SlabEdges, count));
    EXPECT_EQ(slab.edgeCount, count);
    EXPECT_EQ(Table(slab.faceIndices, 4 * m),
              ExpectedIndices(tree, depth, slabBegin, slabBegin, slabEnd, SlabFaces, count));
    EXPECT_EQ(slab.faceCount, count);
    EXPECT_EQ(TableFirstLeaves(slab.edgeIndices, slab.edgeLeaves, 4 * m, 1),
              ExpectedFirstLeaves(tree, depth, slabBegin, slabBegin, slabEnd, SlabEdges, 1));
    EXPECT_EQ(TableFirstLeaves(slab.faceIndices, slab.faceLeaves, 4 * m, 1),
              ExpectedFirstLeaves(tree, depth, slabBegin, slabBegin, slabEnd, SlabFaces, 1));
    EXPECT_EQ(Table(slab.cubeIndices, m),
              ExpectedIndices(tree, depth, slabBegin, slabBegin, slabEnd, SlabCubes, count));
    EXPECT_EQ(slab.cubeCount, m);
}

// A seeded adaptive tree: nodes refined at random, some subtrees turned into ghosts.
void BuildAdaptive(TestTree &tree, unsigned int seed, int maxDepth)
{
    std::mt19937 random(seed);
    std::vector<TreeNode *> todo{&tree.root};
    while (!todo.empty())
    {
        TreeNode *node = todo.back();
        todo.pop_back();
        if (node->depth >= maxDepth || (node->depth >= 1 && random() % 3 == 0)) continue;
        tree.refine(*node);
        if (node->depth >= 1 && random() % 7 == 0) node->nodeData.setGhostFlag(true);
        for (unsigned int c = 0; c < 8; c++)
        {
            // Most cells lie inside the unit cube; the others are no leaves of the extraction.
            if (random() % 5) node->children[c].nodeData.flags |= FEMTreeNodeData::InSpaceFlag;
            todo.push_back(node->children + c);
        }
    }
    tree.sort();
}
} // namespace

TEST(CellIndexData, CompleteTreeCounts)
{
    for (int d = 1; d <= 4; d++)
    {
        TestTree tree;
        tree.refineTo(tree.root, d);
        tree.sort();
        const size_t r = size_t(1) << d;
        SliceCellIndexData<3> plane;
        SlabCellIndexData<3> slab;
        for (int s = 0; s <= (1 << d); s++)
        {
            plane.set(tree.sNodes, d, s);
            EXPECT_EQ(plane.faceCount, r * r) << d << " " << s;
            EXPECT_EQ(plane.cornerCount, (r + 1) * (r + 1));
            EXPECT_EQ(plane.edgeCount, 2 * r * (r + 1));
            EXPECT_EQ(plane.nodeCount, (s == 0 || s == (1 << d)) ? r * r : 2 * r * r);
            if (s == (1 << d)) continue;
            slab.set(tree.sNodes, d, s);
            EXPECT_EQ(slab.edgeCount, (r + 1) * (r + 1));
            EXPECT_EQ(slab.faceCount, 2 * r * (r + 1));
            EXPECT_EQ(slab.cubeCount, r * r);
            EXPECT_EQ(slab.nodeCount, r * r);
            for (size_t p = 0; p < slab.nodeCount; p++) EXPECT_EQ(slab.cubeIndices[p], static_cast<int>(p));
        }
    }
}

TEST(CellIndexData, FaceBetweenTwoNodesBelongsToTheNodeBelow)
{
    TestTree tree;
    tree.refineTo(tree.root, 1);
    tree.sort();
    SliceCellIndexData<3> plane;
    plane.set(tree.sNodes, 1, 1);
    ASSERT_EQ(plane.nodeCount, 8u);
    // Children 0..3 lie below the plane z = 1/2 and own the faces, in their order; 4..7 share them.
    for (int p = 0; p < 8; p++) EXPECT_EQ(plane.faceIndices[p], p & 3);
    // The first node below owns all four of its corners; corner 0 of the plane is index 0.
    EXPECT_EQ(plane.cornerIndices[0], 0);
    EXPECT_EQ(plane.cornerIndices[4 * 4 + 0], 0);

    // Plane 0 holds only node slice 0 with z-back faces; plane 2 only node slice 1 with z-front faces.
    plane.set(tree.sNodes, 1, 0);
    EXPECT_EQ(plane.nodeCount, 4u);
    EXPECT_EQ(plane.nodeOffset, tree.sNodes.sliceStart[1][0]);
    plane.set(tree.sNodes, 1, 2);
    EXPECT_EQ(plane.nodeCount, 4u);
    EXPECT_EQ(plane.nodeOffset, tree.sNodes.sliceStart[1][1]);
    EXPECT_EQ(plane.faceCount, 4u);
}

TEST(CellIndexData, MissingOrGhostNeighboursNeitherOwnNorReceive)
{
    // Only the upper z half of the root is refined: at depth 2 the plane z = 1/2 has nodes above only,
    // and they own every element.
    TestTree tree;
    tree.refine(tree.root);
    for (unsigned int c = 4; c < 8; c++) tree.refineTo(tree.root.children[c], 2);
    tree.sort();
    CheckAgainstOwners(tree, 2, 2);
    SliceCellIndexData<3> plane;
    plane.set(tree.sNodes, 2, 2);
    EXPECT_EQ(plane.nodeCount, 16u);
    EXPECT_EQ(plane.faceCount, 16u);
    for (int p = 0; p < 16; p++) EXPECT_EQ(plane.faceIndices[p], p);

    // Complete to depth 2 with the children of root child 0 turned into ghosts.
    TestTree ghosts;
    ghosts.refineTo(ghosts.root, 2);
    ghosts.root.children[0].nodeData.setGhostFlag(true);
    ghosts.sort();
    plane.set(ghosts.sNodes, 2, 1);
    EXPECT_EQ(plane.nodeCount, 2u * 16 - 8);
    EXPECT_EQ(plane.faceCount, 12u);
    EXPECT_EQ(plane.cornerCount, 21u);
    for (int s = 0; s <= 4; s++) CheckAgainstOwners(ghosts, 2, s);
}

TEST(CellIndexData, AdaptiveTreesMatchTheOwnerRule)
{
    for (unsigned int seed : {1u, 2u, 3u, 4u})
    {
        TestTree tree;
        BuildAdaptive(tree, seed, 4);
        for (int d = 1; d < tree.sNodes.levels; d++)
            for (int s = 0; s <= (1 << d); s++) CheckAgainstOwners(tree, d, s);
    }
}

TEST(CellIndexData, IndicesDoNotDependOnTheThreads)
{
    PoolGuard guard;
    TestTree tree;
    BuildAdaptive(tree, 7, 5);
    struct Result
    {
        std::vector<int> corners, edges, faces, slabEdges, slabFaces;
        bool operator==(const Result &r) const
        {
            return corners == r.corners && edges == r.edges && faces == r.faces && slabEdges == r.slabEdges &&
                   slabFaces == r.slabFaces;
        }
    };
    auto run = [&]
    {
        std::vector<Result> results;
        SliceCellIndexData<3> plane;
        SlabCellIndexData<3> slab;
        for (int d = 1; d < tree.sNodes.levels; d++)
            for (int s = 0; s <= (1 << d); s++)
            {
                Result r;
                plane.set(tree.sNodes, d, s);
                r.corners = Table(plane.cornerIndices, 4 * plane.nodeCount);
                r.edges = Table(plane.edgeIndices, 4 * plane.nodeCount);
                r.faces = Table(plane.faceIndices, plane.nodeCount);
                if (s < (1 << d))
                {
                    slab.set(tree.sNodes, d, s);
                    r.slabEdges = Table(slab.edgeIndices, 4 * slab.nodeCount);
                    r.slabFaces = Table(slab.faceIndices, 4 * slab.nodeCount);
                }
                results.push_back(r);
            }
        return results;
    };
    ThreadPool::ThreadCount = 1;
    const std::vector<Result> serial = run();
    for (ThreadPool::ParallelType type : {ThreadPool::OPEN_MP, ThreadPool::ASYNC})
    {
        ThreadPool::CurrentParallelType = type;
        ThreadPool::ThreadCount = std::max(4u, guard.threads);
        EXPECT_TRUE(run() == serial) << type;
    }
}

TEST(CellIndexData, RecordsSharingAWorkSpaceGetTheirOwnTablesAndFirstLeaves)
{
    // One work space for all plane records of a depth and one for all slab records, as the sweep shares them: what
    // an earlier, larger or smaller, range left there never reaches a later record.
    TestTree tree;
    BuildAdaptive(tree, 23, 4);
    const int d = tree.sNodes.levels - 1;
    _Scratch<2, 2> planeScratch, slabScratch;
    for (int s : {(1 << d) / 2, 0, 1 << d, 3, (1 << d) / 2 + 1, 1, (1 << d) - 1})
    {
        SCOPED_TRACE(s);
        CheckAgainstOwners(tree, d, s, &planeScratch, &slabScratch);
    }
}

TEST(CellIndexData, ReusedRecordRewritesTheRangeOfASmallerPlane)
{
    TestTree tree;
    BuildAdaptive(tree, 11, 4);
    const int d = tree.sNodes.levels - 1;
    // The record first serves the plane with the most nodes, then every plane in turn; each time it
    // must agree with a fresh record.
    int largest = 0;
    size_t most = 0;
    for (int s = 0; s <= (1 << d); s++)
    {
        SliceCellIndexData<3> probe;
        probe.set(tree.sNodes, d, s);
        if (probe.nodeCount > most) most = probe.nodeCount, largest = s;
    }
    SliceCellIndexData<3> reused;
    SlabCellIndexData<3> reusedSlab;
    reused.set(tree.sNodes, d, largest);
    reusedSlab.set(tree.sNodes, d, std::min(largest, (1 << d) - 1));
    for (int s = 0; s <= (1 << d); s++)
    {
        SliceCellIndexData<3> fresh;
        reused.set(tree.sNodes, d, s);
        fresh.set(tree.sNodes, d, s);
        const size_t n = fresh.nodeCount;
        EXPECT_EQ(reused.nodeCount, n);
        EXPECT_EQ(reused.tableCapacity, most);
        EXPECT_EQ(reused.cornerCount, fresh.cornerCount);
        EXPECT_EQ(reused.edgeCount, fresh.edgeCount);
        EXPECT_EQ(reused.faceCount, fresh.faceCount);
        EXPECT_EQ(Table(reused.cornerIndices, 4 * n), Table(fresh.cornerIndices, 4 * n));
        EXPECT_EQ(Table(reused.edgeIndices, 4 * n), Table(fresh.edgeIndices, 4 * n));
        EXPECT_EQ(Table(reused.faceIndices, n), Table(fresh.faceIndices, n));
        if (s == (1 << d)) continue;
        SlabCellIndexData<3> freshSlab;
        reusedSlab.set(tree.sNodes, d, s);
        freshSlab.set(tree.sNodes, d, s);
        const size_t m = freshSlab.nodeCount;
        EXPECT_EQ(reusedSlab.edgeCount, freshSlab.edgeCount);
        EXPECT_EQ(reusedSlab.faceCount, freshSlab.faceCount);
        EXPECT_EQ(Table(reusedSlab.edgeIndices, 4 * m), Table(freshSlab.edgeIndices, 4 * m));
        EXPECT_EQ(Table(reusedSlab.faceIndices, 4 * m), Table(freshSlab.faceIndices, 4 * m));
    }
}

TEST(CellIndexData, EmptyRangeAndNewRecords)
{
    // Only the lower z half is refined to depth 2: the planes above z = 1/2 and their slabs hold no nodes.
    TestTree tree;
    tree.refine(tree.root);
    for (unsigned int c = 0; c < 4; c++) tree.refineTo(tree.root.children[c], 2);
    tree.sort();
    SliceCellIndexData<3> plane;
    EXPECT_FALSE(plane.faceIndices || plane.edgeIndices || plane.cornerIndices || plane._scratch._squareCorners);
    EXPECT_EQ(plane.tableCapacity + plane._scratch._capacity, 0u);
    plane.set(tree.sNodes, 2, 4);
    EXPECT_EQ(plane.nodeCount + plane.cornerCount + plane.edgeCount + plane.faceCount, 0u);
    EXPECT_FALSE(plane.faceIndices);
    SlabCellIndexData<3> slab;
    slab.set(tree.sNodes, 2, 3);
    EXPECT_EQ(slab.nodeCount + slab.edgeCount + slab.faceCount + slab.cubeCount, 0u);
    // The first plane above the refined half still sees the nodes below it.
    plane.set(tree.sNodes, 2, 3);
    EXPECT_EQ(plane.nodeCount, 0u);
    plane.set(tree.sNodes, 2, 2);
    EXPECT_EQ(plane.nodeCount, 16u);
    EXPECT_EQ(plane.faceCount, 16u);
}

TEST(CellIndexData, ZeroOutMakesRoomAndClears)
{
    _Scratch<2, 2> scratch;
    scratch._zeroOut(0);
    EXPECT_FALSE(scratch._squareCorners);
    scratch._zeroOut(3);
    EXPECT_EQ(scratch._capacity, 3u);
    scratch._squareCorners[11] = 5, scratch._squareEdges[0] = 1, scratch._squareFaces[2] = 1;
    const unsigned char *corners = scratch._squareCorners.get();
    scratch._zeroOut(2);
    EXPECT_EQ(scratch._squareCorners.get(), corners);
    EXPECT_EQ(scratch._squareEdges[0], 0);
    EXPECT_EQ(scratch._squareCorners[11], 5) << "entries beyond the node count stay";
    // Arrays that went missing are reported instead of written.
    scratch._squareEdges.reset();
    try
    {
        scratch._zeroOut(1);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Traying to zero out null pointer"), std::string::npos);
    }
}
} // namespace Velmora
