// Per-depth records of the level-set sweep: at every depth the two most recent planes (slices), the
// two most recent slabs (x-slices) and their per-thread scratch.
//
// Per-element data lives in flat arrays indexed by the dense element numbers of the record's cell-index
// table; its capacity only grows within one extraction, and a byte flag per element in the scratch says
// whether an entry holds data. The iso-edges of a face done at its own depth are not stored: they follow
// from the face's marching-squares code and the keys of its edges, which both cells beside the face share.
// Hash maps keyed by element keys hold only what must be found by key: the iso-vertices, the iso-edges that
// finer cells formed on coarser faces, and pairs of iso-vertices on the two halves of one edge. The parallel
// passes never insert into the maps: each worker appends to the list of its thread number, and the merges
// drain the lists into the maps, one thread per record.
#pragma once

#include "core/Point.h"
#include "core/ThreadPool.h"
#include "levelset/CellIndexData.h"
#include "levelset/ElementKeys.h"
#include "levelset/PassKeys.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
// The iso-vertex written to the vertex stream: position in unit-cube coordinates, gradient, density and,
// for the kinds that carry per-vertex data, that data.
template <typename Real, unsigned int Dim, bool HasData, typename Data> struct _LevelSetVertex
{
    Point<Real, Dim> position;
    Point<Real, Dim> gradient;
    Real density = 0;
    Data data;
};

template <typename Real, unsigned int Dim, typename Data> struct _LevelSetVertex<Real, Dim, false, Data>
{
    Point<Real, Dim> position;
    Point<Real, Dim> gradient;
    Real density = 0;
};

// The records of the extractor, shared by _LevelSetExtractor of each data kind.
template <bool HasData, typename Real, unsigned int Dim, typename Data> struct _LevelSetExtractorRecords;

template <bool HasData, typename Real, typename Data> struct _LevelSetExtractorRecords<HasData, Real, 3, Data>
{
    using Key = LevelSetExtraction::Key<3>;
    template <typename Value> using KeyMap = LevelSetExtraction::KeyMap<3, Value>;
    using Vertex = _LevelSetVertex<Real, 3, HasData, Data>;

    // One piece of iso-curve: the keys of the iso-vertices at its start and its end.
    struct IsoEdge
    {
        Key vertices[2];
    };

    // The iso-edges of one face as an iso-edge pass builds them; count -1 until set.
    struct FaceEdges
    {
        IsoEdge edges[2];
        int count = -1;
    };

    // The states of a face's byte in faceSet: not yet reached; done at the record's depth (its iso-edges follow
    // from its code); covered by finer faces, which handed it their iso-edges, if any, through faceEdgeLists.
    static constexpr unsigned char FaceUnset = 0, FaceDone = 1, FaceCovered = 2;

    // Per-thread lists, drained by the merges into the record maps of the same names.
    using FaceEdgeList = std::vector<std::pair<Key, std::vector<IsoEdge>>>;
    using EdgeVertexList = std::vector<std::tuple<Key, int, Vertex>>;
    using VertexPairList = std::vector<std::pair<Key, Key>>;

    // The three maps and their merges; shared by the slice and the x-slice record.
    struct _KeyMaps
    {
        KeyMap<std::vector<IsoEdge>> faceEdgeMap;     // face key -> iso-edges formed by finer cells, if any
        KeyMap<std::pair<int, Vertex>> edgeVertexMap; // edge key -> (vertex index, vertex)
        KeyMap<Key> vertexPairMap;                    // vertex key -> key of the vertex on the other half

        // Drain the per-thread lists, in thread order and list order, into the maps and leave the lists
        // empty with their storage kept. A key met again in edgeVertexLists takes the entry read last;
        // iso-edges of one face key are appended in order; a pair (a, b) sets a -> b and b -> a.
        void mergeEdgeVertices(std::vector<EdgeVertexList> &edgeVertexLists);
        void mergeFaceEdges(std::vector<FaceEdgeList> &faceEdgeLists);
        void mergeVertexPairs(std::vector<VertexPairList> &vertexPairLists);

      protected:
        // Empties the maps; their bucket arrays stay allocated.
        void _clearMaps();
    };

    // The per-thread lists of a slice or an x-slice, one list per pool thread.
    struct _Lists
    {
        std::vector<FaceEdgeList> faceEdgeLists;
        std::vector<EdgeVertexList> edgeVertexLists;
        std::vector<VertexPairList> vertexPairLists;

        _Lists();

      protected:
        // Empties every list, destroying its entries and keeping its storage.
        void _clearLists();
    };

    // --- One plane of one depth ---

    struct SliceValues : public _KeyMaps
    {
        LevelSetExtraction::SliceCellIndexData<3> cellIndices;
        std::unique_ptr<Real[]> cornerValues;              // cornerCount entries
        std::unique_ptr<Point<Real, 3>[]> cornerGradients; // cornerCount entries, or null
        std::unique_ptr<Key[]> edgeKeys;                   // edgeCount entries
        std::unique_ptr<unsigned char[]> mcIndices;        // nodeCount entries: marching-squares codes
        size_t cornerCapacity = 0;
        size_t edgeCapacity = 0;
        size_t nodeCapacity = 0;
        int slice = -1;

        // Prepares the record for plane `slice` after cellIndices was set: empties the maps and grows
        // the arrays to the counts of cellIndices. New edge keys are unset; corner values, gradients and
        // codes are not initialised, and arrays that are large enough keep their contents. Gradients are
        // kept only when keepGradients is true.
        void reset(int slice, bool keepGradients);

        struct Scratch : public _Lists
        {
            std::unique_ptr<std::atomic<unsigned char>[]> cornerSet; // cornerCount flags
            std::unique_ptr<std::atomic<unsigned char>[]> edgeSet;   // edgeCount flags
            std::unique_ptr<std::atomic<unsigned char>[]> faceSet;   // faceCount face states
            // Flags allocated in each array.
            size_t _cornerSetCapacity = 0, _edgeSetCapacity = 0, _faceSetCapacity = 0;

            // Empties the lists and zeroes the flags for the counts of `cellIndices` (null for a count
            // of 0); an array that is large enough is reused.
            void reset(const LevelSetExtraction::SliceCellIndexData<3> &cellIndices);
        };

        // Appends to `edges` the iso-edges of the face of `node` on this slice (plane `slice`), each as
        // built when `orientation` is true and reversed when it is false: when `scratch` marks the face
        // done, those of the node's code in mcIndices over the keys of the face's edges, else those that
        // finer cells recorded in faceEdgeMap under the face's key from `faceKey`. A key missing there adds
        // nothing, and writes the warning "Invalid face: [" unless the face is marked covered; a node that
        // does not touch the plane throws "Node/slice-index mismatch: ". Only reads; safe on many threads.
        // Defined with the level-set extractor (FEMTree.LevelSet.3D.IsoEdges.inl).
        template <typename FaceKey, typename Tree>
        void addIsoEdges(const LevelSetExtraction::KeyGenerator<3> &keyGenerator, const FaceKey &faceKey,
                         const Tree &tree, const Scratch &scratch, const typename Tree::FEMTreeNode *node, int slice,
                         std::vector<IsoEdge> &edges, bool orientation) const;
    };

    // --- One slab of one depth ---

    struct XSliceValues : public _KeyMaps
    {
        LevelSetExtraction::SlabCellIndexData<3> cellIndices;
        std::unique_ptr<Key[]> edgeKeys; // one per vertical edge
        size_t edgeCapacity = 0;
        int slab = -1;

        // Prepares the record for slab `slab` after cellIndices was set, as SliceValues::reset.
        void reset(int slab);

        struct Scratch : public _Lists
        {
            std::unique_ptr<std::atomic<unsigned char>[]> edgeSet; // one flag per vertical edge
            std::unique_ptr<std::atomic<unsigned char>[]> faceSet; // one face state per vertical face
            size_t _edgeSetCapacity = 0, _faceSetCapacity = 0;

            void reset(const LevelSetExtraction::SlabCellIndexData<3> &cellIndices);
        };
    };

    // --- The records of one depth ---

    struct SlabValues
    {
        XSliceValues _xSliceValues[2];
        SliceValues _sliceValues[2];
        typename SliceValues::Scratch _sliceScratch[2];
        typename XSliceValues::Scratch _xSliceScratch[2];
        // The work space of the numbering of the depth's plane tables, and of its slab tables: the two records of a
        // kind are never set at once.
        LevelSetExtraction::_Scratch<2, 2> sliceTableScratch, xSliceTableScratch;
        // The per-thread neighbour keys of the passes over this depth's nodes.
        LevelSetExtraction::PassKeys keys;

        // Plane s uses element s & 1, and so does slab s.
        SliceValues &sliceValues(int s) { return _sliceValues[s & 1]; }
        const SliceValues &sliceValues(int s) const { return _sliceValues[s & 1]; }
        XSliceValues &xSliceValues(int s) { return _xSliceValues[s & 1]; }
        const XSliceValues &xSliceValues(int s) const { return _xSliceValues[s & 1]; }
        typename SliceValues::Scratch &sliceScratch(int s) { return _sliceScratch[s & 1]; }
        const typename SliceValues::Scratch &sliceScratch(int s) const { return _sliceScratch[s & 1]; }
        typename XSliceValues::Scratch &xSliceScratch(int s) { return _xSliceScratch[s & 1]; }
        const typename XSliceValues::Scratch &xSliceScratch(int s) const { return _xSliceScratch[s & 1]; }
    };

    // --- Merges ---

    // Drains the per-thread lists of slice `s` of depth `d` into its maps: the edge-vertex, the face-edge
    // and the vertex-pair drains, one after the other on the calling thread. Returns when all three are
    // done; the first failure of a drain is rethrown here. May run on a pool thread, beside merges of
    // other records.
    static void MergeSliceStep(std::vector<SlabValues> &slabValues, int d, unsigned int s);

    // The same for x-slice `s` of depth `d`, the layer between slices s and s + 1.
    static void MergeXSliceStep(std::vector<SlabValues> &slabValues, int d, unsigned int s);
};

namespace LevelSetExtraction
{
// The slice walk of finest slice S: calls handle(d, s) for d = maxDepth with s = S, then, while s is
// even, halves s and goes one depth coarser, never below fullDepth (nor below depth 0). These are the depths on which S
// is also a slice (for an x-slice: the depths at which S is the first finest x-slice of x-slice s).
template <typename Handle> void SliceWalk(int maxDepth, int fullDepth, unsigned int S, Handle handle)
{
    const int lowest = fullDepth > 0 ? fullDepth : 0;
    for (int d = maxDepth; d >= lowest || d == maxDepth; d--, S >>= 1)
    {
        handle(d, S);
        if (S & 1) break;
    }
}

// The x-slice walk of finest x-slice S: as SliceWalk, but it goes one depth coarser only while the index
// is odd, so a coarse x-slice is handled once its upper half at the finer depth is done.
template <typename Handle> void XSliceWalk(int maxDepth, int fullDepth, unsigned int S, Handle handle)
{
    const int lowest = fullDepth > 0 ? fullDepth : 0;
    for (int d = maxDepth; d >= lowest || d == maxDepth; d--, S >>= 1)
    {
        handle(d, S);
        if (!(S & 1)) break;
    }
}
} // namespace LevelSetExtraction
} // namespace Velmora

#include "levelset/SliceValues.inl"
