// Bodies of the neighbouring-leaves pass of the FEM tree (FEMTree.h).
#include <algorithm>
#include <cassert>

namespace Velmora
{
template <unsigned int Dim, class Real>
template <unsigned int LeftRadius, unsigned int RightRadius>
void FEMTree<Dim, Real>::_coveringNeighbors(NeighborListKey<LeftRadius, RightRadius> &key, const FEMTreeNode *node,
                                            NeighborList<LeftRadius, RightRadius> &neighbors)
{
    constexpr int Width = static_cast<int>(LeftRadius + RightRadius + 1);
    constexpr size_t Size = NeighborList<LeftRadius, RightRadius>::Size;
    using Window = typename NeighborListKey<LeftRadius, RightRadius>::NeighborType;
    static_assert(Window::Size == Size, "The key's windows have the shape of the neighbour list");

    // Afterwards the key's window of every depth h <= g holds the nodes around the node's ancestor of depth h.
    key.template getNeighbors<true>(node);
    const int g = static_cast<int>(node->depth);
    int offset[Dim];
    for (unsigned int a = 0; a < Dim; a++) offset[a] = static_cast<int>(node->offset[a]);

    for (size_t e = 0; e < Size; e++)
    {
        // The relative position of entry e, first axis slowest.
        int delta[Dim], q[Dim];
        for (unsigned int a = Dim, rest = static_cast<unsigned int>(e); a-- > 0; rest /= Width)
            delta[a] = static_cast<int>(rest % Width) - static_cast<int>(LeftRadius);
        for (unsigned int a = 0; a < Dim; a++) q[a] = offset[a];

        FEMTreeNode *neighbor = nullptr;
        for (int h = g; h >= 0 && !neighbor; h--)
        {
            size_t index = 0;
            for (unsigned int a = 0; a < Dim; a++)
                index = index * Width + static_cast<size_t>(delta[a] + int(LeftRadius));
            neighbor = key.neighbors[h].data[index];
            // One depth coarser: the parent of the neighbouring cell, relative to the ancestor's cell. The shifts
            // are arithmetic, so a cell at -1 has its parent at -1; the position stays within the radii.
            for (unsigned int a = 0; a < Dim; a++)
            {
                delta[a] = ((q[a] + delta[a]) >> 1) - (q[a] >> 1);
                q[a] >>= 1;
            }
        }
        neighbors.data[e] = neighbor;
    }
    neighbors.data[NeighborListKey<LeftRadius, RightRadius>::CenterIndex] = const_cast<FEMTreeNode *>(node);
}

template <unsigned int Dim, class Real>
template <unsigned int LeftRadius, unsigned int RightRadius, typename NodeFunction>
void FEMTree<Dim, Real>::processNeighboringLeaves(FEMTreeNode *const *nodes, size_t count, NodeFunction function) const
{
    int depth = 0;
    for (size_t i = 0; i < count; i++)
    {
        assert(nodes[i]);
        depth = std::max(depth, static_cast<int>(nodes[i]->depth));
    }

    std::vector<NeighborListKey<LeftRadius, RightRadius>> keys(std::max(1u, ThreadPool::ThreadCount));
    for (NeighborListKey<LeftRadius, RightRadius> &key : keys) key.set(depth);
    ThreadPool::ParallelFor(0, count,
                            [&](unsigned int thread, size_t i)
                            {
                                NeighborList<LeftRadius, RightRadius> neighbors;
                                _coveringNeighbors<LeftRadius, RightRadius>(keys[thread], nodes[i], neighbors);
                                for (size_t e = 0; e < NeighborList<LeftRadius, RightRadius>::Size; e++)
                                    if (neighbors.data[e]) function(neighbors.data[e]);
                            });
}
} // namespace Velmora
