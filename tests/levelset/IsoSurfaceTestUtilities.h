// Fixtures of the iso-surface tests: record streams in memory, adaptive trees over the unit cube, corner
// values of analytic functions, a sweep that runs the extractor's passes in the driver's order, and checks
// of the resulting mesh.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "levelset/FEMTree.LevelSet.3D.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/RecordStreams.h"
#include "tree/FEMTree.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace IsoSurfaceTest
{
using Tree = FEMTree<3, float>;
using Node = Tree::FEMTreeNode;
using Plain = _LevelSetExtractor<false, float, 3, unsigned char>;
using ExtraData = DirectSum<float, Point<float>>;
using Colour = DirectSum<float, Point<float, 3>>;
using Extra = _LevelSetExtractor<true, float, 3, ExtraData>;
using Coloured = _LevelSetExtractor<true, float, 3, Colour>;
using Key3 = LevelSetExtraction::Key<3>;

using TestSupport::MemoryStream;
using PlainVertexStream = MemoryStream<Point<float, 3>, Point<float, 3>, float>;
using PolygonStream = MemoryStream<std::vector<int>>;

// Sets the pool's thread count and back end for one test; the schedule and chunk size stay.
using TestSupport::PoolThreads;

// --- Trees ---

// Children for every node under `node` above local depth `depth`.
void RefineTo(Tree &tree, Node &node, int depth);
// Children for every leaf of local depth below `depth` (inside the unit cube) for which `refine(node)`
// holds, recursively into the new children.
void RefineWhere(Tree &tree, Node &node, int depth, const std::function<bool(const Node *)> &refine);
// Refines until every node with children has all 26 neighbours of its own depth inside the unit cube, as
// a finalized tree has them: neighbouring leaves then differ by at most one depth.
void Grade(Tree &tree);
// Sorts the nodes, sets the space flags and the maximum depth, as a finalized tree has them.
void Finish(Tree &tree);
// The position of corner c of a node's cell.
Point<float, 3> CornerPosition(const Tree &tree, const Node *node, unsigned int c);

// The unit cube and its eight children (local depth 1), with the records of depth 1 for the planes z = 0
// (back) and z = 1/2 (front) and the slab between them, numbered and reset; `node()` is the child at the
// origin, whose cell is [0, 1/2]^3.
template <typename Extractor> struct Planes
{
    Tree tree;
    typename Extractor::SliceValues back, front;
    typename Extractor::XSliceValues xSlice;
    typename Extractor::SliceScratch backScratch, frontScratch;
    typename Extractor::XSliceScratch xScratch;
    typename Extractor::WeightKey weightKey;
    typename Extractor::DataKey dataKey;

    Planes()
    {
        RefineTo(tree, *tree.spaceRoot, 1);
        Finish(tree);
        const int depth = 1 + tree.depthOffset;
        back.cellIndices.set(tree.sortedNodes, depth, 2);
        front.cellIndices.set(tree.sortedNodes, depth, 3);
        xSlice.cellIndices.set(tree.sortedNodes, depth, 2);
        back.reset(0, true), front.reset(1, true), xSlice.reset(0);
        backScratch.reset(back.cellIndices), frontScratch.reset(front.cellIndices), xScratch.reset(xSlice.cellIndices);
        weightKey.set(depth);
        dataKey.set(depth);
    }
    const Node *node() const { return tree.spaceRoot->children; }
    size_t entry(const typename Extractor::SliceValues &values) const
    {
        return static_cast<size_t>(node()->nodeData.nodeIndex - values.cellIndices.nodeOffset);
    }
    int corner(const typename Extractor::SliceValues &values, unsigned int k) const
    {
        return values.cellIndices.cornerIndices[4 * entry(values) + k];
    }
    // Values and gradients of the square corners k0 and k1 of the node's face on `values`.
    void set(typename Extractor::SliceValues &values, unsigned int k0, float x0, Point<float, 3> g0, unsigned int k1,
             float x1, Point<float, 3> g1)
    {
        values.cornerValues[corner(values, k0)] = x0, values.cornerGradients[corner(values, k0)] = g0;
        values.cornerValues[corner(values, k1)] = x1, values.cornerGradients[corner(values, k1)] = g1;
    }
};

// --- Analytic functions ---

struct Function
{
    std::function<float(const Point<float, 3> &)> value;
    std::function<Point<float, 3>(const Point<float, 3> &)> gradient;
};
// |p - centre|^2 - radius^2: negative inside.
Function Sphere(Point<float, 3> centre, float radius);
// The smaller of two spheres.
Function TwoSpheres(Point<float, 3> c0, float r0, Point<float, 3> c1, float r1);
// (sqrt(x^2 + y^2) - R)^2 + z^2 - r^2 around `centre`, with the axis along z.
Function Torus(Point<float, 3> centre, float R, float r);

// The corner evaluation of the corner pass from a function at the exact corner positions.
struct AnalyticCorners
{
    const Tree &tree;
    Function function;
    void prepare(unsigned int, const Node *) {}
    void evaluate(unsigned int, const Node *node, unsigned int c, bool, float &value, Point<float, 3> *gradient)
    {
        const Point<float, 3> p = CornerPosition(tree, node, c);
        value = function.value(p);
        if (gradient) *gradient = function.gradient(p);
    }
};

// --- The passes in the driver's order ---

template <typename Extractor, typename Data = unsigned char> struct Sweep
{
    using SlabValues = typename Extractor::SlabValues;
    using VertexStream = typename Extractor::VertexStream;

    const Tree &tree;
    Function function;
    float isoValue = 0;
    bool nonLinearFit = false;
    bool outputGradients = false;
    int maxDepth, fullDepth;
    LevelSetExtraction::KeyGenerator<3> keyGenerator;
    std::vector<SlabValues> slabValues;
    // Entries of the merged pair maps over the sweep: edges whose two halves carry a vertex each.
    size_t pairCount = 0;
    // The key copy and the slice iso-edges of both sides of a slice in one pass each, as the driver runs them,
    // instead of one pass per side.
    bool bothSides = false;

    Sweep(const Tree &tree, Function function, int fullDepth)
        : tree(tree), function(function), maxDepth(tree.maxDepth), fullDepth(fullDepth), keyGenerator(tree.maxDepth),
          slabValues(static_cast<size_t>(tree.maxDepth) + 1)
    {
    }

    int globalSlice(int d, int s) const { return s + (tree.depthOffset ? 1 << (d + tree.depthOffset - 1) : 0); }
    bool keepGradients() const { return nonLinearFit || outputGradients; }

    void resetSlice(unsigned int S)
    {
        LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                      [&](int d, unsigned int s)
                                      {
                                          auto &values = slabValues[d].sliceValues(s);
                                          values.cellIndices.set(tree.sortedNodes, d + tree.depthOffset,
                                                                 globalSlice(d, int(s)));
                                          values.reset(int(s), keepGradients());
                                          slabValues[d].sliceScratch(s).reset(values.cellIndices);
                                      });
    }
    void resetXSlice(unsigned int S, bool first)
    {
        auto reset = [&](int d, unsigned int s)
        {
            auto &values = slabValues[d].xSliceValues(s);
            values.cellIndices.set(tree.sortedNodes, d + tree.depthOffset, globalSlice(d, int(s)));
            values.reset(int(s));
            slabValues[d].xSliceScratch(s).reset(values.cellIndices);
        };
        if (first)
            for (int d = maxDepth; d >= fullDepth; d--) reset(d, S >> (maxDepth - d));
        else
            LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S, reset);
    }
    void sliceValues(unsigned int S)
    {
        AnalyticCorners corners{tree, function};
        LevelSetExtraction::SliceWalk(
            maxDepth, fullDepth, S,
            [&](int d, unsigned int s)
            {
                if (s > 0)
                    Extractor::template _SetSliceCornerValuesAndMCIndices<2>(tree, isoValue, d, fullDepth, int(s),
                                                                             HyperCube::FRONT, slabValues, corners);
                if (s < (1u << d))
                    Extractor::template _SetSliceCornerValuesAndMCIndices<2>(tree, isoValue, d, fullDepth, int(s),
                                                                             HyperCube::BACK, slabValues, corners);
            });
    }
    void sliceIsoStructure(unsigned int S, VertexStream &vertices)
    {
        const Data zero{};
        LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                      [&](int d, unsigned int s)
                                      {
                                          Extractor::SetSliceIsoVertices(
                                              keyGenerator, tree, nonLinearFit, outputGradients, nullptr, nullptr,
                                              nullptr, isoValue, d, fullDepth, int(s), vertices, slabValues, zero);
                                      });
        LevelSetExtraction::SliceWalk(
            maxDepth, fullDepth, S,
            [&](int d, unsigned int s)
            {
                if (bothSides)
                {
                    if (d < tree.maxDepth) Extractor::CopyFinerSliceIsoEdgeKeys(tree, d, fullDepth, int(s), slabValues);
                    Extractor::SetSliceIsoEdges(keyGenerator, tree, d, int(s), slabValues);
                    return;
                }
                for (HyperCube::Direction dir : {HyperCube::FRONT, HyperCube::BACK})
                {
                    if (dir == HyperCube::FRONT ? s == 0 : s == (1u << d)) continue;
                    if (d < tree.maxDepth)
                        Extractor::CopyFinerSliceIsoEdgeKeys(tree, d, fullDepth, int(s), dir, slabValues);
                }
                for (HyperCube::Direction dir : {HyperCube::FRONT, HyperCube::BACK})
                {
                    if (dir == HyperCube::FRONT ? s == 0 : s == (1u << d)) continue;
                    Extractor::SetSliceIsoEdges(keyGenerator, tree, d, int(s), dir, slabValues);
                }
            });
    }
    void polygons(unsigned int S, VertexStream &vertices, PolygonStream &polygons, bool polygonMesh, bool forceManifold)
    {
        typename Extractor::faceKeyFunctor faceKey{&tree, &keyGenerator, maxDepth, 0u, 1u << maxDepth};
        LevelSetExtraction::XSliceWalk(
            maxDepth, fullDepth, S,
            [&](int d, unsigned int s)
            {
                SlabValues &r = slabValues[d];
                Extractor::SetLevelSet(keyGenerator, faceKey, tree, d, int(s), r.sliceValues(s), r.sliceValues(s + 1),
                                       r.xSliceValues(s), r.sliceScratch(s), r.sliceScratch(s + 1), r.xSliceScratch(s),
                                       vertices, polygons, polygonMesh, forceManifold);
            });
    }

    // The whole sweep over slices 0 .. 2^maxDepth.
    void run(VertexStream &vertices, PolygonStream &polygonStream, bool polygonMesh, bool forceManifold)
    {
        using Records = typename Extractor::Records;
        const Data zero{};
        resetSlice(0);
        resetXSlice(0, true);
        sliceValues(0);
        sliceIsoStructure(0, vertices);
        // The merges at every depth of a slice's and an x-slice's walks, as the extraction's sweep does them.
        auto mergeSlice = [&](int d, unsigned int x) { Records::MergeSliceStep(slabValues, d, x); };
        auto mergeXSlice = [&](int d, unsigned int x) { Records::MergeXSliceStep(slabValues, d, x); };
        LevelSetExtraction::SliceWalk(maxDepth, fullDepth, 0, mergeSlice);
        for (unsigned int s = 0; s < (1u << maxDepth); s++)
        {
            const unsigned int n = s + 1;
            resetSlice(n);
            if (s) resetXSlice(s, false);
            sliceValues(n);
            Extractor::xSliceIsoVerticesStep(keyGenerator, tree, nonLinearFit, outputGradients, nullptr, nullptr,
                                             nullptr, isoValue, maxDepth, fullDepth, int(s), vertices, slabValues,
                                             zero);
            sliceIsoStructure(n, vertices);
            Extractor::xSliceIsoEdgesStep(keyGenerator, tree, maxDepth, fullDepth, 0, 1u << maxDepth, int(s),
                                          slabValues);
            LevelSetExtraction::SliceWalk(maxDepth, fullDepth, n, mergeSlice);
            LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, s, mergeXSlice);
            LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, s,
                                           [&](int d, unsigned int x)
                                           { pairCount += slabValues[d].xSliceValues(x).vertexPairMap.size(); });
            LevelSetExtraction::SliceWalk(maxDepth, fullDepth, n,
                                          [&](int d, unsigned int x)
                                          { pairCount += slabValues[d].sliceValues(x).vertexPairMap.size(); });
            polygons(s, vertices, polygonStream, polygonMesh, forceManifold);
        }
    }
};

// --- Mesh checks ---

// Every directed edge of the faces is met once, and its reverse once: the mesh is closed and consistently
// oriented. Returns the number of failures reported.
int ExpectClosedAndOriented(const std::vector<std::tuple<std::vector<int>>> &faces);
// The signed volume enclosed by the faces (fanned from their first vertex).
double SignedVolume(const std::vector<Point<float, 3>> &positions,
                    const std::vector<std::tuple<std::vector<int>>> &faces);
} // namespace IsoSurfaceTest
} // namespace Velmora
