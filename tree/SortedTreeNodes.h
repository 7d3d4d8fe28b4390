// The active nodes of a tree in one flat list, ordered by global depth and, within a depth, by z-slice
// (the last offset); within a slice in depth-first pre-order. Every per-node array of the finalized tree is
// indexed by a node's position in this list.
#pragma once

#include "core/Exceptions.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/RegularTree.h"
#include "tree/TreeTraversal.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
// The node type of the FEM tree.
template <unsigned int Dim> using FEMTreeNode = RegularTreeNode<Dim, FEMTreeNodeData, unsigned short>;
// The nodes are the bulk of the tree's memory: depth and offsets, the children pointer and the payload.
static_assert(sizeof(FEMTreeNode<3>) == 24, "A 3D tree node takes 24 bytes");

template <unsigned int Dim> class SortedTreeNodes
{
  public:
    using TreeNode = FEMTreeNode<Dim>;

    // levels tables; table d has 2^d + 1 entries: entry s (s < 2^d) is the list position of the first node of
    // depth d in slice s, entry 2^d the end of depth d.
    int **sliceStart;
    // Number of depths held: the tree's height + 1; 0 when empty.
    int levels;
    // The sorted list.
    TreeNode **treeNodes;

    SortedTreeNodes();
    ~SortedTreeNodes();
    SortedTreeNodes(const SortedTreeNodes &) = delete;
    SortedTreeNodes &operator=(const SortedTreeNodes &) = delete;

    // Recomputes the tables and the list from the tree under `root` and renumbers the listed nodes: afterwards
    // treeNodes[i]->nodeData.nodeIndex == i. `map` receives, per new index, the node's old index (-1 for a node
    // whose old index was negative). Multi-threaded.
    void set(TreeNode &root, std::vector<int> &map);

    // Recomputes the tables and the list without touching node indices. Multi-threaded.
    void reset(TreeNode &root);

    // Frees the tables and the list; the object is empty afterwards.
    void clear();

    // Number of nodes of global depth d; throws "bad depth: 0 <= " d " < " levels outside [0, levels).
    int size(int d) const;
    // First and one-past-last list position of global depth d (same check).
    int begin(int d) const;
    int end(int d) const;
    // First and one-past-last list position of slice s of global depth d, s in [0, 2^d) (same check).
    int begin(int d, int s) const;
    int end(int d, int s) const;
    // Total number of listed nodes.
    int size() const { return levels ? sliceStart[levels - 1][(size_t)1 << (levels - 1)] : 0; }

    TreeNode *operator[](size_t i) const { return treeNodes[i]; }
};

extern template class SortedTreeNodes<3>;
} // namespace Velmora

#include "tree/SortedTreeNodes.inl"
