// Bodies of the point evaluation (PointEvaluation.h).
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <cassert>
#include <cstddef>

namespace Velmora
{
namespace FEMTreeEvaluation
{
namespace PointEvaluationInternal
{
// The cell of depth `depth` that holds the coordinate x: the integer part of 2^depth x, computed in double. A
// coordinate outside [0, 1) (and NaN) is given the nearest cell of the depth, so that the B-spline tables are
// never read outside their range.
inline int CellIndex(double x, int depth)
{
    const int res = 1 << depth;
    const double v = static_cast<double>(res) * x;
    if (!(v >= 0)) return 0;
    if (v >= res) return res - 1;
    return static_cast<int>(v);
}

// value += the window's active, FEM-valid nodes' values times their B-spline at the state's point, in window
// order; each B-spline value is rounded to float before the product.
template <unsigned int Dim, class Real, class Window, class State>
void AddWindow(const FEMTree<Dim, Real> &tree, const Window &window, const State &state, const Real *values,
               Real &value)
{
    static const unsigned int orders[Dim] = {};
    int depth, off[Dim];
    for (size_t i = 0; i < Window::Size; i++)
    {
        const auto *q = window.data[i];
        if (!IsValidFEMNode(q)) continue;
        tree._localDepthAndOffset(q, depth, off);
        value += static_cast<Real>(state.value(off, orders)) * values[q->nodeData.nodeIndex];
    }
}

// Sets `state` for the point at local `depth`, with the point's cells of that depth.
template <unsigned int Dim, class Real, class Evaluator, class State>
void SetState(const Evaluator &evaluator, const Point<Real, Dim> &p, int depth, State &state)
{
    int cell[Dim];
    Point<double, Dim> q;
    for (unsigned int a = 0; a < Dim; a++)
    {
        q[a] = static_cast<double>(p[a]);
        cell[a] = CellIndex(q[a], depth);
    }
    evaluator.pointEvaluator->setEvaluationState(q, depth, cell, state);
}
} // namespace PointEvaluationInternal

template <unsigned int Dim, class Real, unsigned int... Sigs>
DenseNodeData<Real, ParameterPack::Pack<Sigs...>>
coarseCoefficients(const FEMTree<Dim, Real> &tree, const DenseNodeData<Real, ParameterPack::Pack<Sigs...>> &solution)
{
    const int maxDepth = tree.maxDepth;
    const int begin = tree._sNodesBegin(0);
    const size_t count = static_cast<size_t>(maxDepth >= 1 ? tree._sNodesEnd(maxDepth - 1) : begin);
    if (solution.size() < count) VELMORA_THROW("Too few coefficients: ", solution.size(), " < ", count);
    DenseNodeData<Real, ParameterPack::Pack<Sigs...>> result(count);
    Real *values = result.data();
    const Real *coefficients = solution.data();
    ThreadPool::ParallelFor(static_cast<size_t>(begin), count,
                            [&](unsigned int, size_t i) { values[i] = coefficients[i]; });
    // Depth d reads depth d - 1 as finished by the previous pass, which already carries every coarser depth.
    FEMIntegrator::RestrictionProlongation<ParameterPack::Pack<Sigs...>> prolongation;
    for (int d = 1; d < maxDepth; d++)
        FEMTreeSystem::_upSample(tree, ParameterPack::Pack<Sigs...>(), prolongation, d,
                                 static_cast<const Real *>(values + tree._sNodesBegin(d - 1)),
                                 values + tree._sNodesBegin(d));
    return result;
}

template <unsigned int Dim, class Real, unsigned int... Sigs>
Real _getValues(const FEMTree<Dim, Real> &tree,
                PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                const typename FEMTree<Dim, Real>::FEMTreeNode *node, Point<Real, Dim> p, const Real *solution,
                const Real *coarse, const _Evaluator<ParameterPack::Pack<Sigs...>, 0> &evaluator, int maxDepth)
{
    using namespace PointEvaluationInternal;
    using Key = PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree>;
    using State = FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<Sigs...>, ParameterPack::Uniform<0, Dim>>;

    if (node->children && !node->nodeData.getGhostFlag() && tree._localDepth(node) + 1 <= maxDepth)
        VELMORA_WARN("getValue assumes leaf node");

    Real value = 0;
    for (unsigned int a = 0; a < Dim; a++)
        if (p[a] == 0)
            p[a] = static_cast<Real>(1e-6);
        else if (p[a] == 1)
            p[a] = static_cast<Real>(1. - 1e-6);

    while (node && !IsActiveNode(node)) node = node->parent();
    if (!node) return value;
    int d, off[Dim];
    tree._localDepthAndOffset(node, d, off);
    // No function of the signature lives above the unit cube's root.
    if (d < 0) return value;
    assert(d <= evaluator.maxDepth && static_cast<int>(node->depth) <= key.depth);

    State state;
    // Own depth, with the solution.
    SetState(evaluator, p, d, state);
    const typename Key::NeighborType &window = key.neighbors[node->depth];
    AddWindow(tree, window, state, solution, value);

    // Every coarser depth at once, through the coarse coefficients of the parent's depth.
    if (d > 0)
    {
        SetState(evaluator, p, d - 1, state);
        AddWindow(tree, key.neighbors[node->depth - 1], state, coarse, value);
    }

    // The next finer depth: the children of the neighbours next to the child that holds the point.
    if (d < maxDepth && window.data[Key::CenterIndex])
    {
        const Real width = static_cast<Real>(1. / (1 << d));
        unsigned int child = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (p[a] > (static_cast<Real>(off[a]) + static_cast<Real>(0.5)) * width) child |= 1u << a;
        typename Key::NeighborType childWindow;
        childWindow.clear();
        if (Key::getChildNeighbors(window, childWindow, child))
        {
            SetState(evaluator, p, d + 1, state);
            AddWindow(tree, childWindow, state, solution, value);
        }
    }
    return value;
}

template <unsigned int Dim, class Real, unsigned int... Sigs>
MultiThreadedEvaluator<Dim, Real, ParameterPack::Pack<Sigs...>>::MultiThreadedEvaluator(const Tree *tree,
                                                                                        const Solution &solution,
                                                                                        int threads)
    : _tree(tree), _threads(threads > 1 ? threads : 1), _coefficients(&solution)
{
    if (!tree) VELMORA_THROW("No tree to evaluate");
    if (solution.size() < static_cast<size_t>(tree->sortedNodes.size()))
        VELMORA_THROW("Too few coefficients: ", solution.size(), " < ", tree->sortedNodes.size());
    tree->_setFEMValidityFlags(ParameterPack::Pack<Sigs...>());
    _neighborKeys.resize(static_cast<size_t>(_threads));
    _coarseCoefficients = FEMTreeEvaluation::coarseCoefficients(*tree, solution);
    _evaluator.set(tree->maxDepth);
    for (Key &key : _neighborKeys) key.set(tree->maxDepth + tree->depthOffset);
}

template <unsigned int Dim, class Real, unsigned int... Sigs>
Real MultiThreadedEvaluator<Dim, Real, ParameterPack::Pack<Sigs...>>::values(const Point<Real, Dim> &p, int thread,
                                                                             const FEMTreeNode *node)
{
    if (thread < 0 || thread >= _threads) VELMORA_THROW("Thread number out of range: ", thread, " >= ", _threads);
    if (!node)
    {
        node = _tree->leaf(p);
        if (!node) VELMORA_THROW("Point is outside the unit cube: ", p);
    }
    Key &key = _neighborKeys[static_cast<size_t>(thread)];
    // Nodes below the key's depth are ghosts; the evaluation moves to their active ancestor anyway.
    while (static_cast<int>(node->depth) > key.depth) node = node->parent();
    key.getNeighbors(node);
    return _getValues(*_tree, key, node, p, _coefficients->data(), _coarseCoefficients.data(), _evaluator,
                      _tree->maxDepth);
}
} // namespace FEMTreeEvaluation
} // namespace Velmora
