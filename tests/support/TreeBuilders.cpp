/*
 * Shapes a test tree in place, adding children through the tree's own allocator and initializer.
 * SetDepthOffsetTwo belongs before the refinement, whose limits are local depths, and SortNodes
 * after it, since nodes added later would be missing from sortedNodes.
 */
#include "TreeBuilders.h"

#include <vector>

namespace Velmora
{
namespace TestSupport
{
using Node = FEMTreeNode<3>;

void SetDepthOffsetTwo(FEMTree<3, float> &tree)
{
    Node &last = tree.root.children[Node::ChildCount - 1];
    if (!last.children) last._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    tree.depthOffset = 2;
    tree._init();
}

void RefineTo(FEMTree<3, float> &tree, Node &node, int localDepth)
{
    // Existing children are kept and descended into, so a repeated call adds nothing.
    if (tree._localDepth(&node) >= localDepth) return;
    if (!node.children) node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    for (unsigned int c = 0; c < Node::ChildCount; c++) RefineTo(tree, node.children[c], localDepth);
}

void RefineShell(FEMTree<3, float> &tree, Node &node, int localDepth, int fullDepth, double probability,
                 std::mt19937 &rng)
{
    int d, off[3];
    tree._localDepthAndOffset(&node, d, off);
    if (d >= localDepth) return;
    // Nodes of negative local depth skip this test. At d = 2, offsets -1 to 4 pass.
    if (d >= 0)
        for (int a = 0; a < 3; a++)
            if (off[a] < -1 || off[a] > (1 << d)) return;
    std::uniform_real_distribution<double> uniform(0, 1);
    // A random number is drawn only for a childless node at fullDepth or deeper, so the visiting
    // order decides which node gets which draw.
    if (!node.children && (d < fullDepth || uniform(rng) < probability))
        node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    if (node.children)
        for (unsigned int c = 0; c < Node::ChildCount; c++)
            RefineShell(tree, node.children[c], localDepth, fullDepth, probability, rng);
}

void SetGhostFlags(Node &node, bool ghost)
{
    node.processNodes(
        [ghost](Node *n)
        {
            if (n->children) n->nodeData.setGhostFlag(ghost);
        });
}

void SortNodes(FEMTree<3, float> &tree)
{
    std::vector<int> map;
    tree.sortedNodes.set(tree.root, map);
    // With depthOffset 2, a deepest node at global depth 6 gives 4.
    tree.maxDepth = tree.root.maxDepth() - tree.depthOffset;
}
} // namespace TestSupport
} // namespace Velmora
