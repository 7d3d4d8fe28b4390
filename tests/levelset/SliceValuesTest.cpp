/*
 * Tests the per-depth records that hold one plane's corner, edge and face data while a level set
 * is extracted. The early tests build a record, set its cell counts by hand and call reset,
 * checking which arrays are allocated, kept or replaced. The merge tests push entries into the
 * per-thread scratch lists, run a merge step and read the maps of the matching slice or x-slice.
 * The last tests record which depths and indices the walks visit, then drive the merges through
 * them. Records are picked by index parity, so a test must fill the same parity that it later
 * merges and reads.
 */
#include "levelset/SliceValues.h"

#include "core/DirectSum.h"
#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Velmora
{
namespace
{
using Plain = _LevelSetExtractorRecords<false, float, 3, unsigned char>;
using ExtraData = DirectSum<float, Point<float>>;
using Colour = DirectSum<float, Point<float, 3>>;
using Extra = _LevelSetExtractorRecords<true, float, 3, ExtraData>;
using Coloured = _LevelSetExtractorRecords<true, float, 3, Colour>;
using Key3 = LevelSetExtraction::Key<3>;

// Coordinates left out are zero, so K(1) and K(1, 0, 0) are the same map key.
Key3 K(unsigned int x, unsigned int y = 0, unsigned int z = 0)
{
    Key3 key;
    key[0] = x, key[1] = y, key[2] = z;
    return key;
}

// Sets the counts alone, with no index tables behind them; the resets tested here need nothing
// more to size their arrays.
void SetCounts(LevelSetExtraction::SliceCellIndexData<3> &cells, size_t nodes, size_t corners, size_t edges,
               size_t faces)
{
    cells.nodeCount = nodes, cells.cornerCount = corners, cells.edgeCount = edges, cells.faceCount = faces;
}

// An entry counts as unset when it equals a default-constructed key.
bool IsUnset(const Key3 &key) { return key == Key3(); }

// The dimension is chosen at run time from the length of the list, which lets a test build data of
// mismatched sizes.
Point<float> Data(std::initializer_list<float> values)
{
    Point<float> p(static_cast<unsigned int>(values.size()));
    unsigned int i = 0;
    for (float v : values) p[i++] = v;
    return p;
}

// Stores x in both the position and the density, so whichever field a test reads tells which entry
// ended up in the map.
Extra::Vertex ExtraVertex(float x, std::initializer_list<float> data)
{
    Extra::Vertex v;
    v.position = Point<float, 3>(x, 0.f, 0.f);
    v.density = x;
    v.data = ExtraData(Data(data));
    return v;
}

// Restores the pool's thread count after a test that changes it.
struct ThreadCountGuard
{
    // The member initialiser runs before the constructor body, so the old count is saved before it
    // is overwritten.
    unsigned int saved = ThreadPool::ThreadCount;
    explicit ThreadCountGuard(unsigned int count) { ThreadPool::ThreadCount = count; }
    ~ThreadCountGuard() { ThreadPool::ThreadCount = saved; }
};
} // namespace

TEST(SliceValues, NewRecordsHoldNothing)
{
    // Must come before the slab: the scratch lists are checked straight after construction,
    // without a reset, and there has to be one per thread.
    ThreadCountGuard threads(3);
    Plain::SlabValues slab;
    const Plain::SliceValues &slice = slab.sliceValues(0);
    EXPECT_EQ(slice.slice, -1);
    EXPECT_FALSE(slice.cornerValues || slice.cornerGradients || slice.edgeKeys || slice.mcIndices);
    // The capacities are unsigned, so a zero sum here means that each of them is zero.
    EXPECT_EQ(slice.cornerCapacity + slice.edgeCapacity + slice.nodeCapacity, 0u);
    EXPECT_EQ(slice.cellIndices.nodeCount, 0u);
    EXPECT_EQ(slab.xSliceValues(1).slab, -1);
    for (const auto &scratch : {&slab.sliceScratch(0), &slab.sliceScratch(1)})
    {
        EXPECT_EQ(scratch->faceEdgeLists.size(), 3u);
        EXPECT_EQ(scratch->edgeVertexLists.size(), 3u);
        EXPECT_EQ(scratch->vertexPairLists.size(), 3u);
        EXPECT_FALSE(scratch->cornerSet || scratch->edgeSet || scratch->faceSet);
    }
    EXPECT_EQ(slab.xSliceScratch(0).edgeVertexLists.size(), 3u);
    // Parity selects the element.
    EXPECT_EQ(&slab.sliceValues(4), &slab.sliceValues(0));
    // 7 is odd and so selects element 1; slices 4 and 0 above share element 0.
    EXPECT_EQ(&slab.sliceValues(7), &slab._sliceValues[1]);
    EXPECT_EQ(&slab.xSliceScratch(5), &slab._xSliceScratch[1]);
}

TEST(SliceValues, ResetOfAnEmptyPlaneOrSlabAllocatesNothing)
{
    Plain::SliceValues slice;
    Plain::SliceValues::Scratch scratch;
    // The counts are still zero, so even a request for gradients must leave the pointers null
    // while the slice index is recorded.
    slice.reset(3, true);
    scratch.reset(slice.cellIndices);
    EXPECT_EQ(slice.slice, 3);
    EXPECT_FALSE(slice.cornerValues || slice.cornerGradients || slice.edgeKeys || slice.mcIndices);
    EXPECT_FALSE(scratch.cornerSet || scratch.edgeSet || scratch.faceSet);

    Plain::XSliceValues xSlice;
    Plain::XSliceValues::Scratch xScratch;
    xSlice.reset(2);
    xScratch.reset(xSlice.cellIndices);
    EXPECT_EQ(xSlice.slab, 2);
    EXPECT_FALSE(xSlice.edgeKeys || xScratch.edgeSet || xScratch.faceSet);
}

TEST(SliceValues, ArraysOnlyGrowAndNewEntriesAreUnset)
{
    Plain::SliceValues slice;
    // Four different counts, so that a capacity taken from the wrong one shows up.
    SetCounts(slice.cellIndices, 5, 7, 9, 4);
    slice.reset(0, false);
    EXPECT_EQ(slice.nodeCapacity, 5u);
    EXPECT_EQ(slice.cornerCapacity, 7u);
    EXPECT_EQ(slice.edgeCapacity, 9u);
    EXPECT_TRUE(slice.cornerValues && slice.mcIndices);
    EXPECT_FALSE(slice.cornerGradients);
    for (size_t e = 0; e < 9; e++) EXPECT_TRUE(IsUnset(slice.edgeKeys[e]));

    // A smaller plane keeps the arrays and their contents.
    slice.edgeKeys[2] = K(8, 4, 4);
    // Index 6 is the last of the 7 corners. It lies beyond the 3 corners of the next plane but
    // still inside the kept array.
    slice.cornerValues[6] = 0.5f;
    const Key3 *keys = slice.edgeKeys.get();
    SetCounts(slice.cellIndices, 2, 3, 4, 1);
    slice.reset(2, false);
    EXPECT_EQ(slice.edgeKeys.get(), keys);
    // Reset does not clear a key array that is already large enough, so keys of the previous plane
    // remain in it.
    EXPECT_EQ(slice.edgeKeys[2], K(8, 4, 4));
    EXPECT_EQ(slice.cornerValues[6], 0.5f);
    EXPECT_EQ(slice.edgeCapacity, 9u);

    // A larger one grows each array that is too small, with fresh unset entries.
    SetCounts(slice.cellIndices, 2, 3, 12, 1);
    // Only the edges outgrow their storage, 12 against 9. Growing does not carry the old contents
    // over: the key left at index 2 is gone as well.
    slice.reset(4, false);
    EXPECT_EQ(slice.edgeCapacity, 12u);
    EXPECT_EQ(slice.nodeCapacity, 5u);
    for (size_t e = 0; e < 12; e++) EXPECT_TRUE(IsUnset(slice.edgeKeys[e]));

    Plain::XSliceValues xSlice;
    xSlice.cellIndices.edgeCount = 6, xSlice.cellIndices.faceCount = 3;
    xSlice.reset(1);
    EXPECT_EQ(xSlice.edgeCapacity, 6u);
    for (size_t e = 0; e < 6; e++) EXPECT_TRUE(IsUnset(xSlice.edgeKeys[e]));
}

TEST(SliceValues, GradientsFollowTheKeepFlag)
{
    Plain::SliceValues slice;
    SetCounts(slice.cellIndices, 1, 4, 4, 1);
    slice.reset(0, true);
    ASSERT_TRUE(slice.cornerGradients);
    slice.cornerGradients[3] = Point<float, 3>(1.f, 2.f, 3.f);
    // The counts are unchanged, so the gradient array and the value written into it survive.
    slice.reset(1, true);
    EXPECT_EQ(slice.cornerGradients[3], (Point<float, 3>(1.f, 2.f, 3.f)));

    // Corner storage grown without gradients still gets them when they are asked for.
    Plain::SliceValues other;
    SetCounts(other.cellIndices, 1, 4, 4, 1);
    other.reset(0, false);
    EXPECT_FALSE(other.cornerGradients);
    // The corner capacity is already 4, so comparing capacities alone would not allocate the
    // gradients; the missing array has to be noticed too.
    other.reset(1, true);
    EXPECT_TRUE(other.cornerGradients);
}

TEST(SliceValues, ResetEmptiesMapsAndListsAndKeepsTheirStorage)
{
    Extra::SliceValues slice;
    Extra::SliceValues::Scratch scratch;
    // Enough entries to make the hash table grow, so that an equal bucket count after the reset
    // shows that the table was emptied in place and not rebuilt.
    for (unsigned int i = 0; i < 100; i++) slice.vertexPairMap[K(4 * i)] = K(4 * i + 4);
    slice.edgeVertexMap[K(3)] = {1, ExtraVertex(1, {1, 2})};
    slice.faceEdgeMap[K(9)].push_back({});
    const size_t buckets = slice.vertexPairMap.bucket_count();
    scratch.edgeVertexLists[0].emplace_back(K(3), 0, ExtraVertex(0, {1}));
    scratch.vertexPairLists[0].resize(50);
    const size_t capacity = scratch.vertexPairLists[0].capacity();

    SetCounts(slice.cellIndices, 2, 5, 6, 2);
    slice.reset(6, false);
    // The scratch flags are sized from the slice's cell indices, so the counts must be set before
    // this call.
    scratch.reset(slice.cellIndices);
    EXPECT_TRUE(slice.vertexPairMap.empty() && slice.edgeVertexMap.empty() && slice.faceEdgeMap.empty());
    EXPECT_EQ(slice.vertexPairMap.bucket_count(), buckets);
    EXPECT_TRUE(scratch.edgeVertexLists[0].empty() && scratch.vertexPairLists[0].empty());
    EXPECT_EQ(scratch.vertexPairLists[0].capacity(), capacity);
    ASSERT_TRUE(scratch.cornerSet && scratch.edgeSet && scratch.faceSet);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(scratch.cornerSet[i].load(), 0);
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(scratch.edgeSet[i].load(), 0);

    // Fresh flags every time, whatever the previous plane left in them.
    scratch.edgeSet[1] = 1;
    // The counts are the same as before, so nothing has to grow here, yet the flag set above must
    // still be cleared.
    scratch.reset(slice.cellIndices);
    EXPECT_EQ(scratch.edgeSet[1].load(), 0);
}

TEST(SliceMerges, StepOverEmptyListsLeavesMapsUnchanged)
{
    std::vector<Extra::SlabValues> slabValues(2);
    // Slice 3 is odd, so this is element 1 of depth 1, the same record that the merge below
    // selects.
    Extra::SliceValues &slice = slabValues[1].sliceValues(3);
    slice.vertexPairMap[K(4)] = K(8);
    slice.edgeVertexMap[K(5)] = {7, ExtraVertex(2, {1})};
    Extra::MergeSliceStep(slabValues, 1, 3);
    EXPECT_EQ(slice.vertexPairMap.size(), 1u);
    EXPECT_EQ(slice.edgeVertexMap.size(), 1u);
    EXPECT_EQ(slice.edgeVertexMap[K(5)].first, 7);
    EXPECT_TRUE(slice.faceEdgeMap.empty());
}

TEST(SliceMerges, DrainsInThreadOrderAndListOrder)
{
    // Gives scratch lists 0 to 2, which the entries below are spread over.
    ThreadCountGuard threads(3);
    std::vector<Extra::SlabValues> slabValues(1);
    Extra::XSliceValues &xSlice = slabValues[0].xSliceValues(0);
    Extra::XSliceValues::Scratch &scratch = slabValues[0].xSliceScratch(0);

    // Edge vertices: the entry read last wins, whether in one list or across threads.
    scratch.edgeVertexLists[0].emplace_back(K(1), 10, ExtraVertex(1, {1, 1}));
    scratch.edgeVertexLists[0].emplace_back(K(1), 11, ExtraVertex(2, {2, 2}));
    scratch.edgeVertexLists[0].emplace_back(K(3), 30, ExtraVertex(3, {3, 3}));
    scratch.edgeVertexLists[2].emplace_back(K(3), 31, ExtraVertex(4, {4, 4}));

    // Face edges: old ones first, then the lower thread number's.
    Extra::IsoEdge e1, e2, e3;
    e1.vertices[0] = K(1), e2.vertices[0] = K(2), e3.vertices[0] = K(3);
    xSlice.faceEdgeMap[K(9)] = {e1};
    scratch.faceEdgeLists[1].emplace_back(K(9), std::vector<Extra::IsoEdge>{e3});
    // Pushed after list 1 was filled but drained before it, so the merged order is e1 from the
    // map, then e2 and e1 from list 0, then e3 from list 1.
    scratch.faceEdgeLists[0].emplace_back(K(9), std::vector<Extra::IsoEdge>{e2, e1});
    scratch.faceEdgeLists[2].emplace_back(K(13), std::vector<Extra::IsoEdge>{});

    // Vertex pairs: (a, b) then (a, c).
    const Key3 a = K(4), b = K(8), c = K(12);
    // Each pair is entered in both directions. (a, b) gives a to b and b to a; (a, c) then
    // overwrites a with c and adds c to a. The entry b to a stays, which leaves three entries.
    scratch.vertexPairLists[0].emplace_back(a, b);
    scratch.vertexPairLists[1].emplace_back(a, c);

    // Slab 2 is even and so selects the x-slice element 0 filled above.
    Extra::MergeXSliceStep(slabValues, 0, 2);

    EXPECT_EQ(xSlice.edgeVertexMap.size(), 2u);
    EXPECT_EQ(xSlice.edgeVertexMap[K(1)].first, 11);
    EXPECT_EQ(xSlice.edgeVertexMap[K(1)].second.density, 2.f);
    EXPECT_EQ(xSlice.edgeVertexMap[K(1)].second.data.get<0>()[0], 2.f);
    EXPECT_EQ(xSlice.edgeVertexMap[K(3)].first, 31);
    EXPECT_EQ(xSlice.edgeVertexMap[K(3)].second.position[0], 4.f);

    const std::vector<Extra::IsoEdge> &edges = xSlice.faceEdgeMap[K(9)];
    ASSERT_EQ(edges.size(), 4u);
    EXPECT_EQ(edges[0].vertices[0], K(1));
    EXPECT_EQ(edges[1].vertices[0], K(2));
    EXPECT_EQ(edges[2].vertices[0], K(1));
    EXPECT_EQ(edges[3].vertices[0], K(3));
    // A face key with no iso-edges is still entered.
    ASSERT_EQ(xSlice.faceEdgeMap.count(K(13)), 1u);
    EXPECT_TRUE(xSlice.faceEdgeMap[K(13)].empty());

    EXPECT_EQ(xSlice.vertexPairMap.size(), 3u);
    EXPECT_EQ(xSlice.vertexPairMap[a], c);
    EXPECT_EQ(xSlice.vertexPairMap[c], a);
    EXPECT_EQ(xSlice.vertexPairMap[b], a);

    for (unsigned int t = 0; t < 3; t++)
        EXPECT_TRUE(scratch.edgeVertexLists[t].empty() && scratch.faceEdgeLists[t].empty() &&
                    scratch.vertexPairLists[t].empty());
    // The drained list keeps its storage for the next plane; three entries were pushed into it.
    EXPECT_GE(scratch.edgeVertexLists[0].capacity(), 3u);
}

TEST(SliceMerges, RunTimeDataIsCopiedIntoTheMapEntrysOwnArray)
{
    ThreadCountGuard threads(2);
    std::vector<Extra::SlabValues> slabValues(1);
    Extra::SliceValues &slice = slabValues[0].sliceValues(0);
    Extra::SliceValues::Scratch &scratch = slabValues[0].sliceScratch(0);
    scratch.edgeVertexLists[0].emplace_back(K(1), 1, ExtraVertex(1, {1, 2, 3}));
    Extra::MergeSliceStep(slabValues, 0, 0);
    // The address is remembered so that the second merge can be shown to write into this array
    // instead of replacing it.
    const float *array = slice.edgeVertexMap[K(1)].second.data.get<0>().data();
    ASSERT_NE(array, nullptr);

    // A later entry for the same key copies its values into the existing array.
    scratch.edgeVertexLists[1].emplace_back(K(1), 2, ExtraVertex(2, {4, 5, 6}));
    // Read before the merge, because the merge empties the list.
    const float *listArray = std::get<2>(scratch.edgeVertexLists[1][0]).data.get<0>().data();
    // No reset comes between the two merges, so the entry of the first is still in the map and is
    // assigned to, not inserted.
    Extra::MergeSliceStep(slabValues, 0, 0);
    const Point<float> &data = slice.edgeVertexMap[K(1)].second.data.get<0>();
    EXPECT_EQ(data.data(), array);
    EXPECT_NE(data.data(), listArray);
    EXPECT_EQ(data.dim(), 3u);
    EXPECT_EQ(data[2], 6.f);
    EXPECT_TRUE(scratch.edgeVertexLists[1].empty());
}

TEST(SliceMerges, FailureInATaskReachesTheCaller)
{
    // One thread means one list per kind, so the failing entry and the vertex pair both go into
    // list 0.
    ThreadCountGuard threads(1);
    std::vector<Extra::SlabValues> slabValues(1);
    Extra::SliceValues &slice = slabValues[0].sliceValues(0);
    Extra::SliceValues::Scratch &scratch = slabValues[0].sliceScratch(0);
    slice.edgeVertexMap[K(1)] = {1, ExtraVertex(1, {1, 2, 3})};
    // Two values meet the three already stored under the same key. Assigning run-time data needs
    // equal dimensions, and the message names the stored one first: 3 != 2.
    scratch.edgeVertexLists[0].emplace_back(K(1), 2, ExtraVertex(2, {1, 2}));
    scratch.vertexPairLists[0].emplace_back(K(4), K(8));
    // Caught by hand and not with a plain throw check, because the text of the message is tested
    // as well.
    try
    {
        Extra::MergeSliceStep(slabValues, 0, 0);
        ADD_FAILURE() << "no exception";
    }
    catch (const Exception &e)
    {
        EXPECT_NE(std::string(e.what()).find("Dimensions don't match: 3 != 2"), std::string::npos) << e.what();
    }
    // The vertex pairs were drained on the calling thread all the same.
    EXPECT_EQ(slice.vertexPairMap.size(), 2u);
}

TEST(SliceMerges, PlainAndColourKindsCopyRecordsAsValues)
{
    ThreadCountGuard threads(2);
    std::vector<Plain::SlabValues> slabValues(3);
    Plain::Vertex v;
    v.position = Point<float, 3>(0.25f, 0.5f, 0.75f);
    v.gradient = Point<float, 3>(1.f, 0.f, 0.f);
    v.density = 3.f;
    // Depth, parity and thread are all non-zero, so a merge that looked only at the first depth,
    // element or list would miss this entry.
    slabValues[2].sliceScratch(1).edgeVertexLists[1].emplace_back(K(7, 8, 4), 42, v);
    Plain::MergeSliceStep(slabValues, 2, 1);
    // Uses at(), which throws on a missing key, where operator[] would insert a default entry and
    // hide the failure.
    const auto &entry = slabValues[2].sliceValues(1).edgeVertexMap.at(K(7, 8, 4));
    EXPECT_EQ(entry.first, 42);
    EXPECT_EQ(entry.second.position, v.position);
    EXPECT_EQ(entry.second.gradient, v.gradient);
    EXPECT_EQ(entry.second.density, 3.f);

    std::vector<Coloured::SlabValues> coloured(1);
    Coloured::Vertex c;
    // The colour has a fixed dimension of 3, so it is held by value, unlike the run-time data of
    // the Extra kind.
    c.data = Colour(Point<float, 3>(0.1f, 0.2f, 0.3f));
    coloured[0].xSliceScratch(0).edgeVertexLists[0].emplace_back(K(1), 5, c);
    Coloured::MergeXSliceStep(coloured, 0, 0);
    EXPECT_EQ(coloured[0].xSliceValues(0).edgeVertexMap.at(K(1)).second.data.get<0>(),
              (Point<float, 3>(0.1f, 0.2f, 0.3f)));
}

TEST(SliceWalks, DepthsAndIndicesOfTheSliceAndXSliceWalks)
{
    using Visits = std::vector<std::pair<int, unsigned int>>;
    // Collects the visits in call order, so the expectations check the order of the depths as well
    // as the indices.
    auto slice = [](int D, int F, unsigned int S)
    {
        Visits visits;
        LevelSetExtraction::SliceWalk(D, F, S, [&](int d, unsigned int s) { visits.emplace_back(d, s); });
        return visits;
    };
    auto xSlice = [](int D, int F, unsigned int S)
    {
        Visits visits;
        LevelSetExtraction::XSliceWalk(D, F, S, [&](int d, unsigned int s) { visits.emplace_back(d, s); });
        return visits;
    };
    // A slice goes on to the next coarser depth while its index is even, halving it each time: 12,
    // 6, 3, where the odd 3 ends the walk above the full depth 2.
    EXPECT_EQ(slice(5, 2, 12), (Visits{{5, 12}, {4, 6}, {3, 3}}));
    EXPECT_EQ(slice(5, 2, 7), (Visits{{5, 7}}));
    EXPECT_EQ(slice(5, 2, 0), (Visits{{5, 0}, {4, 0}, {3, 0}, {2, 0}}));
    // 4 is still even, but the walk ends there because depth 2 is the full depth.
    EXPECT_EQ(slice(5, 2, 32), (Visits{{5, 32}, {4, 16}, {3, 8}, {2, 4}}));
    // An x-slice goes on while its index is odd, halving and rounding down: 11, 5, 2, where the
    // even 2 ends the walk.
    EXPECT_EQ(xSlice(5, 2, 11), (Visits{{5, 11}, {4, 5}, {3, 2}}));
    EXPECT_EQ(xSlice(5, 2, 10), (Visits{{5, 10}}));
    EXPECT_EQ(xSlice(5, 2, 31), (Visits{{5, 31}, {4, 15}, {3, 7}, {2, 3}}));
    // With the full depth at the tree depth every walk stays there.
    for (unsigned int S : {0u, 7u, 12u, 31u, 32u})
    {
        EXPECT_EQ(slice(5, 5, S), (Visits{{5, S}}));
        EXPECT_EQ(xSlice(5, 5, S), (Visits{{5, S}}));
    }
    // A tree without children below the root: the walks never leave depth 0.
    EXPECT_EQ(slice(0, -1, 0), (Visits{{0, 0}}));
    // Index 1 is odd and depth 0 still lies above the full depth of -1, so the walk must also stop
    // at depth 0 by itself.
    EXPECT_EQ(xSlice(0, -1, 1), (Visits{{0, 1}}));
}

TEST(SliceWalks, MergesAlongTheWalksDrainTheRecordsOfEveryVisitedDepth)
{
    ThreadCountGuard threads(1);
    const int D = 3, F = 1;
    // Indexed by depth, so depths 0 to D need D + 1 elements.
    std::vector<Plain::SlabValues> slabValues(D + 1);
    // One pending pair in the slice and x-slice records of every depth and parity.
    auto fill = [&]
    {
        for (auto &slab : slabValues)
            for (int p = 0; p < 2; p++)
            {
                slab.sliceScratch(p).vertexPairLists[0].emplace_back(K(4), K(8));
                slab.xSliceScratch(p).vertexPairLists[0].emplace_back(K(4), K(8));
            }
    };
    // Lists the (depth, parity) records whose pair map was filled, in ascending depth, and clears
    // the maps so that the next check starts from empty ones.
    auto merged = [&](bool slices)
    {
        std::vector<std::pair<int, int>> records;
        for (int d = 0; d <= D; d++)
            for (int p = 0; p < 2; p++)
            {
                auto &slab = slabValues[d];
                auto &pairs = slices ? slab.sliceValues(p).vertexPairMap : slab.xSliceValues(p).vertexPairMap;
                if (!pairs.empty()) records.emplace_back(d, p);
                pairs.clear();
            }
        return records;
    };
    using Records = std::vector<std::pair<int, int>>;
    fill();
    // Depths 3, 2, 1 with slices 4, 2, 1.
    LevelSetExtraction::SliceWalk(D, F, 4, [&](int d, unsigned int s) { Plain::MergeSliceStep(slabValues, d, s); });
    // The parities of slices 4, 2 and 1 are 0, 0 and 1, listed here from depth 1 up. Depth 0 is
    // missing because the walk ends at F.
    EXPECT_EQ(merged(true), (Records{{1, 1}, {2, 0}, {3, 0}}));
    EXPECT_EQ(merged(false), Records{});
    // Lists that the first walk did not drain now hold the pair twice. That changes nothing, since
    // both copies write the same map entries.
    fill();
    // Depths 3, 2, 1 with x-slices 3, 1, 0.
    LevelSetExtraction::XSliceWalk(D, F, 3, [&](int d, unsigned int s) { Plain::MergeXSliceStep(slabValues, d, s); });
    // X-slices 3, 1 and 0 have parities 1, 1 and 0 at depths 3, 2 and 1.
    EXPECT_EQ(merged(false), (Records{{1, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(merged(true), Records{});
}
} // namespace Velmora
