// Bodies of the solver routines over the FEM tree; included at the end of FEMTreeSolver.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>

namespace Velmora
{
namespace FEMTreeSolver
{
template <unsigned int Dim, class Real, unsigned int... FEMSigs>
void SetMultiColorIndices(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature, int begin, int end,
                          std::vector<std::vector<size_t>> &indices)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "colour sets are formed on the 3-D tree");
    constexpr unsigned int degree = Degree<FEMSigs...>();
    static_assert(degree == 1 || degree == 2, "colour sets need one degree 1 or 2 on every axis");
    tree._setFEMValidityFlags(signature);
    const size_t first = static_cast<size_t>(std::max(begin, 0)), last = static_cast<size_t>(std::max(end, 0));
    MultiColor::SetIndices<degree>(
        first, last,
        [&](size_t i)
        {
            const typename FEMTree<Dim, Real>::FEMTreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!IsValidFEMNode(node)) return -1;
            int d, off[Dim];
            tree._localDepthAndOffset(node, d, off);
            return static_cast<int>(MultiColor::Color<degree>(off[0], off[1], off[2]));
        },
        indices);
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, class NodeTest>
SparseMatrix<float, int, 0> DownSampleMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>, int depth,
                                             const NodeTest &nodeTest)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "the down-sampling matrix is formed on the 3-D tree");
    constexpr unsigned int degree = Degree<FEMSigs...>();
    static_assert(degree == 1 || degree == 2, "the down-sampling matrix needs one degree 1 or 2 on every axis");
    using Node = typename FEMTree<Dim, Real>::FEMTreeNode;
    // Degree 1 reaches the children 2o-1 .. 2o+1 from the parents o-1 .. o+1; degree 2 the children
    // 2o-1 .. 2o+2, kept in windows covering -1 .. +2.
    using Key = typename FEMTree<Dim, Real>::template NeighborKey<ParameterPack::Uniform<1, Dim>,
                                                                  ParameterPack::Uniform<degree, Dim>>;
    constexpr int K = DownSample::WindowWidth<degree>();

    const int coarseDepth = depth - 1;
    if (coarseDepth < 0) return SparseMatrix<float, int, 0>();
    const int coarseBegin = tree._sNodesBegin(coarseDepth), coarseEnd = tree._sNodesEnd(coarseDepth);
    const int fineBegin = tree._sNodesBegin(depth);

    using Evaluators = ParameterPack::Pack<FEMSigs...>;
    typename BSplineEvaluationData<Evaluators::template Get<0>()>::UpSampleEvaluator wx;
    typename BSplineEvaluationData<Evaluators::template Get<1>()>::UpSampleEvaluator wy;
    typename BSplineEvaluationData<Evaluators::template Get<2>()>::UpSampleEvaluator wz;
    wx.set(coarseDepth), wy.set(coarseDepth), wz.set(coarseDepth);

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(coarseDepth + tree.depthOffset);

    return DownSample::BuildMatrix<degree>(
        static_cast<size_t>(coarseEnd - coarseBegin), coarseDepth, wx, wy, wz,
        [&](size_t r, int *offsets)
        {
            const Node *node = tree.sortedNodes.treeNodes[coarseBegin + static_cast<int>(r)];
            if (!nodeTest(node)) return false;
            int d;
            tree._localDepthAndOffset(node, d, offsets);
            return true;
        },
        [&](unsigned int thread, size_t r, int *columns)
        {
            const Node *node = tree.sortedNodes.treeNodes[coarseBegin + static_cast<int>(r)];
            typename Key::NeighborType children;
            Key::getChildNeighbors(keys[thread].getNeighbors(node), children, 0);
            static_assert(Key::NeighborType::Size == static_cast<size_t>(K * K * K), "child window of K^3 nodes");
            for (int n = 0; n < K * K * K; n++)
            {
                const Node *child = children.data[n];
                columns[n] = nodeTest(child) ? child->nodeData.nodeIndex - fineBegin : -1;
            }
        });
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs>
SparseMatrix<float, int, 0> DownSampleMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                                             int depth)
{
    using Node = typename FEMTree<Dim, Real>::FEMTreeNode;
    return DownSampleMatrix(tree, signature, depth,
                            [&](const Node *node)
                            {
                                if (!IsValidFEMNode(node)) return false;
                                const bool dirichlet =
                                    (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag) != 0;
                                return !(dirichlet && tree._localDepth(node) >= tree.baseDepth);
                            });
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs>
size_t CountValidFEMNodes(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature, int depth)
{
    // A valid FEM node is active, and the sorted nodes hold every active node of the tree by depth: counting the
    // depth's sorted nodes counts the nodes of that depth in the whole tree.
    const int level = depth + tree.depthOffset;
    if (level < 0 || level >= tree.sortedNodes.levels) return 0;
    std::vector<size_t> counts(std::max(1u, ThreadPool::ThreadCount), 0);
    ParallelRanges::For(static_cast<size_t>(tree.sortedNodes.begin(level)),
                        static_cast<size_t>(tree.sortedNodes.end(level)),
                        [&](unsigned int thread, size_t first, size_t last)
                        {
                            size_t count = 0;
                            for (size_t i = first; i < last; i++)
                            {
                                const auto *node = tree.sortedNodes.treeNodes[i];
                                if (tree._isValidFEMNode(signature, node) &&
                                    !(node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag))
                                    count++;
                            }
                            counts[thread] += count;
                        });
    size_t count = 0;
    for (size_t c : counts) count += c;
    return count;
}
} // namespace FEMTreeSolver
} // namespace Velmora
