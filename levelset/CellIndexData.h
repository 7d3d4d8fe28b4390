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
// Work space of the numbering: per node four entries for square corners (vertical edges in a slab),
// four for square edges (vertical faces) and one for the face (the cube). During numbering an entry
// holds 1 where its node owns the element and 0 elsewhere; then an owner's entry holds its rank, from 0, among
// the owners of its kind in its block of nodes, from which the element's index follows. A block holds at most
// 256 slots of a kind, so a rank fits in a byte.
template <unsigned int Dim, unsigned int K> struct _Scratch;

template <> struct _Scratch<2, 2>
{
    std::unique_ptr<unsigned char[]> _squareCorners;
    std::unique_ptr<unsigned char[]> _squareEdges;
    std::unique_ptr<unsigned char[]> _squareFaces;
    size_t _capacity = 0;
    // The per-thread 3x3x3 keys of the numbering, kept from plane to plane.
    PassKeys _keys;

    // Makes room for `nodeCount` nodes (arrays only grow) and zeroes their entries.
    void _zeroOut(size_t nodeCount);
    // Makes room for `nodeCount` nodes, keeping the entries as they are.
    void _reserve(size_t nodeCount);
};

template <unsigned int Dim> struct SliceCellIndexData;
template <unsigned int Dim> struct SlabCellIndexData;

// --- Elements of a plane ---

template <> struct SliceCellIndexData<3>
{
    std::unique_ptr<int[]> faceIndices;   // entry p: the node's face in the plane
    std::unique_ptr<int[]> edgeIndices;   // entry 4p + k: square edge k of that face
    std::unique_ptr<int[]> cornerIndices; // entry 4p + k: square corner k of that face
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
    // it; the result does not depend on the number of threads. Multi-threaded.
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slice);
};

// --- Elements of a slab ---

template <> struct SlabCellIndexData<3>
{
    std::unique_ptr<int[]> cubeIndices; // entry p: the node's cube (always p)
    std::unique_ptr<int[]> faceIndices; // entry 4p + k: vertical face over square edge k (cube face 1 + k)
    std::unique_ptr<int[]> edgeIndices; // entry 4p + k: vertical edge over square corner k (cube edge 4 + k)
    size_t edgeCount = 0;
    size_t faceCount = 0;
    size_t cubeCount = 0;
    size_t nodeCount = 0;
    size_t tableCapacity = 0;
    int nodeOffset = 0;
    _Scratch<2, 2> _scratch;

    // Numbers the vertical edges, vertical faces and cubes of slab `slab` (node slice `slab`) at global
    // depth `depth`, with the same ownership rule as SliceCellIndexData<3>::set. Multi-threaded.
    void set(const SortedTreeNodes<3> &sNodes, int depth, int slab);
};
} // namespace LevelSetExtraction
} // namespace Velmora
