// Bodies of the Dirichlet marking of the finalization (FEMTree.h).
//
// The basis function of a node at offset o covers, on each axis, the cells o - 1 and o of its depth (degree 1)
// or o - 1, o and o + 1 (degree 2). Conversely a cell c lies in the supports of the functions at c and c + 1
// (degree 1) or c - 1, c and c + 1 (degree 2). The two markings use these windows, as neighbour-key radii.
#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeInternal
{
// Left and right radii of the functions whose supports contain a cell.
template <unsigned int Degree> struct DirichletBaseRadii
{
    static constexpr unsigned int Left = Degree == 1 ? 0 : 1, Right = 1;
};
// Left and right radii of the cells in the support of a function.
template <unsigned int Degree> struct DirichletSupportRadii
{
    static constexpr unsigned int Left = 1, Right = Degree == 1 ? 0 : 1;
};
} // namespace FEMTreeInternal

// --- Dirichlet cells ---

template <unsigned int Dim, class Real>
template <typename IsDirichletLeafFunctor>
void FEMTree<Dim, Real>::_designateDirichletLeaves(const IsDirichletLeafFunctor &isDirichletLeaf)
{
    spaceRoot->processNodes(
        [&](FEMTreeNode *node)
        {
            if (node->children) return;
            if (isDirichletLeaf(static_cast<const FEMTreeNode *>(node)))
                node->nodeData.flags |= FEMTreeNodeData::DirichletCellFlag;
            else
                node->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::DirichletCellFlag);
        });
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_pushDownDirichletCells()
{
    // Pre-order: a flag handed to the children is handed on when they are visited.
    spaceRoot->processNodes(
        [](FEMTreeNode *node)
        {
            if (!node->children || !(node->nodeData.flags & FEMTreeNodeData::DirichletCellFlag)) return;
            for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                node->children[c].nodeData.flags |= FEMTreeNodeData::DirichletCellFlag;
            node->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::DirichletCellFlag);
        });
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_pullUpDirichletCells()
{
    auto pull = [](FEMTreeNode *node, auto &self) -> bool
    {
        if (!node->children) return (node->nodeData.flags & FEMTreeNodeData::DirichletCellFlag) != 0;
        bool any = false;
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) any = self(node->children + c, self) || any;
        if (any)
            node->nodeData.flags |= FEMTreeNodeData::DirichletCellFlag;
        else
            node->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::DirichletCellFlag);
        return any;
    };
    pull(spaceRoot, pull);
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_inheritDirichletCells(int firstNewIndex)
{
    auto inherit = [&](FEMTreeNode *node, bool carried, auto &self) -> void
    {
        if (node->nodeData.nodeIndex >= firstNewIndex)
        {
            if (carried)
                node->nodeData.flags |= FEMTreeNodeData::DirichletCellFlag;
            else
                node->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::DirichletCellFlag);
        }
        if (!node->children) return;
        const bool own = (node->nodeData.flags & FEMTreeNodeData::DirichletCellFlag) != 0;
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) self(node->children + c, own, self);
    };
    inherit(spaceRoot, (spaceRoot->nodeData.flags & FEMTreeNodeData::DirichletCellFlag) != 0, inherit);
}

// --- Dirichlet support ---

template <unsigned int Dim, class Real>
template <unsigned int Degree>
void FEMTree<Dim, Real>::_markBaseDirichletElements()
{
    static_assert(Degree == 1 || Degree == 2, "Dirichlet marking is defined for degrees 1 and 2");
    using Radii = FEMTreeInternal::DirichletBaseRadii<Degree>;
    using Key = NeighborListKey<Radii::Left, Radii::Right>;
    using Window = typename Key::NeighborType;

    const int top = depthOffset, bottom = baseDepth + depthOffset;
    std::vector<FEMTreeNode *> cells;
    if (bottom >= 0) root.processNodes(bottom, cells);
    cells.erase(std::remove_if(cells.begin(), cells.end(),
                               [](const FEMTreeNode *node)
                               { return !(node->nodeData.flags & FEMTreeNodeData::DirichletCellFlag); }),
                cells.end());

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(bottom);
    // The windows of different cells overlap, so several tasks may set the bit on one node; nothing else
    // changes during the pass.
    ThreadPool::ParallelFor(0, cells.size(),
                            [&](unsigned int thread, size_t i)
                            {
                                Key &key = keys[thread];
                                key.template getNeighbors<Degree == 2>(cells[i]);
                                for (int g = std::max(top, 0); g <= bottom; g++)
                                {
                                    const Window &window = key.neighbors[g];
                                    for (size_t e = 0; e < Window::Size; e++)
                                        if (window.data[e])
                                            FEMTreeInternal::SetFlags(window.data[e]->nodeData.flags,
                                                                      FEMTreeNodeData::DirichletSupportFlag);
                                }
                            });
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_clearNonBaseDirichletSupport()
{
    std::vector<FEMTreeNode *> nodes;
    if (baseDepth + depthOffset >= 0) root.processNodes(baseDepth + depthOffset, nodes);
    ThreadPool::ParallelFor(
        0, nodes.size(),
        [&](unsigned int, size_t i)
        {
            auto clear = [&](FEMTreeNode *node, auto &self) -> void
            {
                if (node->nodeData.flags & FEMTreeNodeData::GhostChildrenFlag) return;
                node->nodeData.flags &= static_cast<unsigned char>(~FEMTreeNodeData::DirichletSupportFlag);
                if (node->children)
                    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) self(node->children + c, self);
            };
            clear(nodes[i], clear);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
}

template <unsigned int Dim, class Real>
template <unsigned int Degree>
void FEMTree<Dim, Real>::_markNonBaseDirichletElements()
{
    static_assert(Degree == 1 || Degree == 2, "Dirichlet marking is defined for degrees 1 and 2");
    using Radii = FEMTreeInternal::DirichletSupportRadii<Degree>;
    using Key = NeighborListKey<Radii::Left, Radii::Right>;
    using Window = NeighborList<Radii::Left, Radii::Right>;

    std::vector<FEMTreeNode *> nodes;
    if (baseDepth + depthOffset >= 0) root.processNodes(baseDepth + depthOffset, nodes);
    const unsigned int threads = std::max(1u, ThreadPool::ThreadCount);
    std::vector<Key> keys(threads);
    // The root's height is the deepest global depth.
    for (Key &key : keys) key.set(TreeTraversal::MaxDepth(&root));
    std::vector<Window> windows(threads);

    // Each task rewrites DirichletSupportFlag in its own subtree only, while it reads DirichletCellFlag, which
    // does not change during the pass, of nodes anywhere; both go through atomic byte operations.
    ThreadPool::ParallelFor(
        0, nodes.size(),
        [&](unsigned int thread, size_t i)
        {
            Key &key = keys[thread];
            Window &window = windows[thread];
            auto mark = [&](FEMTreeNode *node, auto &self) -> void
            {
                // A node whose children are ghosts keeps its flags, and so does its subtree; a base-depth node
                // of that kind keeps the result of the base marking.
                if (FEMTreeInternal::LoadFlags(node->nodeData.flags) & FEMTreeNodeData::GhostChildrenFlag) return;
                _coveringNeighbors<Radii::Left, Radii::Right>(key, node, window);
                bool dirichlet = false;
                for (size_t e = 0; e < Window::Size && !dirichlet; e++)
                    if (window.data[e] && (FEMTreeInternal::LoadFlags(window.data[e]->nodeData.flags) &
                                           FEMTreeNodeData::DirichletCellFlag))
                        dirichlet = true;
                FEMTreeInternal::AssignFlags(node->nodeData.flags, FEMTreeNodeData::DirichletSupportFlag, dirichlet);
                if (!node->children) return;
                for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) self(node->children + c, self);
            };
            mark(nodes[i], mark);
        });
}
} // namespace Velmora
