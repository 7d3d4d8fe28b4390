// Iso-edges: the marching-squares table and face codes, face keys, the iso-edges of slice faces, and the
// closing of a cell's iso-edges into loops, with the failures of inconsistent records.
#include "IsoSurfaceTestUtilities.h"

#include "core/Exceptions.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace Velmora
{
namespace
{
using TestSupport::ThrownReport;
using namespace IsoSurfaceTest;
using P3 = Point<float, 3>;
using Cube = HyperCube::Cube<3>;

Key3 K(unsigned int x, unsigned int y, unsigned int z)
{
    Key3 key;
    key[0] = x, key[1] = y, key[2] = z;
    return key;
}

Plain::IsoEdge E(const Key3 &a, const Key3 &b)
{
    Plain::IsoEdge edge;
    edge.vertices[0] = a, edge.vertices[1] = b;
    return edge;
}

// The midpoint of square edge e in the face's (u, v) frame.
std::array<double, 2> EdgeMidpoint(int e)
{
    switch (e)
    {
    case 0:
        return {0.5, 0.};
    case 1:
        return {0., 0.5};
    case 2:
        return {1., 0.5};
    default:
        return {0.5, 1.};
    }
}
} // namespace

// --- Marching squares ---

TEST(MarchingSquares, CodesAreDirectSignTests)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float values[4];
        float isoValue;
        unsigned int code;
    };
    const Case cases[] = {
        {{-1, -1, -1, -1}, 0, 15}, {{1, 1, 1, 1}, 0, 0},    {{-1, 1, 1, 1}, 0, 1},       {{1, 1, 1, -1}, 0, 8},
        {{0, 0, 0, 0}, 0, 0},      {{0.5f, 2, 1, 3}, 1, 1}, {{nan, -1, nan, -1}, 0, 10},
    };
    for (const Case &c : cases) EXPECT_EQ(LevelSetExtraction::SquareCode(c.values, c.isoValue), c.code);
    // Against the bit-by-bit definition over random values.
    for (unsigned int trial = 0; trial < 500; trial++)
    {
        float values[4];
        unsigned int expected = 0;
        for (unsigned int k = 0; k < 4; k++)
        {
            values[k] = std::sin(float(trial * 4 + k) * 1.7f);
            if (values[k] < 0.1f) expected |= 1u << k;
        }
        EXPECT_EQ(LevelSetExtraction::SquareCode(values, 0.1f), expected);
    }
}

// Each code's iso-edges cross exactly the edges whose corners differ, leave the set corners on their right,
// pair the ambiguous codes as the set corners joined, and reverse under the complement.
TEST(MarchingSquares, TableSeparatesTheSetCorners)
{
    for (unsigned int code = 0; code < 16; code++)
    {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const int *row = LevelSetExtraction::MarchingSquaresEdgeTable[code];
        std::vector<int> crossed;
        int leftOf[4] = {0, 0, 0, 0}; // per corner, the number of iso-edges that have it on their left
        int edges = 0;
        for (int k = 0; row[k] != -1; k += 2, edges++)
        {
            crossed.push_back(row[k]), crossed.push_back(row[k + 1]);
            const std::array<double, 2> a = EdgeMidpoint(row[k]), b = EdgeMidpoint(row[k + 1]);
            for (unsigned int c = 0; c < 4; c++)
            {
                const double u = c & 1, v = (c >> 1) & 1;
                const double cross = (b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0]);
                if ((code >> c) & 1)
                    EXPECT_LT(cross, 0) << "set corner " << c << " left of edge " << k / 2;
                else if (cross > 0)
                    leftOf[c]++;
            }
        }
        // Each clear corner is cut off by exactly one iso-edge (there is none for codes 0 and 15).
        for (unsigned int c = 0; c < 4; c++)
            if (!((code >> c) & 1) && edges)
            {
                EXPECT_EQ(leftOf[c], 1) << "clear corner " << c;
            }
        std::vector<int> expected;
        for (int e = 0; e < 4; e++)
        {
            const unsigned int c0 = HyperCube::Cube<2>::SubElements<1, 0>[e][0],
                               c1 = HyperCube::Cube<2>::SubElements<1, 0>[e][1];
            if (((code >> c0) & 1) != ((code >> c1) & 1)) expected.push_back(e);
        }
        std::sort(crossed.begin(), crossed.end());
        EXPECT_EQ(crossed, expected);
        if (code != 6 && code != 9 && row[0] != -1)
        {
            const int *complement = LevelSetExtraction::MarchingSquaresEdgeTable[15 - code];
            EXPECT_EQ(complement[0], row[1]);
            EXPECT_EQ(complement[1], row[0]);
        }
    }
    const int *six = LevelSetExtraction::MarchingSquaresEdgeTable[6],
              *nine = LevelSetExtraction::MarchingSquaresEdgeTable[9];
    EXPECT_EQ(std::vector<int>(six, six + 5), (std::vector<int>{0, 1, 3, 2, -1}));
    EXPECT_EQ(std::vector<int>(nine, nine + 5), (std::vector<int>{1, 3, 2, 0, -1}));
}

// The face codes read the cube corners of each face in the face's own corner order.
TEST(MarchingSquares, FaceCodesFromTheCubeCode)
{
    const unsigned int corners[6][4] = {{0, 1, 2, 3}, {0, 1, 4, 5}, {0, 2, 4, 6},
                                        {1, 3, 5, 7}, {2, 3, 6, 7}, {4, 5, 6, 7}};
    const unsigned int edges[6][4] = {{0, 1, 2, 3},  {0, 4, 5, 8},  {1, 4, 6, 9},
                                      {2, 5, 7, 10}, {3, 6, 7, 11}, {8, 9, 10, 11}};
    for (unsigned int f = 0; f < 6; f++)
    {
        for (unsigned int k = 0; k < 4; k++)
        {
            EXPECT_EQ((Cube::SubElements<2, 0>[f][k]), corners[f][k]);
            EXPECT_EQ((Cube::SubElements<2, 1>[f][k]), edges[f][k]);
        }
        for (unsigned int code = 0; code < 256; code++)
        {
            unsigned int expected = 0;
            for (unsigned int k = 0; k < 4; k++) expected |= ((code >> corners[f][k]) & 1) << k;
            EXPECT_EQ(Cube::FaceMCIndex(f, code), expected);
        }
    }
    EXPECT_EQ(Cube::FaceMCIndex(0, 0xA5), 0x5u);
    EXPECT_EQ(Cube::FaceMCIndex(5, 0xA5), 0xAu);
}

// --- Face keys ---

TEST(FaceKeys, WholeRangeGivesTheGeneratorsKeysAndOutsideFacesMoveToTheRange)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 2);
    Finish(tree);
    const LevelSetExtraction::KeyGenerator<3> keyGenerator(3);
    const Plain::faceKeyFunctor whole{&tree, &keyGenerator, 2, 0, 4};
    for (int i = tree._sNodesBegin(0); i < tree._sNodesEnd(2); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!Plain::_IsValidSpaceNode(node)) continue;
        int d, off[3];
        tree._localDepthAndOffset(node, d, off);
        for (unsigned int f = 0; f < 6; f++) EXPECT_EQ(whole(node, f), keyGenerator(d, off, Cube::Element<2>(f)));
    }
    // The range of slices 1 .. 3 of depth 2: the z faces at 0 and 4 move onto the planes 1 and 3, the
    // others stay.
    const Plain::faceKeyFunctor part{&tree, &keyGenerator, 2, 1, 3};
    const Node *cell = tree.spaceRoot->children; // depth 1, z range [0, 2] in slices of depth 2
    int d, off[3];
    tree._localDepthAndOffset(cell, d, off);
    EXPECT_EQ(part(cell, 0)[2], 1u << 3);
    EXPECT_EQ(part(cell, 5), keyGenerator(d, off, Cube::Element<2>(5)));
    const Node *top = tree.spaceRoot->children + 4; // z range [2, 4]
    tree._localDepthAndOffset(top, d, off);
    EXPECT_EQ(part(top, 5)[2], 3u << 3);
    EXPECT_EQ(part(top, 0), keyGenerator(d, off, Cube::Element<2>(0u)));
    for (unsigned int f = 1; f < 5; f++) EXPECT_EQ(part(top, f), keyGenerator(d, off, Cube::Element<2>(f)));
}

// --- Iso-edges of a slice face ---

TEST(SliceIsoEdges, FacesDoneOrCoveredByFinerFaces)
{
    Planes<Plain> planes;
    const LevelSetExtraction::KeyGenerator<3> keyGenerator(1);
    const Plain::faceKeyFunctor faceKey{&planes.tree, &keyGenerator, 1, 0, 2};
    const size_t p = planes.entry(planes.back);
    const int f = planes.back.cellIndices.faceIndices[p];
    const Key3 a = K(1, 2, 3), b = K(4, 5, 6), c = K(7, 8, 9), d = K(10, 11, 12);
    const Key3 squareEdgeKeys[4] = {a, b, c, d};
    for (unsigned int k = 0; k < 4; k++)
        planes.back.edgeKeys[planes.back.cellIndices.edgeIndices[4 * p + k]] = squareEdgeKeys[k];

    // Done: the iso-edges of the node's code over the keys of the face's edges, reversed for orientation false.
    // Code 6 joins square edges 0 -> 1 and 3 -> 2, code 1 edge 1 -> 0.
    planes.backScratch.faceSet[f] = Plain::FaceDone;
    planes.back.mcIndices[p] = 6;
    std::vector<Plain::IsoEdge> edges;
    planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 0, edges, false);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].vertices[0], b);
    EXPECT_EQ(edges[0].vertices[1], a);
    EXPECT_EQ(edges[1].vertices[0], c);
    EXPECT_EQ(edges[1].vertices[1], d);
    planes.back.mcIndices[p] = 1;
    edges.clear();
    planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 0, edges, true);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].vertices[0], b);
    EXPECT_EQ(edges[0].vertices[1], a);

    // Covered by finer faces: the edges recorded under the face's key, in list order.
    planes.backScratch.faceSet[f] = Plain::FaceCovered;
    planes.back.faceEdgeMap[faceKey(planes.node(), 0)] = {E(a, b), E(b, c)};
    edges.clear();
    planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 0, edges, true);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0].vertices[0], a);
    EXPECT_EQ(edges[1].vertices[1], c);

    // The face of the node on the front plane: its face 5.
    const int g = planes.front.cellIndices.faceIndices[planes.entry(planes.front)];
    planes.front.faceEdgeMap[faceKey(planes.node(), 5)] = {E(c, a)};
    planes.frontScratch.faceSet[g] = Plain::FaceCovered;
    edges.clear();
    planes.front.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.frontScratch, planes.node(), 1, edges, true);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].vertices[0], c);

    // Missing from the map: nothing added, silently when the finer faces had no iso-edges to record, else with a
    // warning.
    planes.back.faceEdgeMap.clear();
    edges.clear();
    testing::internal::CaptureStderr();
    planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 0, edges, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(edges.empty());
    planes.backScratch.faceSet[f] = Plain::FaceUnset;
    testing::internal::CaptureStderr();
    planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 0, edges, true);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("Invalid face: [0 0 0 @ 1 | 0 : "), std::string::npos) << warning;
    EXPECT_TRUE(edges.empty());

    // A node that does not touch the plane.
    const std::string message = ThrownReport(
        [&] {
            planes.back.addIsoEdges(keyGenerator, faceKey, planes.tree, planes.backScratch, planes.node(), 3, edges,
                                    true);
        });
    EXPECT_NE(message.find("Node/slice-index mismatch: 0 <-> 3"), std::string::npos) << message;
}

// Faces with no crossing are done with no iso-edge, and every coarser face they lie in is marked covered with
// nothing in its lists; iso-edges travel to the coarser face under its key; a code whose edge has no vertex stops
// the pass.
TEST(SliceIsoEdges, EmptyFacesStillReachTheCoarserFaces)
{
    Tree tree;
    RefineTo(tree, *tree.spaceRoot, 1);
    Finish(tree);
    Sweep<Plain> sweep(tree, Sphere(P3(0.5f, 0.5f, 0.5f), 0.2f), 0);
    sweep.resetSlice(0);
    auto &values = sweep.slabValues[1].sliceValues(0);
    std::fill(values.mcIndices.get(), values.mcIndices.get() + values.cellIndices.nodeCount, 0);
    Plain::SetSliceIsoEdges(sweep.keyGenerator, tree, 1, 0, HyperCube::BACK, sweep.slabValues);
    const auto &scratch = sweep.slabValues[1].sliceScratch(0);
    int done = 0;
    for (size_t f = 0; f < values.cellIndices.faceCount; f++) done += scratch.faceSet[f] ? 1 : 0;
    EXPECT_EQ(done, 4);
    // The polygon pass reads no iso-edge from them.
    const Plain::faceKeyFunctor faceKey{&tree, &sweep.keyGenerator, 1, 0, 2};
    for (unsigned int c = 0; c < 4; c++)
    {
        std::vector<Plain::IsoEdge> edges;
        values.addIsoEdges(sweep.keyGenerator, faceKey, tree, scratch, tree.spaceRoot->children + c, 0, edges, true);
        EXPECT_TRUE(edges.empty()) << "child " << c;
    }
    const auto &root = sweep.slabValues[0].sliceValues(0);
    const auto &rootScratch = sweep.slabValues[0].sliceScratch(0);
    const size_t rootEntry = size_t(tree.spaceRoot->nodeData.nodeIndex - root.cellIndices.nodeOffset);
    EXPECT_EQ(rootScratch.faceSet[root.cellIndices.faceIndices[rootEntry]], Plain::FaceCovered);
    for (const auto &list : rootScratch.faceEdgeLists) EXPECT_TRUE(list.empty());

    // Child 0 with corner 0 below the iso-value: its iso-edge from square edge 1 to edge 0 reaches the root's face.
    sweep.resetSlice(0);
    std::fill(values.mcIndices.get(), values.mcIndices.get() + values.cellIndices.nodeCount, 0);
    const size_t p = size_t(tree.spaceRoot->children->nodeData.nodeIndex - values.cellIndices.nodeOffset);
    values.mcIndices[p] = 1;
    auto &childScratch = sweep.slabValues[1].sliceScratch(0);
    const Key3 keys[2] = {K(1, 2, 3), K(4, 5, 6)};
    for (unsigned int k = 0; k < 2; k++)
    {
        const int e = values.cellIndices.edgeIndices[4 * p + k];
        values.edgeKeys[e] = keys[k], childScratch.edgeSet[e] = 1;
    }
    Plain::SetSliceIsoEdges(sweep.keyGenerator, tree, 1, 0, HyperCube::BACK, sweep.slabValues);
    int d, off[3];
    tree._localDepthAndOffset(tree.spaceRoot, d, off);
    const Key3 rootFace = sweep.keyGenerator(d, off, Cube::Element<2>(0u));
    std::vector<std::pair<Key3, std::vector<Plain::IsoEdge>>> handed;
    for (const auto &list : rootScratch.faceEdgeLists) handed.insert(handed.end(), list.begin(), list.end());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, rootFace);
    ASSERT_EQ(handed[0].second.size(), 1u);
    EXPECT_EQ(handed[0].second[0].vertices[0], keys[1]);
    EXPECT_EQ(handed[0].second[0].vertices[1], keys[0]);
    EXPECT_EQ(rootScratch.faceSet[root.cellIndices.faceIndices[rootEntry]], Plain::FaceCovered);

    sweep.resetSlice(0);
    std::fill(values.mcIndices.get(), values.mcIndices.get() + values.cellIndices.nodeCount, 0);
    values.mcIndices[p] = 1;
    const std::string message = ThrownReport(
        [&] { Plain::SetSliceIsoEdges(sweep.keyGenerator, tree, 1, 0, HyperCube::BACK, sweep.slabValues); });
    EXPECT_NE(message.find("Edge not set: 0 / 2"), std::string::npos) << message;
}

// --- Closing the loops of a cell ---

namespace
{
// The records of one x-slice where every face of every cell is done and every corner above the iso-value, so that
// only what a test gives the cell at the origin produces polygons.
struct Cell : public Planes<Plain>
{
    const LevelSetExtraction::KeyGenerator<3> keyGenerator{1};
    const Plain::faceKeyFunctor faceKey{&tree, &keyGenerator, 1, 0, 2};
    PlainVertexStream vertices;
    PolygonStream polygons;

    Cell()
    {
        for (auto *values : {&back, &front})
        {
            auto &scratch = values == &back ? backScratch : frontScratch;
            for (size_t f = 0; f < values->cellIndices.faceCount; f++) scratch.faceSet[f] = Plain::FaceDone;
            std::fill(values->mcIndices.get(), values->mcIndices.get() + values->cellIndices.nodeCount, 0);
        }
        for (size_t f = 0; f < xSlice.cellIndices.faceCount; f++) xScratch.faceSet[f] = Plain::FaceDone;
    }
    size_t xEntry() const { return static_cast<size_t>(node()->nodeData.nodeIndex - xSlice.cellIndices.nodeOffset); }
    int sideIndex(unsigned int j) const { return xSlice.cellIndices.faceIndices[4 * xEntry() + j]; }
    // Bit c of `cubeCode` set: corner c of the origin cell lies below the iso-value.
    void setCode(unsigned int cubeCode)
    {
        back.mcIndices[entry(back)] = static_cast<unsigned char>(cubeCode & 15);
        front.mcIndices[entry(front)] = static_cast<unsigned char>(cubeCode >> 4);
    }
    // The key of the iso-vertex on cube edge e of the origin cell.
    void setKey(unsigned int e, const Key3 &key)
    {
        if (e < 4)
            back.edgeKeys[back.cellIndices.edgeIndices[4 * entry(back) + e]] = key;
        else if (e < 8)
            xSlice.edgeKeys[xSlice.cellIndices.edgeIndices[4 * xEntry() + e - 4]] = key;
        else
            front.edgeKeys[front.cellIndices.edgeIndices[4 * entry(front) + e - 8]] = key;
    }
    // Side face j (cube face j + 1) of the origin cell covered by finer cells, which recorded `edges` under its key
    // unless they had none.
    void cover(unsigned int j, std::vector<Plain::IsoEdge> edges)
    {
        xScratch.faceSet[sideIndex(j)] = Plain::FaceCovered;
        if (!edges.empty()) xSlice.faceEdgeMap[faceKey(node(), j + 1)] = std::move(edges);
    }
    // A vertex with index `index` under `key` in a map.
    static void AddVertex(Plain::SliceValues &values, const Key3 &key, int index)
    {
        values.edgeVertexMap[key] = {index, Plain::Vertex()};
    }
    void run()
    {
        Plain::SetLevelSet(keyGenerator, faceKey, tree, 1, 0, back, front, xSlice, backScratch, frontScratch, xScratch,
                           vertices, polygons, true, false);
    }
    std::vector<std::vector<int>> faces() const
    {
        std::vector<std::vector<int>> result;
        for (const auto &record : polygons.records) result.push_back(std::get<0>(record));
        return result;
    }
};

const Key3 A = K(1, 1, 1), B = K(2, 2, 2), C = K(3, 3, 3), D = K(4, 4, 4), F = K(5, 5, 5), G = K(6, 6, 6);

// Corner 0 alone below the iso-value, with A on cube edge 4, B on edge 0 and C on edge 1: the back face, side face
// 0 and side face 1 carry one iso-edge each (codes 1), gathered as (B, C), (A, B) and (C, A).
void CornerZero(Cell &cell)
{
    cell.setCode(1);
    cell.setKey(4, A), cell.setKey(0, B), cell.setKey(1, C);
}
} // namespace

// Gathered as (B, C), (A, B), (C, A): the loop starts from the last edge and closes as A, B, C; the face lists
// them reversed. The back face and side face 1 give their iso-edges reversed, side face 0 as built.
TEST(CellLoops, OneLoopFromTheLastEdge)
{
    Cell cell;
    CornerZero(cell);
    Cell::AddVertex(cell.back, A, 10), Cell::AddVertex(cell.back, B, 11), Cell::AddVertex(cell.back, C, 12);
    cell.run();
    EXPECT_EQ(cell.faces(), (std::vector<std::vector<int>>{{12, 11, 10}}));
}

// Corners 0 and 7 below the iso-value: two loops, and the one with the last edge gathered (that of the front face,
// around corner 7 with D on cube edge 11, F on edge 7 and G on edge 10) closes first.
TEST(CellLoops, TwoLoopsInTheOrderClosed)
{
    Cell cell;
    CornerZero(cell);
    cell.setCode(1 | 1 << 7);
    cell.setKey(11, D), cell.setKey(7, F), cell.setKey(10, G);
    int index = 10;
    for (const Key3 &key : {A, B, C, D, F, G}) Cell::AddVertex(cell.back, key, index++);
    cell.run();
    EXPECT_EQ(cell.faces(), (std::vector<std::vector<int>>{{15, 14, 13}, {12, 11, 10}}));
}

// Where no iso-edge leaves a key, the pair map leads to the other vertex on the same coarse edge; a face
// not done takes the iso-edges of its key; a key found in several maps is taken from the back slice. Corner 0 below
// the iso-value with A on cube edge 0, B on edge 1 and D on edge 4; side face 0 is covered by finer cells whose
// iso-edge runs from C, the finer vertex paired with D on edge 4, to A. Gathered as (A, B), (C, A), (B, D), the
// loop closes as D, C, A, B.
TEST(CellLoops, PairJumpsFaceMapsAndMapOrder)
{
    Cell cell;
    cell.setCode(1);
    cell.setKey(0, A), cell.setKey(1, B), cell.setKey(4, D);
    cell.cover(0, {E(C, A)});
    cell.front.vertexPairMap[D] = C;
    Cell::AddVertex(cell.back, A, 10), Cell::AddVertex(cell.back, B, 11), Cell::AddVertex(cell.front, C, 12);
    Cell::AddVertex(cell.back, D, 13);
    cell.xSlice.edgeVertexMap[A] = {99, Plain::Vertex()};
    cell.run();
    EXPECT_EQ(cell.faces(), (std::vector<std::vector<int>>{{11, 10, 12, 13}}));
}

TEST(CellLoops, InconsistentRecordsStopThePass)
{
    {
        Cell cell;
        cell.xScratch.faceSet[cell.sideIndex(2)] = Plain::FaceUnset;
        const std::string message = ThrownReport([&] { cell.run(); });
        EXPECT_NE(message.find("Invalid faces: " + std::to_string(cell.node()->nodeData.nodeIndex) + "  cross"),
                  std::string::npos)
            << message;
    }
    {
        // Only the back face's iso-edge: side faces 0 and 1 are covered by finer cells that recorded none.
        Cell cell;
        CornerZero(cell);
        cell.cover(0, {}), cell.cover(1, {});
        const std::string message = ThrownReport([&] { cell.run(); });
        EXPECT_NE(message.find("Failed to close loop for node[" + std::to_string(cell.node()->nodeData.nodeIndex) +
                               "]: [0 0 0 @ 1] | "),
                  std::string::npos)
            << message;
    }
    {
        // Pairs that only lead back and forth between two keys end the walk instead of looping: corners 1 and 2
        // below the iso-value give the back face the iso-edges (B, A) and (C, D) (code 6), the side faces none.
        Cell cell;
        cell.setCode(6);
        cell.setKey(0, A), cell.setKey(1, B), cell.setKey(2, C), cell.setKey(3, D);
        for (unsigned int j = 0; j < 4; j++) cell.cover(j, {});
        cell.back.vertexPairMap[D] = F, cell.back.vertexPairMap[F] = D;
        const std::string message = ThrownReport([&] { cell.run(); });
        EXPECT_NE(message.find("Failed to close loop for node["), std::string::npos) << message;
    }
    {
        Cell cell;
        CornerZero(cell);
        Cell::AddVertex(cell.back, A, 10), Cell::AddVertex(cell.back, C, 12);
        const std::string message = ThrownReport([&] { cell.run(); });
        EXPECT_NE(message.find("Couldn't find vertex in edge map: 0 , 0 , 0 @ 1 : "), std::string::npos) << message;
        EXPECT_NE(message.find(B.to_string()), std::string::npos) << message;
    }
}
} // namespace Velmora
