// Dense numbering of the elements of one plane (corners, edges, faces) or one slab (vertical edges,
// vertical faces, cubes) at one depth, so that per-element data of the extractor lives in flat arrays
// and cells that share an element share its entry.
//
// A node of the range has entry p = nodeIndex - nodeOffset. Its square elements are numbered as in
// HyperCube::Cube<2>: corner k = x + 2y; edge 0 along x at the back of y, 1 along y at the back of x,
// 2 along y at the front of x, 3 along x at the front of y. In a slab, square corner k swept along z is
// cube edge 4 + k and square edge k swept along z is cube face 1 + k.
#pragma once

#include "levelset/PassKeys.h"

#include <cstddef>
#include <memory>

namespace Velmora
{

namespace LevelSetExtraction
{
// Work space of the numbering. The owner marks hold per node four entries for square corners (vertical edges in a
// slab), four for square edges (vertical faces) and one for the face (the cube): 1 where its node owns the element
// and 0 elsewhere, as `_zeroOut` leaves them for a caller that marks owners itself. `set` numbers the owners of
// each block of nodes as it finds them and needs no marks; it keeps the first leaves (below) of the elements of
// each block there in the leaf slots, at the places of their owners, until the block's first number is known.
template <unsigned int Dim, unsigned int K> struct _Scratch;

template <> struct _Scratch<2, 2>
{
    std::unique_ptr<unsigned char[]> _squareCorners;
    std::unique_ptr<unsigned char[]> _squareEdges;
    std::unique_ptr<unsigned char[]> _squareFaces;
    size_t _capacity = 0;
    std::unique_ptr<int[]> _leafSlots[3];
    size_t _stagingCapacity = 0;
    // The per-thread 3x3x3 keys of the numbering, kept from plane to plane.
    PassKeys _keys;

    // Makes room for `nodeCount` nodes in the owner marks (arrays only grow) and zeroes their entries.
    void _zeroOut(size_t nodeCount);
    // Makes room for `nodeCount` nodes in the leaf slots, `layers` per slot of the first `leafKinds` kinds (a
    // scratch serves one kind of record, so these stay the same).
    void _reserve(size_t nodeCount, size_t layers = 2, size_t leafKinds = 3);
};

// The first leaf of an element in a layer of nodes: the sorted index of the leaf of the extraction (a valid space
// node without active children) that comes first in the sorted nodes among the cells of that layer around the
// element, or NoLeaf. The passes visit the nodes in sorted order, so the first leaf of the layers a pass covers
// is the leaf that a serial pass reaches first; it evaluates the element's value or makes its vertex, whatever
// the threads.
constexpr int NoLeaf = -1;

// The first leaf of element v of a plane for a pass over the layer below it (`below`, the nodes that come first)
// and/or the layer above it (`above`), from the two entries per element of the table's leaves.
inline int FirstLeaf(const int *leaves, int v, bool below, bool above)
{
    const int first = below ? leaves[2 * v] : NoLeaf;
    return first == NoLeaf && above ? leaves[2 * v + 1] : first;
}

template <unsigned int Dim> struct SliceCellIndexData;
template <unsigned int Dim> struct SlabCellIndexData;

// --- Elements of a plane ---

template <> struct SliceCellIndexData<3>
{
    std::unique_ptr<int[]> faceIndices;   // entry p: the node's face in the plane
    std::unique_ptr<int[]> edgeIndices;   // entry 4p + k: square edge k of that face
    std::unique_ptr<int[]> cornerIndices; // entry 4p + k: square corner k of that face
    std::unique_ptr<int[]> cornerLeaves;  // entries 2v, 2v + 1: first leaf of corner v below, above the plane
    std::unique_ptr<int[]> edgeLeaves;    // the same per edge
    std::unique_ptr<int[]> faceLeaves;    // the same per face
    size_t cornerCount = 0;
    size_t edgeCount = 0;
    size_t faceCount = 0;
    size_t nodeCount = 0;
    size_t tableCapacity = 0;
    int nodeOffset = 0;
    _Scratch<2, 2> _scratch;

    // Numbers the corners, edges and faces of plane `slice` at global depth `depth`: the nodes of that
    // depth in the node slices just below and just above the plane. Every distinct element of an
    // active node of the range gets one index in 0 .. count - 1, owned by the first active cell around
    // it; the result does not depend on the number of threads. Multi-threaded. The work space is the record's
    // own, or `scratch`, which plane records of one depth can share when no two of them are set at once.
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slice) { set(sNodes, depth, slice, _scratch); }
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slice, _Scratch<2, 2> &scratch);
};

// --- Elements of a slab ---

template <> struct SlabCellIndexData<3>
{
    std::unique_ptr<int[]> cubeIndices; // entry p: the node's cube (always p)
    std::unique_ptr<int[]> faceIndices; // entry 4p + k: vertical face over square edge k (cube face 1 + k)
    std::unique_ptr<int[]> edgeIndices; // entry 4p + k: vertical edge over square corner k (cube edge 4 + k)
    std::unique_ptr<int[]> edgeLeaves;  // per vertical edge: its first leaf in the slab
    std::unique_ptr<int[]> faceLeaves;  // per vertical face: its first leaf in the slab
    size_t edgeCount = 0;
    size_t faceCount = 0;
    size_t cubeCount = 0;
    size_t nodeCount = 0;
    size_t tableCapacity = 0;
    int nodeOffset = 0;
    _Scratch<2, 2> _scratch;

    // Numbers the vertical edges, vertical faces and cubes of slab `slab` (node slice `slab`) at global
    // depth `depth`, with the same ownership rule and work space as SliceCellIndexData<3>::set.
    // Multi-threaded.
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slab) { set(sNodes, depth, slab, _scratch); }
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slab, _Scratch<2, 2> &scratch);
};
} // namespace LevelSetExtraction
} // namespace Velmora
