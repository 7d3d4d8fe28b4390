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

template <unsigned int Dim> void SortedTreeNodes<Dim>::reset(TreeNode &root)
{
    clear();
    const int height = root.maxDepth() + 1;
    sliceStart = new int *[height]();
    levels = height;
    for (int d = 0; d < levels; d++) sliceStart[d] = new int[((size_t)1 << d) + 1]();

    // Count the active nodes per depth and slice, shifted by one slice.
    root.processNodes(
        [&](const TreeNode *node)
        {
            if (IsActiveNode(node)) sliceStart[node->depth][node->offset[Dim - 1] + 1]++;
        });

    // Prefix sums over all depths in order, so that the depths follow each other without gaps.
    int total = 0;
    for (int d = 0; d < levels; d++)
    {
        const size_t res = (size_t)1 << d;
        sliceStart[d][0] = total;
        for (size_t s = 0; s < res; s++) sliceStart[d][s + 1] += sliceStart[d][s];
        total = sliceStart[d][res];
    }

    // Place the nodes; afterwards entry s holds the end of slice s.
    treeNodes = new TreeNode *[total];
    root.processNodes(
        [&](TreeNode *node)
        {
            if (IsActiveNode(node)) treeNodes[sliceStart[node->depth][node->offset[Dim - 1]]++] = node;
        });

    // Shift back so that entry s again holds the start of slice s.
    for (int d = 0; d < levels; d++)
    {
        const size_t res = (size_t)1 << d;
        for (size_t s = res; s >= 1; s--) sliceStart[d][s] = sliceStart[d][s - 1];
        sliceStart[d][0] = d == 0 ? 0 : sliceStart[d - 1][(size_t)1 << (d - 1)];
    }
}

template <unsigned int Dim> void SortedTreeNodes<Dim>::set(TreeNode &root, std::vector<int> &map)
{
    reset(root);
    const int total = size();
    map.resize(total, -1);
    for (int i = 0; i < total; i++)
    {
        const int oldIndex = treeNodes[i]->nodeData.nodeIndex;
        if (oldIndex >= 0) map[i] = oldIndex;
        treeNodes[i]->nodeData.nodeIndex = i;
    }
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
