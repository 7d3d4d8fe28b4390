// Sample ingestion: the oriented samples of a stream (already in the unit cube) are read into the tree, every
// sample into the node of the reconstruction depth that contains it, and all samples of one node are merged
// into one record: the weighted sum of their positions with the sum of their weights, and beside it the
// weighted sum of their unit normals and of their extra data. Every later pass works on these records.
#pragma once

#include "core/DataStream.h"
#include "core/Exceptions.h"
#include "core/Point.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/FEMTree.h"
#include "tree/NodeAndPointSample.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
namespace Poisson
{
// The squared length of v in double, which holds the square of every float vector.
template <typename Real, unsigned int Dim> double _SquareNorm(const Point<Real, Dim> &v)
{
    double sum = 0;
    for (unsigned int d = 0; d < Dim; d++) sum += static_cast<double>(v[d]) * static_cast<double>(v[d]);
    return sum;
}

// Whether the squared length of v, as the point type computes it, lies in the normal range of Real: then the
// length and its use in Real are exact to Real's precision, and only outside it is double needed.
template <typename Real, unsigned int Dim> bool _SquareNormFitsReal(Real squareNorm)
{
    return std::isfinite(squareNorm) && squareNorm >= std::numeric_limits<Real>::min();
}

// The per-sample callback of the reading, one instance per per-point data kind (AuxData empty, Point<float,3>
// colours, or run-time-dimension Point<float> values). It normalises the sample's normal in place, weights the
// sample by the normal's length when `confidence` is set (else by 1), and adds (w x position, w) to the record
// of the sample's node and (w x unit normal, w x extra data) to the parallel data record, creating both on
// the node's first sample. Records appear in the order in which their nodes receive their first sample.
// Called either per sample in stream order (single-threaded, through `nodeToSample`) or by group (see
// FEMTreeInitializer::Initialize: record i is group i, groups on many threads). The lists are held by reference.
template <unsigned int Dim, typename Real, typename... AuxData> struct SampleAccumulator
{
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using Sample = NodeAndPointSample<Dim, Real>;
    using SampleData = NodeSampleData<Dim, Real, AuxData...>;

    bool confidence;
    // Node index -> position in the sample list, -1 for none; grows on demand (the stream-order form only).
    std::vector<int> &nodeToSample;
    std::vector<Sample> &samples;
    std::vector<SampleData> &sampleData;
    // The record of group 0 (the grouped form).
    size_t firstGroup = 0;

    // Adds the sample to its node's records; always returns true. Extra data of run-time dimension that
    // differs from a record's non-empty extra data throws "Dimensions don't match: ". The normal must be
    // non-zero (the reading's filter drops zero normals).
    bool operator()(FEMTreeNode *node, const Point<Real, Dim> &position, Point<Real, Dim> &normal, AuxData... aux)
    {
        const int index = node->nodeData.nodeIndex;
        assert(index >= 0);
        if (static_cast<size_t>(index) >= nodeToSample.size()) nodeToSample.resize(static_cast<size_t>(index) + 1, -1);
        int &record = nodeToSample[static_cast<size_t>(index)];
        const bool first = record == -1;
        if (first)
        {
            record = static_cast<int>(samples.size());
            samples.emplace_back();
            sampleData.emplace_back();
        }
        _add(static_cast<size_t>(record), first, node, position, normal, aux...);
        return true;
    }

    // Makes room for one record per group after the records already held.
    void groups(size_t count)
    {
        firstGroup = samples.size();
        samples.resize(firstGroup + count);
        sampleData.resize(firstGroup + count);
    }
    // Adds the sample to the records of its group, created by the group's first sample; always returns true.
    bool operator()(size_t group, bool first, FEMTreeNode *node, const Point<Real, Dim> &position,
                    Point<Real, Dim> &normal, AuxData... aux)
    {
        _add(firstGroup + group, first, node, position, normal, aux...);
        return true;
    }

  private:
    void _add(size_t record, bool first, FEMTreeNode *node, const Point<Real, Dim> &position, Point<Real, Dim> &normal,
              AuxData... aux)
    {
        Real w = 1;
        const Real squareNorm = Point<Real, Dim>::SquareNorm(normal);
        if (_SquareNormFitsReal<Real, Dim>(squareNorm))
        {
            const Real length = static_cast<Real>(std::sqrt(squareNorm));
            if (confidence) w = length;
            normal /= length;
        }
        else
        {
            // In double: the square of a normal longer than about 1e19, or shorter than about 1e-19, leaves the
            // float range.
            const double length = std::sqrt(_SquareNorm(normal));
            if (confidence) w = static_cast<Real>(std::min(length, static_cast<double>(FLT_MAX)));
            for (unsigned int d = 0; d < Dim; d++)
                normal[d] = static_cast<Real>(static_cast<double>(normal[d]) / length);
        }
        Sample &sample = samples[record];
        if (first)
        {
            sample.node = node;
            sample.sample = ProjectiveData<Point<Real, Dim>, Real>(position * w, w);
            sampleData[record] = SampleData(normal * w, DirectSum<Real, AuxData...>((aux * w)...));
        }
        else
        {
            sample.sample.data += position * w;
            sample.sample.weight += w;
            sampleData[record] += SampleData(normal * w, DirectSum<Real, AuxData...>((aux * w)...));
        }
    }
};

// What the reading saw: every sample of the stream, those dropped for a zero or non-finite normal, those with a
// usable normal dropped for a position that is not finite, and those accepted into the tree (the rest lie
// outside the unit cube or have no finite position). The first sample of each kind dropped, counted from 1 in
// stream order (0 for none).
struct SampleReadCounts
{
    size_t read = 0, badNormals = 0, accepted = 0;
    size_t badPositions = 0, firstBadNormal = 0, firstBadPosition = 0;
    size_t outsideCube() const { return read - badNormals - accepted; }
};

// Accepts a sample whose normal has a squared length (in double) greater than 0 and finite, and whose position
// is finite. Counts the samples it sees and those it refuses, when given counters; it is called in stream order.
template <unsigned int Dim, typename Real> struct SampleFilter
{
    SampleReadCounts *counts = nullptr;
    template <typename... AuxData>
    bool operator()(const Point<Real, Dim> &position, const Point<Real, Dim> &normal, const AuxData &...) const
    {
        const Real squareNorm = Point<Real, Dim>::SquareNorm(normal);
        // A square that leaves the float range is judged in double.
        const double wide = _SquareNormFitsReal<Real, Dim>(squareNorm) ? squareNorm : _SquareNorm(normal);
        const bool usableNormal = wide > 0 && std::isfinite(wide);
        bool finite = true;
        for (unsigned int d = 0; d < Dim; d++) finite = finite && std::isfinite(position[d]);
        if (counts)
        {
            const size_t number = ++counts->read;
            if (!usableNormal && !counts->badNormals++) counts->firstBadNormal = number;
            if (usableNormal && !finite && !counts->badPositions++) counts->firstBadPosition = number;
        }
        return usableNormal && finite;
    }
};

// Warns once when some samples were dropped while others were accepted (a run without any accepted sample
// stops with its own message): how many, why, and the first of each kind.
inline void WarnDroppedSamples(const SampleReadCounts &counts)
{
    const size_t outside = counts.outsideCube() - counts.badPositions;
    if (counts.accepted == 0 || counts.accepted == counts.read) return;
    std::ostringstream why;
    const char *separator = "";
    if (counts.badPositions)
    {
        why << counts.badPositions << " have a position that is not finite (the first is record "
            << counts.firstBadPosition << ")";
        separator = ", ";
    }
    if (counts.badNormals)
    {
        why << separator << counts.badNormals << " have a zero or non-finite normal (the first is record "
            << counts.firstBadNormal << ")";
        separator = ", ";
    }
    if (outside) why << separator << outside << " lie outside the unit cube";
    VELMORA_WARN("Dropped ", counts.read - counts.accepted, " of the ", counts.read, " samples: ", why.str());
}

// Reads the whole stream (position, normal[, extra data]) into the tree below its space root at depth `depth`
// and returns the number of accepted samples: samples with a zero or non-finite normal, or outside the unit
// cube, are dropped; `counts` tells how many of each. Appends the merged records to `samples` and `sampleData`
// (see SampleAccumulator). New nodes come from the tree's first allocator and take indices from its counter, so
// the indices are not dense afterwards (FEMTree::resetIndices renumbers them). `zero...` is the initial value of
// the extra-data read buffer. Leaves the stream rewound. The records are summed on the pool's threads.
template <unsigned int Dim, typename Real, typename... AuxData>
size_t ReadSamplesIntoTree(FEMTree<Dim, Real> &tree,
                           InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &stream, int depth,
                           bool confidence, std::vector<NodeAndPointSample<Dim, Real>> &samples,
                           std::vector<NodeSampleData<Dim, Real, AuxData...>> &sampleData, SampleReadCounts &counts,
                           AuxData... zero)
{
    using Initializer = FEMTreeInitializer<Dim, Real>;
    std::vector<int> nodeToSample;
    SampleAccumulator<Dim, Real, AuxData...> accumulator{confidence, nodeToSample, samples, sampleData};
    counts = SampleReadCounts();
    SampleFilter<Dim, Real> filter;
    filter.counts = &counts;
    counts.accepted =
        Initializer::Initialize(*tree.spaceRoot, stream, Point<Real, Dim>(), zero..., depth, tree._nodeAllocator(0),
                                typename Initializer::NodeInitializer(tree.nodeInitializer), filter, accumulator);
    return counts.accepted;
}

// The same without the counts.
template <unsigned int Dim, typename Real, typename... AuxData>
size_t ReadSamplesIntoTree(FEMTree<Dim, Real> &tree,
                           InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &stream, int depth,
                           bool confidence, std::vector<NodeAndPointSample<Dim, Real>> &samples,
                           std::vector<NodeSampleData<Dim, Real, AuxData...>> &sampleData, AuxData... zero)
{
    SampleReadCounts counts;
    return ReadSamplesIntoTree<Dim, Real, AuxData...>(tree, stream, depth, confidence, samples, sampleData, counts,
                                                      zero...);
}
} // namespace Poisson
} // namespace Reconstructor
} // namespace Velmora
