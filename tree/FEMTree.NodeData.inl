// Bodies of the FEM tree's node-data and node-index operations (FEMTree.h).
#include <algorithm>

namespace Velmora
{
template <unsigned int Dim, class Real>
template <unsigned int... FEMSigs>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>>
FEMTree<Dim, Real>::initDenseNodeData(ParameterPack::Pack<FEMSigs...>) const
{
    static_assert(sizeof...(FEMSigs) == Dim, "One FEM signature per axis");
    return DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>>(static_cast<size_t>(sortedNodes.size()));
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::resetIndices(unsigned char flagMask)
{
    const size_t count = TreeTraversal::ParallelPreOrderNumbering(&root, 0,
                                                                  [&](FEMTreeNode *node, size_t index)
                                                                  {
                                                                      node->nodeData.nodeIndex = static_cast<int>(index);
                                                                      node->nodeData.flags &= flagMask;
                                                                  });
    nodeCounter.store(static_cast<int>(count));
}

template <unsigned int Dim, class Real> unsigned int FEMTree<Dim, Real>::_passThreadCount() const
{
    unsigned int threads = std::max(ThreadPool::ThreadCount, 1u);
    if (!allocators.empty()) threads = std::min(threads, static_cast<unsigned int>(allocators.size()));
    return threads;
}
} // namespace Velmora
