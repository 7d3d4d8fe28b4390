// Building blocks of the test trees: the depth offset that finalization leaves, refinement down to a depth or over
// the unit cube's shell, ghost subtrees, sorting, and the look-up of the node that covers a cell.
#pragma once

#include "tree/FEMTree.h"

#include <random>

namespace Velmora
{
namespace TestSupport
{
// Gives the root's last child children and moves the space root one level down, as finalization leaves the tree
// (depth offset 2).
void SetDepthOffsetTwo(FEMTree<3, float> &tree);

// Gives every node under `node` children down to local depth `localDepth`.
void RefineTo(FEMTree<3, float> &tree, FEMTreeNode<3> &node, int localDepth);

// Refines under `node` down to local depth `localDepth` over the unit cube and the shell of one cell around it
// (local offsets -1 .. 2^d), where the free functions outside the cube live: every node above local depth
// `fullDepth`, below it each node with probability `probability`.
void RefineShell(FEMTree<3, float> &tree, FEMTreeNode<3> &node, int localDepth, int fullDepth, double probability,
                 std::mt19937 &rng);

// Sets (or clears) the ghost flag of every node with children in the subtree of `node`: with `ghost`, the children
// of `node` and everything below them become ghosts, as finalization leaves ghost subtrees.
void SetGhostFlags(FEMTreeNode<3> &node, bool ghost);

// Sorts the tree's nodes and sets its maximum (local) depth, as finalization does at its end.
void SortNodes(FEMTree<3, float> &tree);

// The deepest node under `root` whose cube holds the cell of global depth `depth` and offsets `offset`; null
// outside the root's cube.
template <typename NodeType> NodeType *CoveringNode(NodeType &root, int depth, const int offset[3])
{
    for (int a = 0; a < 3; a++)
        if (offset[a] < 0 || offset[a] >= (1 << depth)) return nullptr;
    NodeType *node = &root;
    while (node->children && int(node->depth) < depth)
    {
        const int shift = depth - int(node->depth) - 1;
        unsigned int child = 0;
        for (int a = 0; a < 3; a++) child |= unsigned((offset[a] >> shift) & 1) << a;
        node = node->children + child;
    }
    return node;
}
} // namespace TestSupport
} // namespace Velmora
