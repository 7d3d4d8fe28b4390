#include "levelset/CellIndexData.h"

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "levelset/MarchingCubes.h"
#include "levelset/ParallelNodes.h"
#include "levelset/WindowEntries.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/SortedTreeNodes.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <vector>

namespace Velmora
{
namespace LevelSetExtraction
{
namespace
{
using TreeNode = FEMTreeNode<3>;
using ThreeKey = TreeNode::NeighborKey<ParameterPack::Pack<1, 1, 1>, ParameterPack::Pack<1, 1, 1>>;
using Window = ThreeKey::NeighborType;
using HyperCube::Cube;

// The node range [begin, end) of the sorted nodes of `depth` between node slices first and last
// (inclusive), both clamped to the planes of the depth, and the start of node slice `split`.
struct NodeRange
{
    int begin, split, end;
    NodeRange(const SortedTreeNodes<3> &sNodes, int depth, int first, int split, int last)
    {
        assert(depth >= 0 && depth < sNodes.levels);
        const int planes = 1 << depth;
        auto clamp = [planes](int x) { return std::min(std::max(x, 0), planes); };
        const int *starts = sNodes.sliceStart[depth];
        begin = starts[clamp(first)];
        this->split = starts[clamp(split)];
        end = starts[clamp(last + 1)];
    }
};

// The most nodes that a range of `layers` consecutive node slices of `depth` (1 or 2, clamped like NodeRange)
// holds. The tables of a record are sized for it the first time they grow, so that they are allocated once per
// depth rather than again each time the sweep reaches a larger layer: each reallocation would leave the freed
// table behind in the allocator's arena of whichever thread built it.
size_t LargestRange(const SortedTreeNodes<3> &sNodes, int depth, int layers)
{
    const int planes = 1 << depth;
    const int *starts = sNodes.sliceStart[depth];
    size_t largest = 0;
    for (int s = 0; s + 1 <= planes + layers - 1; s++)
    {
        const int first = std::max(s - (layers - 1), 0), last = std::min(s + 1, planes);
        largest = std::max(largest, static_cast<size_t>(starts[last] - starts[first]));
    }
    return largest;
}

// Makes room in the tables of a record of `layers` node slices of `depth` for a range of n nodes: when n exceeds
// `capacity`, every table k is reallocated (all -1) for perNode[k] entries per node of the largest such range of
// the depth, so that it grows once per depth. The scratch is then sized for `capacity` nodes, with leaf slots of
// `layers` layers for the first `leafKinds` kinds; the numbering writes every slot it reads, so they need no clearing.
void GrowTables(const SortedTreeNodes<3> &sNodes, int depth, int layers, size_t n,
                std::initializer_list<std::unique_ptr<int[]> *> tables, std::initializer_list<size_t> perNode,
                size_t &capacity, _Scratch<2, 2> &scratch, size_t leafKinds)
{
    assert(tables.size() == perNode.size());
    if (n > capacity)
    {
        capacity = std::max(n, LargestRange(sNodes, depth, layers));
        const size_t *entries = perNode.begin();
        for (std::unique_ptr<int[]> *table : tables)
        {
            const size_t size = *entries++ * capacity;
            table->reset(new int[size]);
            std::fill(table->get(), table->get() + size, -1);
        }
    }
    scratch._reserve(capacity, static_cast<size_t>(layers), leafKinds);
}

// What the numbering reads of the layers zFirst .. zLast (relative z offsets) of a node's 3x3x3 window, taken
// from the window of its parent that `key` keeps for all the parent's children: bit c of `active` is set when
// entry c is an active node, bit c of `leaf` when it is also a leaf (in the unit cube, no active children), and
// `index[c]` is the node index of an active entry. Entry c's parent is the parent window's entry that holds it,
// so its activity is read there, without going through the entry's own parent link.
struct WindowCells
{
    unsigned int active = 0, leaf = 0;
    int index[Window::Size];
    static_assert(Window::Size <= 32, "one bit per window entry");

    WindowCells(ThreeKey &key, const TreeNode *node, int zFirst, int zLast)
    {
        // The root is never active, and no other node of its depth exists.
        if (!node->parent()) return;
        ForChildWindowLayers(key.getNeighbors(node->parent()), node, zFirst, zLast,
                             [&](unsigned int c, const TreeNode *parent, unsigned int child)
                             {
                                 if (!parent || parent->nodeData.getGhostFlag()) return;
                                 const TreeNode *children = parent->loadChildren();
                                 if (!children) return;
                                 const TreeNode *m = children + child;
                                 active |= 1u << c;
                                 index[c] = m->nodeData.nodeIndex;
                                 const unsigned char flags = m->nodeData.flags;
                                 if ((flags & FEMTreeNodeData::InSpaceFlag) &&
                                     !(m->children && !(flags & FEMTreeNodeData::GhostChildrenFlag)))
                                     leaf |= 1u << c;
                             });
    }
};

// Numbers element e (dimension K) of the node with entry p seen through `window`: when no active cell comes before
// the node in incident order, the node owns e and takes its place `next` (then advances it), writes that place into
// the entry of every active incident cell m at stride * p_m + (e as seen from m), and, when `firstLeaves` is given,
// the element's first leaf of each of the range's `layers` layers (the nodes before `split` form the first) into
// entries layers * place + l there. A node that does not own e writes nothing.
template <unsigned int K>
void NumberElement(const WindowCells &window, unsigned int e, int nodeOffset, int &next, int *table, size_t stride,
                   int *firstLeaves, size_t layers, int split)
{
    const auto &cells = Cube<3>::IncidentCubeCells<K>[e];
    const unsigned int self = Cube<3>::SelfIncidentCube<K>[e];
    for (unsigned int j = 0; j < self; j++)
        if (window.active >> cells[j] & 1u) return;
    const int place = next++;
    // The first leaves of the two layers, kept apart (a pair in memory written one int at a time and read back
    // whole stalls on store forwarding). NoLeaf is the largest value as unsigned, so one compare keeps the first.
    unsigned int first0 = static_cast<unsigned int>(NoLeaf), first1 = static_cast<unsigned int>(NoLeaf);
    for (unsigned int j = 0; j < cells.size(); j++)
    {
        const unsigned int c = cells[j];
        if (!(window.active >> c & 1u)) continue;
        const int index = window.index[c];
        const size_t pm = static_cast<size_t>(index - nodeOffset);
        table[stride * pm + Cube<3>::IncidentCubeProjectedElement<K>[e][j]] = place;
        if (!(window.leaf >> c & 1u)) continue;
        const unsigned int u = static_cast<unsigned int>(index);
        if (layers > 1 && index >= split)
            first1 = std::min(first1, u);
        else
            first0 = std::min(first0, u);
    }
    if (firstLeaves)
    {
        const size_t at = layers * static_cast<size_t>(place);
        firstLeaves[at] = static_cast<int>(first0);
        if (layers > 1) firstLeaves[at + 1] = static_cast<int>(first1);
    }
}

// The numbering of the n nodes of a range in two parallel loops over blocks of BlockNodes nodes. Kinds 0 and 1 have
// four slots per node, kind 2 one. The owners of each kind are numbered 0, 1, 2, ... in slot order, as one walk over
// all slots would. The first loop numbers each block on one thread in order: `numberNode(thread, p, next)` numbers
// the elements of entry p as NumberElement does, where the places next[k] of the block start at the block's first
// slot of kind k, so an owner's place is that slot plus its rank among the block's owners; its first leaves go to
// `staging[k]` at the place. After the first loop the calling thread sums the blocks' owner counts into their first
// numbers; the second loop replaces every place in the index tables (`tables[k]`, as many entries per node as kind
// k has slots) by block's first number plus rank, and moves each block's first leaves, already in rank order, to
// `leaves[k]` at the block's first number. `counts` receives the three owner counts.
template <typename Number>
void NumberNodes(size_t n, int *const tables[3], int *const staging[3], int *const leaves[3], size_t layers,
                 Number &&numberNode, size_t counts[3])
{
    constexpr size_t BlockNodes = 64;
    constexpr size_t SlotsPerNode[3] = {4, 4, 1};
    const size_t blocks = (n + BlockNodes - 1) / BlockNodes;
    // first[3 b + k]: the owners of kind k in block b, then, after the sums, the number of its first owner; the
    // entries of block `blocks` receive the totals.
    std::vector<size_t> first(3 * blocks + 3, 0);
    // One block per call, so that each block is numbered in order by one thread.
    auto blockLoop = [&](const ThreadPool::Kernel &body)
    {
        ThreadPool::ParallelFor(0, blocks, body, ThreadPool::ThreadCount, ThreadPool::CurrentParallelType,
                                ThreadPool::CurrentScheduleType, 1);
    };
    blockLoop(
        [&](unsigned int thread, size_t b)
        {
            const size_t begin = b * BlockNodes, end = std::min(n, (b + 1) * BlockNodes);
            int next[3];
            for (size_t k = 0; k < 3; k++) next[k] = static_cast<int>(SlotsPerNode[k] * begin);
            for (size_t p = begin; p < end; p++) numberNode(thread, p, next);
            for (size_t k = 0; k < 3; k++)
                first[3 * b + k] = static_cast<size_t>(next[k]) - SlotsPerNode[k] * begin;
        });
    size_t total[3] = {0, 0, 0};
    for (size_t b = 0; b <= blocks; b++)
        for (size_t k = 0; k < 3; k++)
        {
            const size_t owned = first[3 * b + k];
            first[3 * b + k] = total[k];
            total[k] += owned;
        }
    for (size_t k = 0; k < 3; k++) counts[k] = total[k];
    blockLoop(
        [&](unsigned int, size_t b)
        {
            const size_t begin = b * BlockNodes, end = std::min(n, (b + 1) * BlockNodes);
            for (size_t k = 0; k < 3; k++)
            {
                const size_t perBlock = SlotsPerNode[k] * BlockNodes;
                const size_t *const firsts = first.data() + k;
                int *const table = tables[k];
                for (size_t e = SlotsPerNode[k] * begin; e < SlotsPerNode[k] * end; e++)
                {
                    const size_t place = static_cast<size_t>(table[e]);
                    table[e] = static_cast<int>(firsts[3 * (place / perBlock)] + place % perBlock);
                }
                if (!leaves[k]) continue;
                const int *const from = staging[k] + layers * perBlock * b;
                std::copy(from, from + layers * (firsts[3 * (b + 1)] - firsts[3 * b]), leaves[k] + layers * firsts[3 * b]);
            }
        });
}
} // namespace

void _Scratch<2, 2>::_reserve(size_t nodeCount, size_t layers, size_t leafKinds)
{
    if (nodeCount <= _stagingCapacity) return;
    for (size_t k = 0; k < 3; k++)
        _leafSlots[k].reset(k < leafKinds ? new int[layers * (k < 2 ? 4 * nodeCount : nodeCount)] : nullptr);
    _stagingCapacity = nodeCount;
}

void _Scratch<2, 2>::_zeroOut(size_t nodeCount)
{
    if (nodeCount > _capacity)
    {
        _squareCorners.reset(new unsigned char[4 * nodeCount]);
        _squareEdges.reset(new unsigned char[4 * nodeCount]);
        _squareFaces.reset(new unsigned char[nodeCount]);
        _capacity = nodeCount;
    }
    if (!nodeCount) return;
    if (!_squareCorners || !_squareEdges || !_squareFaces) VELMORA_THROW("Traying to zero out null pointer");
    std::fill(_squareCorners.get(), _squareCorners.get() + 4 * nodeCount, 0);
    std::fill(_squareEdges.get(), _squareEdges.get() + 4 * nodeCount, 0);
    std::fill(_squareFaces.get(), _squareFaces.get() + nodeCount, 0);
}

// --- Plane ---

void SliceCellIndexData<3>::set(const SortedTreeNodes<3> &sNodes, int depth, int slice, _Scratch<2, 2> &scratch)
{
    // The nodes just below the plane (node slice slice - 1) and just above it (node slice slice).
    const NodeRange range(sNodes, depth, slice - 1, slice, slice);
    nodeOffset = range.begin;
    const size_t n = static_cast<size_t>(range.end - range.begin);

    cornerCount = edgeCount = faceCount = 0;
    nodeCount = n;
    // Per node: one face, four edges, four corners; two first leaves per element.
    GrowTables(sNodes, depth, 2, n,
               {&faceIndices, &edgeIndices, &cornerIndices, &cornerLeaves, &edgeLeaves, &faceLeaves},
               {1, 4, 4, 8, 8, 2}, tableCapacity, scratch, 3);
    if (!n) return;

    std::vector<ThreeKey> &keys = scratch._keys.neighborKeys(depth);
    int *const tables[3] = {cornerIndices.get(), edgeIndices.get(), faceIndices.get()};
    int *const staging[3] = {scratch._leafSlots[0].get(), scratch._leafSlots[1].get(), scratch._leafSlots[2].get()};
    int *const leaves[3] = {cornerLeaves.get(), edgeLeaves.get(), faceLeaves.get()};
    size_t counts[3];
    NumberNodes(
        n, tables, staging, leaves, 2,
        [&](unsigned int thread, size_t p, int next[3])
        {
            const size_t i = static_cast<size_t>(range.begin) + p;
            PrefetchNode(sNodes.treeNodes, i, static_cast<size_t>(range.end));
            const TreeNode *node = sNodes.treeNodes[i];
            // A node below the plane has its z-front face there, one above its z-back face; the cells that share
            // the elements of that face lie in the two layers of its window on either side of the plane.
            const bool below = static_cast<int>(i) < range.split;
            const WindowCells window(keys[thread], node, below ? 0 : -1, below ? 1 : 0);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<0>(window, below ? 4 + k : k, nodeOffset, next[0], tables[0], 4, staging[0], 2,
                                 range.split);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<1>(window, below ? 8 + k : k, nodeOffset, next[1], tables[1], 4, staging[1], 2,
                                 range.split);
            NumberElement<2>(window, below ? 5 : 0, nodeOffset, next[2], tables[2], 1, staging[2], 2, range.split);
        },
        counts);
    cornerCount = counts[0], edgeCount = counts[1], faceCount = counts[2];
}

// --- Slab ---

void SlabCellIndexData<3>::set(const SortedTreeNodes<3> &sNodes, int depth, int slab, _Scratch<2, 2> &scratch)
{
    // The nodes of node slice `slab`.
    const NodeRange range(sNodes, depth, slab, slab, slab);
    nodeOffset = range.begin;
    const size_t n = static_cast<size_t>(range.end - range.begin);

    edgeCount = faceCount = cubeCount = 0;
    nodeCount = n;
    // Per node: one cube, four vertical faces, four vertical edges; one first leaf per edge and per face.
    GrowTables(sNodes, depth, 1, n, {&cubeIndices, &faceIndices, &edgeIndices, &edgeLeaves, &faceLeaves},
               {1, 4, 4, 4, 4}, tableCapacity, scratch, 2);
    if (!n) return;

    std::vector<ThreeKey> &keys = scratch._keys.neighborKeys(depth);
    int *const tables[3] = {edgeIndices.get(), faceIndices.get(), cubeIndices.get()};
    int *const staging[3] = {scratch._leafSlots[0].get(), scratch._leafSlots[1].get(), nullptr};
    int *const leaves[3] = {edgeLeaves.get(), faceLeaves.get(), nullptr};
    size_t counts[3];
    NumberNodes(
        n, tables, staging, leaves, 1,
        [&](unsigned int thread, size_t p, int next[3])
        {
            const size_t i = static_cast<size_t>(range.begin) + p;
            PrefetchNode(sNodes.treeNodes, i, static_cast<size_t>(range.end));
            const TreeNode *node = sNodes.treeNodes[i];
            // Square corner k swept along z is cube edge 4 + k, square edge k is face 1 + k: the cells that share
            // them lie in the node's own layer of its window.
            const WindowCells window(keys[thread], node, 0, 0);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<1>(window, 4 + k, nodeOffset, next[0], tables[0], 4, staging[0], 1, 0);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<2>(window, 1 + k, nodeOffset, next[1], tables[1], 4, staging[1], 1, 0);
            NumberElement<3>(window, 0, nodeOffset, next[2], tables[2], 1, nullptr, 1, 0);
        },
        counts);
    edgeCount = counts[0], faceCount = counts[1], cubeCount = counts[2];
}
} // namespace LevelSetExtraction
} // namespace Velmora
