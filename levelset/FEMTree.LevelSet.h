// The level-set extraction driver: turns a solved FEM tree into a mesh of the surface on which the solution
// equals the iso-value, writing its vertices to a vertex stream and its polygons to a polygon stream.
//
// The driver prepares what the per-slice work needs (coarse coefficients, one evaluator for all depths, per-depth
// slab records, the element-key generator) and then sweeps the tree along z, one slice of the finest depth at a
// time, back to front. For every finest slice it runs the slice and x-slice steps of the iso-surface passes on
// every depth that the slice or x-slice belongs to, merges the per-thread lists of the records that have just
// become complete, and closes the finished layers into polygons. Per depth only two slice and two x-slice
// records exist; they are reused by the parity of the index as the sweep advances.
//
// Depths are local to the unit cube (0 its cell, D the tree's depth); slices and x-slices are counted at D.
// Slice s of depth d is the plane z = s / 2^d; x-slice s the layer between slices s and s + 1.
#pragma once

#include "core/Exceptions.h"
#include "evaluation/Evaluator.h"
#include "evaluation/PointEvaluation.h"
#include "levelset/FEMTree.LevelSet.3D.h"

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Velmora
{
// The wall-clock seconds one extraction spent in each kind of work; the merges and the set-up are not timed.
template <bool HasData, typename Real, typename Data> struct _LevelSetExtractor<HasData, Real, 3, Data>::Stats
{
    double cornersTime = 0;  // corner values and marching-squares codes of the slices
    double verticesTime = 0; // iso-vertices on the slice edges
    double edgesTime = 0;    // iso-edges of the slices, iso-vertices and iso-edges of the x-slices
    double surfaceTime = 0;  // closing the iso-edges into polygons
    double setTableTime = 0; // building the cell-index tables of the slices and x-slices

    // "Corners / Vertices / Edges / Surface / Set Table: " and the five times, one decimal each, separated by
    // " / ", then " (s)".
    std::string toString() const
    {
        std::stringstream stream;
        stream << "Corners / Vertices / Edges / Surface / Set Table: " << std::fixed << std::setprecision(1)
               << cornersTime << " / " << verticesTime << " / " << edgesTime << " / " << surfaceTime << " / "
               << setTableTime << " (s)";
        return stream.str();
    }
};

namespace FEMTreeLevelSet
{
// The values one extraction shares with its steps, and the steps. The driver builds one after its set-up and
// calls run(); every member refers to the driver's own objects. `Extractor` is the kind's _LevelSetExtractor
// (Real and Data are its types): it provides the record types and the iso-surface passes that the steps call.
template <typename Extractor, typename Real, typename Data, typename Signatures> struct _Extraction;

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
struct _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>
{
    using Tree = typename Extractor::Tree;
    using Stats = typename Extractor::Stats;
    using SlabValues = typename Extractor::SlabValues;
    using KeyGenerator = typename Extractor::KeyGenerator;
    using VertexStream = typename Extractor::VertexStream;
    using PolygonStream = typename Extractor::PolygonStream;
    using DensityEstimator = typename Extractor::DensityEstimator;
    using DataField = typename Extractor::DataField;
    using DataPointEvaluator = typename Extractor::DataPointEvaluator;
    using Evaluator = FEMTreeEvaluation::_Evaluator<ParameterPack::Pack<FEMSigs...>, 1>;

    const Tree &tree;
    int maxDepth;            // D: the depth at which the sweep counts its slices
    int fullDepth;           // F: the lowest depth any walk visits (at least 0)
    unsigned int sliceStart; // first slice of the sweep, at D
    unsigned int sliceEnd;   // last slice of the sweep, at D
    const KeyGenerator &keyGenerator;
    const Real *coefficients;
    const Real *coarseCoefficients;
    const Evaluator &evaluator;              // set for every depth 0 .. D
    std::vector<SlabValues> &slabValues;     // element d holds the records of depth d
    const DataPointEvaluator *dataEvaluator; // null without a data field
    const DensityEstimator *density;         // null without density output
    const DataField *data;                   // null without a data field
    Real isoValue;
    VertexStream &vertexStream;
    PolygonStream &polygonStream;
    const Data &zeroData;
    bool nonLinearFit, outputGradients, forceManifold, polygonMesh;
    Stats &stats;

    // --- Slice steps ---

    // At every depth of the slice walk of S: the slice's cell-index table from the tree's sorted nodes (timed as
    // setTableTime), then its value record (with gradient storage when either fit or gradient flag is set) and
    // its scratch. The tables of the depths are built side by side.
    void resetSliceStep(unsigned int S);
    // The same for x-slice S. With `first` every depth from D down to F; otherwise the slice walk of S, so a
    // coarse x-slice is prepared when its first finest x-slice comes up.
    void resetXSliceStep(unsigned int S, bool first);
    // Corner values, gradients and square codes of slice S at every depth of its slice walk: the cells below
    // the slice (FRONT, when the index is above 0), then those above it (BACK, below 2^d). Timed as cornersTime.
    void sliceValuesStep(unsigned int S);
    // Two slice walks of S: the iso-vertices of every handled depth (verticesTime), then at every handled depth
    // the keys of the finer slice's edges (below D) and the iso-edges of the slice's faces (edgesTime).
    void sliceIsoStructureStep(unsigned int S);

    // --- X-slice steps ---

    // The iso-vertices on the vertical edges of x-slice S at every depth of its x-slice walk; edgesTime.
    void xSliceIsoVerticesStep(unsigned int S);
    // The iso-edges on the vertical faces of x-slice S at every depth of its x-slice walk, with the keys of the
    // finer x-slices taken first below D; edgesTime.
    void xSliceIsoEdgesStep(unsigned int S);
    // Closes the iso-edges of the cells of x-slice S into polygons at every depth of its x-slice walk, from the
    // merged records of the two bounding slices and the x-slice; surfaceTime.
    void polygonsStep(unsigned int S);

    // --- Merges ---

    // Drains the per-thread lists of slice s (x-slice s) of depth d into its maps. Not timed.
    void mergeSliceStep(int d, unsigned int s);
    void mergeXSliceStep(int d, unsigned int s);

    // --- The sweep ---

    // Slice sliceStart at every depth, then for every x-slice s from sliceStart to sliceEnd - 1 the next slice
    // s + 1, the x-slice s, the merges of what became complete, and the polygons of x-slice s. Exceptions of the
    // steps pass through.
    void run();

  private:
    // The merges of the slice walk of `slice` and, unless `xSlice` is negative, of the x-slice walk of `xSlice`,
    // side by side on the pool; returns when all are done and rethrows the first failure in walk order.
    void _merge(unsigned int slice, int xSlice);
    // A record that a reset prepares: slice or x-slice s of depth d.
    struct _Reset
    {
        int d;
        unsigned int s;
        bool xSlice;
    };
    // The records of resetSliceStep(slice) and then of resetXSliceStep(xSlice, firstXSlice), each left out when
    // its index is negative.
    std::vector<_Reset> _resets(long long slice, long long xSlice, bool firstXSlice) const;
    // Prepares `records` as the reset steps do: the cell-index tables of all of them, and, with `emptyMaps`, the
    // emptying of their maps (reused records, whose maps the sweep has finished with), side by side on the pool
    // (timed as setTableTime); then the value records and scratch, one record per pool index. The tables and
    // maps are separate members of the records, and every table has its own neighbour keys and work space.
    void _reset(const std::vector<_Reset> &records, bool emptyMaps);
    // resetSliceStep(slice) and resetXSliceStep(xSlice, false) at once, with the maps of the reused records
    // emptied beside the tables.
    void _resetIteration(unsigned int slice, unsigned int xSlice);
    // Empties the lists of the records below F, into which finer cells hand vertices and iso-edges that no step
    // reads, so that they do not hold memory to the end of the sweep.
    void _dropBelowFullDepth();
    // The global depth and index of local depth d and slice (or x-slice) index s, for the cell-index tables.
    int _globalDepth(int d) const { return d + tree.depthOffset; }
    int _globalIndex(int d, unsigned int s) const;
    bool _keepGradients() const { return nonLinearFit || outputGradients; }
};
} // namespace FEMTreeLevelSet

// The driver of every kind for the signature K; PREFIX is "template" in the file that compiles it and
// "extern template" here.
#define VELMORA_LEVELSET_EXTRACT(PREFIX, K, HASDATA, ...)                                                              \
    PREFIX _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::Stats                                                   \
    _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::Extract<2, 0, K, K, K>(                                        \
        ParameterPack::Pack<K, K, K>, ParameterPack::Pack<2>, ParameterPack::Pack<0>, const FEMTree<3, float> &, int,  \
        const FEMTree<3, float>::DensityEstimator<2> *,                                                                \
        const SparseNodeData<ProjectiveData<__VA_ARGS__, float>, ParameterPack::Pack<0, 0, 0>> *,                      \
        const DenseNodeData<float, ParameterPack::Pack<K, K, K>> &, float,                                             \
        _LevelSetExtractor<HASDATA, float, 3, __VA_ARGS__>::VertexStream &, OutputDataStream<std::vector<int>> &,      \
        const __VA_ARGS__ &, bool, bool, bool, bool);
#define VELMORA_LEVELSET_EXTRACT_KINDS(PREFIX, K)                                                                      \
    VELMORA_LEVELSET_EXTRACT(PREFIX, K, false, unsigned char)                                                          \
    VELMORA_LEVELSET_EXTRACT(PREFIX, K, true, DirectSum<float, Point<float>>)                                          \
    VELMORA_LEVELSET_EXTRACT(PREFIX, K, true, DirectSum<float, Point<float, 3>>)
} // namespace Velmora

#include "levelset/FEMTree.LevelSet.SlicePasses.inl"
#include "levelset/FEMTree.LevelSet.inl"

namespace Velmora
{
// Compiled in FEMTree.LevelSet.Sig3.cpp to FEMTree.LevelSet.Sig8.cpp.
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 3)
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 4)
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 5)
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 6)
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 7)
VELMORA_LEVELSET_EXTRACT_KINDS(extern template, 8)
} // namespace Velmora
