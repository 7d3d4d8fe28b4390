// Bodies of the sorted tree nodes (SortedTreeNodes.h).
#include "core/parallel/CountScatter.h"

#include <climits>

namespace Velmora
{
template <unsigned int Dim> SortedTreeNodes<Dim>::SortedTreeNodes() : sliceStart(nullptr), levels(0), treeNodes(nullptr)
{
}

template <unsigned int Dim> SortedTreeNodes<Dim>::~SortedTreeNodes() { clear(); }

template <unsigned int Dim> void SortedTreeNodes<Dim>::clear()
{
    if (sliceStart)
    {
        for (int d = 0; d < levels; d++) delete[] sliceStart[d];
        delete[] sliceStart;
    }
    sliceStart = nullptr;
    levels = 0;
    delete[] treeNodes;
    treeNodes = nullptr;
}

// The nodes are counted and placed per (depth, slice) bucket. The tree is split into the nodes above one level
// and the subtrees below that level, the pieces of a count-scatter pass: every bucket of a depth at or below the
// split level holds subtree nodes only, in the order of the subtrees, so per-subtree counts give every node its
// place in the depth-first order, as one walk over the whole tree would.
template <unsigned int Dim> void SortedTreeNodes<Dim>::reset(TreeNode &root)
{
    clear();
    const int height = TreeTraversal::MaxDepth(&root) + 1;
    sliceStart = new int *[height]();
    levels = height;
    for (int d = 0; d < levels; d++) sliceStart[d] = new int[((size_t)1 << d) + 1]();

    // Bucket (d, s) is (2^d - 1) + s: 2^height - 1 buckets, the depths in order, so that they follow each other
    // without gaps.
    const size_t buckets = ((size_t)1 << height) - 1;
    auto bucket = [](const TreeNode *node) { return (((size_t)1 << node->depth) - 1) + node->offset[Dim - 1]; };
    // Piece 0 holds the nodes above the split level, piece 1 + j the subtree of split node j; the counters stay
    // within a few million.
    const size_t enough = std::max<size_t>(1, std::min<size_t>(size_t(16) * std::max(1u, ThreadPool::ThreadCount),
                                                               (size_t(1) << 23) / buckets));
    const TreeTraversal::Split<TreeNode> split = TreeTraversal::SplitBelow(&root, enough);
    auto forPiece = [&](size_t piece, auto &&function)
    {
        if (piece > 0)
            TreeTraversal::Internal::PreOrder(split.nodes[piece - 1], function);
        else if (split.levels > 0)
            TreeTraversal::Internal::PreOrderAbove(&root, split.levels - 1, function);
    };

    CountScatter plan = CountScatter::Pieces(1 + split.nodes.size(), buckets);
    plan.count(
        [&](size_t piece, size_t, size_t *counts)
        {
            forPiece(piece, [&](const TreeNode *node) { if (IsActiveNode(node)) counts[bucket(node)]++; });
        });
    if (plan.total() > static_cast<size_t>(INT_MAX)) VELMORA_THROW("Too many tree nodes: ", plan.total());
    for (int d = 0; d < levels; d++)
    {
        const size_t res = (size_t)1 << d;
        for (size_t s = 0; s <= res; s++) sliceStart[d][s] = static_cast<int>(plan.start((res - 1) + s));
    }

    treeNodes = new TreeNode *[plan.total()];
    plan.scatter(
        [&](size_t piece, size_t, size_t *at)
        {
            forPiece(piece, [&](TreeNode *node) { if (IsActiveNode(node)) treeNodes[at[bucket(node)]++] = node; });
        });
}

template <unsigned int Dim> void SortedTreeNodes<Dim>::set(TreeNode &root, std::vector<int> &map)
{
    reset(root);
    const int total = size();
    map.resize(total, -1);
    ThreadPool::ParallelFor(0, static_cast<size_t>(total),
                            [&](unsigned int, size_t i)
                            {
                                const int oldIndex = treeNodes[i]->nodeData.nodeIndex;
                                if (oldIndex >= 0) map[i] = oldIndex;
                                treeNodes[i]->nodeData.nodeIndex = static_cast<int>(i);
                            });
}

template <unsigned int Dim> int SortedTreeNodes<Dim>::size(int d) const
{
    if (d < 0 || d >= levels) VELMORA_THROW("bad depth: 0 <= ", d, " < ", levels);
    return sliceStart[d][(size_t)1 << d] - sliceStart[d][0];
}

template <unsigned int Dim> int SortedTreeNodes<Dim>::begin(int d) const
{
    if (d < 0 || d >= levels) VELMORA_THROW("bad depth: 0 <= ", d, " < ", levels);
    return sliceStart[d][0];
}

template <unsigned int Dim> int SortedTreeNodes<Dim>::end(int d) const
{
    if (d < 0 || d >= levels) VELMORA_THROW("bad depth: 0 <= ", d, " < ", levels);
    return sliceStart[d][(size_t)1 << d];
}

template <unsigned int Dim> int SortedTreeNodes<Dim>::begin(int d, int s) const
{
    if (d < 0 || d >= levels) VELMORA_THROW("bad depth: 0 <= ", d, " < ", levels);
    assert(s >= 0 && s < (1 << d));
    return sliceStart[d][s];
}

template <unsigned int Dim> int SortedTreeNodes<Dim>::end(int d, int s) const
{
    if (d < 0 || d >= levels) VELMORA_THROW("bad depth: 0 <= ", d, " < ", levels);
    assert(s >= 0 && s < (1 << d));
    return sliceStart[d][s + 1];
}
} // namespace Velmora
