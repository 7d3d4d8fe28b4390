// The per-node sample record: every sample that reached a node is merged into one record of the node, the
// weighted sum of the sample positions together with the sum of the weights. The density estimate, the data
// fields and the screening samples work on these records.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"
#include "tree/ProjectiveData.h"
#include "tree/SortedTreeNodes.h"

namespace Velmora
{
template <unsigned int Dim, typename Real> struct NodeAndPointSample
{
    // The tree node that received the samples. Records refer to nodes by pointer, so renumbering the node
    // indices does not disturb them.
    FEMTreeNode<Dim> *node = nullptr;
    // data: sum of weight x position; weight: sum of the weights. The mean position is data / weight.
    ProjectiveData<Point<Real, Dim>, Real> sample;
};

// The data record kept beside each sample record: the weighted sum of the unit normals, then the weighted sum
// of the extra per-sample data (no component for samples without extra data).
template <unsigned int Dim, typename Real, typename... AuxData>
using NodeSampleData = DirectSum<Real, Point<Real, Dim>, DirectSum<Real, AuxData...>>;
} // namespace Velmora
