// Bodies of the constraint passes (FEMTree.Constraints.h).
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "tree/StaticWindow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Velmora
{
namespace FEMTreeSystem
{
namespace ConstraintInternal
{
// The float dot product of a double point (each component rounded to float) and a float point, summed from 0 in
// component order.
template <unsigned int CDim> float Dot(const Point<double, CDim> &s, const Point<float, CDim> &v)
{
    float sum = 0.f;
    for (unsigned int c = 0; c < CDim; c++) sum += static_cast<float>(s[c]) * v[c];
    return sum;
}

// A point with a component other than 0; NaN counts as other than 0.
template <unsigned int CDim> bool IsNonZero(const Point<float, CDim> &v)
{
    for (unsigned int c = 0; c < CDim; c++)
        if (v[c] != 0.f) return true;
    return false;
}

// A node of local depth d whose local offsets o satisfy lo <= o < 2^d - hi on every axis; never for d < 0.
template <unsigned int Dim> bool IsInterior(int d, const int o[Dim], int lo, int hi)
{
    if (d < 0) return false;
    const int end = (1 << d) - hi;
    for (unsigned int a = 0; a < Dim; a++)
        if (o[a] < lo || o[a] >= end) return false;
    return true;
}

// For each child number c (bit 0 x), the positions of a parent-depth window of width W (entry (x W + y) W + z) whose
// functions can meet the child's: per axis the positions from start[parity] to end[parity], x outermost.
template <unsigned int Dim, unsigned int W> struct WindowEntries
{
    static constexpr unsigned int ChildCount = 1u << Dim;
    static constexpr unsigned int Size = ParameterPack::Uniform<W, Dim>::Product();
    uint32_t count[ChildCount];
    uint32_t entries[ChildCount][Size];

    WindowEntries(const unsigned int start[2], const unsigned int end[2])
    {
        for (unsigned int c = 0; c < ChildCount; c++)
        {
            count[c] = 0;
            unsigned int position[Dim];
            for (unsigned int a = 0; a < Dim; a++) position[a] = start[(c >> a) & 1];
            for (;;)
            {
                uint32_t index = 0;
                for (unsigned int a = 0; a < Dim; a++) index = index * W + position[a];
                entries[c][count[c]++] = index;
                unsigned int a = Dim;
                while (a-- > 0)
                {
                    if (++position[a] <= end[(c >> a) & 1]) break;
                    position[a] = start[(c >> a) & 1];
                }
                if (a >= Dim) break;
            }
        }
    }
};

template <class Node> bool HasFlag(const Node *node, unsigned char flag)
{
    return IsActiveNode(node) && (node->nodeData.flags & flag) != 0;
}

// The float dot product with a stencil entry already rounded to float: the same value as Dot of the double entry.
template <unsigned int CDim> float Dot(const Point<float, CDim> &s, const Point<float, CDim> &v)
{
    float sum = 0.f;
    for (unsigned int c = 0; c < CDim; c++) sum += s[c] * v[c];
    return sum;
}

// The entries of a stencil window rounded to float once.
template <unsigned int CDim, class Window>
void RoundStencil(const Window &stencil, size_t size, Point<float, CDim> *out)
{
    for (size_t w = 0; w < size; w++)
        for (unsigned int c = 0; c < CDim; c++) out[w][c] = static_cast<float>(stencil[w][c]);
}

// The field value of a node (null for none): the container's own look-up, called directly unless the container is
// only known through its abstract base.
template <class Coefficients, class Node> auto FieldValue(const Coefficients &coefficients, const Node *node)
{
    if constexpr (std::is_abstract<Coefficients>::value)
        return coefficients(node);
    else
    {
        const int i = coefficients.Coefficients::index(node);
        return i < 0 ? nullptr : &coefficients.Coefficients::data(static_cast<size_t>(i));
    }
}

// The same-depth windows (field nodes at offsets -Left .. +Right from the node on each axis) of the children of one
// parent that share a z bit, as one block: the field values of the nodes in the union of their windows, each looked
// up once. Such children follow each other in the sorted order of a slice. The block spans the child offsets
// -Left .. 1 + Right on the first two axes, relative to the children of x and y bit 0, and -Left .. +Right on the
// third, relative to the children; a child (cx, cy) finds its window entry (i, j, k) at ((cx + i) X + cy + j) Z + k.
template <unsigned int Dim, unsigned int Left, unsigned int Right, class Node, class Value> struct SiblingWindows
{
    static_assert(Dim == 3, "the block is laid out for three axes");
    static constexpr unsigned int Width = Left + Right + 1;
    static constexpr unsigned int X = Width + 1, Z = Width;
    static_assert(Left <= 2 && Right <= 2, "the parents' window of radius 1 covers the block");

    const Node *parent = nullptr;
    unsigned int zBit = 0;
    const Value *values[X * X * Z];

    // Fills the block for the children of z bit `z` of the centre of `parentWindow` (3 x 3 x 3, radius 1), with
    // value(node) the value of a field node, or null.
    template <class ParentWindow, class ValueOf>
    void set(const Node *p, unsigned int z, const ParentWindow &parentWindow, const ValueOf &value)
    {
        parent = p, zBit = z;
        const auto floorHalf = [](int r) { return r >= 0 ? r / 2 : -((1 - r) / 2); };
        for (unsigned int x = 0; x < X; x++)
            for (unsigned int y = 0; y < X; y++)
                for (unsigned int k = 0; k < Z; k++)
                {
                    // Child-level offsets relative to the parent's child 0.
                    const int r[Dim] = {int(x) - int(Left), int(y) - int(Left), int(k) - int(Left) + int(z)};
                    unsigned int position = 0, child = 0;
                    for (unsigned int a = 0; a < Dim; a++)
                    {
                        const int half = floorHalf(r[a]);
                        position = position * 3 + static_cast<unsigned int>(half + 1);
                        child |= static_cast<unsigned int>(r[a] - 2 * half) << a;
                    }
                    const Node *neighbor = parentWindow.data[position];
                    const Node *children = neighbor ? neighbor->loadChildren() : nullptr;
                    values[(x * X + y) * Z + k] = children ? value(children + child) : nullptr;
                }
    }
};

// A thread's window of the nodes around a parent, with the parent's interior test, reused while the thread's
// next node has the same parent (siblings follow each other in the sorted order).
template <class Node, class Window> struct ParentWindow
{
    const Node *parent = nullptr;
    Window window;
    bool interior = false;
};
} // namespace ConstraintInternal

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... FieldSigs, unsigned int... FEMDegrees,
          unsigned int... FieldDegrees, unsigned int CDim, class Coefficients>
void _addFEMConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> femSignature,
    ParameterPack::Pack<FieldSigs...> fieldSignature,
    BaseFEMIntegrator::Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<FieldDegrees...>, CDim> &F,
    const Coefficients &coefficients, float *constraints, int maxDepth)
{
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using Integrator =
        BaseFEMIntegrator::Constraint<ParameterPack::Pack<FEMDegrees...>, ParameterPack::Pack<FieldDegrees...>, CDim>;
    using Value = Point<float, CDim>;
    using Key = typename Tree::template NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;
    constexpr unsigned int Degree = Integrator::FEMDegree;
    static_assert(sizeof...(FEMSigs) == Dim && sizeof...(FieldSigs) == Dim, "one signature per axis");
    static_assert(((FEMSignature<FEMSigs>::Degree == Degree) && ...), "the integrator's degree is the signature's");
    static_assert(((FEMSignature<FieldSigs>::Degree == Integrator::ConstraintDegree) && ...),
                  "the integrator's field degree is the field signature's");
    static_assert((Degree == 1 || Degree == 2) && Integrator::ConstraintDegree == 2,
                  "solution degree 1 or 2 against a degree-2 field");

    // Same-depth window of a FEM node (field nodes -2 .. +1 or +2 around it), FEM-parent window of a field node
    // (FEM nodes -1 .. +2 or -2 .. +2 around its parent), field-parent window of a FEM node (field nodes -2 .. +1
    // or -2 .. +2 around its parent).
    constexpr unsigned int SameWidth = Integrator::SameDepthWidth, FemParentWidth = Integrator::ParentChildWidth,
                           FieldParentWidth = Integrator::ChildParentWidth;
    constexpr unsigned int SameLeft = static_cast<unsigned int>(-Integrator::SameDepthStart);
    constexpr unsigned int FemParentLeft = static_cast<unsigned int>(-Integrator::ParentChildStart);
    constexpr unsigned int FieldParentLeft = static_cast<unsigned int>(-Integrator::ChildParentStart);
    // How far from its parent, in the parent's slices, a field node adds into FEM nodes.
    constexpr int FemParentRadius =
        static_cast<int>(std::max(FemParentLeft, FemParentWidth - 1 - FemParentLeft));
    using FieldParentLeftRadii = ParameterPack::Uniform<FieldParentLeft, Dim>;
    using FieldParentRightRadii = ParameterPack::Uniform<FieldParentWidth - 1 - FieldParentLeft, Dim>;
    using SameWindow = StaticWindow<Node *, ParameterPack::Uniform<SameWidth, Dim>>;
    using FemParentWindow = StaticWindow<Node *, ParameterPack::Uniform<FemParentWidth, Dim>>;
    using FieldParentWindow = StaticWindow<Node *, ParameterPack::Uniform<FieldParentWidth, Dim>>;
    // Interior bounds (lo, hi): same-depth on the node, FEM-parent and field-parent on the node's parent.
    constexpr int SameLo = 3, SameHi = Degree == 1 ? 2 : 3;
    constexpr int FemParentLo = Degree == 1 ? 2 : 3, FemParentHi = Degree == 1 ? 2 : 3;
    constexpr int FieldParentLo = 3, FieldParentHi = Degree == 1 ? 2 : 3;

    // The parent-window positions whose functions meet a child's: per axis, from start[b] to end[b] for a child
    // whose coordinate there has low bit b.
    static constexpr unsigned int FemParentStart[2] = {0, 1};
    static constexpr unsigned int FemParentEnd[2] = {Degree == 1 ? 2u : 3u, Degree == 1 ? 3u : 4u};
    using FemParentEntries = ConstraintInternal::WindowEntries<Dim, FemParentWidth>;
    static const FemParentEntries femParentEntries(FemParentStart, FemParentEnd);
    static const auto admitted = []
    {
        std::array<std::array<bool, FemParentWidth>, 2> table{};
        for (unsigned int b = 0; b < 2; b++)
            for (unsigned int w = 0; w < FemParentWidth; w++)
                table[b][w] = FemParentStart[b] <= w && w <= FemParentEnd[b];
        return table;
    }();
    using FemParentLeftRadii = ParameterPack::Uniform<FemParentLeft, Dim>;
    using FemParentRightRadii = ParameterPack::Uniform<FemParentWidth - 1 - FemParentLeft, Dim>;
    // The FEM node's window of the parents whose children reach it: offsets -GatherLeft .. +FemParentLeft.
    constexpr unsigned int GatherLeft = FemParentWidth - 1 - FemParentLeft;
    using GatherLeftRadii = ParameterPack::Uniform<GatherLeft, Dim>;
    using GatherRightRadii = ParameterPack::Uniform<FemParentLeft, Dim>;
    const size_t slabThickness = Tree::_sliceSlabThickness(1, FemParentRadius);
    // Per position w of a parent's window: bit c set when child c meets the function there.
    static const auto admittedChildren = []
    {
        std::array<unsigned char, FemParentWindow::Size> table{};
        for (unsigned int w = 0; w < FemParentWindow::Size; w++)
        {
            const unsigned int position[Dim] = {w / (FemParentWidth * FemParentWidth),
                                                (w / FemParentWidth) % FemParentWidth, w % FemParentWidth};
            for (unsigned int c = 0; c < (1u << Dim); c++)
            {
                bool meets = true;
                for (unsigned int a = 0; a < Dim; a++) meets = meets && admitted[(c >> a) & 1][position[a]];
                if (meets) table[w] |= static_cast<unsigned char>(1u << c);
            }
        }
        return table;
    }();
    using FieldParentEntries = ConstraintInternal::WindowEntries<Dim, FieldParentWidth>;
    static const FieldParentEntries fieldParentEntries = []
    {
        const unsigned int start[2] = {0, 1}, end[2] = {3, Degree == 1 ? 3u : 4u};
        return FieldParentEntries(start, end);
    }();

    tree._setFEMValidityFlags(femSignature);
    tree._setDataFEMValidityFlags(fieldSignature);
    const int D = std::min(maxDepth, tree.maxDepth);
    if (D < 0) return;
    const unsigned int threads = std::max(1u, ThreadPool::ThreadCount);
    const auto valueOf = [&](const Node *node) -> const Value *
    { return ConstraintInternal::FieldValue(coefficients, node); };
    // One key per thread for every pass, set to each pass's depth.
    std::vector<Key> keys(threads);
    using ConstraintInternal::Dot;

    // The coefficients of the field nodes of the depths below D, with the prolongation of all coarser ones added:
    // the coarser field nodes' terms (pass 2) take them from the depth just above each FEM node.
    std::vector<Value> coarserCoefficients(D > 0 ? static_cast<size_t>(tree._sNodesEnd(D - 1)) : 0);
    if (D > 0)
    {
        for (int d = D - 1; d >= 0; d--)
            ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(d)), static_cast<size_t>(tree._sNodesEnd(d)),
                                    [&](unsigned int, size_t i)
                                    {
                                        const Node *node = tree.sortedNodes.treeNodes[i];
                                        if (!node) return;
                                        if (const Value *v = valueOf(node)) coarserCoefficients[i] += *v;
                                    });
        for (int d = 1; d < D; d++)
            _upSample(tree, femSignature, F.femRestrictionProlongation(), d,
                      static_cast<const Value *>(coarserCoefficients.data() + tree._sNodesBegin(d - 1)),
                      coarserCoefficients.data() + tree._sNodesBegin(d));
    }
    // A thread's field-parent window, with the coarser coefficients of its field nodes (null where a node gives no
    // term).
    struct FieldCache : ConstraintInternal::ParentWindow<Node, FieldParentWindow>
    {
        const Value *coefficients[FieldParentWindow::Size];
    };
    std::vector<FieldCache> fieldParents(threads);

    // Pass 1: same-depth field nodes, finer field nodes gathered at their FEM parents and restricted, and (pass 2)
    // coarser field nodes, each node's terms added in that order.
    {
        std::vector<float> coarserConstraints(D > 0 ? static_cast<size_t>(tree._sNodesEnd(D - 1)) : 0, 0.f);
        // Per node of the depth above the pass's: bit c set when child c gives terms, that is, it is active, has
        // DataFemValidFlag and a field value other than 0.
        const auto childMask = [&](const Node *parent)
        {
            const Node *children = parent ? parent->loadChildren() : nullptr;
            unsigned int mask = 0;
            if (children)
                for (unsigned int c = 0; c < (1u << Dim); c++)
                {
                    if (!ConstraintInternal::HasFlag(children + c, FEMTreeNodeData::DataFemValidFlag)) continue;
                    const Value *v = valueOf(children + c);
                    if (v && ConstraintInternal::IsNonZero(*v)) mask |= 1u << c;
                }
            return static_cast<unsigned char>(mask);
        };
        std::vector<unsigned char> childMasks;
        // Per thread, the nodes of the pass's depth reached from their parents.
        std::vector<size_t> childCounts(threads);
        using Siblings = ConstraintInternal::SiblingWindows<Dim, SameLeft, SameWidth - 1 - SameLeft, Node, Value>;
        std::vector<Siblings> siblings(threads);
        // The value of a field node that gives same-depth terms: active, DataFemValidFlag, with a field value.
        const auto fieldValue = [&](const Node *field) -> const Value *
        { return ConstraintInternal::HasFlag(field, FEMTreeNodeData::DataFemValidFlag) ? valueOf(field) : nullptr; };
        for (int d = D; d >= 0; d--)
        {
            typename Integrator::CCStencil sameStencil;
            typename Integrator::PCStencils parentStencils;
            F.depth = d;
            F.init();
            F._setCenterStencil(sameStencil);
            if (d > 0) F.template setStencils<true>(parentStencils);
            Value sameStencilF[SameWindow::Size], parentStencilsF[1u << Dim][FemParentWindow::Size];
            ConstraintInternal::RoundStencil<CDim>(sameStencil, SameWindow::Size, sameStencilF);
            if (d > 0)
                for (unsigned int c = 0; c < (1u << Dim); c++)
                    ConstraintInternal::RoundStencil<CDim>(parentStencils[c], FemParentWindow::Size,
                                                           parentStencilsF[c]);
            typename Integrator::CPStencils childStencils;
            Value childStencilsF[FieldParentEntries::ChildCount][FieldParentWindow::Size];
            if (d > 0)
            {
                F.template setStencils<false>(childStencils);
                for (unsigned int c = 0; c < FieldParentEntries::ChildCount; c++)
                    ConstraintInternal::RoundStencil<CDim>(childStencils[c], FieldParentWindow::Size,
                                                           childStencilsF[c]);
            }
            for (Key &key : keys) key.set(d + tree.depthOffset);
            for (Siblings &block : siblings) block.parent = nullptr;
            for (FieldCache &cache : fieldParents) cache.parent = nullptr;

            // The terms of the coarser field nodes into a node of depth d > 0 with FemValidFlag, from the coefficients
            // of the depth above.
            const auto coarserFieldTerms = [&](unsigned int thread, const Node *node, const int nodeOff[Dim])
            {
                const Node *parent = node->parent();
                FieldCache &cache = fieldParents[thread];
                if (cache.parent != parent)
                {
                    keys[thread].getNeighbors(FieldParentLeftRadii(), FieldParentRightRadii(), parent, cache.window);
                    int parentDepth, parentOff[Dim];
                    tree._localDepthAndOffset(parent, parentDepth, parentOff);
                    cache.interior =
                        ConstraintInternal::IsInterior<Dim>(parentDepth, parentOff, FieldParentLo, FieldParentHi);
                    for (size_t w = 0; w < FieldParentWindow::Size; w++)
                    {
                        const Node *field = cache.window.data[w];
                        cache.coefficients[w] = ConstraintInternal::HasFlag(field, FEMTreeNodeData::DataFemValidFlag)
                                                    ? &coarserCoefficients[field->nodeData.nodeIndex]
                                                    : nullptr;
                    }
                    cache.parent = parent;
                }
                int off[Dim];
                const unsigned int c = node->childNumber();
                float sum = 0.f;
                for (uint32_t e = 0; e < fieldParentEntries.count[c]; e++)
                {
                    const uint32_t w = fieldParentEntries.entries[c][e];
                    const Value *v = cache.coefficients[w];
                    if (!v) continue;
                    if (cache.interior)
                        sum += Dot(childStencilsF[c][w], *v);
                    else
                    {
                        int fieldDepth;
                        tree._localDepthAndOffset(cache.window.data[w], fieldDepth, off);
                        sum += Dot(F.childParentIntegral(nodeOff, off), *v);
                    }
                }
                return sum;
            };

            // Same-depth terms of the node at sorted position i: it writes only its own entry, so the nodes of the
            // depth may be taken in any order and split in any way.
            const auto sameDepthTerms = [&](unsigned int thread, size_t i)
            {
                const Node *node = tree.sortedNodes.treeNodes[i];
                // Only this task writes entry i: the sum is kept in a register and stored once.
                float sum = constraints[i];
                if (d < D) sum += coarserConstraints[i];
                if (!node)
                {
                    constraints[i] = sum;
                    return;
                }
                int nodeDepth, nodeOff[Dim];
                tree._localDepthAndOffset(node, nodeDepth, nodeOff);

                if (ConstraintInternal::HasFlag(node, FEMTreeNodeData::FemValidFlag))
                {
                    const unsigned int c = node->childNumber();
                    const Node *parent = node->parent();
                    Siblings &block = siblings[thread];
                    if (block.parent != parent || block.zBit != (c >> 2))
                        block.set(parent, c >> 2, keys[thread].getNeighbors(parent), fieldValue);
                    const bool interior = ConstraintInternal::IsInterior<Dim>(nodeDepth, nodeOff, SameLo, SameHi);
                    const unsigned int cx = c & 1, cy = (c >> 1) & 1;
                    int off[Dim];
                    size_t w = 0;
                    for (unsigned int x = 0; x < SameWidth; x++)
                        for (unsigned int y = 0; y < SameWidth; y++)
                        {
                            const Value *const *row = block.values + ((cx + x) * Siblings::X + cy + y) * Siblings::Z;
                            for (unsigned int z = 0; z < SameWidth; z++, w++)
                            {
                                const Value *v = row[z];
                                if (!v) continue;
                                if (interior)
                                    sum += Dot(sameStencilF[w], *v);
                                else
                                {
                                    off[0] = nodeOff[0] + int(x) - int(SameLeft);
                                    off[1] = nodeOff[1] + int(y) - int(SameLeft);
                                    off[2] = nodeOff[2] + int(z) - int(SameLeft);
                                    sum += Dot(F.sameDepthIntegral(nodeOff, off), *v);
                                }
                            }
                        }
                }
                if (d > 0 && ConstraintInternal::HasFlag(node, FEMTreeNodeData::FemValidFlag))
                    sum += coarserFieldTerms(thread, node, nodeOff);
                constraints[i] = sum;
            };
            const bool serial = ParallelRanges::Serial();
            if (d == 0 || serial)
                ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(d)),
                                        static_cast<size_t>(tree._sNodesEnd(d)), sameDepthTerms);
            if (d == 0) continue;

            // The finer field nodes' terms into the FEM nodes around their parents, in the order of the slabs of
            // z-slices of _sliceSlabs(d, 1, FemParentRadius): the even slabs, then the odd ones, each in sorted
            // order. With threads, each FEM node Q of depth d - 1 gathers the same terms in that order, which
            // balances the work between the threads (the slabs of a thin surface are few and unequal) at the cost
            // of looking at every child around Q; on one thread the walk over the fine nodes does less work. With
            // threads, the same-depth terms of depth d are formed in the gather's loop, each node's right after its
            // parent's gather, which has just read the nodes around it.
            if (serial)
            {
                using ParentCache = ConstraintInternal::ParentWindow<Node, FemParentWindow>;
                ParentCache cache;
                tree._forSliceSlabs(
                    d, 1, FemParentRadius,
                    [&](unsigned int thread, size_t i)
                    {
                        const Node *node = tree.sortedNodes.treeNodes[i];
                        if (!ConstraintInternal::HasFlag(node, FEMTreeNodeData::DataFemValidFlag)) return;
                        const Value *v = valueOf(node);
                        if (!v || !ConstraintInternal::IsNonZero(*v)) return;
                        int nodeDepth, nodeOff[Dim];
                        tree._localDepthAndOffset(node, nodeDepth, nodeOff);
                        const Node *parent = node->parent();
                        if (cache.parent != parent)
                        {
                            keys[thread].getNeighbors(FemParentLeftRadii(), FemParentRightRadii(), parent,
                                                      cache.window);
                            int parentDepth, parentOff[Dim];
                            tree._localDepthAndOffset(parent, parentDepth, parentOff);
                            cache.interior =
                                ConstraintInternal::IsInterior<Dim>(parentDepth, parentOff, FemParentLo, FemParentHi);
                            cache.parent = parent;
                        }
                        const unsigned int c = node->childNumber();
                        int off[Dim];
                        for (uint32_t e = 0; e < femParentEntries.count[c]; e++)
                        {
                            const uint32_t w = femParentEntries.entries[c][e];
                            const Node *fem = cache.window.data[w];
                            // Ghost nodes have no index to add to.
                            if (!IsActiveNode(fem)) continue;
                            float dot;
                            if (cache.interior)
                                dot = Dot(parentStencilsF[c][w], *v);
                            else
                            {
                                int femDepth;
                                tree._localDepthAndOffset(fem, femDepth, off);
                                dot = Dot(F.parentChildIntegral(off, nodeOff), *v);
                            }
                            coarserConstraints[fem->nodeData.nodeIndex] += dot;
                        }
                    });
            }
            else
            {
                const size_t parentBegin = static_cast<size_t>(tree._sNodesBegin(d - 1));
                const size_t parentEnd = static_cast<size_t>(tree._sNodesEnd(d - 1));
                childMasks.resize(std::max(childMasks.size(), parentEnd - parentBegin));
                ParallelRanges::ForEach(parentBegin, parentEnd, [&](unsigned int, size_t i)
                                        { childMasks[i - parentBegin] = childMask(tree.sortedNodes.treeNodes[i]); });
                // The terms of the finer field nodes into the FEM node Q at sorted position i.
                const auto gatherTerms = [&](unsigned int thread, size_t i, const Node *fem)
                {
                    // Ghost nodes have no index to add to.
                    if (!IsActiveNode(fem)) return;
                    FemParentWindow window;
                    keys[thread].getNeighbors(GatherLeftRadii(), GatherRightRadii(), fem, window);

                    // Per z-layer of the window, the parents with children that give Q terms, in sorted order (all
                    // lie in one slice, where the order of their children of one z bit follows theirs), with the
                    // position of Q in their window and those children.
                    struct Parent
                    {
                        const Node *node, *children;
                        unsigned int w, mask;
                        bool interior;
                    };
                    Parent layers[FemParentWidth][FemParentWidth * FemParentWidth];
                    unsigned int layerSizes[FemParentWidth];
                    bool any = false;
                    for (unsigned int z = 0; z < FemParentWidth; z++)
                    {
                        unsigned int n = 0;
                        for (unsigned int xy = 0; xy < FemParentWidth * FemParentWidth; xy++)
                        {
                            const unsigned int position = xy * FemParentWidth + z;
                            const Node *parent = window.data[position];
                            if (!parent) continue;
                            // The window from the parents' side: Q sits at the mirrored position.
                            const unsigned int w = static_cast<unsigned int>(FemParentWindow::Size - 1) - position;
                            const unsigned int children =
                                admittedChildren[w] &
                                (IsActiveNode(parent) ? childMasks[parent->nodeData.nodeIndex - parentBegin]
                                                      : childMask(parent));
                            if (!children) continue;
                            unsigned int k = n++;
                            for (; k > 0 && layers[z][k - 1].node->nodeData.nodeIndex > parent->nodeData.nodeIndex; k--)
                                layers[z][k] = layers[z][k - 1];
                            int parentDepth, parentOff[Dim];
                            tree._localDepthAndOffset(parent, parentDepth, parentOff);
                            layers[z][k] = Parent{
                                parent, parent->loadChildren(), w, children,
                                ConstraintInternal::IsInterior<Dim>(parentDepth, parentOff, FemParentLo, FemParentHi)};
                        }
                        layerSizes[z] = n;
                        any = any || n;
                    }
                    if (!any)
                    {
                        coarserConstraints[i] = 0.f;
                        return;
                    }

                    int femDepth, femOff[Dim], femGlobalDepth, femGlobalOff[Dim];
                    tree._localDepthAndOffset(fem, femDepth, femOff);
                    fem->depthAndOffset(femGlobalDepth, femGlobalOff);
                    float sum = 0.f;
                    for (size_t parity = 0; parity < 2; parity++)
                        for (unsigned int z = 0; z < FemParentWidth; z++)
                            for (unsigned int cz = 0; cz < 2; cz++)
                            {
                                // The global z-slice of these children at depth d.
                                const long long slice =
                                    2 * (static_cast<long long>(femGlobalOff[2]) + z - GatherLeft) + cz;
                                if (slice < 0 || static_cast<size_t>(slice) / slabThickness % 2 != parity) continue;
                                for (unsigned int k = 0; k < layerSizes[z]; k++)
                                {
                                    const Parent &entry = layers[z][k];
                                    unsigned int children = entry.mask & (cz ? 0xF0u : 0x0Fu);
                                    if (!children) continue;
                                    const Node *nodes = entry.children;
                                    const bool interior = entry.interior;
                                    // Children in child order: their order in the slice.
                                    for (unsigned int c = 0; children; c++, children >>= 1)
                                    {
                                        if (!(children & 1)) continue;
                                        const Value &v = *valueOf(nodes + c);
                                        if (interior)
                                            sum += Dot(parentStencilsF[c][entry.w], v);
                                        else
                                        {
                                            int nodeDepth, nodeOff[Dim];
                                            tree._localDepthAndOffset(nodes + c, nodeDepth, nodeOff);
                                            sum += Dot(F.parentChildIntegral(femOff, nodeOff), v);
                                        }
                                    }
                                }
                            }
                    coarserConstraints[i] = sum;
                };
                // Each FEM node Q gathers its terms, then its children (the nodes of depth d, each the child of one
                // listed node of depth d - 1) take their same-depth terms while the nodes around Q are in the cache.
                for (size_t &count : childCounts) count = 0;
                ParallelRanges::For(parentBegin, parentEnd,
                                    [&](unsigned int thread, size_t first, size_t last)
                                    {
                                        size_t count = 0;
                                        for (size_t i = first; i < last; i++)
                                        {
                                            const Node *fem = tree.sortedNodes.treeNodes[i];
                                            gatherTerms(thread, i, fem);
                                            const Node *children = fem->loadChildren();
                                            if (!children || fem->nodeData.getGhostFlag()) continue;
                                            for (unsigned int c = 0; c < (1u << Dim); c++)
                                                sameDepthTerms(thread,
                                                               static_cast<size_t>(children[c].nodeData.nodeIndex));
                                            count += 1u << Dim;
                                        }
                                        childCounts[thread] += count;
                                    });
                // A node of depth d whose parent is not listed (not active) was not reached from its parent.
                size_t reached = 0;
                for (size_t count : childCounts) reached += count;
                if (reached != static_cast<size_t>(tree._sNodesSize(d)))
                    ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(d)),
                                            static_cast<size_t>(tree._sNodesEnd(d)),
                                            [&](unsigned int thread, size_t i)
                                            {
                                                const Node *node = tree.sortedNodes.treeNodes[i];
                                                if (!node || !IsActiveNode(node->parent())) sameDepthTerms(thread, i);
                                            });
            }

            if (d > 0 && d < D)
                _downSample(tree, femSignature, F.femRestrictionProlongation(), d,
                            coarserConstraints.data() + tree._sNodesBegin(d),
                            coarserConstraints.data() + tree._sNodesBegin(d - 1));
        }
    }
    // Leave F prepared for the deepest depth, as the coarser field nodes' terms used it last.
    if (D > 0)
    {
        F.depth = D;
        F.init();
    }

    // Pass 3: nodes whose support touches a Dirichlet cell are pinned.
    ParallelRanges::ForEach(static_cast<size_t>(tree._sNodesBegin(0)),
                            static_cast<size_t>(tree._sNodesEnd(tree.maxDepth)),
                            [&](unsigned int, size_t i)
                            {
                                const Node *node = tree.sortedNodes.treeNodes[i];
                                if (ConstraintInternal::HasFlag(node, FEMTreeNodeData::FemValidFlag) &&
                                    (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag))
                                    constraints[i] = 0.f * constraints[i];
                            });
}

template <unsigned int Dim, class Real, typename T, unsigned int... FEMSigs, typename InterpolationInfo>
void _addInterpolationConstraints(const FEMTree<Dim, Real> &tree,
                                  DenseNodeData<T, ParameterPack::Pack<FEMSigs...>> &constraints, int maxDepth,
                                  const InterpolationInfo *interpolationInfo)
{
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    constexpr unsigned int Degree = FEMSignature<ParameterPack::Pack<FEMSigs...>::Values[0]>::Degree;
    static_assert(sizeof...(FEMSigs) == Dim, "one signature per axis");
    static_assert(Degree == 1 || Degree == 2, "interpolation constraints exist for degrees 1 and 2");
    using Evaluator = FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Uniform<0, Dim>>;
    using State = FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<FEMSigs...>, ParameterPack::Uniform<0, Dim>>;
    // The functions covering a holder's cell: offsets 0 .. +1 (degree 1) or -1 .. +1 (degree 2) around it.
    using LeftRadii = ParameterPack::Uniform<Degree == 2 ? 1 : 0, Dim>;
    using RightRadii = ParameterPack::Uniform<1, Dim>;
    using Key = typename Tree::template NeighborKey<LeftRadii, RightRadii>;
    using Window = StaticWindow<Node *, ParameterPack::Uniform<Degree + 1, Dim>>;

    tree._setFEMValidityFlags(ParameterPack::Pack<FEMSigs...>());
    const int D = std::min(maxDepth, tree.maxDepth);
    if (D < 0) return;
    const Evaluator evaluator(D);
    const unsigned int zero[Dim] = {};

    for (int d = 0; d <= D; d++)
    {
        std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
        for (Key &key : keys) key.set(d + tree.depthOffset);
        // A holder adds into the nodes around it: by slabs, so that each constraint receives its terms in an order
        // fixed by the tree.
        tree._forSliceSlabs(
            d, 0, 1,
            [&](unsigned int thread, size_t i)
            {
                const Node *holder = tree.sortedNodes.treeNodes[i];
                if (!IsActiveNode(holder) || !(holder->nodeData.flags & FEMTreeNodeData::InSpaceFlag)) return;
                // Most nodes hold no sample: their windows are not needed.
                size_t begin, end;
                interpolationInfo->sampleRange(holder, begin, end);
                if (begin >= end) return;
                Window window;
                keys[thread].getNeighbors(LeftRadii(), RightRadii(), holder, window);
                int holderDepth, holderOff[Dim];
                tree._localDepthAndOffset(holder, holderDepth, holderOff);
                for (size_t s = begin; s < end; s++)
                {
                    const auto &sample = interpolationInfo->sample(s);
                    State state;
                    evaluator.setEvaluationState(Point<double, Dim>(sample.position), holderDepth, holderOff, state);
                    for (size_t w = 0; w < Window::Size; w++)
                    {
                        const Node *node = window.data[w];
                        if (!ConstraintInternal::HasFlag(node, FEMTreeNodeData::FemValidFlag) ||
                            (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag))
                            continue;
                        int nodeDepth, nodeOff[Dim];
                        tree._localDepthAndOffset(node, nodeDepth, nodeOff);
                        const T value = static_cast<T>(state.value(nodeOff, zero)) * sample.dualValue;
                        constraints[node->nodeData.nodeIndex] += value;
                    }
                }
            });
    }
}
} // namespace FEMTreeSystem
} // namespace Velmora
