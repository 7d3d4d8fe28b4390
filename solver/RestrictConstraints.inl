// Bodies of the corrections between neighbouring depths; included at the end of RestrictConstraints.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "tree/StaticWindow.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
namespace RestrictInternal
{
// The windows of the functions that cover a point in a cell: offsets 0 .. +1 (degree 1) or -1 .. +1 (degree 2).
template <unsigned int Degree, class Tree>
using PointKey =
    typename Tree::template NeighborKey<ParameterPack::Uniform<Degree == 2 ? 1 : 0, 3>, ParameterPack::Uniform<1, 3>>;

template <class Evaluator>
using ValueState = FEMIntegrator::PointEvaluatorState<
    ParameterPack::Pack<Evaluator::Signature, Evaluator::Signature, Evaluator::Signature>,
    ParameterPack::Pack<0, 0, 0>>;

// The value at `point` of the coefficients of the valid FEM nodes of `window`, the window of the functions that
// cover the cell (local depth `depth`, offsets `cell`) that holds the point.
template <unsigned int Dim, class Real, class Window, class Evaluator>
float WindowValueAtPoint(const FEMTree<Dim, Real> &tree, const Point<Real, Dim> &point, int depth, const int cell[Dim],
                         const Window &window, const Evaluator &evaluator, const float *coefficients)
{
    static const unsigned int orders[Dim] = {};
    ValueState<Evaluator> state;
    evaluator.setEvaluationState(Point<double, Dim>(point), depth, cell, state);
    float value = 0.f;
    int d, off[Dim];
    for (size_t k = 0; k < Window::Size; k++)
    {
        const auto *q = window.data[k];
        if (!IsValidFEMNode(q)) continue;
        tree._localDepthAndOffset(q, d, off);
        value += static_cast<float>(state.value(off, orders)) * coefficients[q->nodeData.nodeIndex];
    }
    return value;
}
} // namespace RestrictInternal

template <unsigned int Dim, class Real>
unsigned int ChildOctant(const FEMTree<Dim, Real> &tree, const typename FEMTree<Dim, Real>::FEMTreeNode *node,
                         const Point<Real, Dim> &point)
{
    int d, off[Dim];
    tree._localDepthAndOffset(node, d, off);
    const float width = static_cast<float>(1. / static_cast<double>(1LL << std::max(d, 0)));
    unsigned int octant = 0;
    for (unsigned int a = 0; a < Dim; a++)
        if (point[a] >= static_cast<float>(off[a] + 0.5) * width) octant |= 1u << a;
    return octant;
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees>
void UpdateRestrictedIntegralConstraints(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
                                         const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
                                         int highDepth, const float *solution, float *constraints)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "constraints are restricted on the 3-D tree");
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int degree = System::Degree;
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Key = typename Tree::SupportKey;
    // The coarse neighbours around the parent: offsets -1 .. +1 (degree 1) or -2 .. +2 (degree 2).
    constexpr unsigned int W = 2 * degree + 1;
    using Radii = ParameterPack::Uniform<degree, Dim>;
    using Window = StaticWindow<Node *, ParameterPack::Uniform<W, Dim>>;
    static_assert(System::PCWindow::Size == Window::Size, "one stencil entry per window position");
    if (highDepth <= 0) return;

    typename System::PCStencils stencils;
    F.setStencils(stencils);
    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + highDepth - 1);

    // Every node adds into the nodes around its parent: by slabs, so that each constraint receives its terms in
    // an order fixed by the tree.
    tree._forSliceSlabs(highDepth, 1, static_cast<int>(degree),
                            [&](unsigned int thread, size_t i)
                            {
                                const Node *node = tree.sortedNodes.treeNodes[i];
                                if (!IsValidFEMNode(node)) return;
                                const Node *parent = node->parent();
                                const unsigned int c = node->childNumber();
                                Window window;
                                window.clear();
                                if constexpr (degree == 1)
                                    window = keys[thread].getNeighbors(parent);
                                else if (const Node *grandparent = parent->parent())
                                    Key::getChildNeighbors(Radii(), Radii(), keys[thread].getNeighbors(grandparent),
                                                           window, parent->childNumber());
                                else
                                    window.data[Window::Size / 2] = const_cast<Node *>(parent);

                                const bool interior = IsStencilInterior<degree>(tree, parent);
                                const float v = solution[node->nodeData.nodeIndex];
                                int nodeDepth, nodeOff[Dim], qDepth, qOff[Dim];
                                tree._localDepthAndOffset(node, nodeDepth, nodeOff);
                                for (size_t k = 0; k < Window::Size; k++)
                                {
                                    const Node *q = window.data[k];
                                    if (!IsValidFEMNode(q)) continue;
                                    double w;
                                    if (interior)
                                        w = stencils[c][k];
                                    else
                                    {
                                        tree._localDepthAndOffset(q, qDepth, qOff);
                                        w = F.parentChildIntegral(qOff, nodeOff);
                                    }
                                    constraints[q->nodeData.nodeIndex] += static_cast<float>(w) * v;
                                }
                            });
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
void SetPointValuesFromProlongedSolution(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>, int highDepth,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    const float *prolongedSolution, InterpolationInfo *interpolationInfo)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "point values are set on the 3-D tree");
    constexpr unsigned int degree = FEMTreeSolver::Degree<FEMSigs...>();
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Key = RestrictInternal::PointKey<degree, Tree>;
    if (!interpolationInfo || highDepth < 1) return;

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + highDepth - 1);

    ParallelRanges::ForEach(
        static_cast<size_t>(tree._sNodesBegin(highDepth)), static_cast<size_t>(tree._sNodesEnd(highDepth)),
        [&](unsigned int thread, size_t i)
        {
            const Node *node = tree.sortedNodes.treeNodes[i];
            // Every cell inside the unit cube is refreshed, FEM-valid or not: the rows read the samples of all
            // such cells, and a degree-1 Dirichlet depth has no function at the cells of offset 0.
            if (!IsValidSpaceNode(node)) return;
            size_t begin, end;
            interpolationInfo->sampleRange(node, begin, end);
            if (begin >= end) return;
            const Node *parent = node->parent();
            int parentDepth, parentOff[Dim];
            tree._localDepthAndOffset(parent, parentDepth, parentOff);
            for (size_t s = begin; s < end; s++)
            {
                auto &sample = interpolationInfo->sample(s);
                const typename Key::NeighborType &window = keys[thread].getNeighbors(parent);
                const float value = RestrictInternal::WindowValueAtPoint(tree, sample.position, parentDepth, parentOff,
                                                                         window, pointEvaluator, prolongedSolution);
                sample.dualValue = sample.weight * interpolationInfo->systemValue(s, value);
            }
        });
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
void UpdateRestrictedInterpolationConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    int highDepth, const float *solution, float *constraints, const InterpolationInfo *interpolationInfo)
{
    static_assert(Dim == 3 && sizeof...(FEMSigs) == 3, "constraints are restricted on the 3-D tree");
    constexpr unsigned int degree = FEMTreeSolver::Degree<FEMSigs...>();
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Key = RestrictInternal::PointKey<degree, Tree>;
    using Window = typename Key::NeighborType;
    if (!interpolationInfo || highDepth < 1) return;

    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(tree.depthOffset + highDepth - 1);
    static const unsigned int orders[Dim] = {};

    // A coarse node adds into the nodes around it: by slabs, so that each constraint receives its terms in an
    // order fixed by the tree.
    tree._forSliceSlabs(
        highDepth - 1, 0, 1,
        [&](unsigned int thread, size_t i)
        {
            const Node *coarse = tree.sortedNodes.treeNodes[i];
            if (!IsValidSpaceNode(coarse)) return;
            size_t begin, end;
            interpolationInfo->sampleRange(coarse, begin, end);
            if (begin >= end) return;
            const Window &window = keys[thread].getNeighbors(coarse);
            int coarseDepth, coarseOff[Dim];
            tree._localDepthAndOffset(coarse, coarseDepth, coarseOff);
            RestrictInternal::ValueState<std::remove_reference_t<decltype(pointEvaluator)>> state;
            for (size_t s = begin; s < end; s++)
            {
                const auto &sample = interpolationInfo->sample(s);
                pointEvaluator.setEvaluationState(Point<double, Dim>(sample.position), coarseDepth, coarseOff, state);

                // The value at the sample of the finer depth's coefficients, from the children around the child
                // of the coarse node that holds the sample.
                const unsigned int c = ChildOctant(tree, coarse, sample.position);
                Window children;
                Key::getChildNeighbors(window, children, c);
                int childOff[Dim];
                for (unsigned int a = 0; a < Dim; a++) childOff[a] = 2 * coarseOff[a] + static_cast<int>((c >> a) & 1);
                const float f = RestrictInternal::WindowValueAtPoint(tree, sample.position, coarseDepth + 1, childOff,
                                                                     children, pointEvaluator, solution);
                const float dual = sample.weight * interpolationInfo->systemValue(s, f);

                int qDepth, qOff[Dim];
                for (size_t k = 0; k < Window::Size; k++)
                {
                    const Node *q = window.data[k];
                    if (!IsValidFEMNode(q)) continue;
                    tree._localDepthAndOffset(q, qDepth, qOff);
                    constraints[q->nodeData.nodeIndex] += static_cast<float>(state.value(qOff, orders)) * dual;
                }
            }
        });
}
} // namespace FEMTreeSolver
} // namespace Velmora
