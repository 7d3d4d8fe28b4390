// Bodies of the up- and down-sampling steps (FEMTree.UpDownSample.h).
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "tree/StaticWindow.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSystem
{
template <unsigned int Dim, unsigned int Degree> void UpSampleParentTable<Dim, Degree>::set()
{
    // Admitted window positions along one axis, per parity.
    static constexpr unsigned int admittedCount[2] = {Degree == 1 ? 1u : 2u, 2u};
    static constexpr unsigned int admittedStart[2] = {0u, Degree == 1 ? 0u : 1u};
    for (unsigned int c = 0; c < ChildCount; c++)
    {
        count[c] = 0;
        // Per-axis counters, x outermost and z innermost.
        unsigned int position[Dim] = {};
        const auto parity = [&](unsigned int a) { return (c >> a) & 1; };
        for (;;)
        {
            uint32_t index = 0;
            for (unsigned int a = 0; a < Dim; a++) index = index * Width + admittedStart[parity(a)] + position[a];
            entries[c][count[c]++] = index;
            unsigned int a = Dim;
            while (a-- > 0)
            {
                if (++position[a] < admittedCount[parity(a)]) break;
                position[a] = 0;
            }
            if (a >= Dim) break;
        }
    }
}

template <unsigned int Degree, unsigned int Dim> bool _IsInteriorForSampling(int res, const int off[Dim])
{
    static_assert(Degree == 1 || Degree == 2, "up- and down-sampling exist for degrees 1 and 2");
    const int begin = Degree == 1 ? 2 : 3, end = Degree == 1 ? res - 1 : res - 3;
    for (unsigned int a = 0; a < Dim; a++)
        if (off[a] < begin || off[a] >= end) return false;
    return true;
}

// Exists, is active and carries the FEM-valid flag of the signature last set on the tree.
template <class Node> bool _IsValidSamplingNode(const Node *node)
{
    return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag) != 0;
}

template <typename C, unsigned int Dim, class Real, unsigned int... Degrees, unsigned int... FEMSigs>
void _upSample(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
               BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>> &prolongation, int highDepth,
               const C *coarse, C *fine)
{
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Prolongation = BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int Degree = Prolongation::Degree;
    static_assert(sizeof...(FEMSigs) == Dim && sizeof...(Degrees) == Dim, "one signature and degree per axis");
    static_assert(((FEMSignature<FEMSigs>::Degree == Degree) && ...), "the integrator's degree is the signature's");
    static_assert(Degree == 1 || Degree == 2, "up-sampling exists for degrees 1 and 2");
    // The parent window: offsets P .. P + 1 (degree 1) or P - 1 .. P + 1 (degree 2).
    using Key = typename Tree::template NeighborKey<ParameterPack::Uniform<Degree == 2 ? 1 : 0, Dim>,
                                                    ParameterPack::Uniform<1, Dim>>;
    using Table = UpSampleParentTable<Dim, Degree>;

    const int lowDepth = highDepth - 1;
    if (lowDepth < 0) return;
    const int lowBegin = tree._sNodesBegin(lowDepth);
    const int highBegin = tree._sNodesBegin(highDepth), highEnd = tree._sNodesEnd(highDepth);

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + lowDepth);
    prolongation.depth = highDepth;
    prolongation.init();
    typename Prolongation::DownSampleStencils stencils;
    prolongation.setStencils(stencils);
    // Built once per instance on first use; concurrent first callers wait for it.
    static const Table parentTable = []
    {
        Table table;
        table.set();
        return table;
    }();
    const int res = 1 << lowDepth;

    ParallelRanges::ForEach(
        static_cast<size_t>(highBegin), static_cast<size_t>(highEnd),
        [&](unsigned int thread, size_t i)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!_IsValidSamplingNode(node)) return;
            const Node *parent = node->parent();
            const unsigned int child = node->childNumber();
            const typename Key::NeighborType &window = keys[thread].getNeighbors(parent);
            int parentDepth, parentOff[Dim];
            tree._localDepthAndOffset(parent, parentDepth, parentOff);
            const bool interior = parentDepth >= 0 && _IsInteriorForSampling<Degree, Dim>(res, parentOff);
            C &out = fine[node->nodeData.nodeIndex - highBegin];
            const uint32_t count = parentTable.count[child];
            const uint32_t *entries = parentTable.entries[child];
            if (interior)
            {
                const typename Prolongation::DownSampleWindow &weights = stencils[child];
                for (uint32_t e = 0; e < count; e++)
                {
                    const Node *q = window.data[entries[e]];
                    if (!_IsValidSamplingNode(q)) continue;
                    out += coarse[q->nodeData.nodeIndex - lowBegin] * static_cast<float>(weights[entries[e]]);
                }
            }
            else
            {
                int nodeDepth, nodeOff[Dim], qDepth, qOff[Dim];
                tree._localDepthAndOffset(node, nodeDepth, nodeOff);
                for (uint32_t e = 0; e < count; e++)
                {
                    const Node *q = window.data[entries[e]];
                    if (!_IsValidSamplingNode(q)) continue;
                    tree._localDepthAndOffset(q, qDepth, qOff);
                    out += coarse[q->nodeData.nodeIndex - lowBegin] *
                           static_cast<float>(prolongation.prolongationWeight(qOff, nodeOff));
                }
            }
        });
}

template <unsigned int Dim, class Real, unsigned int... Degrees, unsigned int... FEMSigs>
void _downSample(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
                 BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>> &prolongation,
                 int highDepth, const float *fine, float *coarse)
{
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Prolongation = BaseFEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int Degree = Prolongation::Degree;
    static_assert(sizeof...(FEMSigs) == Dim && sizeof...(Degrees) == Dim, "one signature and degree per axis");
    static_assert(((FEMSignature<FEMSigs>::Degree == Degree) && ...), "the integrator's degree is the signature's");
    static_assert(Degree == 1 || Degree == 2, "down-sampling exists for degrees 1 and 2");
    // The coarse window covers the parents of the child window: offsets p - 1 .. p + 1 (degree 1) or
    // p - 1 .. p + 2 (degree 2); the child window holds the children 2p - 1 .. 2p + 1 or 2p - 1 .. 2p + 2.
    using LeftRadii = ParameterPack::Uniform<1, Dim>;
    using RightRadii = ParameterPack::Uniform<Degree == 2 ? 2 : 1, Dim>;
    using Key = typename Tree::template NeighborKey<LeftRadii, RightRadii>;
    using ChildWindow = StaticWindow<Node *, ParameterPack::Uniform<Prolongation::CenterWidth, Dim>>;

    const int lowDepth = highDepth - 1;
    if (lowDepth < 0) return;
    const int lowBegin = tree._sNodesBegin(lowDepth), lowEnd = tree._sNodesEnd(lowDepth);
    const int highBegin = tree._sNodesBegin(highDepth);

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + lowDepth);
    prolongation.depth = highDepth;
    prolongation.init();
    std::vector<double> stencil(Prolongation::CenterSize);
    prolongation._setCenterStencil(stencil.data());
    const int res = 1 << lowDepth;

    ParallelRanges::ForEach(
        static_cast<size_t>(lowBegin), static_cast<size_t>(lowEnd),
        [&](unsigned int thread, size_t i)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            if (!_IsValidSamplingNode(node)) return;
            int nodeDepth, nodeOff[Dim];
            tree._localDepthAndOffset(node, nodeDepth, nodeOff);
            const typename Key::NeighborType &window = keys[thread].getNeighbors(node);
            ChildWindow children;
            children.clear();
            if (window.data[Key::CenterIndex]) Key::getChildNeighbors(LeftRadii(), RightRadii(), window, children, 0);
            float &out = coarse[node->nodeData.nodeIndex - lowBegin];
            const bool interior = nodeDepth >= 0 && _IsInteriorForSampling<Degree, Dim>(res, nodeOff);
            int childDepth, childOff[Dim];
            for (size_t k = 0; k < ChildWindow::Size; k++)
            {
                const Node *c = children.data[k];
                if (!_IsValidSamplingNode(c)) continue;
                const float value = fine[c->nodeData.nodeIndex - highBegin];
                if (interior)
                    out += value * static_cast<float>(stencil[k]);
                else
                {
                    tree._localDepthAndOffset(c, childDepth, childOff);
                    out += static_cast<float>(prolongation.prolongationWeight(nodeOff, childOff)) * value;
                }
            }
        });
}

template <unsigned int Degree, class Evaluator>
void _upSampleStencil(const Evaluator (&evaluators)[3], unsigned int parentOffset, double factor, double *stencil)
{
    static_assert(Degree == 1 || Degree == 2, "up-sampling stencils exist for degrees 1 and 2");
    constexpr int V = static_cast<int>(Degree) + 2;
    const int a = static_cast<int>(parentOffset);
    double product[4];
    product[0] = factor;
    for (int i = 0; i < V; i++)
    {
        product[1] = product[0] * evaluators[0].value(a, 2 * a - 1 + i);
        for (int j = 0; j < V; j++)
        {
            product[2] = product[1] * evaluators[1].value(a, 2 * a - 1 + j);
            for (int k = 0; k < V; k++)
            {
                product[3] = product[2] * evaluators[2].value(a, 2 * a - 1 + k);
                stencil[(i * V + j) * V + k] = product[3];
            }
        }
    }
}
} // namespace FEMTreeSystem
} // namespace Velmora
