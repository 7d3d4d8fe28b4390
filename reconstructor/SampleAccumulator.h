// Sample ingestion: the oriented samples of a stream (already in the unit cube) are read into the tree, every
// sample into the node of the reconstruction depth that contains it, and all samples of one node are merged
// into one record: the weighted sum of their positions with the sum of their weights, and beside it the
// weighted sum of their unit normals and of their extra data. Every later pass works on these records.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/FEMTree.h"
#include "tree/NodeAndPointSample.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
// The per-sample callback of the reading, one instance per per-point data kind (AuxData empty, Point<float,3>
// colours, or run-time-dimension Point<float> values). It normalises the sample's normal in place, weights the
// sample by the normal's length when `confidence` is set (else by 1), and adds (w x position, w) to the record
// of the sample's node and (w x unit normal, w x extra data) to the parallel data record, creating both on
// the node's first sample. Records appear in the order in which their nodes receive their first sample.
// Single-threaded; the lists are held by reference.
template <unsigned int Dim, typename Real, typename... AuxData> struct SampleAccumulator
{
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using Sample = NodeAndPointSample<Dim, Real>;
    using SampleData = NodeSampleData<Dim, Real, AuxData...>;

    bool confidence;
    // Node index -> position in the sample list, -1 for none; grows on demand.
    std::vector<int> &nodeToSample;
    std::vector<Sample> &samples;
    std::vector<SampleData> &sampleData;

    // Adds the sample to its node's records; always returns true. Extra data of run-time dimension that
    // differs from a record's non-empty extra data throws "Dimensions don't match: ". The normal must be
    // non-zero (the reading's filter drops zero normals).
    bool operator()(FEMTreeNode *node, const Point<Real, Dim> &position, Point<Real, Dim> &normal, AuxData... aux)
    {
        const Real length = static_cast<Real>(std::sqrt(Point<Real, Dim>::SquareNorm(normal)));
        const Real w = confidence ? length : Real(1);
        normal /= length;
        const int index = node->nodeData.nodeIndex;
        assert(index >= 0);
        if (static_cast<size_t>(index) >= nodeToSample.size()) nodeToSample.resize(static_cast<size_t>(index) + 1, -1);
        int &record = nodeToSample[static_cast<size_t>(index)];
        if (record == -1)
        {
            record = static_cast<int>(samples.size());
            Sample sample;
            sample.node = node;
            sample.sample = ProjectiveData<Point<Real, Dim>, Real>(position * w, w);
            samples.push_back(sample);
            sampleData.push_back(SampleData(normal * w, DirectSum<Real, AuxData...>((aux * w)...)));
        }
        else
        {
            Sample &sample = samples[static_cast<size_t>(record)];
            sample.sample.data += position * w;
            sample.sample.weight += w;
            sampleData[static_cast<size_t>(record)] +=
                SampleData(normal * w, DirectSum<Real, AuxData...>((aux * w)...));
        }
        return true;
    }
};

// Accepts a sample whose normal has a squared length greater than 0 and finite.
template <unsigned int Dim, typename Real> struct SampleFilter
{
    template <typename... AuxData>
    bool operator()(const Point<Real, Dim> &, const Point<Real, Dim> &normal, const AuxData &...) const
    {
        const Real squareNorm = Point<Real, Dim>::SquareNorm(normal);
        return squareNorm > 0 && std::isfinite(squareNorm);
    }
};

// Reads the whole stream (position, normal[, extra data]) into the tree below its space root at depth `depth`
// and returns the number of accepted samples: samples with a zero or non-finite normal, or outside the unit
// cube, are dropped silently. Appends the merged records to `samples` and `sampleData` (see SampleAccumulator).
// New nodes come from the tree's first allocator and take indices from its counter, so the indices are not
// dense afterwards (FEMTree::resetIndices renumbers them). `zero...` is the initial value of the extra-data
// read buffer. Leaves the stream rewound. Single-threaded.
template <unsigned int Dim, typename Real, typename... AuxData>
size_t ReadSamplesIntoTree(FEMTree<Dim, Real> &tree,
                           InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &stream, int depth,
                           bool confidence, std::vector<NodeAndPointSample<Dim, Real>> &samples,
                           std::vector<NodeSampleData<Dim, Real, AuxData...>> &sampleData, AuxData... zero)
{
    using Initializer = FEMTreeInitializer<Dim, Real>;
    std::vector<int> nodeToSample;
    SampleAccumulator<Dim, Real, AuxData...> accumulator{confidence, nodeToSample, samples, sampleData};
    return Initializer::Initialize(
        *tree.spaceRoot, stream, Point<Real, Dim>(), zero..., depth, tree._nodeAllocator(0),
        typename Initializer::NodeInitializer(tree.nodeInitializer), SampleFilter<Dim, Real>(),
        [&accumulator](typename Initializer::FEMTreeNode *node, const Point<Real, Dim> &position,
                       Point<Real, Dim> &normal, AuxData &...aux)
        { return accumulator(node, position, normal, aux...); });
}
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
