// Whole-tree passes on all threads with the result of a pass on one: the tree is split at the first level
// below its root that holds enough nodes, the nodes above that level are handled on the calling thread, and
// the subtrees below it in parallel, one task per subtree.
#pragma once

#include "core/ThreadPool.h"
#include "tree/RegularTree.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace TreeTraversal
{
// The nodes of one level below a root, in the order a depth-first walk (children 0 to last) meets them, and how
// many levels below the root they are. Leaves above that level have no entry.
template <typename Node> struct Split
{
    int levels = 0;
    std::vector<Node *> nodes;
};

// Descends level by level until a level holds at least `enough` nodes (or no node of the level has children:
// then the split is that level, at most `maxLevels` below the root).
template <typename Node> Split<Node> SplitBelow(Node *root, size_t enough, int maxLevels = 8)
{
    Split<Node> split;
    split.nodes.push_back(root);
    while (split.nodes.size() < enough && split.levels < maxLevels)
    {
        std::vector<Node *> next;
        for (Node *node : split.nodes)
            if (node->children)
                for (unsigned int c = 0; c < Node::ChildCount; c++) next.push_back(node->children + c);
        if (next.empty()) break;
        split.nodes.swap(next);
        split.levels++;
    }
    return split;
}

// The split for a parallel pass: a few tasks per thread.
template <typename Node> Split<Node> SplitForThreads(Node *root)
{
    return SplitBelow(root, static_cast<size_t>(std::max(1u, ThreadPool::ThreadCount)) * 16);
}

// One task per node of the split, dealt one at a time, since subtrees differ much in size.
template <typename Node, typename Task> void ForSubtrees(const Split<Node> &split, Task task)
{
    ThreadPool::ParallelFor(
        0, split.nodes.size(), [&](unsigned int thread, size_t i) { task(thread, split.nodes[i]); },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
}

namespace Internal
{
// Pre-order over the nodes at most `levels` below `node`.
template <typename Node, typename Function> void PreOrderAbove(Node *node, int levels, Function &function)
{
    function(node);
    if (levels > 0 && node->children)
        for (unsigned int c = 0; c < Node::ChildCount; c++) PreOrderAbove(node->children + c, levels - 1, function);
}

template <typename Node, typename Function> void PreOrder(Node *node, Function &function)
{
    function(node);
    if (node->children)
        for (unsigned int c = 0; c < Node::ChildCount; c++) PreOrder(node->children + c, function);
}
} // namespace Internal

// Calls `function(node)` for every node of the tree below and including `root`, a node before its children, as
// `root->processNodes(function)` does, with the same result for a function that reads and writes only the node
// it is given and that node's parent (its own flags, depth and offset from its parent's, its parent's flags):
// the nodes down to the split level are visited on the calling thread in pre-order, then the subtrees below
// the split level's nodes in parallel, each in pre-order.
template <typename Node, typename Function> void ParallelPreOrder(Node *root, Function function)
{
    const Split<Node> split = SplitForThreads(root);
    Internal::PreOrderAbove(root, split.levels, function);
    ForSubtrees(split,
                [&](unsigned int, Node *node)
                {
                    if (node->children)
                        for (unsigned int c = 0; c < Node::ChildCount; c++)
                            Internal::PreOrder(node->children + c, function);
                });
}

// The number of nodes below and including `root` for which `counted(node)` holds: the nodes down to the split
// level are counted on the calling thread, the subtrees below them in parallel.
template <typename Node, typename Predicate> size_t CountNodes(Node *root, const Predicate &counted)
{
    const Split<Node> split = SplitForThreads(root);
    size_t count = 0;
    auto above = [&](Node *node) { count += counted(node) ? 1 : 0; };
    Internal::PreOrderAbove(root, split.levels, above);
    std::vector<size_t> counts(split.nodes.size(), 0);
    ThreadPool::ParallelFor(
        0, split.nodes.size(),
        [&](unsigned int, size_t j)
        {
            size_t n = 0;
            auto below = [&](Node *node) { n += counted(node) ? 1 : 0; };
            if (Node *node = split.nodes[j]; node->children)
                for (unsigned int c = 0; c < Node::ChildCount; c++) Internal::PreOrder(node->children + c, below);
            counts[j] = n;
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    for (const size_t n : counts) count += n;
    return count;
}

// A post-order pass whose visits return a result and append items to a list, with the results and the list of
// one walk: `walk(node, list)` makes the serial pass over the subtree of a node of the split level and returns
// its result (the subtrees on the pool's threads, each into a list of its own); above the split level
// `combine(node, child, list)` returns a node's result, where `child(c)` walks child c. The subtrees' lists are
// appended in the order the walk meets them. Returns the root's result.
template <typename Result, typename Node, typename Item, typename Walk, typename Combine>
Result SplitPostOrder(Node *root, std::vector<Item> &items, const Walk &walk, const Combine &combine)
{
    const Split<Node> split = SplitForThreads(root);
    std::vector<std::vector<Item>> subtreeItems(split.nodes.size());
    std::vector<Result> subtreeResults(split.nodes.size());
    // One task per subtree, dealt one at a time (subtrees differ much in size).
    ThreadPool::ParallelFor(
        0, split.nodes.size(),
        [&](unsigned int, size_t j) { subtreeResults[j] = walk(split.nodes[j], subtreeItems[j]); },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    size_t total = items.size();
    for (const std::vector<Item> &list : subtreeItems) total += list.size();
    items.reserve(total);
    size_t next = 0; // the split node that the walk meets next
    const auto above = [&](Node *node, int level, const auto &self) -> Result
    {
        if (level == split.levels)
        {
            while (split.nodes[next] != node) next++;
            items.insert(items.end(), subtreeItems[next].begin(), subtreeItems[next].end());
            std::vector<Item>().swap(subtreeItems[next]);
            return subtreeResults[next++];
        }
        return combine(node, [&](unsigned int c) { return self(node->children + c, level + 1, self); }, items);
    };
    return above(root, 0, above);
}

// Calls `function(node, index)` for every node below and including `root` with its position in the pre-order
// walk (a node before its children, children in order), counted from `first`, as a counter taken by each visit
// of `root->processNodes` would give it; the function may change only the node it is given. Returns the index
// after the last one.
template <typename Node, typename Function> size_t ParallelPreOrderNumbering(Node *root, size_t first, Function function)
{
    const Split<Node> split = SplitForThreads(root);
    const size_t count = split.nodes.size();
    auto subtrees = [&](auto &&task)
    {
        ThreadPool::ParallelFor(0, count, [&](unsigned int, size_t j) { task(j); }, ThreadPool::ThreadCount,
                                ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    };
    // The size of every subtree, then the first index of each in the walk.
    std::vector<size_t> starts(count, 0);
    subtrees(
        [&](size_t j)
        {
            size_t n = 0;
            auto counter = [&](const Node *) { n++; };
            Internal::PreOrder(split.nodes[j], counter);
            starts[j] = n;
        });
    size_t index = first, j = 0;
    auto above = [&](Node *node, int level, auto &self) -> void
    {
        if (level == split.levels)
        {
            const size_t n = starts[j];
            starts[j++] = index;
            index += n;
            return;
        }
        function(node, index++);
        if (node->children)
            for (unsigned int c = 0; c < Node::ChildCount; c++) self(node->children + c, level + 1, self);
    };
    above(root, 0, above);
    subtrees(
        [&](size_t s)
        {
            size_t i = starts[s];
            auto number = [&](Node *node) { function(node, i++); };
            Internal::PreOrder(split.nodes[s], number);
        });
    return index;
}

// Appends the nodes of global depth `depth` below `root` to `nodes`, in the order of
// `root->processNodes(depth, nodes)`: the subtrees below the split level are searched in parallel.
template <typename Node> void NodesOfDepth(Node *root, int depth, std::vector<Node *> &nodes)
{
    const Split<Node> split = SplitForThreads(root);
    if (static_cast<int>(root->depth) + split.levels >= depth)
    {
        root->processNodes(depth, nodes);
        return;
    }
    std::vector<std::vector<Node *>> found(split.nodes.size());
    ThreadPool::ParallelFor(
        0, split.nodes.size(), [&](unsigned int, size_t j) { split.nodes[j]->processNodes(depth, found[j]); },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    size_t total = nodes.size();
    for (const std::vector<Node *> &part : found) total += part.size();
    nodes.reserve(total);
    for (const std::vector<Node *> &part : found) nodes.insert(nodes.end(), part.begin(), part.end());
}

// The height of the tree below `root` (0 for a leaf), as `root->maxDepth()` gives it.
template <typename Node> int MaxDepth(const Node *root)
{
    const Split<Node> split = SplitForThreads(const_cast<Node *>(root));
    // The split level exists, so leaves above it are never the deepest.
    std::vector<int> heights(std::max(1u, ThreadPool::ThreadCount), 0);
    ForSubtrees(split, [&](unsigned int thread, const Node *node)
                { heights[thread] = std::max(heights[thread], split.levels + node->maxDepth()); });
    return *std::max_element(heights.begin(), heights.end());
}

// Whether depth `d` and offsets `off` are depth 0, offset 0. Children are always numbered from their parent, so
// a subtree whose root has these numbers is numbered as SetDepthAndOffset(root, 0, 0) would number it.
template <unsigned int Dim> bool IsOrigin(int d, const int off[Dim])
{
    for (unsigned int a = 0; a < Dim; a++)
        if (off[a]) return false;
    return d == 0;
}

// Sets the depth and offset of `root` and renumbers its descendants from it, as `root->setDepthAndOffset`.
template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void SetDepthAndOffset(RegularTreeNode<Dim, NodeData, DepthAndOffsetType> *root, int d, const int off[Dim])
{
    using Node = RegularTreeNode<Dim, NodeData, DepthAndOffsetType>;
    root->depth = static_cast<DepthAndOffsetType>(d);
    for (unsigned int a = 0; a < Dim; a++) root->offset[a] = static_cast<DepthAndOffsetType>(off[a]);
    ParallelPreOrder(root,
                     [root](Node *node)
                     {
                         if (node == root) return;
                         const Node *parent = node->parent();
                         const unsigned int c = static_cast<unsigned int>(node - parent->children);
                         node->depth = static_cast<DepthAndOffsetType>(parent->depth + 1);
                         for (unsigned int a = 0; a < Dim; a++)
                             node->offset[a] = static_cast<DepthAndOffsetType>((parent->offset[a] << 1) | ((c >> a) & 1));
                     });
}

} // namespace TreeTraversal
} // namespace Velmora
