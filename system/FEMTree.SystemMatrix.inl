// Bodies of the system matrix (FEMTree.SystemMatrix.h).
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSystem
{
namespace MatrixInternal
{
// Active and carrying FemValidFlag.
template <class Node> bool IsValidColumn(const Node *node)
{
    return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag) != 0;
}

// Whether a row of local depth d with local offsets o lies far enough from the border for the stencil of the
// centre of the depth: 2 <= o <= 2^d - 2 (degree 1) or 3 <= o <= 2^d - 4 (degree 2) on every axis.
template <unsigned int Degree, unsigned int Dim> bool IsInteriorRow(int d, const int o[Dim])
{
    if (d < 0) return false;
    const int res = 1 << d;
    const int low = Degree == 1 ? 2 : 3, high = Degree == 1 ? res - 2 : res - 4;
    for (unsigned int a = 0; a < Dim; a++)
        if (o[a] < low || o[a] > high) return false;
    return true;
}

// _addInterpolationToMatrixRow, calling visit(sample, state) for every sample it uses once the value-only state of
// the row's evaluator is set at the sample, in the order the samples are used: a caller that needs other values of
// the row function at the same samples reads them from the state instead of setting it again.
template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Ds, typename InterpolationInfo,
          class Visit>
void AddInterpolationToMatrixRow(
    const FEMTree<Dim, Real> &tree,
    const MatrixRowWindow<Dim, FEMSignature<ParameterPack::Pack<FEMSigs...>::Values[0]>::Degree> &window,
    float *pointValues,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Ds...>> &evaluator,
    const InterpolationInfo *interpolationInfo, const Visit &visit)
{
    static_assert(Dim == 3, "the screening rows share the first two axes' products along the third");
    using Node = typename FEMTree<Dim, Real>::FEMTreeNode;
    using Window = MatrixRowWindow<Dim, FEMSignature<ParameterPack::Pack<FEMSigs...>::Values[0]>::Degree>;
    using State = FEMIntegrator::PointEvaluatorState<ParameterPack::Pack<FEMSigs...>, ParameterPack::Uniform<0, Dim>>;
    constexpr int Degree = static_cast<int>(State::Degree);
    constexpr int W = 2 * Degree + 1, R = Degree;
    // Support cells of the row function: window positions 0, 1 (degree 1) or 1, 2, 3 (degree 2); the functions
    // covering a cell at position h: positions h .. h + 1 (degree 1) or h - 1 .. h + 1 (degree 2).
    constexpr int HolderStart = Degree == 1 ? 0 : 1, ColumnStart = State::WindowStart;
    constexpr int Span = Degree + 1;
    if (!interpolationInfo) return;

    const Node *node = window.data[Window::Size / 2];
    int d, o[Dim];
    tree._localDepthAndOffset(node, d, o);
    const unsigned int zero[Dim] = {};
    State state;

    for (int hx = HolderStart; hx < HolderStart + Span; hx++)
        for (int hy = HolderStart; hy < HolderStart + Span; hy++)
            for (int hz = HolderStart; hz < HolderStart + Span; hz++)
            {
                const Node *holder = window.data[(hx * W + hy) * W + hz];
                if (!IsActiveNode(holder) || !(holder->nodeData.flags & FEMTreeNodeData::InSpaceFlag)) continue;
                const int cell[Dim] = {o[0] + hx - R, o[1] + hy - R, o[2] + hz - R};
                size_t begin, end;
                interpolationInfo->sampleRange(holder, begin, end);
                for (size_t i = begin; i < end; i++)
                {
                    const auto &sample = interpolationInfo->sample(i);
                    evaluator.setEvaluationState(Point<double, Dim>(sample.position), d, cell, state);
                    visit(sample, static_cast<const State &>(state));
                    const double phi = state.value(o, zero);
                    const double F = static_cast<double>(sample.weight) *
                                     static_cast<double>(interpolationInfo->systemValue(i, static_cast<float>(phi)));
                    const double weight = static_cast<double>(static_cast<float>(F));
                    for (int kx = 0; kx < Span; kx++)
                        for (int ky = 0; ky < Span; ky++)
                        {
                            const int x = hx + ColumnStart + kx, y = hy + ColumnStart + ky;
                            const int column[Dim] = {o[0] + x - R, o[1] + y - R, 0};
                            const double c = state.valueXY(column, zero);
                            const float t = static_cast<float>(c * weight);
                            for (int kz = 0; kz < Span; kz++)
                            {
                                const int z = hz + ColumnStart + kz;
                                const int w = (x * W + y) * W + z;
                                if (!MatrixInternal::IsValidColumn(window.data[w])) continue;
                                pointValues[w] += static_cast<float>(static_cast<double>(t) * state.values[2][kz][0]);
                            }
                        }
                }
            }
}
} // namespace MatrixInternal

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Ds, typename InterpolationInfo>
void _addInterpolationToMatrixRow(
    const FEMTree<Dim, Real> &tree,
    const MatrixRowWindow<Dim, FEMSignature<ParameterPack::Pack<FEMSigs...>::Values[0]>::Degree> &window,
    float *pointValues,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Ds...>> &evaluator,
    const InterpolationInfo *interpolationInfo)
{
    MatrixInternal::AddInterpolationToMatrixRow(tree, window, pointValues, evaluator, interpolationInfo,
                                                [](const auto &, const auto &) {});
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Ds, unsigned int... Degrees,
          typename InterpolationInfo>
void _assembleMatrixRow(
    const FEMTree<Dim, Real> &tree, const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
    const MatrixRowWindow<Dim, BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::Degree> &window, size_t row,
    SparseMatrix<Real, int, 0> &matrix, int begin,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::CCStencil &stencil,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Ds...>> &evaluator,
    const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    using Node = typename FEMTree<Dim, Real>::FEMTreeNode;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    using Window = MatrixRowWindow<Dim, System::Degree>;
    using Entry = MatrixEntry<Real, int>;
    constexpr int Degree = static_cast<int>(System::Degree);
    constexpr int W = 2 * Degree + 1, R = Degree;
    constexpr int Size = static_cast<int>(Window::Size), Center = Size / 2;

    const Node *node = window.data[Center];
    if (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag)
    {
        matrix.setRowSize(row, 0);
        return;
    }
    int d, o[Dim];
    tree._localDepthAndOffset(node, d, o);
    const bool interior = MatrixInternal::IsInteriorRow<System::Degree, Dim>(d, o);

    float pointValues[Size] = {};
    _addInterpolationToMatrixRow(tree, window, pointValues, evaluator, std::get<0>(interpolationInfo));

    Entry entries[Size];
    int count = 0;
    const auto value = [&](int w, const int neighbor[Dim]) -> Real
    {
        if (interior) return static_cast<Real>(static_cast<double>(pointValues[w]) + stencil[w]);
        return static_cast<float>(F.sameDepthIntegral(neighbor, o)) + pointValues[w];
    };
    entries[count++] = Entry{node->nodeData.nodeIndex - begin, value(Center, o)};
    for (int w = 0; w < Size; w++)
    {
        if (w == Center) continue;
        const Node *neighbor = window.data[w];
        if (!MatrixInternal::IsValidColumn(neighbor) ||
            (neighbor->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag))
            continue;
        const int offsets[Dim] = {o[0] + w / (W * W) - R, o[1] + (w / W) % W - R, o[2] + w % W - R};
        entries[count++] = Entry{neighbor->nodeData.nodeIndex - begin, value(w, offsets)};
    }
    matrix.setRowSize(row, static_cast<size_t>(count));
    std::copy(entries, entries + count, matrix[row]);
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, typename InterpolationInfo>
SparseMatrix<Real, int, 0> systemMatrix(const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...> signature,
                                        BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F, int depth,
                                        const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    using Tree = FEMTree<Dim, Real>;
    using Node = typename Tree::FEMTreeNode;
    using System = BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>;
    constexpr unsigned int Degree = System::Degree;
    static_assert(sizeof...(FEMSigs) == Dim && sizeof...(Degrees) == Dim, "one signature and degree per axis");
    static_assert(((FEMSignature<FEMSigs>::Degree == Degree) && ...), "the integrator's degree is the signature's");
    static_assert(Degree == 1 || Degree == 2, "system matrices exist for degrees 1 and 2");
    using Evaluator =
        FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Uniform<Degree, Dim>>;
    using Key = typename Tree::template NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;
    using Window = MatrixRowWindow<Dim, Degree>;

    tree._setFEMValidityFlags(signature);
    if (depth < 0 || depth > tree.maxDepth)
        VELMORA_THROW("System depth out of bounds: 0 <= ", depth, " <= ", tree.maxDepth);

    SparseMatrix<Real, int, 0> matrix;
    F.depth = depth;
    F.init();
    const Evaluator evaluator(depth);
    typename System::CCStencil stencil;
    F._setCenterStencil(stencil);

    const int begin = tree._sNodesBegin(depth), end = tree._sNodesEnd(depth);
    matrix.resize(static_cast<size_t>(end - begin));
    std::vector<Key> keys(std::max(1u, ThreadPool::ThreadCount));
    for (Key &key : keys) key.set(depth + tree.depthOffset);

    ParallelRanges::ForEach(static_cast<size_t>(begin), static_cast<size_t>(end),
                            [&](unsigned int thread, size_t i)
                            {
                                const Node *node = tree.sortedNodes.treeNodes[i];
                                if (!MatrixInternal::IsValidColumn(node)) return;
                                Window window;
                                if constexpr (Degree == 1)
                                    keys[thread].getNeighbors(node, window);
                                else
                                    keys[thread].getNeighbors(ParameterPack::Uniform<2, Dim>(),
                                                              ParameterPack::Uniform<2, Dim>(), node, window);
                                _assembleMatrixRow(tree, F, window, i - static_cast<size_t>(begin), matrix, begin,
                                                   stencil, evaluator, interpolationInfo);
                            });
    return matrix;
}
} // namespace FEMTreeSystem
} // namespace Velmora
