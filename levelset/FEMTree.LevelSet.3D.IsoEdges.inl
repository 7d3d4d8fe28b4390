// Iso-edges of the level-set extractor and the keys that coarse edges take from finer ones; included at the
// end of FEMTree.LevelSet.3D.h.
#include "core/Exceptions.h"

#include <cassert>

namespace Velmora
{
namespace _LevelSetExtractorDetail
{
// dst = src, one coordinate at a time with atomic stores: cells that share a coarse edge store the same key
// into it at once.
template <unsigned int Dim> void StoreKey(LevelSetExtraction::Key<Dim> &dst, const LevelSetExtraction::Key<Dim> &src)
{
    for (unsigned int d = 0; d < Dim; d++) __atomic_store_n(&dst.idx[d], src.idx[d], __ATOMIC_RELAXED);
}

// The iso-edges of a face with marching-squares code `code`: one per square-edge pair of the code's row, in row
// order, from the key that `squareEdgeKey(k)` gives for square edge k of the face at the pair's first edge to the
// key at its second. Codes 0 and 15 give none.
template <typename FaceEdges, typename SquareEdgeKey>
FaceEdges CodeFaceEdges(unsigned int code, SquareEdgeKey &&squareEdgeKey)
{
    FaceEdges faceEdges;
    faceEdges.count = 0;
    if (code == 0 || code == 15) return faceEdges;
    const int *row = LevelSetExtraction::MarchingSquaresEdgeTable[code];
    for (int k = 0; row[k] != -1; k += 2)
    {
        auto &edge = faceEdges.edges[faceEdges.count++];
        for (int j = 0; j < 2; j++) edge.vertices[j] = squareEdgeKey(static_cast<unsigned int>(row[k + j]));
    }
    return faceEdges;
}

// The edges around a leaf of an x-slice: cube edges 0-3 lie on the back slice, 4-7 are the x-slice's vertical
// edges and 8-11 lie on the front slice. pBack, p and pFront are the leaf's entries in the three records.
template <typename SliceValues, typename XSliceValues> struct XSliceCellEdges
{
    const SliceValues &back;
    const XSliceValues &xSlice;
    const SliceValues &front;
    size_t pBack, p, pFront;

    // Bit c set when cube corner c lies below the iso-value: corners 0-3 from the back slice's code, 4-7 from
    // the front slice's.
    unsigned int cubeCode() const
    {
        return static_cast<unsigned int>(front.mcIndices[pFront]) << 4 |
               static_cast<unsigned int>(back.mcIndices[pBack]);
    }
    // The index of cube edge e in the edges of its record.
    int index(unsigned int e) const
    {
        if (e < 4) return back.cellIndices.edgeIndices[4 * pBack + e];
        if (e < 8) return xSlice.cellIndices.edgeIndices[4 * p + e - 4];
        return front.cellIndices.edgeIndices[4 * pFront + e - 8];
    }
    // The key of the iso-vertex on cube edge e.
    const LevelSetExtraction::Key<3> &key(unsigned int e) const
    {
        const int i = index(e);
        return e < 4 ? back.edgeKeys[i] : e < 8 ? xSlice.edgeKeys[i] : front.edgeKeys[i];
    }
};

// Appends `edge`, reversed when `orientation` is false.
template <typename IsoEdge> void AddOriented(std::vector<IsoEdge> &edges, const IsoEdge &edge, bool orientation)
{
    if (orientation)
        edges.push_back(edge);
    else
    {
        IsoEdge reversed;
        reversed.vertices[0] = edge.vertices[1], reversed.vertices[1] = edge.vertices[0];
        edges.push_back(reversed);
    }
}
} // namespace _LevelSetExtractorDetail

// --- Face keys ---

template <bool HasData, typename Real, typename Data>
typename _LevelSetExtractor<HasData, Real, 3, Data>::Key
_LevelSetExtractor<HasData, Real, 3, Data>::faceKeyFunctor::operator()(const TreeNode *node, unsigned int face) const
{
    int d, off[3];
    tree->_localDepthAndOffset(node, d, off);
    Key key = (*keyGenerator)(d, off, HyperCube::Cube<3>::Element<2>(face));
    // A z face outside the extracted range is moved onto the range's bounding plane.
    const unsigned int shift = static_cast<unsigned int>(maxDepth - d);
    const unsigned int keyShift = static_cast<unsigned int>(keyGenerator->maxKeyDepth - maxDepth + 2);
    if (face == 0)
    {
        if ((static_cast<unsigned int>(off[2]) << shift) < sliceStart) key[2] = sliceStart << keyShift;
    }
    else if (face == 5)
    {
        if ((static_cast<unsigned int>(off[2] + 1) << shift) > sliceEnd) key[2] = sliceEnd << keyShift;
    }
    return key;
}

// --- The iso-edges of a face on a slice ---

template <bool HasData, typename Real, typename Data>
template <typename FaceKey, typename Tree>
void _LevelSetExtractorRecords<HasData, Real, 3, Data>::SliceValues::addIsoEdges(
    const LevelSetExtraction::KeyGenerator<3> &keyGenerator, const FaceKey &faceKey, const Tree &tree,
    const Scratch &scratch, const typename Tree::FEMTreeNode *node, int slice, std::vector<IsoEdge> &edges,
    bool orientation) const
{
    const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - cellIndices.nodeOffset);
    const int f = cellIndices.faceIndices[p];
    const unsigned char state = scratch.faceSet[f].load(std::memory_order_relaxed);
    if (state == FaceDone)
    {
        // Done at this depth: the cells on both sides of the face share its corners, so its code, and its edges.
        const FaceEdges faceEdges = _LevelSetExtractorDetail::CodeFaceEdges<FaceEdges>(
            mcIndices[p], [&](unsigned int k) { return edgeKeys[cellIndices.edgeIndices[4 * p + k]]; });
        for (int k = 0; k < faceEdges.count; k++)
            _LevelSetExtractorDetail::AddOriented(edges, faceEdges.edges[k], orientation);
        return;
    }
    // The face is covered by finer faces, whose iso-edges were recorded under its key.
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    unsigned int face;
    if (off[2] == slice)
        face = 0;
    else if (off[2] + 1 == slice)
        face = 5;
    else
        VELMORA_THROW("Node/slice-index mismatch: ", off[2], " <-> ", slice);
    const Key key = faceKey(node, face);
    const auto found = this->faceEdgeMap.find(key);
    if (found == this->faceEdgeMap.end())
    {
        // Finer faces without iso-edges mark the face covered and record nothing.
        if (state == FaceCovered) return;
        VELMORA_WARN("Invalid face: [", off[0], " ", off[1], " ", off[2], " @ ", d, " | ", slice, " : ",
                     node->nodeData.nodeIndex, " ( ", keyGenerator.to_string(key), " | ", key.to_string(), " )");
        return;
    }
    for (const IsoEdge &edge : found->second) _LevelSetExtractorDetail::AddOriented(edges, edge, orientation);
}

// --- Handing iso-edges to coarser faces ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_HandFaceEdgesToCoarser(const KeyGenerator &keyGenerator,
                                                                         const Tree &tree, const NeighborKey &key,
                                                                         const TreeNode *node, int depth, int slice,
                                                                         unsigned int face, const FaceEdges &edges,
                                                                         bool vertical, FaceEdgeHandUps &handUps,
                                                                         std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    const unsigned int across = Cube::AntipodalCell<2>[face];
    for (const TreeNode *n = node;;)
    {
        const TreeNode *parent = n->parent();
        if (!_IsValidSpaceNode(parent)) return;
        if (!Cube::ContainedIn<0, 2>[n->childNumber()][face]) return;
        depth--, slice >>= 1;
        // Where the parent's face meets refined cells, no coarse leaf uses it whole.
        if (_IsRefined(key.neighbors[parent->depth][across])) return;
        SlabValues &records = slabValues[static_cast<size_t>(depth)];
        // The sweep prepares no record below the full depth, and reads none: nothing coarser needs the face.
        if (vertical ? records.xSliceValues(slice).slab != slice : records.sliceValues(slice).slice != slice) return;
        // The coarse face is marked covered, so that the polygon pass knows that finer faces stand in for it; only
        // iso-edges, which most faces lack, travel through the lists.
        if (vertical)
        {
            const auto &indices = records.xSliceValues(slice).cellIndices;
            const size_t q = static_cast<size_t>(parent->nodeData.nodeIndex - indices.nodeOffset);
            records.xSliceScratch(slice).faceSet[indices.faceIndices[4 * q + face - 1]].store(
                FaceCovered, std::memory_order_relaxed);
        }
        else
        {
            const auto &indices = records.sliceValues(slice).cellIndices;
            const size_t q = static_cast<size_t>(parent->nodeData.nodeIndex - indices.nodeOffset);
            records.sliceScratch(slice).faceSet[indices.faceIndices[q]].store(FaceCovered, std::memory_order_relaxed);
        }
        if (edges.count > 0)
        {
            int d, off[3];
            tree._localDepthAndOffset(parent, d, off);
            auto &lists =
                vertical ? records.xSliceScratch(slice).faceEdgeLists : records.sliceScratch(slice).faceEdgeLists;
            handUps.push_back({&lists[0],
                               {keyGenerator(d, off, Cube::Element<2>(face)),
                                std::vector<IsoEdge>(edges.edges, edges.edges + edges.count)}});
        }
        n = parent;
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_FlushFaceEdgeHandUps(std::vector<FaceEdgeHandUps> &handUps)
{
    for (FaceEdgeHandUps &piece : handUps)
        for (FaceEdgeHandUp &handUp : piece) handUp.list->push_back(std::move(handUp.entry));
}

// --- Iso-edges of slice faces ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree,
                                                                  int depth, int slice, HyperCube::Direction direction,
                                                                  std::vector<SlabValues> &slabValues)
{
    // Face 0 for BACK, 5 for FRONT; throws "Bad direction: " for a value outside the three directions.
    const unsigned int face = HyperCube::Cube<3>::Element<2>(direction, 0).index;
    const bool above = direction == HyperCube::BACK;
    _SliceIsoEdges(keyGenerator, tree, depth, slice, !above, above, face, face, slabValues);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree,
                                                                  int depth, int slice,
                                                                  std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    _SliceIsoEdges(keyGenerator, tree, depth, slice, slice > 0, slice < (1 << depth),
                   Cube::Element<2>(HyperCube::FRONT, 0).index, Cube::Element<2>(HyperCube::BACK, 0).index, slabValues);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_SliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree,
                                                                int depth, int slice, bool front, bool back,
                                                                unsigned int belowFace, unsigned int aboveFace,
                                                                std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    if (!front && !back) return;
    SliceValues &values = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    SliceScratch &scratch = slabValues[static_cast<size_t>(depth)].sliceScratch(slice);

    std::vector<NeighborKey> &keys = slabValues[static_cast<size_t>(depth)].keys.neighborKeys(depth + tree.depthOffset);
    // The slab below the slice and the one above it follow each other in the sorted nodes: one loop.
    const std::pair<size_t, size_t> below = _SlabRange(tree, depth, slice - 1), above = _SlabRange(tree, depth, slice);
    const size_t begin = front ? below.first : above.first, end = back ? above.second : below.second;
    const size_t split = above.first;
    std::vector<FaceEdgeHandUps> handUps(LevelSetExtraction::NodePieceCount(begin, end));
    LevelSetExtraction::ForNodePieces(
        tree.sortedNodes.treeNodes, begin, end,
        [&](unsigned int thread, size_t piece, size_t i)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!_IsLeaf(node)) return;
            const bool isBelow = i < split;
            const unsigned int face = isBelow ? belowFace : aboveFace;
            const int slab = isBelow ? slice - 1 : slice;
            const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
            const int f = values.cellIndices.faceIndices[p];
            // The leaves on both sides of a face build the same iso-edges; the face is done by its first leaf.
            if (LevelSetExtraction::FirstLeaf(values.cellIndices.faceLeaves.get(), f, front, back) !=
                node->nodeData.nodeIndex)
                return;
            // Covered by finer cells.
            if (scratch.faceSet[f].load(std::memory_order_acquire)) return;
            // The parent's window gives the neighbour across the face, and the coarser windows of the hand-up.
            const auto &parentWindow = keys[thread].getNeighbors(node->parent());
            // Finer faces on the other side cover this face; their iso-edges reach the slice's map from there.
            if (_IsRefined(_WindowEntry(parentWindow, node, Cube::AntipodalCell<2>[face]))) return;

            const unsigned char code = values.mcIndices[i - static_cast<size_t>(values.cellIndices.nodeOffset)];
            const FaceEdges faceEdges = _LevelSetExtractorDetail::CodeFaceEdges<FaceEdges>(
                code,
                [&](unsigned int k)
                {
                    const int e = values.cellIndices.edgeIndices[4 * p + k];
                    if (!scratch.edgeSet[e].load(std::memory_order_relaxed))
                        VELMORA_THROW("Edge not set: ", slab, " / ", 1 << depth);
                    return values.edgeKeys[e];
                });
            scratch.faceSet[f].store(FaceDone, std::memory_order_release);
            _HandFaceEdgesToCoarser(keyGenerator, tree, keys[thread], node, depth, slice, face, faceEdges, false,
                                    handUps[piece], slabValues);
        });
    _FlushFaceEdgeHandUps(handUps);
}

// --- Iso-edges of vertical faces ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetXSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree,
                                                                   int depth, int slice,
                                                                   std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    SlabValues &records = slabValues[static_cast<size_t>(depth)];
    XSliceValues &xValues = records.xSliceValues(slice);
    XSliceScratch &xScratch = records.xSliceScratch(slice);
    const SliceValues &back = records.sliceValues(slice);
    const SliceScratch &backScratch = records.sliceScratch(slice);
    const SliceValues &front = records.sliceValues(slice + 1);
    const SliceScratch &frontScratch = records.sliceScratch(slice + 1);

    std::vector<NeighborKey> &keys = slabValues[static_cast<size_t>(depth)].keys.neighborKeys(depth + tree.depthOffset);
    const std::pair<size_t, size_t> range = _SlabRange(tree, depth, slice);
    std::vector<FaceEdgeHandUps> handUps(LevelSetExtraction::NodePieceCount(range.first, range.second));
    LevelSetExtraction::ForNodePieces(
        tree.sortedNodes.treeNodes, range.first, range.second,
        [&](unsigned int thread, size_t piece, size_t i)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!_IsLeaf(node)) return;
            const _LevelSetExtractorDetail::XSliceCellEdges<SliceValues, XSliceValues> cell{
                back,
                xValues,
                front,
                i - static_cast<size_t>(back.cellIndices.nodeOffset),
                static_cast<size_t>(node->nodeData.nodeIndex - xValues.cellIndices.nodeOffset),
                i - static_cast<size_t>(front.cellIndices.nodeOffset)};
            const unsigned int cubeCode = cell.cubeCode();
            const auto &parentWindow = keys[thread].getNeighbors(node->parent());

            // The key of the iso-vertex on cube edge e, from the back slice, the x-slice or the front slice.
            auto edgeKey = [&](unsigned int e)
            {
                const std::atomic<unsigned char> *set = e < 4   ? backScratch.edgeSet.get()
                                                        : e < 8 ? xScratch.edgeSet.get()
                                                                : frontScratch.edgeSet.get();
                if (!set[cell.index(e)].load(std::memory_order_relaxed))
                    VELMORA_THROW("Edge not set: ", slice, " / ", 1 << depth);
                return cell.key(e);
            };

            for (unsigned int j = 0; j < 4; j++)
            {
                const unsigned int face = j + 1;
                const int fx = xValues.cellIndices.faceIndices[4 * cell.p + j];
                // The two leaves beside an interior face build the same iso-edges; the face is done by its first
                // leaf, unless finer cells cover it.
                if (xValues.cellIndices.faceLeaves[fx] != node->nodeData.nodeIndex) continue;
                if (xScratch.faceSet[fx].load(std::memory_order_relaxed)) continue;
                if (_IsRefined(_WindowEntry(parentWindow, node, Cube::AntipodalCell<2>[face]))) continue;

                const FaceEdges faceEdges = _LevelSetExtractorDetail::CodeFaceEdges<FaceEdges>(
                    Cube::FaceMCIndex(face, cubeCode),
                    [&](unsigned int k) { return edgeKey(Cube::SubElements<2, 1>[face][k]); });
                xScratch.faceSet[fx].store(FaceDone, std::memory_order_relaxed);
                _HandFaceEdgesToCoarser(keyGenerator, tree, keys[thread], node, depth, slice, face, faceEdges, true,
                                        handUps[piece], slabValues);
            }
        });
    _FlushFaceEdgeHandUps(handUps);
}

template <bool HasData, typename Real, typename Data>
double _LevelSetExtractor<HasData, Real, 3, Data>::xSliceIsoEdgesStep(const KeyGenerator &keyGenerator,
                                                                      const Tree &tree, int maxDepth, int fullDepth,
                                                                      unsigned int sliceStart, unsigned int sliceEnd,
                                                                      int S, std::vector<SlabValues> &slabValues)
{
    const double start = FEMTreeLevelSet::_Time();
    LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, static_cast<unsigned int>(S),
                                   [&](int d, unsigned int x)
                                   {
                                       if (d > tree.maxDepth) return;
                                       const unsigned int shift = static_cast<unsigned int>(maxDepth - d);
                                       if ((x << shift) < sliceStart || ((x + 1) << shift) > sliceEnd) return;
                                       if (d < tree.maxDepth)
                                           CopyFinerXSliceIsoEdgeKeys(tree, d, fullDepth, static_cast<int>(x),
                                                                      slabValues);
                                       SetXSliceIsoEdges(keyGenerator, tree, d, static_cast<int>(x), slabValues);
                                   });
    return FEMTreeLevelSet::_Time() - start;
}

// --- Keys of coarse edges from their finer halves ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth,
                                                                           int slice, HyperCube::Direction direction,
                                                                           std::vector<SlabValues> &slabValues)
{
    // Cube edges j (BACK) or j + 8 (FRONT) of the square edges j; throws "Bad direction: " first.
    unsigned int cubeEdges[4];
    for (unsigned int j = 0; j < 4; j++) cubeEdges[j] = HyperCube::Cube<3>::Element<1>(direction, j).index;
    const bool above = direction == HyperCube::BACK;
    _CopyFinerSliceIsoEdgeKeys(tree, depth, fullDepth, slice, !above, above, cubeEdges, cubeEdges, slabValues);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth,
                                                                           int slice,
                                                                           std::vector<SlabValues> &slabValues)
{
    unsigned int belowEdges[4], aboveEdges[4];
    for (unsigned int j = 0; j < 4; j++)
        belowEdges[j] = HyperCube::Cube<3>::Element<1>(HyperCube::FRONT, j).index,
        aboveEdges[j] = HyperCube::Cube<3>::Element<1>(HyperCube::BACK, j).index;
    _CopyFinerSliceIsoEdgeKeys(tree, depth, fullDepth, slice, slice > 0, slice < (1 << depth), belowEdges, aboveEdges,
                               slabValues);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth,
                                                                            int slice, bool front, bool back,
                                                                            const unsigned int belowEdges[4],
                                                                            const unsigned int aboveEdges[4],
                                                                            std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    if (!front && !back) return;
    assert(static_cast<size_t>(depth) + 1 < slabValues.size());
    SliceValues &values = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    SliceScratch &scratch = slabValues[static_cast<size_t>(depth)].sliceScratch(slice);
    const SliceValues &childValues = slabValues[static_cast<size_t>(depth) + 1].sliceValues(2 * slice);
    const SliceScratch &childScratch = slabValues[static_cast<size_t>(depth) + 1].sliceScratch(2 * slice);

    // The slab below the slice and the one above it follow each other in the sorted nodes: one loop. Cells on
    // both sides of a coarse edge store the same key into it.
    const std::pair<size_t, size_t> below = _SlabRange(tree, depth, slice - 1), above = _SlabRange(tree, depth, slice);
    const size_t begin = front ? below.first : above.first, end = back ? above.second : below.second;
    const size_t split = above.first;
    LevelSetExtraction::ParallelForNodes(
        tree.sortedNodes.treeNodes, begin, end,
        [&](unsigned int thread, size_t i)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!_IsValidSpaceNode(node) || !_HasActiveChildren(node)) return;
            const unsigned int *cubeEdges = i < split ? belowEdges : aboveEdges;
            const size_t p = i - static_cast<size_t>(values.cellIndices.nodeOffset);
            for (unsigned int j = 0; j < 4; j++)
            {
                const unsigned int e = cubeEdges[j];
                const TreeNode *c0 = node->children + Cube::SubElements<1, 0>[e][0];
                const TreeNode *c1 = node->children + Cube::SubElements<1, 0>[e][1];
                if (!_IsValidSpaceNode(c0) || !_IsValidSpaceNode(c1)) continue;
                const int h0 =
                    childValues.cellIndices.edgeIndices[4 * static_cast<size_t>(c0->nodeData.nodeIndex -
                                                                                childValues.cellIndices.nodeOffset) +
                                                        j];
                const int h1 =
                    childValues.cellIndices.edgeIndices[4 * static_cast<size_t>(c1->nodeData.nodeIndex -
                                                                                childValues.cellIndices.nodeOffset) +
                                                        j];
                const bool set0 = childScratch.edgeSet[h0].load(std::memory_order_relaxed) != 0;
                const bool set1 = childScratch.edgeSet[h1].load(std::memory_order_relaxed) != 0;
                const int pe = values.cellIndices.edgeIndices[4 * p + j];
                if (set0 != set1)
                {
                    // The coarse edge's one crossing is the one on its crossed half.
                    _LevelSetExtractorDetail::StoreKey(values.edgeKeys[pe], childValues.edgeKeys[set0 ? h0 : h1]);
                    scratch.edgeSet[pe].store(1, std::memory_order_relaxed);
                }
                else if (set0)
                {
                    // Two crossings: the coarse edge keeps no key; the pair links them for the polygon pass, here
                    // and on every coarser edge that contains this one.
                    const std::pair<Key, Key> pair(childValues.edgeKeys[h0], childValues.edgeKeys[h1]);
                    scratch.vertexPairLists[thread].push_back(pair);
                    const TreeNode *n = node;
                    for (int d = depth, s = slice; d > fullDepth;)
                    {
                        const TreeNode *parent = n->parent();
                        if (!_IsValidSpaceNode(parent) || !Cube::ContainedIn<0, 1>[n->childNumber()][e]) break;
                        n = parent, d--, s >>= 1;
                        slabValues[static_cast<size_t>(d)].sliceScratch(s).vertexPairLists[thread].push_back(pair);
                    }
                }
            }
        });
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::CopyFinerXSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth,
                                                                            int slice,
                                                                            std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    assert(static_cast<size_t>(depth) + 1 < slabValues.size());
    XSliceValues &values = slabValues[static_cast<size_t>(depth)].xSliceValues(slice);
    XSliceScratch &scratch = slabValues[static_cast<size_t>(depth)].xSliceScratch(slice);
    // The lower halves lie in x-slice 2 * slice of the finer depth, the upper ones in 2 * slice + 1; a
    // record that holds another x-slice carries neither.
    const XSliceValues *childValues[2];
    const XSliceScratch *childScratch[2];
    for (int h = 0; h < 2; h++)
    {
        SlabValues &finer = slabValues[static_cast<size_t>(depth) + 1];
        const bool current = finer.xSliceValues(2 * slice + h).slab == 2 * slice + h;
        childValues[h] = current ? &finer.xSliceValues(2 * slice + h) : nullptr;
        childScratch[h] = current ? &finer.xSliceScratch(2 * slice + h) : nullptr;
    }

    const std::pair<size_t, size_t> range = _SlabRange(tree, depth, slice);
    LevelSetExtraction::ParallelForNodes(
        tree.sortedNodes.treeNodes, range.first, range.second,
        [&](unsigned int thread, size_t i)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            if (!_IsValidSpaceNode(node) || !_HasActiveChildren(node)) return;
            const size_t p = i - static_cast<size_t>(values.cellIndices.nodeOffset);
            for (unsigned int j = 0; j < 4; j++)
            {
                const unsigned int e = 4 + j;
                const TreeNode *halves[2] = {node->children + j, node->children + j + 4};
                if (!_IsValidSpaceNode(halves[0]) || !_IsValidSpaceNode(halves[1])) continue;
                int h[2] = {-1, -1};
                bool set[2] = {false, false};
                for (int k = 0; k < 2; k++)
                    if (childValues[k])
                    {
                        const size_t q =
                            static_cast<size_t>(halves[k]->nodeData.nodeIndex - childValues[k]->cellIndices.nodeOffset);
                        h[k] = childValues[k]->cellIndices.edgeIndices[4 * q + j];
                        set[k] = childScratch[k]->edgeSet[h[k]].load(std::memory_order_relaxed) != 0;
                    }
                const int pe = values.cellIndices.edgeIndices[4 * p + j];
                if (set[0] != set[1])
                {
                    const int k = set[0] ? 0 : 1;
                    _LevelSetExtractorDetail::StoreKey(values.edgeKeys[pe], childValues[k]->edgeKeys[h[k]]);
                    scratch.edgeSet[pe].store(1, std::memory_order_relaxed);
                }
                else if (set[0])
                {
                    const std::pair<Key, Key> pair(childValues[0]->edgeKeys[h[0]], childValues[1]->edgeKeys[h[1]]);
                    scratch.vertexPairLists[thread].push_back(pair);
                    const TreeNode *n = node;
                    for (int d = depth, s = slice; d > fullDepth;)
                    {
                        const TreeNode *parent = n->parent();
                        if (!_IsValidSpaceNode(parent) || !Cube::ContainedIn<0, 1>[n->childNumber()][e]) break;
                        n = parent, d--, s >>= 1;
                        slabValues[static_cast<size_t>(d)].xSliceScratch(s).vertexPairLists[thread].push_back(pair);
                    }
                }
            }
        });
}
} // namespace Velmora
