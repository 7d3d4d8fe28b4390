#include "levelset/CellIndexData.h"

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "levelset/MarchingCubes.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/SortedTreeNodes.h"

#include <algorithm>
#include <cassert>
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

// Grows a node table to `entries` entries, all -1, when it is too small.
void GrowTable(std::unique_ptr<int[]> &table, size_t entries)
{
    table.reset(new int[entries]);
    std::fill(table.get(), table.get() + entries, -1);
}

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

// Numbers element e (dimension K) of the node with entry p seen through `window`: when no active cell
// comes before the node in incident order, the node owns e, marks its own slot `ownerSlot` and writes
// that slot into the entry of every active incident cell m at stride * p_m + (e as seen from m).
template <unsigned int K>
void NumberElement(const Window &window, unsigned int e, int nodeOffset, size_t ownerSlot, int *owners, int *table,
                   size_t stride)
{
    const auto &cells = Cube<3>::IncidentCubeCells<K>[e];
    const unsigned int self = Cube<3>::SelfIncidentCube<K>[e];
    for (unsigned int j = 0; j < self; j++)
        if (IsActiveNode(window.data[cells[j]])) return;
    owners[ownerSlot] = 1;
    for (unsigned int j = 0; j < cells.size(); j++)
    {
        const TreeNode *m = window.data[cells[j]];
        if (!IsActiveNode(m)) continue;
        const size_t pm = static_cast<size_t>(m->nodeData.nodeIndex - nodeOffset);
        table[stride * pm + Cube<3>::IncidentCubeProjectedElement<K>[e][j]] = static_cast<int>(ownerSlot);
    }
}

// Replaces the nonzero entries of owners[0 .. count-1], in order, by 0, 1, 2, ...; returns how many.
size_t Renumber(int *owners, size_t count)
{
    int next = 0;
    for (size_t i = 0; i < count; i++)
        if (owners[i]) owners[i] = next++;
    return static_cast<size_t>(next);
}

} // namespace

void _Scratch<2, 2>::_zeroOut(size_t nodeCount)
{
    if (nodeCount > _capacity)
    {
        _squareCorners.reset(new int[4 * nodeCount]);
        _squareEdges.reset(new int[4 * nodeCount]);
        _squareFaces.reset(new int[nodeCount]);
        _capacity = nodeCount;
    }
    if (!nodeCount) return;
    if (!_squareCorners || !_squareEdges || !_squareFaces) VELMORA_THROW("Traying to zero out null pointer");
    std::fill(_squareCorners.get(), _squareCorners.get() + 4 * nodeCount, 0);
    std::fill(_squareEdges.get(), _squareEdges.get() + 4 * nodeCount, 0);
    std::fill(_squareFaces.get(), _squareFaces.get() + nodeCount, 0);
}

// --- Plane ---

void SliceCellIndexData<3>::set(const SortedTreeNodes<3> &sNodes, int depth, int slice)
{
    // The nodes just below the plane (node slice slice - 1) and just above it (node slice slice).
    const NodeRange range(sNodes, depth, slice - 1, slice, slice);
    nodeOffset = range.begin;
    const size_t n = static_cast<size_t>(range.end - range.begin);

    cornerCount = edgeCount = faceCount = 0;
    nodeCount = n;
    if (n > tableCapacity)
    {
        GrowTable(faceIndices, n);
        GrowTable(edgeIndices, 4 * n);
        GrowTable(cornerIndices, 4 * n);
        tableCapacity = n;
    }
    _scratch._zeroOut(n);
    if (!n) return;

    std::vector<ThreeKey> &keys = _scratch._keys.neighborKeys(depth);
    int *corners = _scratch._squareCorners.get(), *edges = _scratch._squareEdges.get();
    int *faces = _scratch._squareFaces.get();
    ThreadPool::ParallelFor(
        static_cast<size_t>(range.begin), static_cast<size_t>(range.end),
        [&](unsigned int thread, size_t i)
        {
            const TreeNode *node = sNodes.treeNodes[i];
            const size_t p = i - static_cast<size_t>(range.begin);
            const Window &window = keys[thread].getNeighbors(node);
            // A node below the plane has its z-front face there, one above its z-back face.
            const bool below = static_cast<int>(i) < range.split;
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<0>(window, below ? 4 + k : k, nodeOffset, 4 * p + k, corners, cornerIndices.get(), 4);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<1>(window, below ? 8 + k : k, nodeOffset, 4 * p + k, edges, edgeIndices.get(), 4);
            NumberElement<2>(window, below ? 5 : 0, nodeOffset, p, faces, faceIndices.get(), 1);
        });

    cornerCount = Renumber(corners, 4 * n);
    edgeCount = Renumber(edges, 4 * n);
    faceCount = Renumber(faces, n);

    ThreadPool::ParallelFor(0, n,
                            [&](unsigned int, size_t p)
                            {
                                for (size_t k = 4 * p; k < 4 * p + 4; k++)
                                {
                                    cornerIndices[k] = corners[cornerIndices[k]];
                                    edgeIndices[k] = edges[edgeIndices[k]];
                                }
                                faceIndices[p] = faces[faceIndices[p]];
                            });
}

// --- Slab ---

void SlabCellIndexData<3>::set(const SortedTreeNodes<3> &sNodes, int depth, int slab)
{
    // The nodes of node slice `slab`.
    const NodeRange range(sNodes, depth, slab, slab, slab);
    nodeOffset = range.begin;
    const size_t n = static_cast<size_t>(range.end - range.begin);

    edgeCount = faceCount = cubeCount = 0;
    nodeCount = n;
    if (n > tableCapacity)
    {
        GrowTable(cubeIndices, n);
        GrowTable(faceIndices, 4 * n);
        GrowTable(edgeIndices, 4 * n);
        tableCapacity = n;
    }
    _scratch._zeroOut(n);
    if (!n) return;

    std::vector<ThreeKey> &keys = _scratch._keys.neighborKeys(depth);
    int *verticalEdges = _scratch._squareCorners.get(), *verticalFaces = _scratch._squareEdges.get();
    int *cubes = _scratch._squareFaces.get();
    ThreadPool::ParallelFor(
        static_cast<size_t>(range.begin), static_cast<size_t>(range.end),
        [&](unsigned int thread, size_t i)
        {
            const TreeNode *node = sNodes.treeNodes[i];
            const size_t p = i - static_cast<size_t>(range.begin);
            const Window &window = keys[thread].getNeighbors(node);
            // Square corner k swept along z is cube edge 4 + k, square edge k is face 1 + k.
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<1>(window, 4 + k, nodeOffset, 4 * p + k, verticalEdges, edgeIndices.get(), 4);
            for (unsigned int k = 0; k < 4; k++)
                NumberElement<2>(window, 1 + k, nodeOffset, 4 * p + k, verticalFaces, faceIndices.get(), 4);
            NumberElement<3>(window, 0, nodeOffset, p, cubes, cubeIndices.get(), 1);
        });

    edgeCount = Renumber(verticalEdges, 4 * n);
    faceCount = Renumber(verticalFaces, 4 * n);
    cubeCount = Renumber(cubes, n);

    ThreadPool::ParallelFor(0, n,
                            [&](unsigned int, size_t p)
                            {
                                for (size_t k = 4 * p; k < 4 * p + 4; k++)
                                {
                                    edgeIndices[k] = verticalEdges[edgeIndices[k]];
                                    faceIndices[k] = verticalFaces[faceIndices[k]];
                                }
                                cubeIndices[p] = cubes[cubeIndices[p]];
                            });
}
} // namespace LevelSetExtraction
} // namespace Velmora
