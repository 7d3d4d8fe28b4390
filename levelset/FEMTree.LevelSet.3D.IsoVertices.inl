// Iso-vertex placement and the iso-vertex passes of the level-set extractor; included at the end of
// FEMTree.LevelSet.3D.h.
#include "bspline/PiecePolynomial.h"
#include "core/Exceptions.h"
#include "evaluation/DataField.h"

#include <cassert>

namespace Velmora
{
namespace _LevelSetExtractorDetail
{
// The mean of the roots in [0, 1] of the quadratic through x0 (t = 0) and x1 (t = 1) whose end derivatives
// are d0 and d1 (the corner derivatives along the edge, times its length), rescaled so that they average
// to the difference x1 - x0. False when no root lies in [0, 1] (also for non-finite coefficients).
template <typename Real> bool QuadraticRoot(Real x0, Real x1, double d0, double d1, Real isoValue, double &t)
{
    const Real difference = x1 - x0;
    const double scale = static_cast<double>(difference) / ((d0 + d1) * 0.5);
    d0 *= scale, d1 *= scale;
    PiecePolynomial<2> polynomial;
    polynomial[0] = static_cast<double>(x0);
    polynomial[1] = d0;
    polynomial[2] = static_cast<double>(Real(3) * difference) - d1 - 2 * d0;
    double roots[2];
    const int count = polynomial.realRoots(static_cast<double>(isoValue), roots, 0);
    double sum = 0;
    int inside = 0;
    for (int r = 0; r < count; r++)
        if (roots[r] >= 0 && roots[r] <= 1) sum += roots[r], inside++;
    if (!inside) return false;
    t = sum / inside;
    return true;
}

// A vertex pass over the sorted nodes [begin, end) whose vertices are numbered in the order of the serial walk,
// whatever the threads: first every piece finds the edges its nodes make a vertex on (edges(i), a bit per edge of
// node i), which gives each piece the number of its first vertex; then make(thread, i, edges, emit) makes node i's
// vertices in bit order, each through emit(vertex), which keeps the vertex and returns its index (base plus its
// place in the pass); last the vertices go out through write(vertex) in index order, on the calling thread. `base`
// is the number of vertices written before the pass.
template <typename Vertex, typename Node, typename Edges, typename Make, typename Write>
void NumberedVertexPass(Node *const *nodes, size_t begin, size_t end, size_t base, const Edges &edges, const Make &make,
                        const Write &write)
{
    if (begin >= end) return;
    // Per piece, the nodes that make a vertex and their edges; kept by the calling thread from pass to pass, so that
    // the lists keep their storage.
    // (The pool's threads reach them through these references, not through their own thread-local copies.)
    static thread_local std::vector<std::vector<std::pair<size_t, unsigned int>>> keptWork;
    static thread_local std::vector<size_t> keptOffsets;
    static thread_local std::vector<Vertex> keptMade;
    std::vector<std::vector<std::pair<size_t, unsigned int>>> &work = keptWork;
    std::vector<size_t> &offsets = keptOffsets;
    std::vector<Vertex> &made = keptMade;
    const size_t pieces = LevelSetExtraction::NodePieceCount(begin, end);
    if (work.size() < pieces) work.resize(pieces);
    for (size_t piece = 0; piece < pieces; piece++) work[piece].clear();
    offsets.assign(pieces, 0);
    LevelSetExtraction::ForNodePieces(nodes, begin, end,
                                      [&](unsigned int, size_t piece, size_t i)
                                      {
                                          if (const unsigned int mask = edges(i))
                                          {
                                              work[piece].emplace_back(i, mask);
                                              offsets[piece] += static_cast<size_t>(__builtin_popcount(mask));
                                          }
                                      });
    const size_t total = FixedPieces::Offsets(offsets);
    if (!total) return;
    if (made.size() < total) made.resize(total);
    FixedPieces::For(0, pieces, 1,
                     [&](unsigned int thread, size_t piece, size_t, size_t)
                     {
                         size_t next = offsets[piece];
                         for (const std::pair<size_t, unsigned int> &node : work[piece])
                             make(thread, node.first, node.second,
                                  [&](const Vertex &vertex)
                                  {
                                      made[next] = vertex;
                                      return static_cast<int>(base + next++);
                                  });
                     });
    for (size_t k = 0; k < total; k++) write(made[k]);
}
} // namespace _LevelSetExtractorDetail

// --- Iso-vertex placement ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_FinishVertex(
    const Tree &tree, bool outputGradients, const DataPointEvaluator *pointEvaluator,
    const DensityEstimator *densityWeights, const DataField *data, WeightKey &weightKey, DataKey &dataKey,
    const TreeNode *node, double t, const Point<Real, 3> &g0, const Point<Real, 3> &g1,
    const Point<Real, 3> &cellCentre, Vertex &vertex, const Data &zeroData)
{
    if (outputGradients)
    {
        const Real t1 = static_cast<Real>(t), t0 = static_cast<Real>(1.0 - t);
        for (int a = 0; a < 3; a++) vertex.gradient[a] = t1 * g1[a] + t0 * g0[a];
    }
    else
        vertex.gradient = Point<Real, 3>();
    vertex.density =
        densityWeights ? tree._sampleDepthAndWeight(*densityWeights, node, vertex.position, weightKey)[0] : Real(1);
    if constexpr (HasData)
    {
        if (!data)
            vertex.data = Data();
        else
        {
            assert(pointEvaluator);
            ProjectiveData<Data, Real> sum(zeroData, Real(0));
            FEMTreeEvaluation::_accumulate(tree, *data, cellCentre, dataKey.depth - tree.depthOffset, *pointEvaluator,
                                           dataKey, sum);
            vertex.data = sum.weight == 0 ? zeroData : sum.value();
        }
    }
    else
        (void)pointEvaluator, (void)data, (void)dataKey, (void)cellCentre, (void)zeroData;
}

template <bool HasData, typename Real, typename Data>
bool _LevelSetExtractor<HasData, Real, 3, Data>::GetIsoVertex(
    const Tree &tree, bool nonLinearFit, bool outputGradients, const DataPointEvaluator *pointEvaluator,
    const DensityEstimator *densityWeights, const DataField *data, Real isoValue, WeightKey &weightKey,
    DataKey &dataKey, const TreeNode *node, unsigned int squareEdge, HyperCube::Direction zDir,
    const SliceValues &sliceValues, Vertex &vertex, const Data &zeroData)
{
    using Square = HyperCube::Cube<2>;
    Real width, start[3];
    _CellGeometry(tree, node, width, start);
    const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - sliceValues.cellIndices.nodeOffset);
    const int v0 = sliceValues.cellIndices.cornerIndices[4 * p + Square::SubElements<1, 0>[squareEdge][0]];
    const int v1 = sliceValues.cellIndices.cornerIndices[4 * p + Square::SubElements<1, 0>[squareEdge][1]];
    const Real x0 = sliceValues.cornerValues[v0], x1 = sliceValues.cornerValues[v1];
    // The driver keeps corner gradients whenever the fit or the output needs them.
    assert(sliceValues.cornerGradients || !(nonLinearFit || outputGradients));

    // Square edges 0 and 3 run along x, 1 and 2 along y; 2 and 3 lie on the high side of the other axis.
    const int axis = squareEdge == 0 || squareEdge == 3 ? 0 : 1;
    const int other = 1 - axis;
    vertex.position[other] = squareEdge >= 2 ? start[other] + width : start[other];
    vertex.position[2] = zDir == HyperCube::BACK ? start[2] : start[2] + width;

    double t;
    if (!nonLinearFit || !_LevelSetExtractorDetail::QuadraticRoot(
                             x0, x1, static_cast<double>(width * sliceValues.cornerGradients[v0][axis]),
                             static_cast<double>(width * sliceValues.cornerGradients[v1][axis]), isoValue, t))
    {
        if (x0 == x1) VELMORA_THROW("Not a zero-crossing root: ", x0, " ", x1);
        t = static_cast<double>((isoValue - x0) / (x1 - x0));
    }
    if (t <= 0 || t >= 1)
    {
        _BadRootCount.fetch_add(1);
        t = t <= 0 ? 0. : 1.;
    }
    vertex.position[axis] = static_cast<Real>(static_cast<double>(width) * t + static_cast<double>(start[axis]));

    Point<Real, 3> g0, g1;
    if (outputGradients) g0 = sliceValues.cornerGradients[v0], g1 = sliceValues.cornerGradients[v1];
    const Real half = width * Real(0.5);
    const Point<Real, 3> centre(start[0] + half, start[1] + half, start[2] + half);
    _FinishVertex(tree, outputGradients, pointEvaluator, densityWeights, data, weightKey, dataKey, node, t, g0, g1,
                  centre, vertex, zeroData);
    return true;
}

template <bool HasData, typename Real, typename Data>
bool _LevelSetExtractor<HasData, Real, 3, Data>::GetIsoVertex(
    const Tree &tree, bool nonLinearFit, bool outputGradients, const DataPointEvaluator *pointEvaluator,
    const DensityEstimator *densityWeights, const DataField *data, Real isoValue, WeightKey &weightKey,
    DataKey &dataKey, const TreeNode *node, unsigned int squareCorner, Real zBack, Real zFront,
    const SliceValues &backValues, const SliceValues &frontValues, Vertex &vertex, const Data &zeroData)
{
    Real width, start[3];
    _CellGeometry(tree, node, width, start);
    const size_t pBack = static_cast<size_t>(node->nodeData.nodeIndex - backValues.cellIndices.nodeOffset);
    const size_t pFront = static_cast<size_t>(node->nodeData.nodeIndex - frontValues.cellIndices.nodeOffset);
    const int v0 = backValues.cellIndices.cornerIndices[4 * pBack + squareCorner];
    const int v1 = frontValues.cellIndices.cornerIndices[4 * pFront + squareCorner];
    const Real x0 = backValues.cornerValues[v0], x1 = frontValues.cornerValues[v1];
    assert((backValues.cornerGradients && frontValues.cornerGradients) || !(nonLinearFit || outputGradients));

    vertex.position[0] = (squareCorner & 1) ? start[0] + width : start[0];
    vertex.position[1] = (squareCorner & 2) ? start[1] + width : start[1];
    const Real length = zFront - zBack;

    double t;
    if (!nonLinearFit || !_LevelSetExtractorDetail::QuadraticRoot(
                             x0, x1, static_cast<double>(length * backValues.cornerGradients[v0][2]),
                             static_cast<double>(length * frontValues.cornerGradients[v1][2]), isoValue, t))
    {
        if (x0 == x1) VELMORA_THROW("Not a zero-crossing root: ", x0, " ", x1);
        t = static_cast<double>((isoValue - x0) / (x1 - x0));
    }
    if (t <= 0 || t >= 1)
    {
        _BadRootCount.fetch_add(1);
        t = t <= 0 ? 0. : 1.;
    }
    vertex.position[2] = static_cast<Real>(static_cast<double>(length) * t + static_cast<double>(zBack));

    Point<Real, 3> g0, g1;
    if (outputGradients) g0 = backValues.cornerGradients[v0], g1 = frontValues.cornerGradients[v1];
    const Real half = width * Real(0.5);
    const Point<Real, 3> centre(start[0] + half, start[1] + half, (zBack + zFront) / 2);
    _FinishVertex(tree, outputGradients, pointEvaluator, densityWeights, data, weightKey, dataKey, node, t, g0, g1,
                  centre, vertex, zeroData);
    return true;
}

// --- Handing won vertices to coarser records ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_HandSliceVertexToCoarser(
    const NeighborKey &key, const TreeNode *node, int depth, int fullDepth, int slice, unsigned int squareEdge,
    unsigned int cubeEdge, unsigned int thread, const Key &key3, int index, const Vertex &vertex,
    std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    // The two faces of the cell that contain the edge: the one on the slice, then the side face.
    for (const unsigned int face : Cube::SuperElements<1, 2>[cubeEdge])
    {
        const TreeNode *n = node;
        int d = depth, s = slice;
        bool inXSlice = false;
        while (true)
        {
            const TreeNode *parent = n->parent();
            if (!_IsValidSpaceNode(parent) || !Cube::ContainedIn<0, 2>[n->childNumber()][face]) break;
            n = parent, d--;
            // On an odd slice the edge lies inside the parent's slab, and so at every coarser depth.
            if (s & 1) inXSlice = true;
            s >>= 1;
            SlabValues &records = slabValues[static_cast<size_t>(d)];
            if (inXSlice)
                records.xSliceScratch(s).edgeVertexLists[thread].emplace_back(key3, index, vertex);
            else
            {
                if (d >= fullDepth)
                {
                    // The parent's edge is split by finer cells, whose vertices stand in for it.
                    const SliceValues &values = records.sliceValues(s);
                    const size_t p = static_cast<size_t>(parent->nodeData.nodeIndex - values.cellIndices.nodeOffset);
                    records.sliceScratch(s).edgeSet[values.cellIndices.edgeIndices[4 * p + squareEdge]].store(
                        1, std::memory_order_relaxed);
                }
                records.sliceScratch(s).edgeVertexLists[thread].emplace_back(key3, index, vertex);
            }
            if (!_IsEdgeNeededCoarser(key.neighbors[parent->depth], cubeEdge)) break;
        }
    }
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_HandXSliceVertexToCoarser(
    const NeighborKey &key, const TreeNode *node, int depth, int fullDepth, int slab, unsigned int squareCorner,
    unsigned int thread, const Key &key3, int index, const Vertex &vertex, std::vector<SlabValues> &slabValues)
{
    using Cube = HyperCube::Cube<3>;
    const unsigned int cubeEdge = 4 + squareCorner;
    // The two side faces that meet at the vertical edge: the one perpendicular to y, then to x.
    for (const unsigned int face : Cube::SuperElements<1, 2>[cubeEdge])
    {
        const TreeNode *n = node;
        int d = depth, s = slab;
        while (true)
        {
            const TreeNode *parent = n->parent();
            if (!_IsValidSpaceNode(parent) || !Cube::ContainedIn<0, 2>[n->childNumber()][face]) break;
            n = parent, d--, s >>= 1;
            SlabValues &records = slabValues[static_cast<size_t>(d)];
            records.xSliceScratch(s).edgeVertexLists[thread].emplace_back(key3, index, vertex);
            if (d >= fullDepth)
            {
                const XSliceValues &values = records.xSliceValues(s);
                const size_t p = static_cast<size_t>(parent->nodeData.nodeIndex - values.cellIndices.nodeOffset);
                records.xSliceScratch(s).edgeSet[values.cellIndices.edgeIndices[4 * p + squareCorner]].store(
                    1, std::memory_order_relaxed);
            }
            if (!_IsEdgeNeededCoarser(key.neighbors[parent->depth], cubeEdge)) break;
        }
    }
}

// --- Iso-vertex passes ---

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceIsoVertices(
    const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit, bool outputGradients,
    const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights, const DataField *data,
    Real isoValue, int depth, int fullDepth, int slice, HyperCube::Direction zDir, VertexStream &vertexStream,
    std::vector<SlabValues> &slabValues, const Data &zeroData)
{
    // Throws "Bad direction: " for a side other than BACK or FRONT before anything is written.
    (void)HyperCube::Cube<3>::Element<1>(zDir, 0);
    _SliceIsoVertices(keyGenerator, tree, nonLinearFit, outputGradients, pointEvaluator, densityWeights, data, isoValue,
                      depth, fullDepth, slice, zDir == HyperCube::FRONT, zDir == HyperCube::BACK, vertexStream,
                      slabValues, zeroData);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_SliceIsoVertices(
    const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit, bool outputGradients,
    const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights, const DataField *data,
    Real isoValue, int depth, int fullDepth, int slice, bool front, bool back, VertexStream &vertexStream,
    std::vector<SlabValues> &slabValues, const Data &zeroData)
{
    using Cube = HyperCube::Cube<3>;
    // Cube edges of the square edges on each side: j on the BACK side, j + 8 on the FRONT side.
    unsigned int cubeEdges[2][4];
    for (unsigned int j = 0; j < 4; j++)
        cubeEdges[0][j] = Cube::Element<1>(HyperCube::BACK, j).index,
        cubeEdges[1][j] = Cube::Element<1>(HyperCube::FRONT, j).index;
    SlabValues &records = slabValues[static_cast<size_t>(depth)];
    SliceValues &values = records.sliceValues(slice);
    SliceScratch &scratch = records.sliceScratch(slice);

    const int globalDepth = depth + tree.depthOffset;
    std::vector<NeighborKey> &neighborKeys = records.keys.neighborKeys(globalDepth);
    std::vector<WeightKey> &weightKeys = records.keys.densityKeys(globalDepth);
    std::vector<DataKey> &dataKeys = records.keys.dataKeys(globalDepth);

    // The layer below the slice (FRONT faces) and the one above it (BACK faces) follow each other in the sorted
    // nodes: one loop, the FRONT leaves first.
    const std::pair<size_t, size_t> below = _SlabRange(tree, depth, slice - 1), above = _SlabRange(tree, depth, slice);
    const size_t begin = front ? below.first : above.first, end = back ? above.second : below.second;
    const size_t split = above.first;
    const size_t nodeOffset = static_cast<size_t>(values.cellIndices.nodeOffset);
    // The square edges of leaf i that make a vertex, a bit each: those with a sign change whose first leaf is i (the
    // leaf a serial pass reaches first among the cells around the edge) and that no finer cell has claimed.
    auto madeEdges = [&](size_t i)
    {
        const TreeNode *node = tree.sortedNodes.treeNodes[i];
        if (!node || !_IsLeaf(node)) return 0u;
        const unsigned char code = values.mcIndices[i - nodeOffset];
        if (!code || (code & 15) == 15) return 0u;
        const size_t p = static_cast<size_t>(node->nodeData.nodeIndex) - nodeOffset;
        unsigned int mask = 0;
        for (unsigned int j = 0; j < 4; j++)
        {
            const unsigned int c0 = HyperCube::Cube<2>::SubElements<1, 0>[j][0];
            const unsigned int c1 = HyperCube::Cube<2>::SubElements<1, 0>[j][1];
            if (((code >> c0) & 1) == ((code >> c1) & 1)) continue;
            const int v = values.cellIndices.edgeIndices[4 * p + j];
            if (LevelSetExtraction::FirstLeaf(values.cellIndices.edgeLeaves.get(), v, front, back) !=
                    node->nodeData.nodeIndex ||
                scratch.edgeSet[v].load(std::memory_order_acquire))
                continue;
            mask |= 1u << j;
        }
        return mask;
    };
    _LevelSetExtractorDetail::NumberedVertexPass<Vertex>(
        tree.sortedNodes.treeNodes, begin, end, vertexStream.size(), madeEdges,
        [&](unsigned int thread, size_t i, unsigned int mask, const auto &emit)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            const bool isFront = i < split;
            const HyperCube::Direction zDir = isFront ? HyperCube::FRONT : HyperCube::BACK;
            const unsigned int *sideEdges = cubeEdges[isFront ? 1 : 0];
            // The parent's window gives the few neighbours the hand-up test needs, and the coarser windows.
            const auto &parentWindow = neighborKeys[thread].getNeighbors(node->parent());
            if (densityWeights) weightKeys[thread].getNeighbors(node);
            if (data) dataKeys[thread].getNeighbors(node);
            int d, off[3];
            tree._localDepthAndOffset(node, d, off);
            const size_t p = static_cast<size_t>(node->nodeData.nodeIndex) - nodeOffset;
            for (unsigned int j = 0; j < 4; j++)
            {
                if (!((mask >> j) & 1)) continue;
                const int v = values.cellIndices.edgeIndices[4 * p + j];
                const Key key = keyGenerator(d, off, Cube::Element<1>(sideEdges[j]));
                Vertex vertex;
                GetIsoVertex(tree, nonLinearFit, outputGradients, pointEvaluator, densityWeights, data, isoValue,
                             weightKeys[thread], dataKeys[thread], node, j, zDir, values, vertex, zeroData);
                const int index = emit(vertex);
                scratch.edgeSet[v].store(1, std::memory_order_release);
                values.edgeKeys[v] = key;
                scratch.edgeVertexLists[thread].emplace_back(key, index, vertex);
                if (_IsEdgeNeededCoarser(parentWindow, node, sideEdges[j]))
                    _HandSliceVertexToCoarser(neighborKeys[thread], node, depth, fullDepth, slice, j, sideEdges[j],
                                              thread, key, index, vertex, slabValues);
            }
        },
        [&](const Vertex &vertex) { _WriteVertex(_FlushThread(vertexStream.size()), vertexStream, vertex); });
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetSliceIsoVertices(
    const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit, bool outputGradients,
    const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights, const DataField *data,
    Real isoValue, int depth, int fullDepth, int slice, VertexStream &vertexStream, std::vector<SlabValues> &slabValues,
    const Data &zeroData)
{
    _SliceIsoVertices(keyGenerator, tree, nonLinearFit, outputGradients, pointEvaluator, densityWeights, data, isoValue,
                      depth, fullDepth, slice, slice > 0, slice < (1 << depth), vertexStream, slabValues, zeroData);
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::SetXSliceIsoVertices(
    const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit, bool outputGradients,
    const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights, const DataField *data,
    Real isoValue, int depth, int fullDepth, int slab, Real zBack, Real zFront, VertexStream &vertexStream,
    std::vector<SlabValues> &slabValues, const Data &zeroData)
{
    using Cube = HyperCube::Cube<3>;
    SlabValues &records = slabValues[static_cast<size_t>(depth)];
    const SliceValues &back = records.sliceValues(slab);
    const SliceValues &front = records.sliceValues(slab + 1);
    XSliceValues &values = records.xSliceValues(slab);
    XSliceScratch &scratch = records.xSliceScratch(slab);

    const int globalDepth = depth + tree.depthOffset;
    std::vector<NeighborKey> &neighborKeys = records.keys.neighborKeys(globalDepth);
    std::vector<WeightKey> &weightKeys = records.keys.densityKeys(globalDepth);
    std::vector<DataKey> &dataKeys = records.keys.dataKeys(globalDepth);

    const std::pair<size_t, size_t> range = _SlabRange(tree, depth, slab);
    // The vertical edges of leaf i that make a vertex, a bit per square corner, as in the slice pass.
    auto madeEdges = [&](size_t i)
    {
        const TreeNode *node = tree.sortedNodes.treeNodes[i];
        if (!node || !_IsLeaf(node)) return 0u;
        const unsigned int backCode = back.mcIndices[i - static_cast<size_t>(back.cellIndices.nodeOffset)];
        const unsigned int frontCode = front.mcIndices[i - static_cast<size_t>(front.cellIndices.nodeOffset)];
        const unsigned int code = backCode | frontCode << 4;
        if (!code || code == 255) return 0u;
        const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
        unsigned int mask = 0;
        for (unsigned int c = 0; c < 4; c++)
        {
            if (!(((backCode ^ frontCode) >> c) & 1)) continue;
            const int v = values.cellIndices.edgeIndices[4 * p + c];
            if (values.cellIndices.edgeLeaves[v] != node->nodeData.nodeIndex ||
                scratch.edgeSet[v].load(std::memory_order_acquire))
                continue;
            mask |= 1u << c;
        }
        return mask;
    };
    _LevelSetExtractorDetail::NumberedVertexPass<Vertex>(
        tree.sortedNodes.treeNodes, range.first, range.second, vertexStream.size(), madeEdges,
        [&](unsigned int thread, size_t i, unsigned int mask, const auto &emit)
        {
            const TreeNode *node = tree.sortedNodes.treeNodes[i];
            const auto &parentWindow = neighborKeys[thread].getNeighbors(node->parent());
            if (densityWeights) weightKeys[thread].getNeighbors(node);
            if (data) dataKeys[thread].getNeighbors(node);
            int d, off[3];
            tree._localDepthAndOffset(node, d, off);
            const size_t p = static_cast<size_t>(node->nodeData.nodeIndex - values.cellIndices.nodeOffset);
            for (unsigned int c = 0; c < 4; c++)
            {
                if (!((mask >> c) & 1)) continue;
                const unsigned int e = 4 + c;
                const int v = values.cellIndices.edgeIndices[4 * p + c];
                const Key key = keyGenerator(d, off, Cube::Element<1>(e));
                Vertex vertex;
                GetIsoVertex(tree, nonLinearFit, outputGradients, pointEvaluator, densityWeights, data, isoValue,
                             weightKeys[thread], dataKeys[thread], node, c, zBack, zFront, back, front, vertex,
                             zeroData);
                const int index = emit(vertex);
                scratch.edgeSet[v].store(1, std::memory_order_release);
                values.edgeKeys[v] = key;
                scratch.edgeVertexLists[thread].emplace_back(key, index, vertex);
                if (_IsEdgeNeededCoarser(parentWindow, node, e))
                    _HandXSliceVertexToCoarser(neighborKeys[thread], node, depth, fullDepth, slab, c, thread, key,
                                               index, vertex, slabValues);
            }
        },
        [&](const Vertex &vertex) { _WriteVertex(_FlushThread(vertexStream.size()), vertexStream, vertex); });
}

template <bool HasData, typename Real, typename Data>
double _LevelSetExtractor<HasData, Real, 3, Data>::xSliceIsoVerticesStep(
    const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit, bool outputGradients,
    const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights, const DataField *data,
    Real isoValue, int maxDepth, int fullDepth, int S, VertexStream &vertexStream, std::vector<SlabValues> &slabValues,
    const Data &zeroData)
{
    const double start = FEMTreeLevelSet::_Time();
    const Real resolution = static_cast<Real>(1LL << maxDepth);
    LevelSetExtraction::XSliceWalk(
        maxDepth, fullDepth, static_cast<unsigned int>(S),
        [&](int d, unsigned int s)
        {
            const int shift = maxDepth - d;
            const Real zBack = static_cast<Real>(static_cast<long long>(s) << shift) / resolution;
            const Real zFront = static_cast<Real>(static_cast<long long>(s + 1) << shift) / resolution;
            SetXSliceIsoVertices(keyGenerator, tree, nonLinearFit, outputGradients, pointEvaluator, densityWeights,
                                 data, isoValue, d, fullDepth, static_cast<int>(s), zBack, zFront, vertexStream,
                                 slabValues, zeroData);
        });
    return FEMTreeLevelSet::_Time() - start;
}
} // namespace Velmora
