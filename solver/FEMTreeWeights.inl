// Bodies of the support and prolongation weights; included at the end of FEMTreeWeights.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> SupportWeights(const FEMTree<Dim, Real> &tree,
                                                                    ParameterPack::Pack<FEMSigs...> signature)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "support weights are formed on the 3-D tree");
    constexpr unsigned int degree = Degree<FEMSigs...>();
    static_assert(degree == 1 || degree == 2, "support weights need one degree 1 or 2 on every axis");
    // The integral of the node's B-spline over one cell of its depth: the solution signature against the box.
    using Integrator = FEMIntegrator::ScalarConstraint<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<0, 0, 0>,
                                                       ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;
    using Tree = FEMTree<Dim, Real>;

    tree._setFEMValidityFlags(signature);
    Integrator integrator({1.});
    DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> weights = tree.initDenseNodeData(signature);
    typename Integrator::CCStencil cellStencil;
    static_assert(Integrator::CCStencil::Size == (degree + 1) * (degree + 1) * (degree + 1),
                  "one stencil entry per support cell");
    std::vector<double> stencil(Integrator::CCStencil::Size, 0.);
    std::vector<typename Tree::SupportKey> keys(std::max(1u, ThreadPool::ThreadCount));

    for (int d = 0; d <= tree.maxDepth; d++)
    {
        for (typename Tree::SupportKey &key : keys) key.set(d + tree.depthOffset);
        integrator.depth = d;
        integrator.init();
        integrator._setCenterStencil(cellStencil);
        for (size_t e = 0; e < stencil.size(); e++) stencil[e] = cellStencil[e][0];
        ParallelRanges::ForEach(
            static_cast<size_t>(tree._sNodesBegin(d)), static_cast<size_t>(tree._sNodesEnd(d)),
            [&](unsigned int thread, size_t i)
            { tree._supportWeight(signature, keys[thread], d, stencil.data(), integrator, i, weights); });
    }
    return weights;
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs>
DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> ProlongationWeights(const FEMTree<Dim, Real> &tree,
                                                                         ParameterPack::Pack<FEMSigs...> signature)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "prolongation weights are formed on the 3-D tree");
    constexpr unsigned int degree = Degree<FEMSigs...>();
    static_assert(degree == 1 || degree == 2, "prolongation weights need one degree 1 or 2 on every axis");
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Prolongation = FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<FEMSigs...>>;
    // Windows of offsets -1 .. +1 (degree 1) or -1 .. +2 (degree 2); the child window of child 0 then holds the
    // children 2o - 1 .. 2o + 1 or 2o - 1 .. 2o + 2 that the node's two-scale relation reaches.
    using Key = typename Tree::template NeighborKey<ParameterPack::Uniform<1, Dim>,
                                                    ParameterPack::Uniform<degree == 2 ? 2 : 1, Dim>>;
    constexpr unsigned int width = degree + 2;
    static_assert(Key::NeighborType::Size == Prolongation::CenterSize, "one stencil entry per child");

    DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> weights = tree.initDenseNodeData(signature);
    tree._setFEMValidityFlags(signature);
    Prolongation prolongation;
    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + tree.maxDepth - 1);
    ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(tree.maxDepth)),
                            static_cast<size_t>(tree._sNodesEnd(tree.maxDepth)),
                            [&](unsigned int, size_t i) { weights[i] = Real(0); });

    std::vector<double> stencil(Prolongation::CenterSize);
    for (int d = 0; d < tree.maxDepth; d++)
    {
        prolongation.depth = d + 1;
        prolongation.init();
        prolongation._setCenterStencil(stencil.data());
        // The children's offset range at depth d + 1, per axis.
        const int childBegin[Dim] = {FEMSignature<FEMSigs>::OffsetBegin(d + 1)...};
        const int childEnd[Dim] = {FEMSignature<FEMSigs>::OffsetEnd(d + 1)...};
        ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(d)), static_cast<size_t>(tree._sNodesEnd(d)),
                                [&](unsigned int thread, size_t i)
                                {
                                    const Node *node = tree.sortedNodes.treeNodes[i];
                                    if (!IsValidFEMNode(node)) return;
                                    int nodeDepth, off[Dim];
                                    tree._localDepthAndOffset(node, nodeDepth, off);
                                    const typename Key::NeighborType &window = keys[thread].getNeighbors(node);
                                    typename Key::NeighborType children;
                                    children.clear();
                                    if (window.data[Key::CenterIndex]) Key::getChildNeighbors(window, children, 0);
                                    const bool interior = IsStencilInterior<degree>(tree, node);

                                    double total = 0, part = 0;
                                    int child[Dim];
                                    for (unsigned int x = 0; x < width; x++)
                                    {
                                        child[0] = 2 * off[0] - 1 + static_cast<int>(x);
                                        if (child[0] < childBegin[0] || child[0] >= childEnd[0]) continue;
                                        for (unsigned int y = 0; y < width; y++)
                                        {
                                            child[1] = 2 * off[1] - 1 + static_cast<int>(y);
                                            if (child[1] < childBegin[1] || child[1] >= childEnd[1]) continue;
                                            for (unsigned int z = 0; z < width; z++)
                                            {
                                                child[2] = 2 * off[2] - 1 + static_cast<int>(z);
                                                if (child[2] < childBegin[2] || child[2] >= childEnd[2]) continue;
                                                const size_t k = (x * width + y) * width + z;
                                                const double w =
                                                    interior ? stencil[k] : prolongation.prolongationWeight(off, child);
                                                total += w;
                                                if (IsValidFEMNode(children.data[k])) part += w;
                                            }
                                        }
                                    }
                                    // A valid node always reaches a child of its own range; the guard keeps a
                                    // degenerate total from turning into NaN.
                                    weights[i] = total != 0 ? static_cast<Real>(part / total) : Real(0);
                                });
    }
    return weights;
}
} // namespace FEMTreeSolver
} // namespace Velmora
