// The order of the sweep: which passes the driver's steps call, on which depths, slices and sides, with which
// records, in which order. The iso-surface passes are replaced by ones that record their calls and check that the
// records they are handed were prepared for the slice or x-slice they work on.
#include "ExtractTestUtilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmora
{
namespace
{
using namespace ExtractTest;

struct Recorder : public Plain
{
    using Evaluator = FEMTreeEvaluation::_Evaluator<Pack<6, 6, 6>, 1>;
    static std::vector<std::string> log;

    static std::string Side(HyperCube::Direction dir) { return dir == HyperCube::FRONT ? " F" : " B"; }
    static std::string At(int d, int s) { return std::to_string(d) + ":" + std::to_string(s); }
    // Notes a record that holds another slice or x-slice than the pass needs.
    static void ExpectSlice(const std::vector<SlabValues> &slabValues, int d, int s)
    {
        if (slabValues[size_t(d)].sliceValues(s).slice != s) log.push_back("stale slice " + At(d, s));
    }
    static void ExpectXSlice(const std::vector<SlabValues> &slabValues, int d, int s)
    {
        if (slabValues[size_t(d)].xSliceValues(s).slab != s) log.push_back("stale x-slice " + At(d, s));
    }

    template <unsigned int... Sigs>
    static void SetSliceCornerValuesAndMCIndices(const Tree &, const float *, const float *, float, int depth, int,
                                                 int slice, HyperCube::Direction dir,
                                                 std::vector<SlabValues> &slabValues, const Evaluator &)
    {
        ExpectSlice(slabValues, depth, slice);
        log.push_back("corners " + At(depth, slice) + Side(dir));
    }
    // Both sides of a slice in one pass: FRONT first, then BACK.
    template <unsigned int... Sigs>
    static void SetSliceCornerValuesAndMCIndices(const Tree &tree, const float *, const float *, float, int depth,
                                                 int fullDepth, int slice, std::vector<SlabValues> &slabValues,
                                                 const Evaluator &evaluator)
    {
        if (slice > 0)
            SetSliceCornerValuesAndMCIndices<Sigs...>(tree, nullptr, nullptr, 0.f, depth, fullDepth, slice,
                                                      HyperCube::FRONT, slabValues, evaluator);
        if (slice < (1 << depth))
            SetSliceCornerValuesAndMCIndices<Sigs...>(tree, nullptr, nullptr, 0.f, depth, fullDepth, slice,
                                                      HyperCube::BACK, slabValues, evaluator);
    }
    static void SetSliceIsoVertices(const KeyGenerator &, const Tree &, bool, bool, const DataPointEvaluator *,
                                    const DensityEstimator *, const DataField *, float, int depth, int, int slice,
                                    VertexStream &, std::vector<SlabValues> &slabValues, const unsigned char &)
    {
        ExpectSlice(slabValues, depth, slice);
        log.push_back("vertices " + At(depth, slice));
    }
    static void CopyFinerSliceIsoEdgeKeys(const Tree &, int depth, int, int slice, HyperCube::Direction dir,
                                          std::vector<SlabValues> &slabValues)
    {
        ExpectSlice(slabValues, depth, slice);
        ExpectSlice(slabValues, depth + 1, 2 * slice);
        log.push_back("copy " + At(depth, slice) + Side(dir));
    }
    static void SetSliceIsoEdges(const KeyGenerator &, const Tree &, int depth, int slice, HyperCube::Direction dir,
                                 std::vector<SlabValues> &slabValues)
    {
        ExpectSlice(slabValues, depth, slice);
        log.push_back("edges " + At(depth, slice) + Side(dir));
    }
    // The both-sides passes of the keys and the iso-edges: FRONT first, then BACK.
    static void CopyFinerSliceIsoEdgeKeys(const Tree &tree, int depth, int fullDepth, int slice,
                                          std::vector<SlabValues> &slabValues)
    {
        if (slice > 0) CopyFinerSliceIsoEdgeKeys(tree, depth, fullDepth, slice, HyperCube::FRONT, slabValues);
        if (slice < (1 << depth)) CopyFinerSliceIsoEdgeKeys(tree, depth, fullDepth, slice, HyperCube::BACK, slabValues);
    }
    static void SetSliceIsoEdges(const KeyGenerator &keyGenerator, const Tree &tree, int depth, int slice,
                                 std::vector<SlabValues> &slabValues)
    {
        if (slice > 0) SetSliceIsoEdges(keyGenerator, tree, depth, slice, HyperCube::FRONT, slabValues);
        if (slice < (1 << depth)) SetSliceIsoEdges(keyGenerator, tree, depth, slice, HyperCube::BACK, slabValues);
    }
    static double xSliceIsoVerticesStep(const KeyGenerator &, const Tree &, bool, bool, const DataPointEvaluator *,
                                        const DensityEstimator *, const DataField *, float, int maxDepth, int fullDepth,
                                        int S, VertexStream &, std::vector<SlabValues> &slabValues,
                                        const unsigned char &)
    {
        LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, unsigned(S),
                                       [&](int d, unsigned int s) { ExpectXSlice(slabValues, d, int(s)); });
        log.push_back("x-vertices " + std::to_string(S));
        return 0;
    }
    static double xSliceIsoEdgesStep(const KeyGenerator &, const Tree &, int maxDepth, int fullDepth,
                                     unsigned int sliceStart, unsigned int sliceEnd, int S,
                                     std::vector<SlabValues> &slabValues)
    {
        LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, unsigned(S),
                                       [&](int d, unsigned int s) { ExpectXSlice(slabValues, d, int(s)); });
        log.push_back("x-edges " + std::to_string(S) + " of [" + std::to_string(sliceStart) + "," +
                      std::to_string(sliceEnd) + "]");
        return 0;
    }
    static void SetLevelSet(const KeyGenerator &, faceKeyFunctor faceKey, const Tree &, int depth, int slice,
                            const SliceValues &backValues, const SliceValues &frontValues, const XSliceValues &xValues,
                            const SliceScratch &, const SliceScratch &, const XSliceScratch &, VertexStream &,
                            PolygonStream &, bool, bool)
    {
        if (backValues.slice != slice || frontValues.slice != slice + 1 || xValues.slab != slice)
            log.push_back("stale polygon records " + At(depth, slice));
        if (faceKey.sliceStart != 0 || faceKey.sliceEnd != (1u << faceKey.maxDepth))
            log.push_back("face keys over part of the tree");
        log.push_back("polygons " + At(depth, slice));
    }
    static void MergeSliceStep(std::vector<SlabValues> &slabValues, int d, unsigned int s)
    {
        ExpectSlice(slabValues, d, int(s));
        log.push_back("merge " + At(d, int(s)));
    }
    static void MergeXSliceStep(std::vector<SlabValues> &slabValues, int d, unsigned int s)
    {
        ExpectXSlice(slabValues, d, int(s));
        log.push_back("x-merge " + At(d, int(s)));
    }
};
std::vector<std::string> Recorder::log;

std::vector<std::string> Sweep(const Tree &tree, int fullDepth)
{
    using Extraction = FEMTreeLevelSet::_Extraction<Recorder, float, unsigned char, Pack<6, 6, 6>>;
    const int D = tree.maxDepth;
    const LevelSetExtraction::KeyGenerator<3> keyGenerator(D);
    const Recorder::Evaluator evaluator;
    std::vector<Recorder::SlabValues> slabValues(size_t(D) + 1);
    PlainVertices vertices;
    Polygons polygons;
    const unsigned char zero = 0;
    Recorder::Stats stats;
    Extraction extraction{tree,      D,          fullDepth, 0,       1u << D, keyGenerator, nullptr,  nullptr,
                          evaluator, slabValues, nullptr,   nullptr, nullptr, 0.f,          vertices, polygons,
                          zero,      false,      false,     false,   false,   stats};
    Recorder::log.clear();
    extraction.run();
    return Recorder::log;
}

// Depth 2 with full depth 1: slice steps climb while the index is even, x-slice steps while it is odd; the
// first slice and x-slice reach every depth; edge keys of finer slices are copied at depth 1 only; each layer
// is closed once its top slice is merged.
TEST(LevelSetExtractSchedule, DepthTwoWithFullDepthOneRunsTheStepsInTheDriverOrder)
{
    const std::unique_ptr<Tree> tree = MakeTree(Sphere(Point3(0.5f, 0.5f, 0.5f), 0.3), {"Band", 1, 2, 0.0, 1}, 2);
    ASSERT_EQ(tree->maxDepth, 2);
    const std::vector<std::string> expected = {
        // Slice 0 at depths 2 and 1, before the sweep.
        "corners 2:0 B", "corners 1:0 B", "vertices 2:0", "vertices 1:0", "edges 2:0 B", "copy 1:0 B", "edges 1:0 B",
        "merge 2:0", "merge 1:0",
        // s = 0: slice 1 at depth 2, x-slice 0 at depth 2.
        "corners 2:1 F", "corners 2:1 B", "x-vertices 0", "vertices 2:1", "edges 2:1 F", "edges 2:1 B",
        "x-edges 0 of [0,4]", "merge 2:1", "x-merge 2:0", "polygons 2:0",
        // s = 1: slice 2 at depths 2 and 1, x-slice 1 at depth 2 and x-slice 0 at depth 1.
        "corners 2:2 F", "corners 2:2 B", "corners 1:1 F", "corners 1:1 B", "x-vertices 1", "vertices 2:2",
        "vertices 1:1", "edges 2:2 F", "edges 2:2 B", "copy 1:1 F", "copy 1:1 B", "edges 1:1 F", "edges 1:1 B",
        "x-edges 1 of [0,4]", "merge 2:2", "merge 1:1", "x-merge 2:1", "x-merge 1:0", "polygons 2:1", "polygons 1:0",
        // s = 2: slice 3 at depth 2, x-slice 2 at depth 2.
        "corners 2:3 F", "corners 2:3 B", "x-vertices 2", "vertices 2:3", "edges 2:3 F", "edges 2:3 B",
        "x-edges 2 of [0,4]", "merge 2:3", "x-merge 2:2", "polygons 2:2",
        // s = 3: slice 4 at depths 2 and 1 (cells below it only), x-slice 3 at depth 2 and x-slice 1 at depth 1.
        "corners 2:4 F", "corners 1:2 F", "x-vertices 3", "vertices 2:4", "vertices 1:2", "edges 2:4 F", "copy 1:2 F",
        "edges 1:2 F", "x-edges 3 of [0,4]", "merge 2:4", "merge 1:2", "x-merge 2:3", "x-merge 1:1", "polygons 2:3",
        "polygons 1:1"};
    EXPECT_EQ(Sweep(*tree, 1), expected);
}

// With the full depth equal to the tree's depth every step handles that depth only and no keys are copied.
TEST(LevelSetExtractSchedule, FullDepthAtTheTreeDepthHandlesThatDepthOnly)
{
    const std::unique_ptr<Tree> tree = MakeTree(Sphere(Point3(0.5f, 0.5f, 0.5f), 0.3), {"Band", 1, 2, 0.0, 1}, 2);
    ASSERT_EQ(tree->maxDepth, 2);
    const std::vector<std::string> log = Sweep(*tree, 2);
    size_t polygons = 0;
    for (const std::string &entry : log)
    {
        EXPECT_EQ(entry.find("stale"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("copy"), std::string::npos) << entry;
        EXPECT_EQ(entry.find(" 1:"), std::string::npos) << entry;
        polygons += entry.rfind("polygons", 0) == 0;
    }
    EXPECT_EQ(polygons, 4u);
}

// Below the full depth no step merges or reads a record, but cells on the unit cube's faces hand their vertices and
// iso-edges up to the root: after the sweep those records hold no list entries, so that they hold no memory
// either.
TEST(LevelSetExtractSchedule, RecordsBelowTheFullDepthKeepNoListEntries)
{
    using Extraction = FEMTreeLevelSet::_Extraction<Plain, float, unsigned char, Pack<6, 6, 6>>;
    // A plane across the unit cube, through all four side faces.
    const Quadric plane = Plane(Point3(0.1f, 0.2f, 1.f), 0.52);
    const int fullDepth = 2;
    const std::unique_ptr<Tree> tree = MakeTree(plane, {"Band", fullDepth, 4, 0.0, 1}, 2);
    const DenseNodeData<float, Pack<6, 6, 6>> coefficients = Coefficients<6>(*tree, plane, {0, 0, 1});
    const DenseNodeData<float, Pack<6, 6, 6>> coarse = FEMTreeEvaluation::coarseCoefficients(*tree, coefficients);
    tree->_setFEMValidityFlags(Pack<6, 6, 6>());
    const int D = tree->maxDepth;
    const LevelSetExtraction::KeyGenerator<3> keyGenerator(D);
    FEMTreeEvaluation::_Evaluator<Pack<6, 6, 6>, 1> evaluator;
    evaluator.set(D);
    std::vector<Plain::SlabValues> slabValues(size_t(D) + 1);
    PlainVertices vertices;
    Polygons polygons;
    const unsigned char zero = 0;
    Plain::Stats stats;
    Extraction extraction{*tree,         D,         fullDepth,  0,       1u << D, keyGenerator, coefficients.data(),
                          coarse.data(), evaluator, slabValues, nullptr, nullptr, nullptr,      0.f,
                          vertices,      polygons,  zero,       false,   false,   false,        false,
                          stats};
    extraction.run();
    const Mesh mesh = MeshOf(vertices, polygons);
    ASSERT_GT(mesh.faces.size(), 100u);
    EXPECT_EQ(ExpectClosedAndOriented(mesh, true), 0);
    for (int d = 0; d < fullDepth; d++)
        for (int parity = 0; parity < 2; parity++)
        {
            SCOPED_TRACE("depth " + std::to_string(d) + " parity " + std::to_string(parity));
            const auto expectEmpty = [](const auto &lists)
            {
                for (const auto &list : lists.edgeVertexLists) EXPECT_TRUE(list.empty());
                for (const auto &list : lists.faceEdgeLists) EXPECT_TRUE(list.empty());
                for (const auto &list : lists.vertexPairLists) EXPECT_TRUE(list.empty());
            };
            expectEmpty(slabValues[size_t(d)].sliceScratch(parity));
            expectEmpty(slabValues[size_t(d)].xSliceScratch(parity));
        }
}
} // namespace
} // namespace Velmora
