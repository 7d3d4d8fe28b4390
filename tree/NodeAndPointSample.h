// The per-node sample record: every sample that reached a node is merged into one record of the node, the
// weighted sum of the sample positions together with the sum of the weights. The density estimate, the data
// fields and the screening samples work on these records.
#pragma once

#include "core/DirectSum.h"
#include "core/KeySort.h"
#include "core/ThreadPool.h"
#include "core/Point.h"
#include "tree/ProjectiveData.h"
#include "tree/SortedTreeNodes.h"

#include <cstdint>
#include <vector>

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

// The record positions in the order of their nodes' indices (records of equal nodes in their order; records
// without a node last): passes that visit the records in this order walk the tree along shared paths.
// Multi-threaded key set-up.
template <unsigned int Dim, typename Real>
std::vector<KeyedIndex> OrderByNode(const std::vector<NodeAndPointSample<Dim, Real>> &samples)
{
    std::vector<KeyedIndex> order(samples.size());
    ThreadPool::ParallelFor(0, samples.size(),
                            [&](unsigned int, size_t i)
                            {
                                const FEMTreeNode<Dim> *node = samples[i].node;
                                const uint32_t index = node ? static_cast<uint32_t>(node->nodeData.nodeIndex) : ~0u;
                                order[i] = {index, i};
                            });
    SortByKey(order);
    return order;
}

// The data record kept beside each sample record: the weighted sum of the unit normals, then the weighted sum
// of the extra per-sample data (no component for samples without extra data).
template <unsigned int Dim, typename Real, typename... AuxData>
using NodeSampleData = DirectSum<Real, Point<Real, Dim>, DirectSum<Real, AuxData...>>;
} // namespace Velmora
