// Bodies of the slice matrices and prolonged constraints; included at the end of SliceMatrix.h.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "system/FEMTree.System.h"
#include "system/FEMTree.SystemMatrix.h"
#include "tree/StaticWindow.h"

#include <algorithm>
#include <vector>

namespace Velmora
{
namespace FEMTreeSolver
{
template <unsigned int Degree> const ParentOverlapTable<Degree> &ParentOverlapTable<Degree>::Get()
{
    static const ParentOverlapTable table = []
    {
        ParentOverlapTable t;
        constexpr int r = static_cast<int>(Degree);
        // Per child bit, the first and last offset of the overlapping parents, relative to the parent.
        const int first[2] = {-r, -r + 1}, last[2] = {1, r};
        for (unsigned int c = 0; c < 8; c++)
        {
            t.count[c] = 0;
            for (int x = -r; x <= r; x++)
                for (int y = -r; y <= r; y++)
                    for (int z = -r; z <= r; z++)
                    {
                        const int rel[3] = {x, y, z};
                        bool overlaps = true;
                        for (unsigned int a = 0; a < 3; a++)
                        {
                            const unsigned int bit = (c >> a) & 1;
                            if (rel[a] < first[bit] || rel[a] > last[bit]) overlaps = false;
                        }
                        if (overlaps)
                            t.entries[c][t.count[c]++] = static_cast<uint32_t>(
                                ((x + r) * static_cast<int>(Width) + (y + r)) * static_cast<int>(Width) + (z + r));
                    }
        }
        return t;
    }();
    return table;
}

namespace SliceInternal
{
// A node that may hold a column of another row: active, FEM-valid and not Dirichlet-supported.
template <class Node> bool IsValidColumnNode(const Node *node)
{
    return IsValidFEMNode(node) && !(node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag);
}

// The prolonged constraint of a node of local depth >= 1: `samplePart`, the screening part over the samples of the
// node's support cells (the value of the node's function at each sample times the sample's dual value, the weighted
// prolonged value), plus the parent-child integrals of the node with the overlapping valid nodes of the depth above
// weighted by their prolonged solution.
template <unsigned int Degree, unsigned int Dim, class Real, class System, class Window>
float ConstraintFromProlongedSolution(const FEMTree<Dim, Real> &tree, const System &F, const Window &parentWindow,
                                      const typename FEMTree<Dim, Real>::FEMTreeNode *node, const int off[Dim],
                                      const float *prolongedSolution, const typename System::PCWindow &pcStencil,
                                      float samplePart)
{
    const bool parentInterior = IsStencilInterior<Degree>(tree, node->parent());
    const ParentOverlapTable<Degree> &table = ParentOverlapTable<Degree>::Get();
    const unsigned int c = node->childNumber();
    float s = 0.f;
    int parentDepth, parentOff[Dim];
    for (uint32_t e = 0; e < table.count[c]; e++)
    {
        const uint32_t k = table.entries[c][e];
        const auto *m = parentWindow.data[k];
        if (!IsValidFEMNode(m)) continue;
        const float coefficient = prolongedSolution[m->nodeData.nodeIndex];
        if (parentInterior)
            s += static_cast<float>(pcStencil[k]) * coefficient;
        else
        {
            tree._localDepthAndOffset(m, parentDepth, parentOff);
            s += static_cast<float>(F.parentChildIntegral(parentOff, off)) * coefficient;
        }
    }
    return samplePart + s;
}

// Writes the row of the valid node at the centre of `nodeWindow` (local depth `nodeDepth`, offsets `off`) to
// `entries` (room for a full window), sets `count` to its length (0 for a Dirichlet-supported node) and returns
// the node's prolonged constraint.
template <unsigned int Degree, unsigned int Dim, class Real, class System, class Window, class Evaluator,
          class InterpolationInfo>
float AssembleSliceRowAndProlongedConstraint(const FEMTree<Dim, Real> &tree, const System &F,
                                             const Window &parentWindow, const Window &nodeWindow, int nodeDepth,
                                             const int off[Dim], MatrixEntry<float, int> *entries, size_t &count, int nBegin,
                                             const typename System::PCStencils &pcStencils,
                                             const typename System::CCStencil &ccStencil, const Evaluator &evaluator,
                                             const float *prolongedSolution, InterpolationInfo *info)
{
    constexpr int W = 2 * static_cast<int>(Degree) + 1, r = static_cast<int>(Degree);
    constexpr int N = W * W * W, centre = N / 2;
    const auto *node = nodeWindow.data[centre];
    count = 0;
    if (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag) return 0.f;

    // The screening term of the row and the screening part of the prolonged constraint visit the same samples
    // (those of the node's support cells, in the same order): each sample's evaluation state serves both.
    const bool prolonged = nodeDepth > 0 && prolongedSolution;
    float samplePart = 0.f;
    float point[N] = {};
    FEMTreeSystem::MatrixInternal::AddInterpolationToMatrixRow(
        tree, nodeWindow, point, evaluator, static_cast<const InterpolationInfo *>(info),
        [&](const auto &sample, const auto &state)
        {
            static const unsigned int orders[Dim] = {};
            if (prolonged) samplePart += static_cast<float>(state.value(off, orders)) * sample.dualValue;
        });
    const float p = prolonged
                        ? ConstraintFromProlongedSolution<Degree>(tree, F, parentWindow, node, off, prolongedSolution,
                                                                  pcStencils[node->childNumber()], samplePart)
                        : 0.f;
    const bool interior = IsStencilInterior<Degree>(tree, node);

    const int row = node->nodeData.nodeIndex - nBegin;
    if (interior)
    {
        entries[count++] = {row, static_cast<float>(static_cast<double>(point[centre]) + ccStencil[centre])};
        for (int k = 0; k < N; k++)
        {
            const auto *m = nodeWindow.data[k];
            if (k == centre || !IsValidColumnNode(m)) continue;
            entries[count++] = {m->nodeData.nodeIndex - nBegin,
                                static_cast<float>(static_cast<double>(point[k]) + ccStencil[k])};
        }
    }
    else
    {
        entries[count++] = {row, static_cast<float>(F.sameDepthIntegral(off, off)) + point[centre]};
        int q[Dim];
        for (int x = 0; x < W; x++)
            for (int y = 0; y < W; y++)
                for (int z = 0; z < W; z++)
                {
                    const int k = (x * W + y) * W + z;
                    const auto *m = nodeWindow.data[k];
                    if (m == node || !IsValidColumnNode(m)) continue;
                    q[0] = off[0] + x - r, q[1] = off[1] + y - r, q[2] = off[2] + z - r;
                    entries[count++] = {m->nodeData.nodeIndex - nBegin,
                                        static_cast<float>(F.sameDepthIntegral(q, off)) + point[k]};
                }
    }
    return p;
}
} // namespace SliceInternal

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>,
                  InterpolationInfo>::SliceRowAssembler(const Tree &tree, const System &F, const Evaluator &evaluator,
                                                        int depth, const float *prolongedSolution,
                                                        const CCStencil &ccStencil, const PCStencils &pcStencils,
                                                        const std::tuple<InterpolationInfo *> &interpolationInfo)
    : _tree(tree), _F(F), _evaluator(evaluator), _prolongedSolution(prolongedSolution), _ccStencil(ccStencil),
      _pcStencils(pcStencils), _info(std::get<0>(interpolationInfo)), _keys(std::max(1u, ThreadPool::ThreadCount)),
      _rows(_keys.size())
{
    for (Key &key : _keys) key.set(tree.depthOffset + depth);
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
bool SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>,
                       InterpolationInfo>::row(unsigned int thread, int nBegin, size_t i, Entry *entries,
                                               size_t &count, float &constraint, float *diagonalR, int off[Dim])
{
    const Node *node = _tree.sortedNodes.treeNodes[static_cast<size_t>(nBegin) + i];
    if (!IsValidFEMNode(node)) return false;
    int nodeDepth;
    _tree._localDepthAndOffset(node, nodeDepth, off);
    if constexpr (Degree == 1)
    {
        const Window &parentWindow = _keys[thread].getNeighbors(node->parent());
        Window nodeWindow;
        Key::getChildNeighbors(parentWindow, nodeWindow, node->childNumber());
        constraint = SliceInternal::AssembleSliceRowAndProlongedConstraint<Degree>(
            _tree, _F, parentWindow, nodeWindow, nodeDepth, off, entries, count, nBegin, _pcStencils, _ccStencil, _evaluator,
            _prolongedSolution, _info);
    }
    else
    {
        Window parentWindow, nodeWindow;
        parentWindow.clear();
        _keys[thread].getNeighbors(node, parentWindow, nodeWindow);
        constraint = SliceInternal::AssembleSliceRowAndProlongedConstraint<Degree>(
            _tree, _F, parentWindow, nodeWindow, nodeDepth, off, entries, count, nBegin, _pcStencils, _ccStencil, _evaluator,
            _prolongedSolution, _info);
    }
    if (diagonalR)
        diagonalR[i] = (node->nodeData.flags & FEMTreeNodeData::DirichletSupportFlag)
                           ? 0.f
                           : ReciprocalDiagonal(entries[0].value);
    return true;
}

template <unsigned int Dim, class Real, unsigned int... FEMSigs, unsigned int... Degrees, class InterpolationInfo>
int GetSliceMatrixAndProlongationConstraints(
    const FEMTree<Dim, Real> &tree, ParameterPack::Pack<FEMSigs...>,
    const BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>> &F,
    SliceMatrix<BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::Degree> &matrix, float *diagonalR,
    const FEMIntegrator::PointEvaluator<ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>>
        &pointEvaluator,
    int depth, int nBegin, int nEnd, const float *prolongedSolution, float *constraints,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::CCStencil &ccStencil,
    const typename BaseFEMIntegrator::System<ParameterPack::Pack<Degrees...>>::PCStencils &pcStencils,
    const std::tuple<InterpolationInfo *> &interpolationInfo)
{
    SliceRowAssembler<Dim, Real, ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<Degrees...>, InterpolationInfo>
        assembler(tree, F, pointEvaluator, depth, prolongedSolution, ccStencil, pcStencils, interpolationInfo);
    assembler.build(
        matrix, nBegin, nEnd,
        [&](size_t i, bool, float constraint, const int *)
        {
            if (constraints) constraints[i] = constraint;
        },
        diagonalR);
    return 1;
}
} // namespace FEMTreeSolver
} // namespace Velmora
