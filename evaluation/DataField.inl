// Bodies of the data-field evaluation (DataField.h); the box-function point evaluator is defined in
// FEMTree.Evaluation.Data.cpp.
#pragma once

#include "core/Exceptions.h"

namespace Velmora
{
namespace FEMTreeEvaluation
{
template <unsigned int Dim, class Real, typename Data, unsigned int... DataSigs>
void _accumulate(
    const FEMTree<Dim, Real> &tree,
    const SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField,
    const Point<Real, Dim> &p, int depth,
    const FEMIntegrator::PointEvaluator<ParameterPack::Uniform<0, Dim>, ParameterPack::Uniform<0, Dim>> &pointEvaluator,
    DataKey<Dim, Real> &key, ProjectiveData<Data, Real> &out)
{
    static_assert(Dim == 3, "the box-function evaluator is written for three axes");
    typename FEMIntegrator::PointEvaluator<ParameterPack::Uniform<0, Dim>, ParameterPack::Uniform<0, Dim>>::State state;
    if (depth > pointEvaluator.maxDepth)
        VELMORA_THROW("Depth exceeds the data evaluator's: ", depth, " > ", pointEvaluator.maxDepth);
    const Point<double, Dim> q(p);
    for (int i = tree.depthOffset; i <= tree.depthOffset + depth; i++)
    {
        const auto *node = i <= key.depth ? key.neighbors[i].data[0] : nullptr;
        if (!node) VELMORA_THROW("Point is not centered on a node: ", p, " ", 0, " @ ", i);
        int d, off[Dim];
        tree._localDepthAndOffset(node, d, off);
        pointEvaluator.setEvaluationState(q, d, state);
        if (!IsActiveNode(node) || !(node->nodeData.flags & FEMTreeNodeData::FemValidFlag)) continue;
        const ProjectiveData<Data, Real> *entry = dataField(node);
        if (!entry) continue;
        double factors[Dim];
        for (unsigned int a = 0; a < Dim; a++) factors[a] = off[a] == state.pointOffset[a] ? state.values[a][0][0] : 0.;
        const Real w = static_cast<Real>((factors[2] * factors[1]) * factors[0]);
        out.data += entry->data * w;
        out.weight += w * entry->weight;
    }
}
} // namespace FEMTreeEvaluation
} // namespace Velmora
