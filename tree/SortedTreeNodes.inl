// Bodies of the sorted tree nodes (SortedTreeNodes.h).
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

// The nodes are counted and placed per (depth, slice) bucket. The tree is split into the nodes above one level,
// handled on the calling thread, and the subtrees below that level, handled in parallel: every bucket of a
// depth at or below the split level holds subtree nodes only, in the order of the subtrees, so per-subtree
// counts give every node its place in the depth-first order, as one walk over the whole tree would.
template <unsigned int Dim> void SortedTreeNodes<Dim>::reset(TreeNode &root)
{
    clear();
    const int height = TreeTraversal::MaxDepth(&root) + 1;
    sliceStart = new int *[height]();
    levels = height;
    for (int d = 0; d < levels; d++) sliceStart[d] = new int[((size_t)1 << d) + 1]();

    // Bucket (d, s) is column (2^d - 1) + s of the count table: 2^height - 1 columns.
    const size_t columns = ((size_t)1 << height) - 1;
    auto column = [](const TreeNode *node) { return (((size_t)1 << node->depth) - 1) + node->offset[Dim - 1]; };
    // Row 0 counts the nodes above the split level, row 1 + j the subtree of split node j; the table stays
    // within a few million entries.
    const size_t enough = std::max<size_t>(1, std::min<size_t>(size_t(16) * std::max(1u, ThreadPool::ThreadCount),
                                                               (size_t(1) << 23) / columns));
    const TreeTraversal::Split<TreeNode> split = TreeTraversal::SplitBelow(&root, enough);
    const size_t rows = 1 + split.nodes.size();
    std::vector<int> table(rows * columns, 0);

    auto aboveSplit = [&](auto &&function)
    {
        if (split.levels > 0) TreeTraversal::Internal::PreOrderAbove(&root, split.levels - 1, function);
    };

    // Count.
    aboveSplit([&](const TreeNode *node) { if (IsActiveNode(node)) table[column(node)]++; });
    ThreadPool::ParallelFor(
        0, split.nodes.size(),
        [&](unsigned int, size_t j)
        {
            int *row = table.data() + (1 + j) * columns;
            auto count = [&](const TreeNode *node) { if (IsActiveNode(node)) row[column(node)]++; };
            TreeTraversal::Internal::PreOrder(split.nodes[j], count);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);

    // Bucket starts over all depths in order, so that the depths follow each other without gaps; then each
    // row's cursor in each bucket.
    int total = 0;
    for (int d = 0; d < levels; d++)
    {
        const size_t res = (size_t)1 << d;
        for (size_t s = 0; s < res; s++)
        {
            sliceStart[d][s] = total;
            const size_t c = (res - 1) + s;
            for (size_t r = 0; r < rows; r++)
            {
                const int n = table[r * columns + c];
                table[r * columns + c] = total;
                total += n;
            }
        }
        sliceStart[d][res] = total;
    }

    // Place.
    treeNodes = new TreeNode *[total];
    aboveSplit([&](TreeNode *node) { if (IsActiveNode(node)) treeNodes[table[column(node)]++] = node; });
    ThreadPool::ParallelFor(
        0, split.nodes.size(),
        [&](unsigned int, size_t j)
        {
            int *row = table.data() + (1 + j) * columns;
            auto place = [&](TreeNode *node) { if (IsActiveNode(node)) treeNodes[row[column(node)]++] = node; };
            TreeTraversal::Internal::PreOrder(split.nodes[j], place);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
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
