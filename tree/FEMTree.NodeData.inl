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
    nodeCounter.store(0);
    root.processNodes(
        [&](FEMTreeNode *node)
        {
            node->nodeData.nodeIndex = nodeCounter.fetch_add(1);
            node->nodeData.flags &= flagMask;
        });
}

template <unsigned int Dim, class Real> unsigned int FEMTree<Dim, Real>::_passThreadCount() const
{
    unsigned int threads = std::max(ThreadPool::ThreadCount, 1u);
    if (!allocators.empty()) threads = std::min(threads, static_cast<unsigned int>(allocators.size()));
    return threads;
}
} // namespace Velmora
