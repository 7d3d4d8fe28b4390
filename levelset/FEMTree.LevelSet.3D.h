// The level-set extractor of three-dimensional trees: the per-node passes that, slice by slice, turn the
// solved function into the iso-surface's geometry.
//
// Within one slice step the passes run in this order, each over the nodes of one slice (a plane z = s of
// one depth) or x-slice (the layer of cells between two planes) on all threads of the pool:
//   corner values and marching-squares codes      SetSliceCornerValuesAndMCIndices
//   iso-vertices on slice and vertical edges      SetSliceIsoVertices, SetXSliceIsoVertices
//   keys of finer iso-vertices on coarse edges    CopyFinerSliceIsoEdgeKeys, CopyFinerXSliceIsoEdgeKeys
//   iso-edges on horizontal and vertical faces    SetSliceIsoEdges, SetXSliceIsoEdges
//   closed iso-polygons, written as faces         SetLevelSet (with AddIsoPolygons)
// The driver merges the per-thread lists of the records into their key maps between the iso-edge passes
// and the polygon pass.
//
// The mesh does not depend on the threads: an element shared by neighbouring cells (corner, edge, face) is
// evaluated or made by its first leaf, the cell of the pass that comes first in the sorted nodes (the one a
// serial pass reaches first), and the passes run over pieces of the sorted nodes fixed by the data, each piece
// keeping what it makes (vertices, faces, iso-edges for coarser faces) until the pass ends, when the pieces go
// out in order: vertices are numbered and written, and faces written, in the order of the serial walk. No pass
// takes a lock; each thread appends the rest (vertex and pair lists, whose merges do not depend on their order)
// to the lists of its own thread number.
//
// Element numbering is that of HyperCube::Cube: cube corners c = x + 2y + 4z (the child numbering), faces 0
// (z = 0) 1 (y = 0) 2 (x = 0) 3 (x = 1) 4 (y = 1) 5 (z = 1), edges 0-3 in z = 0 and 8-11 in z = 1 numbered
// like the square edges, 4-7 the vertical edges at square corners 0-3. A node's face on a slice is its face
// 0 (side BACK, the slice is its low z plane) or 5 (FRONT).
#pragma once

#include "core/DataStream.h"
#include "core/DirectSum.h"
#include "core/Point.h"
#include "core/ThreadPool.h"
#include "evaluation/DataField.h"
#include "evaluation/Evaluator.h"
#include "levelset/ElementKeys.h"
#include "levelset/MarchingCubes.h"
#include "levelset/MarchingSquares.h"
#include "levelset/ParallelNodes.h"
#include "levelset/SliceValues.h"
#include "levelset/WindowEntries.h"
#include "system/PointEvaluator.h"
#include "tree/FEMTree.h"
#include "tree/NodeData.h"
#include "tree/ProjectiveData.h"

#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeLevelSet
{
// True when the node exists, its local depth d is at least 0 and each of its local offsets lies in
// [1, 2^d - 1] for B-spline degree 1 or [1, 2^d - 2] for degree 2: the B-splines around its children then
// all have the shape of the evaluator's stencils.
template <unsigned int Degree, class Real>
bool _hasInteriorSupport(const FEMTree<3, Real> &tree, const FEMTreeNode<3> *node);

// Seconds since the epoch with millisecond resolution, as the extraction's steps time themselves.
inline double _Time();
} // namespace FEMTreeLevelSet

template <bool HasData, typename Real, unsigned int Dim, typename Data> struct _LevelSetExtractor;

// The three kinds: _LevelSetExtractor<false, float, 3, unsigned char> (no per-vertex data, the byte is a
// placeholder), <true, float, 3, DirectSum<float, Point<float>>> (extra values) and
// <true, float, 3, DirectSum<float, Point<float, 3>>> (colour).
template <bool HasData, typename Real, typename Data>
struct _LevelSetExtractor<HasData, Real, 3, Data> : public _LevelSetExtractorRecords<HasData, Real, 3, Data>
{
    using Records = _LevelSetExtractorRecords<HasData, Real, 3, Data>;
    using Key = typename Records::Key;
    using Vertex = typename Records::Vertex;
    using IsoEdge = typename Records::IsoEdge;
    using FaceEdges = typename Records::FaceEdges;
    using SliceValues = typename Records::SliceValues;
    using XSliceValues = typename Records::XSliceValues;
    using SlabValues = typename Records::SlabValues;
    using Records::FaceCovered;
    using Records::FaceDone;
    using SliceScratch = typename SliceValues::Scratch;
    using XSliceScratch = typename XSliceValues::Scratch;

    using Tree = FEMTree<3, Real>;
    using TreeNode = typename Tree::FEMTreeNode;
    using KeyGenerator = LevelSetExtraction::KeyGenerator<3>;
    // 3x3x3 windows: the neighbours of the iso-vertex and iso-edge passes and of the density look-up.
    using NeighborKey = typename Tree::template NeighborKey<ParameterPack::Uniform<1, 3>, ParameterPack::Uniform<1, 3>>;
    using WeightKey = typename Tree::DensityKey;
    // 1x1x1 windows: the path from the top of the tree to a node, for the data field.
    using DataKey = typename Tree::template NeighborKey<ParameterPack::Uniform<0, 3>, ParameterPack::Uniform<0, 3>>;
    using DensityEstimator = typename Tree::template DensityEstimator<2>;
    using DataField = SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<0, 0, 0>>;
    using DataPointEvaluator =
        FEMIntegrator::PointEvaluator<ParameterPack::Pack<0, 0, 0>, ParameterPack::Pack<0, 0, 0>>;

    // Position, gradient, density and, for the kinds with data, the data; write returns the vertex index.
    using VertexStream = std::conditional_t<HasData, OutputDataStream<Point<Real, 3>, Point<Real, 3>, Real, Data>,
                                            OutputDataStream<Point<Real, 3>, Point<Real, 3>, Real>>;
    // One face as its vertex indices.
    using PolygonStream = OutputDataStream<std::vector<int>>;
    // A closed iso-polygon: (vertex index, iso-vertex) per corner, in loop order.
    using Polygon = std::vector<std::pair<int, Vertex>>;

    // Iso-vertices whose root along the edge fell outside (0, 1) and was clamped, over every extraction of
    // this kind. The driver resets and reports it.
    inline static std::atomic<unsigned long long> _BadRootCount{0};

    // --- The extraction driver (FEMTree.LevelSet.h) ---

    // The seconds spent in each kind of work of one extraction.
    struct Stats;
    // Extracts the surface on which the solution `coefficients` equals `isoValue` over the whole tree; writes
    // each iso-vertex once to `vertexStream` and the polygons (triangles unless `polygonMesh`) as lists of the
    // indices that stream returned. Defined in FEMTree.LevelSet.h, which callers include.
    template <unsigned int WeightDegree, unsigned int DataSig, unsigned int... FEMSigs>
    static Stats Extract(ParameterPack::Pack<FEMSigs...>, ParameterPack::Pack<WeightDegree>,
                         ParameterPack::Pack<DataSig>, const Tree &tree, int maxKeyDepth,
                         const DensityEstimator *density, const DataField *data,
                         const DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> &coefficients, Real isoValue,
                         VertexStream &vertexStream, PolygonStream &polygonStream, const Data &zeroData,
                         bool nonLinearFit, bool outputGradients, bool forceManifold, bool polygonMesh);

    // --- Corner values and marching-squares codes ---

    // For the leaves of `depth` on side `zDir` (BACK: the layer just above slice `slice`, FRONT: the layer
    // just below it): the value (and, when the slice record keeps gradients, the gradient) of the solved
    // function at the four corners of each leaf's face on the slice, each corner evaluated once, and the
    // face's 4-bit code in the slice's mcIndices. A corner value is also handed to the matching corner of
    // every coarser slice up the chain of parents of which the point is a corner, down to `fullDepth`.
    // Depths are local; the slice record and its scratch must have been reset for this slice step.
    // Throws "Bad direction: " for a direction other than BACK or FRONT. Multi-threaded.
    template <unsigned int... FEMSigs>
    static void SetSliceCornerValuesAndMCIndices(
        const Tree &tree, const Real *coefficients, const Real *coarseCoefficients, Real isoValue, int depth,
        int fullDepth, int slice, HyperCube::Direction zDir, std::vector<SlabValues> &slabValues,
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<FEMSigs...>, 1> &evaluator);
    // Both sides, FRONT when slice > 0 and BACK when slice < 2^depth, in one parallel loop: the FRONT leaves come
    // first in the loop's order, as if the FRONT call ran first.
    template <unsigned int... FEMSigs>
    static void SetSliceCornerValuesAndMCIndices(
        const Tree &tree, const Real *coefficients, const Real *coarseCoefficients, Real isoValue, int depth,
        int fullDepth, int slice, std::vector<SlabValues> &slabValues,
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<FEMSigs...>, 1> &evaluator);

    // The body of SetSliceCornerValuesAndMCIndices with the evaluation left to `corners`, which provides
    //   void prepare(unsigned int thread, const TreeNode *node)   once per leaf that has a corner to evaluate,
    //                                                              before the first of them;
    //   void evaluate(unsigned int thread, const TreeNode *node, unsigned int cubeCorner, bool isInterior,
    //                 Real &value, Point<Real, 3> *gradient)       per corner not yet set (gradient null when
    //                                                              the slice keeps no gradients).
    // Both are called concurrently from the pool's threads. Degree selects the interior-support test.
    template <unsigned int Degree, typename CornerEvaluation>
    static void _SetSliceCornerValuesAndMCIndices(const Tree &tree, Real isoValue, int depth, int fullDepth, int slice,
                                                  HyperCube::Direction zDir, std::vector<SlabValues> &slabValues,
                                                  CornerEvaluation &corners);
    // The same over the FRONT side (when `front`), then the BACK side (when `back`), in one parallel loop.
    template <unsigned int Degree, typename CornerEvaluation>
    static void _SliceCorners(const Tree &tree, Real isoValue, int depth, int fullDepth, int slice, bool front,
                              bool back, std::vector<SlabValues> &slabValues, CornerEvaluation &corners);

    // --- Iso-vertices ---

    // Slice form: fills `vertex` with the iso-vertex on square edge `squareEdge` of the face of `node` on
    // side `zDir` of the slice held by `sliceValues`: the root of the corner values along the edge (by the
    // quadratic that matches the end derivatives when `nonLinearFit`, else, or when that has no root in
    // [0, 1], linearly), the interpolated gradient (zero unless `outputGradients`), the sample depth from
    // `densityWeights` (1 without), and for the kinds with data the data field's value at the cell centre
    // (`zeroData` where its weight is 0; empty without a field). A root outside (0, 1) is clamped and
    // counted in _BadRootCount. `weightKey` must hold the node's windows when `densityWeights` is given,
    // `dataKey` when `data` is. Throws "Not a zero-crossing root: " when the linear fit meets equal corner
    // values. Returns true. Safe on many threads, each with its own keys and vertex.
    static bool GetIsoVertex(const Tree &tree, bool nonLinearFit, bool outputGradients,
                             const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights,
                             const DataField *data, Real isoValue, WeightKey &weightKey, DataKey &dataKey,
                             const TreeNode *node, unsigned int squareEdge, HyperCube::Direction zDir,
                             const SliceValues &sliceValues, Vertex &vertex, const Data &zeroData);

    // X-slice form: the iso-vertex on the vertical edge of `node` standing on square corner `squareCorner`,
    // from the back slice at z = zBack to the front slice at z = zFront. Otherwise as the slice form.
    static bool GetIsoVertex(const Tree &tree, bool nonLinearFit, bool outputGradients,
                             const DataPointEvaluator *pointEvaluator, const DensityEstimator *densityWeights,
                             const DataField *data, Real isoValue, WeightKey &weightKey, DataKey &dataKey,
                             const TreeNode *node, unsigned int squareCorner, Real zBack, Real zFront,
                             const SliceValues &backValues, const SliceValues &frontValues, Vertex &vertex,
                             const Data &zeroData);

    // The iso-vertices of the slice edges of the leaves of `depth` on side `zDir` of slice `slice`: one per
    // edge whose corners straddle the iso-value and that no thread or finer cell has claimed yet. The
    // winner of an edge writes the vertex to `vertexStream`, keeps its key in the slice's edgeKeys and
    // lists (key, index, vertex) for the slice; where a cell around the edge is missing at this depth, the
    // vertex is also listed in the coarser slices or x-slices whose cells may need it. Multi-threaded.
    static void SetSliceIsoVertices(const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit,
                                    bool outputGradients, const DataPointEvaluator *pointEvaluator,
                                    const DensityEstimator *densityWeights, const DataField *data, Real isoValue,
                                    int depth, int fullDepth, int slice, HyperCube::Direction zDir,
                                    VertexStream &vertexStream, std::vector<SlabValues> &slabValues,
                                    const Data &zeroData);
    // Both sides, FRONT when slice > 0 and BACK when slice < 2^depth, in one parallel loop in which the FRONT leaves
    // come first.
    static void SetSliceIsoVertices(const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit,
                                    bool outputGradients, const DataPointEvaluator *pointEvaluator,
                                    const DensityEstimator *densityWeights, const DataField *data, Real isoValue,
                                    int depth, int fullDepth, int slice, VertexStream &vertexStream,
                                    std::vector<SlabValues> &slabValues, const Data &zeroData);
    // The directed pass over the FRONT side (when `front`), then the BACK side (when `back`), in one parallel loop.
    static void _SliceIsoVertices(const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit,
                                  bool outputGradients, const DataPointEvaluator *pointEvaluator,
                                  const DensityEstimator *densityWeights, const DataField *data, Real isoValue,
                                  int depth, int fullDepth, int slice, bool front, bool back,
                                  VertexStream &vertexStream, std::vector<SlabValues> &slabValues,
                                  const Data &zeroData);
    // The iso-vertices of the vertical edges of the leaves of x-slice `slab` of `depth`, between the slices
    // at z = zBack and z = zFront, as the slice pass does for slice edges. Multi-threaded.
    static void SetXSliceIsoVertices(const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit,
                                     bool outputGradients, const DataPointEvaluator *pointEvaluator,
                                     const DensityEstimator *densityWeights, const DataField *data, Real isoValue,
                                     int depth, int fullDepth, int slab, Real zBack, Real zFront,
                                     VertexStream &vertexStream, std::vector<SlabValues> &slabValues,
                                     const Data &zeroData);
    // The driver's x-slice iso-vertex step for x-slice S of the finest depth `maxDepth`: SetXSliceIsoVertices
    // on every depth of the x-slice walk of S (down to `fullDepth`). Returns the wall-clock seconds it took.
    static double xSliceIsoVerticesStep(const KeyGenerator &keyGenerator, const Tree &tree, bool nonLinearFit,
                                        bool outputGradients, const DataPointEvaluator *pointEvaluator,
                                        const DensityEstimator *densityWeights, const DataField *data, Real isoValue,
                                        int maxDepth, int fullDepth, int S, VertexStream &vertexStream,
                                        std::vector<SlabValues> &slabValues, const Data &zeroData);

    // --- Iso-edge keys from finer nodes ---

    // For the refined cells of `depth` on side `direction` of slice `slice`: a coarse slice edge whose
    // halves (edges of the children, on slice 2 * slice of depth + 1) carry one iso-vertex takes its key and
    // is marked set; one whose halves both carry one records the pair of keys in the slice's lists and in
    // those of every coarser slice whose edge contains it, down to `fullDepth`. Throws "Bad direction: " for
    // a value outside BACK, CROSS, FRONT. Multi-threaded.
    static void CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth, int slice,
                                          HyperCube::Direction direction, std::vector<SlabValues> &slabValues);
    // Both sides of slice `slice` that lie in the unit cube (FRONT when the index is above 0, BACK below 2^depth)
    // in one parallel loop, the FRONT cells first; the same as the FRONT pass followed by the BACK pass.
    static void CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth, int slice,
                                          std::vector<SlabValues> &slabValues);
    // The pass over the refined cells of the slab below the slice (`front`, whose square edges j are the cube
    // edges belowEdges[j]) and of the one above it (`back`, cube edges aboveEdges[j]), in one parallel loop.
    static void _CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth, int slice, bool front, bool back,
                                           const unsigned int belowEdges[4], const unsigned int aboveEdges[4],
                                           std::vector<SlabValues> &slabValues);
    // The same for the vertical edges of the refined cells of x-slice `slice`, whose halves lie in the
    // x-slices 2 * slice and 2 * slice + 1 of depth + 1 (a child record holding another x-slice counts as
    // carrying nothing). Multi-threaded.
    static void CopyFinerXSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth, int slice,
                                           std::vector<SlabValues> &slabValues);

    // --- Iso-edges ---

    // The key of one face of a cell for the polygon pass, with a z face outside the extracted slice range
    // moved onto the range's bounding plane. Holds the tree, the key generator, the finest depth D and the
    // range [sliceStart, sliceEnd] of slices of depth D (0 and 2^D for the whole tree).
    struct faceKeyFunctor
    {
        const Tree *tree;
        const KeyGenerator *keyGenerator;
        int maxDepth;
        unsigned int sliceStart;
        unsigned int sliceEnd;

        Key operator()(const TreeNode *node, unsigned int face) const;
    };

    // For the leaves of `depth` on side `direction` of slice `slice` whose face on the slice is not yet
    // done and whose neighbour across it is not refined: the face marked done and its iso-edges (at most two,
    // from its code and the keys of its edges, which the polygon pass reads again from the same records)
    // handed to every coarser face that contains the face, up to the first whose far side is refined.
    // Throws "Edge not set: " when an edge that the code names has no iso-vertex key. Multi-threaded.
    static void SetSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree, int depth, int slice,
                                 HyperCube::Direction direction, std::vector<SlabValues> &slabValues);
    // Both sides of the slice in the unit cube in one parallel loop, the FRONT leaves first. A face between two
    // leaves is done by its first leaf, the FRONT one, as the FRONT pass followed by the BACK pass.
    static void SetSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree, int depth, int slice,
                                 std::vector<SlabValues> &slabValues);
    // The pass over the leaves of the slab below the slice (`front`, their face `belowFace` on it) and of the one
    // above it (`back`, face `aboveFace`), in one parallel loop.
    static void _SliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree, int depth, int slice, bool front,
                               bool back, unsigned int belowFace, unsigned int aboveFace,
                               std::vector<SlabValues> &slabValues);
    // The same for the four vertical faces of the leaves of x-slice `slice`; a face between two leaves is
    // done by its first leaf. Multi-threaded.
    static void SetXSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree, int depth, int slice,
                                  std::vector<SlabValues> &slabValues);
    // The driver's x-slice iso-edge step for x-slice S of the finest depth `maxDepth`: on every depth of the
    // x-slice walk of S (down to `fullDepth`) whose x-slice lies in the slice range, CopyFinerXSliceIsoEdgeKeys
    // (below the tree's maximum depth) and SetXSliceIsoEdges. Returns the wall-clock seconds it took.
    static double xSliceIsoEdgesStep(const KeyGenerator &keyGenerator, const Tree &tree, int maxDepth, int fullDepth,
                                     unsigned int sliceStart, unsigned int sliceEnd, int S,
                                     std::vector<SlabValues> &slabValues);

    // --- Polygons ---

    // The polygon pass of x-slice `slice` of `depth`: for every leaf of the x-slice inside the unit cube,
    // gathers the iso-edges of its six faces (faces 0 and 5 from the back and front slices, faces 1-4 from
    // the x-slice), closes them into loops of vertex keys, jumping between the two iso-vertices of a coarse
    // edge through the pair maps, and writes each loop through AddIsoPolygons. The records are only read;
    // their lists must have been merged into their maps. Throws "Invalid faces: ", "Failed to close loop
    // for node[" and "Couldn't find vertex in edge map: " on inconsistent records. Multi-threaded.
    static void SetLevelSet(const KeyGenerator &keyGenerator, faceKeyFunctor faceKey, const Tree &tree, int depth,
                            int slice, const SliceValues &backValues, const SliceValues &frontValues,
                            const XSliceValues &xValues, const SliceScratch &backScratch,
                            const SliceScratch &frontScratch, const XSliceScratch &xScratch, VertexStream &vertexStream,
                            PolygonStream &polygonStream, bool polygonMesh, bool forceManifold);

    // Writes one closed iso-polygon as faces, each listing its vertex indices in the reverse of the loop
    // order: whole when `polygonMesh`; otherwise a triangle as it is, a larger polygon with two
    // non-neighbouring vertices that share a coordinate (only when `forceManifold`) as a fan around a new
    // centroid vertex, and any other as its minimal-area triangulation. A polygon of fewer than three
    // vertices is written only when `polygonMesh`. Throws "Minimal area triangulation failed:" when the
    // triangulation does not give n - 2 triangles. Every write carries `thread`.
    static void AddIsoPolygons(unsigned int thread, VertexStream &vertexStream, PolygonStream &polygonStream,
                               const Polygon &polygon, bool polygonMesh, bool forceManifold);

    // --- Internals shared by the passes ---

    // A valid space node: it has a parent whose children are not ghosts and it carries InSpaceFlag.
    static bool _IsValidSpaceNode(const TreeNode *node);
    // A node with active children: a block of children and no GhostChildrenFlag.
    static bool _HasActiveChildren(const TreeNode *node)
    {
        return node->children && !(node->nodeData.flags & FEMTreeNodeData::GhostChildrenFlag);
    }
    // A leaf of the extraction: a valid space node without active children.
    static bool _IsLeaf(const TreeNode *node) { return _IsValidSpaceNode(node) && !_HasActiveChildren(node); }
    // A refined neighbour: it exists, its parent's children are not ghosts, and it has active children.
    static bool _IsRefined(const TreeNode *node) { return node && IsActiveNode(node) && _HasActiveChildren(node); }
    // The sorted-node range of the z-slab `slab` of local depth `depth` (the index clamped to the depth).
    static std::pair<size_t, size_t> _SlabRange(const Tree &tree, int depth, int slab);
    // Writes the vertex with the thread number and returns its index.
    static int _WriteVertex(unsigned int thread, VertexStream &vertexStream, const Vertex &vertex);
    // The thread number with which the calling thread writes the records of a pass once the stream holds `written`:
    // blocks of FlushBlock records go to the pool's thread numbers in turn, the last number taking the rest, so that
    // streams that keep one sub-stream per thread number (and read them back one after the other) hold the records
    // in write order without one sub-stream holding them all.
    static constexpr size_t FlushBlock = size_t(1) << 18;
    static unsigned int _FlushThread(size_t written)
    {
        const size_t block = written / FlushBlock, last = ThreadPool::ThreadCount ? ThreadPool::ThreadCount - 1 : 0;
        return static_cast<unsigned int>(block < last ? block : last);
    }

    // The root t in [0, 1] of the values x0, x1 along an edge of length `length`, with the derivatives g0,
    // g1 along the edge's axis for the non-linear fit; counts and clamps a bad root.
    static double _Root(bool nonLinearFit, Real x0, Real x1, Real g0, Real g1, Real length, Real isoValue);
    // Position along the edge, gradient, density and data of an iso-vertex at root t.
    static void _FinishVertex(const Tree &tree, bool outputGradients, const DataPointEvaluator *pointEvaluator,
                              const DensityEstimator *densityWeights, const DataField *data, WeightKey &weightKey,
                              DataKey &dataKey, const TreeNode *node, double t, const Point<Real, 3> &g0,
                              const Point<Real, 3> &g1, const Point<Real, 3> &cellCentre, Vertex &vertex,
                              const Data &zeroData);
    // The cell of a node: local width and start on each axis.
    static void _CellGeometry(const Tree &tree, const TreeNode *node, Real &width, Real start[3]);

    // Entry `entry` of the 3x3x3 window of `node` (which has a parent), from the window of its parent: what the
    // node's own window would hold there, without building that window.
    static const TreeNode *_WindowEntry(const typename NeighborKey::NeighborType &parentWindow, const TreeNode *node,
                                        unsigned int entry);
    // Whether a cell of the window around a node's edge `cubeEdge` (the three others of its depth) is
    // missing, a ghost or outside the unit cube: from the node's window, or from its parent's.
    static bool _IsEdgeNeededCoarser(const typename NeighborKey::NeighborType &window, unsigned int cubeEdge);
    static bool _IsEdgeNeededCoarser(const typename NeighborKey::NeighborType &parentWindow, const TreeNode *node,
                                     unsigned int cubeEdge);
    // Lists a won slice-edge vertex in the coarser records that may need it (iso-vertex pass).
    static void _HandSliceVertexToCoarser(const NeighborKey &key, const TreeNode *node, int depth, int fullDepth,
                                          int slice, unsigned int squareEdge, unsigned int cubeEdge,
                                          unsigned int thread, const Key &key3, int index, const Vertex &vertex,
                                          std::vector<SlabValues> &slabValues);
    static void _HandXSliceVertexToCoarser(const NeighborKey &key, const TreeNode *node, int depth, int fullDepth,
                                           int slab, unsigned int squareCorner, unsigned int thread, const Key &key3,
                                           int index, const Vertex &vertex, std::vector<SlabValues> &slabValues);
    // Iso-edges bound for the list of a coarser face record, kept by the piece of the pass that made them until the
    // pass ends, so that the lists receive them in the order of the sorted nodes.
    struct FaceEdgeHandUp
    {
        typename Records::FaceEdgeList *list;
        typename Records::FaceEdgeList::value_type entry;
    };
    using FaceEdgeHandUps = std::vector<FaceEdgeHandUp>;
    // Hands the iso-edges of face `face` of `node` (local depth `depth`, slice or x-slice `slice`) to the
    // coarser faces that contain it (iso-edge passes): marks them covered at once and adds the iso-edges to
    // `handUps`, for their lists.
    static void _HandFaceEdgesToCoarser(const KeyGenerator &keyGenerator, const Tree &tree, const NeighborKey &key,
                                        const TreeNode *node, int depth, int slice, unsigned int face,
                                        const FaceEdges &edges, bool vertical, FaceEdgeHandUps &handUps,
                                        std::vector<SlabValues> &slabValues);
    // Appends the hand-ups of the pieces of a pass to their lists, piece by piece.
    static void _FlushFaceEdgeHandUps(std::vector<FaceEdgeHandUps> &handUps);
};

// The corner pass of signature K of the kind _LevelSetExtractor<HASDATA, float, 3, Data> with Data the
// remaining arguments; PREFIX is "template" in the file that compiles it and "extern template" here.
#define VELMORA_LEVELSET_CORNERS(PREFIX, K, HASDATA, ...)                                                              \
    PREFIX void _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::SetSliceCornerValuesAndMCIndices<K, K, K>(         \
        const FEMTree<3, float> &, const float *, const float *, float, int, int, int, HyperCube::Direction,           \
        std::vector<_LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::SlabValues> &,                                 \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1> &);                                       \
    PREFIX void _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::SetSliceCornerValuesAndMCIndices<K, K, K>(         \
        const FEMTree<3, float> &, const float *, const float *, float, int, int, int,                                 \
        std::vector<_LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::SlabValues> &,                                 \
        const FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<K, K, K>, 1> &);
// A kind with its corner passes for the signatures 3 to 8.
#define VELMORA_LEVELSET_KIND(PREFIX, HASDATA, ...)                                                                    \
    PREFIX struct _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>;                                                  \
    VELMORA_LEVELSET_CORNERS(PREFIX, 3, HASDATA, __VA_ARGS__)                                                          \
    VELMORA_LEVELSET_CORNERS(PREFIX, 4, HASDATA, __VA_ARGS__)                                                          \
    VELMORA_LEVELSET_CORNERS(PREFIX, 5, HASDATA, __VA_ARGS__)                                                          \
    VELMORA_LEVELSET_CORNERS(PREFIX, 6, HASDATA, __VA_ARGS__)                                                          \
    VELMORA_LEVELSET_CORNERS(PREFIX, 7, HASDATA, __VA_ARGS__)                                                          \
    VELMORA_LEVELSET_CORNERS(PREFIX, 8, HASDATA, __VA_ARGS__)

} // namespace Velmora

#include "levelset/FEMTree.LevelSet.3D.inl"
#include "levelset/FEMTree.LevelSet.3D.CornerValues.inl"
#include "levelset/FEMTree.LevelSet.3D.IsoVertices.inl"
#include "levelset/FEMTree.LevelSet.3D.IsoEdges.inl"
#include "levelset/FEMTree.LevelSet.3D.Polygons.inl"

namespace Velmora
{
// Compiled in FEMTree.LevelSet.3D.Plain.cpp, .Extra.cpp and .Colour.cpp.
VELMORA_LEVELSET_KIND(extern template, false, unsigned char)
VELMORA_LEVELSET_KIND(extern template, true, DirectSum<float, Point<float>>)
VELMORA_LEVELSET_KIND(extern template, true, DirectSum<float, Point<float, 3>>)
} // namespace Velmora
