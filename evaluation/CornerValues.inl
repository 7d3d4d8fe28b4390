// Bodies of the corner values (CornerValues.h).
#pragma once

#include "core/Exceptions.h"

#include <cassert>
#include <type_traits>

namespace Velmora
{
namespace FEMTreeEvaluation
{
namespace CornerValuesInternal
{
// The window entries summed at a corner, for a 3-D window of width W (entry (x W + y) W + z): per corner c, the
// same-depth list (positions b .. b + W - 2 on each axis, b the corner's bit), and per corner c and child j the
// parent list (positions (b AND j) .. (b OR j) + W - 2 on each axis); x outermost, z innermost.
template <unsigned int W> struct CornerEntryLists
{
    static constexpr unsigned int WindowSize = W * W * W;
    // The window's lowest relative offset is -Left: [0, +1] for W = 2, [-1, +1] and [-1, +2] otherwise.
    static constexpr int Left = W == 2 ? 0 : 1;
    struct List
    {
        unsigned int count = 0;
        unsigned int entries[WindowSize] = {};
    };
    List sameDepth[8];
    List parent[8][8];
    // For entry i of sameDepth[c], in the window around child c of the centre node: the node's-window entry that
    // holds its parent (childParent) and its number among that parent's children (childNumber), as the key's
    // child-window step places it.
    unsigned int childParent[8][WindowSize] = {};
    unsigned int childNumber[8][WindowSize] = {};

    CornerEntryLists()
    {
        for (unsigned int c = 0; c < 8; c++)
        {
            unsigned int low[3], high[3];
            for (unsigned int a = 0; a < 3; a++) low[a] = (c >> a) & 1, high[a] = low[a] + W - 2;
            _fill(sameDepth[c], low, high);
            for (unsigned int i = 0; i < sameDepth[c].count; i++)
            {
                const unsigned int e = sameDepth[c].entries[i];
                const unsigned int position[3] = {e / (W * W), (e / W) % W, e % W};
                unsigned int parentEntry = 0, child = 0;
                for (unsigned int a = 0; a < 3; a++)
                {
                    // Relative offset, at the finer depth, from child c; its cell lies in the parent at half of it.
                    const int shifted = static_cast<int>((c >> a) & 1) + static_cast<int>(position[a]) - Left;
                    const int half = shifted >= 0 ? shifted / 2 : -((1 - shifted) / 2);
                    parentEntry = parentEntry * W + static_cast<unsigned int>(Left + half);
                    child |= static_cast<unsigned int>(shifted - 2 * half) << a;
                }
                childParent[c][i] = parentEntry;
                childNumber[c][i] = child;
            }
            for (unsigned int j = 0; j < 8; j++)
            {
                for (unsigned int a = 0; a < 3; a++)
                {
                    const unsigned int b = (c >> a) & 1, k = (j >> a) & 1;
                    low[a] = b & k, high[a] = (b | k) + W - 2;
                }
                _fill(parent[c][j], low, high);
            }
        }
    }

  private:
    static void _fill(List &list, const unsigned int low[3], const unsigned int high[3])
    {
        list.count = 0;
        for (unsigned int x = low[0]; x <= high[0]; x++)
            for (unsigned int y = low[1]; y <= high[1]; y++)
                for (unsigned int z = low[2]; z <= high[2]; z++) list.entries[list.count++] = (x * W + y) * W + z;
    }
};

// Built on first use; concurrent first callers wait for it.
template <unsigned int W> const CornerEntryLists<W> &EntryLists()
{
    static const CornerEntryLists<W> lists;
    return lists;
}

// result += the basis term (value, and the gradient when Gradient) rounded to float, times the coefficient.
template <bool Gradient, class Real, unsigned int Dim, class Entry>
void AddTerm(Real result[Dim + 1], const Entry &term, Real coefficient)
{
    if constexpr (std::is_same<Entry, double>::value)
    {
        static_assert(!Gradient, "gradients need stencils with derivatives");
        result[0] += static_cast<Real>(term) * coefficient;
    }
    else if constexpr (Gradient)
        for (unsigned int k = 0; k <= Dim; k++) result[k] += static_cast<Real>(term[k]) * coefficient;
    else
        result[0] += static_cast<Real>(term[0]) * coefficient;
}

// The basis term of the B-spline with offsets q at corner bits b of the cell `cell` of `depth`, through the
// evaluator's one-dimensional corner evaluators (child: the B-spline is of depth - 1).
template <bool Gradient, class Real, unsigned int Dim, class Evaluator>
void AddEvaluatedTerm(Real result[Dim + 1], const Evaluator &evaluator, int depth, const int q[Dim],
                      const int cell[Dim], const int bits[Dim], bool child, Real coefficient)
{
    if constexpr (Gradient)
    {
        double v[2 * Dim];
        evaluator.axisCornerValues(depth, q, cell, bits, child, v);
        const double terms[Dim + 1] = {(v[0] * v[2]) * v[4], (v[1] * v[2]) * v[4], (v[0] * v[3]) * v[4],
                                       (v[0] * v[2]) * v[5]};
        for (unsigned int k = 0; k <= Dim; k++) result[k] += static_cast<Real>(terms[k]) * coefficient;
    }
    else
    {
        double v[Dim];
        for (unsigned int a = 0; a < Dim; a++)
            v[a] = child ? evaluator.childCornerEvaluators[depth][a].value(q[a], cell[a] + bits[a], 0)
                         : evaluator.cornerEvaluators[depth][a].value(q[a], cell[a] + bits[a], 0);
        result[0] += static_cast<Real>((v[0] * v[1]) * v[2]) * coefficient;
    }
}

// The three-depth sum shared by every form. Full selects the full-window stencils.
template <bool Gradient, bool Full, unsigned int Dim, class Real, class Key, class Evaluator>
void CornerSum(const FEMTree<Dim, Real> &tree, Key &key, const typename FEMTree<Dim, Real>::FEMTreeNode *node,
               int corner, const Real *coefficients, const Real *coarseCoefficients, const Evaluator &evaluator,
               bool isInterior, Real result[Dim + 1])
{
    static_assert(Dim == 3, "corner values are written for three axes");
    using Window = typename Key::NeighborType;
    constexpr unsigned int W = Window::WidthPack::Values[0];
    static_assert(W == (Full ? Evaluator::FullWidth : Evaluator::PointSupportWidth),
                  "the key's window is the form's window");
    static_assert(!Full || Evaluator::Degree == 1, "the full window exists for degree 1");
    const CornerEntryLists<W> &lists = EntryLists<W>();
    const auto &stencilOf = [&](int depth) -> const typename Evaluator::DepthStencils &
    { return evaluator.stencils[depth]; };

    for (unsigned int k = 0; k <= Dim; k++) result[k] = 0;
    int d, o[Dim], q[Dim], qDepth;
    tree._localDepthAndOffset(node, d, o);
    assert(d >= 0 && d <= evaluator.maxDepth && static_cast<int>(node->depth) <= key.depth);
    const int bits[Dim] = {corner & 1, (corner >> 1) & 1, (corner >> 2) & 1};
    const unsigned int c = static_cast<unsigned int>(corner);
    // The interior band of degree 1 lets a leaf reach the upper faces of the unit cube, where the end B-spline's
    // one-sided derivative differs from the translated one the stencils hold: such corners are evaluated.
    if constexpr (Gradient && Evaluator::Degree == 1)
        for (unsigned int a = 0; a < Dim; a++)
            if (o[a] + bits[a] >= (1 << d)) isInterior = false;
    // Up to depth 3 the full-window parent stencils of the Dirichlet signature are tabulated around a window that
    // holds offsets outside its range, so they do not shift to the other interior parents.
    if constexpr (Full && FEMSignature<Evaluator::Signature>::BType == BOUNDARY_DIRICHLET)
        if (d <= 3) isInterior = false;

    // Same depth.
    const Window &window = key.neighbors[node->depth];
    const typename CornerEntryLists<W>::List &same = lists.sameDepth[c];
    for (unsigned int i = 0; i < same.count; i++)
    {
        const unsigned int e = same.entries[i];
        const auto *n = window.data[e];
        if (!IsActiveNode(n)) continue;
        const Real coefficient = coefficients[n->nodeData.nodeIndex];
        if (isInterior)
        {
            if constexpr (Full)
                AddTerm<Gradient, Real, Dim>(result, stencilOf(d).wideCornerStencils[c][e], coefficient);
            else
                AddTerm<Gradient, Real, Dim>(result, stencilOf(d).cornerStencils[c][e], coefficient);
        }
        else
        {
            tree._localDepthAndOffset(n, qDepth, q);
            AddEvaluatedTerm<Gradient, Real, Dim>(result, evaluator, d, q, o, bits, false, coefficient);
        }
    }

    // Every coarser depth, through the coarse coefficients of the parent's neighbours.
    if (d > 0)
    {
        const unsigned int j = node->childNumber();
        const Window &parentWindow = key.neighbors[node->depth - 1];
        const typename CornerEntryLists<W>::List &list = lists.parent[c][j];
        for (unsigned int i = 0; i < list.count; i++)
        {
            const unsigned int e = list.entries[i];
            const auto *n = parentWindow.data[e];
            if (!IsActiveNode(n)) continue;
            const Real coefficient = coarseCoefficients[n->nodeData.nodeIndex];
            if (isInterior)
            {
                if constexpr (Full)
                    AddTerm<Gradient, Real, Dim>(result, stencilOf(d).wideChildCornerStencils[j][c][e], coefficient);
                else
                    AddTerm<Gradient, Real, Dim>(result, stencilOf(d).childCornerStencils[j][c][e], coefficient);
            }
            else
            {
                tree._localDepthAndOffset(n, qDepth, q);
                AddEvaluatedTerm<Gradient, Real, Dim>(result, evaluator, d, q, o, bits, true, coefficient);
            }
        }
    }

    // The next finer depth, around the child of the node that touches the corner: the entries of the same-depth
    // list in the window around that child, each the child of an entry of the node's window.
    if (d < tree.maxDepth && window.data[Key::CenterIndex])
    {
        int childCell[Dim];
        for (unsigned int a = 0; a < Dim; a++) childCell[a] = 2 * o[a] + bits[a];
        for (unsigned int i = 0; i < same.count; i++)
        {
            const unsigned int e = same.entries[i];
            const auto *parent = window.data[lists.childParent[c][i]];
            const auto *children = parent ? parent->loadChildren() : nullptr;
            const auto *n = children ? children + lists.childNumber[c][i] : nullptr;
            if (!IsActiveNode(n)) continue;
            const Real coefficient = coefficients[n->nodeData.nodeIndex];
            if (isInterior)
            {
                if constexpr (Full)
                    AddTerm<Gradient, Real, Dim>(result, stencilOf(d + 1).wideCornerStencils[c][e], coefficient);
                else
                    AddTerm<Gradient, Real, Dim>(result, stencilOf(d + 1).cornerStencils[c][e], coefficient);
            }
            else
            {
                tree._localDepthAndOffset(n, qDepth, q);
                AddEvaluatedTerm<Gradient, Real, Dim>(result, evaluator, d + 1, q, childCell, bits, false, coefficient);
            }
        }
    }
}

// The leaf warning of the point-support form, raised in the name of the corner-value function that calls it.
template <unsigned int Dim, class Real>
void WarnUnlessLeaf(const FEMTree<Dim, Real> &tree, const typename FEMTree<Dim, Real>::FEMTreeNode *node, int maxDepth,
                    const char *caller)
{
    if (node->children && !node->nodeData.getGhostFlag() && tree._localDepth(node) + 1 <= maxDepth)
        VELMORA_WARN_FOR(caller, "getValue assumes leaf node");
}
} // namespace CornerValuesInternal

template <unsigned int Dim, class Real, unsigned int... Sigs>
Point<Real, Dim + 1>
_getCornerValues(const FEMTree<Dim, Real> &tree,
                 PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                 const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner, const Real *coefficients,
                 const Real *coarseCoefficients, const _Evaluator<ParameterPack::Pack<Sigs...>, 1> &evaluator,
                 int maxDepth, bool isInterior)
{
    CornerValuesInternal::WarnUnlessLeaf(tree, node, maxDepth, VELMORA_CALLER);
    Point<Real, Dim + 1> result;
    CornerValuesInternal::CornerSum<true, false>(tree, key, node, corner, coefficients, coarseCoefficients, evaluator,
                                                 isInterior, result.coords);
    return result;
}

template <unsigned int Dim, class Real, unsigned int... Sigs, unsigned int P>
Real _getCornerValue(const FEMTree<Dim, Real> &tree,
                     PointSupportKey<Dim, Real, FEMSignature<ParameterPack::Pack<Sigs...>::Values[0]>::Degree> &key,
                     const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner, const Real *coefficients,
                     const Real *coarseCoefficients, const _Evaluator<ParameterPack::Pack<Sigs...>, P> &evaluator,
                     int maxDepth, bool isInterior)
{
    CornerValuesInternal::WarnUnlessLeaf(tree, node, maxDepth, VELMORA_CALLER);
    Real result[Dim + 1];
    CornerValuesInternal::CornerSum<false, false>(tree, key, node, corner, coefficients, coarseCoefficients, evaluator,
                                                  isInterior, result);
    return result[0];
}

template <unsigned int Dim, class Real, unsigned int... Sigs>
Point<Real, Dim + 1> _getCornerValues(const FEMTree<Dim, Real> &tree, FullWindowKey<Dim, Real> &key,
                                      const typename FEMTree<Dim, Real>::FEMTreeNode *node, int corner,
                                      const Real *coefficients, const Real *coarseCoefficients,
                                      const _Evaluator<ParameterPack::Pack<Sigs...>, 1> &evaluator, bool isInterior)
{
    Point<Real, Dim + 1> result;
    CornerValuesInternal::CornerSum<true, true>(tree, key, node, corner, coefficients, coarseCoefficients, evaluator,
                                                isInterior, result.coords);
    return result;
}
} // namespace FEMTreeEvaluation
} // namespace Velmora
