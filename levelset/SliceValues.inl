// Record resets and merges of the level-set sweep; included at the end of SliceValues.h.
#include <cassert>
#include <cstring>
#include <exception>

namespace Velmora
{
namespace _LevelSetRecordsDetail
{
// `count` zeroed flags in `flags`, whose allocation is kept while it is large enough (its capacity only grows
// within an extraction); released for a count of 0. The flags are cleared before any pass of the plane or slab
// reads them, and each pass starts after the reset has returned.
inline void ResetFlags(std::unique_ptr<std::atomic<unsigned char>[]> &flags, size_t &capacity, size_t count)
{
    static_assert(sizeof(std::atomic<unsigned char>) == 1, "one byte per flag");
    if (!count)
    {
        flags.reset();
        capacity = 0;
        return;
    }
    if (count > capacity)
    {
        flags.reset(new std::atomic<unsigned char>[count]);
        capacity = count;
    }
    std::memset(static_cast<void *>(flags.get()), 0, count);
}
} // namespace _LevelSetRecordsDetail

// --- Maps and lists ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::_KeyMaps::_clearMaps()
{
    faceEdgeMap.clear();
    edgeVertexMap.clear();
    vertexPairMap.clear();
}

template <bool HasData, typename Real, typename Data>
_LevelSetExtractorRecords<HasData, Real, 3, Data>::_Lists::_Lists()
    : faceEdgeLists(ThreadPool::ThreadCount), edgeVertexLists(ThreadPool::ThreadCount),
      vertexPairLists(ThreadPool::ThreadCount)
{
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::_Lists::_clearLists()
{
    for (auto &list : vertexPairLists) list.clear();
    for (auto &list : edgeVertexLists) list.clear();
    for (auto &list : faceEdgeLists) list.clear();
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::_KeyMaps::mergeEdgeVertices(
    std::vector<EdgeVertexList> &edgeVertexLists)
{
    for (EdgeVertexList &list : edgeVertexLists)
    {
        for (auto &entry : list)
        {
            // Assignment, not replacement: data of run-time dimension is copied into the map entry's
            // own array.
            std::pair<int, Vertex> &value = edgeVertexMap[std::get<0>(entry)];
            value.first = std::get<1>(entry);
            value.second = std::get<2>(entry);
        }
        // Destroys the entries (and the data they own); the list keeps its storage.
        list.clear();
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::_KeyMaps::mergeFaceEdges(
    std::vector<FaceEdgeList> &faceEdgeLists)
{
    for (FaceEdgeList &list : faceEdgeLists)
    {
        for (auto &entry : list)
        {
            std::vector<IsoEdge> &edges = faceEdgeMap[entry.first];
            edges.insert(edges.end(), entry.second.begin(), entry.second.end());
        }
        list.clear();
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::_KeyMaps::mergeVertexPairs(
    std::vector<VertexPairList> &vertexPairLists)
{
    for (VertexPairList &list : vertexPairLists)
    {
        for (const auto &entry : list)
        {
            vertexPairMap[entry.first] = entry.second;
            vertexPairMap[entry.second] = entry.first;
        }
        list.clear();
    }
}

// --- Slice records ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::SliceValues::reset(int slice, bool keepGradients)
{
    this->slice = slice;
    this->_clearMaps();
    if (nodeCapacity < cellIndices.nodeCount)
    {
        nodeCapacity = cellIndices.nodeCount;
        mcIndices.reset(new unsigned char[nodeCapacity]);
    }
    if (cornerCapacity < cellIndices.cornerCount)
    {
        cornerCapacity = cellIndices.cornerCount;
        cornerGradients.reset();
        cornerValues.reset(new Real[cornerCapacity]);
        if (keepGradients) cornerGradients.reset(new Point<Real, 3>[cornerCapacity]);
    }
    else if (keepGradients && !cornerGradients && cornerCapacity)
        // Values grown earlier without gradients: give the gradients the same capacity.
        cornerGradients.reset(new Point<Real, 3>[cornerCapacity]);
    if (edgeCapacity < cellIndices.edgeCount)
    {
        edgeCapacity = cellIndices.edgeCount;
        edgeKeys.reset(new Key[edgeCapacity]);
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::SliceValues::Scratch::reset(
    const LevelSetExtraction::SliceCellIndexData<3> &cellIndices)
{
    this->_clearLists();
    _LevelSetRecordsDetail::ResetFlags(cornerSet, _cornerSetCapacity, cellIndices.cornerCount);
    _LevelSetRecordsDetail::ResetFlags(edgeSet, _edgeSetCapacity, cellIndices.edgeCount);
    _LevelSetRecordsDetail::ResetFlags(faceSet, _faceSetCapacity, cellIndices.faceCount);
}

// --- X-slice records ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::XSliceValues::reset(int slab)
{
    this->slab = slab;
    this->_clearMaps();
    if (edgeCapacity < cellIndices.edgeCount)
    {
        edgeCapacity = cellIndices.edgeCount;
        edgeKeys.reset(new Key[edgeCapacity]);
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::XSliceValues::Scratch::reset(
    const LevelSetExtraction::SlabCellIndexData<3> &cellIndices)
{
    this->_clearLists();
    _LevelSetRecordsDetail::ResetFlags(edgeSet, _edgeSetCapacity, cellIndices.edgeCount);
    _LevelSetRecordsDetail::ResetFlags(faceSet, _faceSetCapacity, cellIndices.faceCount);
}

// --- Merge steps ---

namespace _LevelSetRecordsDetail
{
// Drains the three lists of `scratch` into the maps of `values` on the calling thread, which starts no thread: the
// driver runs the merges of different records side by side instead. Draining the three lists of one record on three
// threads was measured slower than on one: each list is short, and handing it over costs more than it saves. Every
// drain runs to its end even when another one fails; the first failure, in the order edge vertices, face edges,
// vertex pairs, is rethrown once all are done.
template <typename Values, typename Scratch> void Merge(Values &values, Scratch &scratch)
{
    std::exception_ptr failures[3];
    for (int drain = 0; drain < 3; drain++)
    {
        try
        {
            if (drain == 0)
                values.mergeEdgeVertices(scratch.edgeVertexLists);
            else if (drain == 1)
                values.mergeFaceEdges(scratch.faceEdgeLists);
            else
                values.mergeVertexPairs(scratch.vertexPairLists);
        }
        catch (...)
        {
            failures[drain] = std::current_exception();
        }
    }
    for (const std::exception_ptr &failure : failures)
        if (failure) std::rethrow_exception(failure);
}
} // namespace _LevelSetRecordsDetail

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::MergeSliceStep(std::vector<SlabValues> &slabValues, int d,
                                                                       unsigned int s)
{
    assert(d >= 0 && static_cast<size_t>(d) < slabValues.size());
    SlabValues &records = slabValues[static_cast<size_t>(d)];
    _LevelSetRecordsDetail::Merge(records.sliceValues(static_cast<int>(s & 1)),
                                  records.sliceScratch(static_cast<int>(s & 1)));
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::MergeXSliceStep(std::vector<SlabValues> &slabValues, int d,
                                                                        unsigned int s)
{
    assert(d >= 0 && static_cast<size_t>(d) < slabValues.size());
    SlabValues &records = slabValues[static_cast<size_t>(d)];
    _LevelSetRecordsDetail::Merge(records.xSliceValues(static_cast<int>(s & 1)),
                                  records.xSliceScratch(static_cast<int>(s & 1)));
}
} // namespace Velmora
