// The steps of the extraction sweep; included by FEMTree.LevelSet.h.
#include <exception>
#include <vector>
//
// A step works on a slice or x-slice S of the finest depth D and, through a depth walk, on the slice or x-slice
// of every coarser depth down to F that contains it and is new (slice walk) or has just been completed (x-slice
// walk). The iso-surface passes it calls spread the work of one depth over the thread pool and return when it
// is done, so a step moves to the next depth only after the current one is finished; the times it charges are
// wall-clock times that include the parallel work. An exception of a pass leaves the step without charging
// the interrupted walk.

namespace Velmora
{
namespace FEMTreeLevelSet
{
template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
int _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_globalIndex(int d, unsigned int s) const
{
    const int g = _globalDepth(d);
    return static_cast<int>(s) + (tree.depthOffset ? 1 << (g - 1) : 0);
}

// --- Slice steps ---

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::resetSliceStep(unsigned int S)
{
    LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                  [&](int d, unsigned int s)
                                  {
                                      auto &values =
                                          slabValues[static_cast<size_t>(d)].sliceValues(static_cast<int>(s));
                                      auto &scratch =
                                          slabValues[static_cast<size_t>(d)].sliceScratch(static_cast<int>(s));
                                      const double start = _Time();
                                      values.cellIndices.set(tree.sortedNodes, _globalDepth(d), _globalIndex(d, s));
                                      stats.setTableTime += _Time() - start;
                                      values.reset(static_cast<int>(s), _keepGradients());
                                      scratch.reset(values.cellIndices);
                                  });
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::resetXSliceStep(unsigned int S, bool first)
{
    auto reset = [&](int d, unsigned int s)
    {
        auto &values = slabValues[static_cast<size_t>(d)].xSliceValues(static_cast<int>(s));
        auto &scratch = slabValues[static_cast<size_t>(d)].xSliceScratch(static_cast<int>(s));
        const double start = _Time();
        values.cellIndices.set(tree.sortedNodes, _globalDepth(d), _globalIndex(d, s));
        stats.setTableTime += _Time() - start;
        values.reset(static_cast<int>(s));
        scratch.reset(values.cellIndices);
    };
    if (first)
        for (int d = maxDepth; d >= fullDepth || d == maxDepth; d--) reset(d, S >> (maxDepth - d));
    else
        LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S, reset);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::sliceValuesStep(unsigned int S)
{
    const double start = _Time();
    // Both sides of the slice at each depth: the cells below it (FRONT, when the index is above 0), then those
    // above it (BACK, below 2^d).
    LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                  [&](int d, unsigned int s)
                                  {
                                      Extractor::template SetSliceCornerValuesAndMCIndices<FEMSigs...>(
                                          tree, coefficients, coarseCoefficients, isoValue, d, fullDepth,
                                          static_cast<int>(s), slabValues, evaluator);
                                  });
    stats.cornersTime += _Time() - start;
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::sliceIsoStructureStep(unsigned int S)
{
    // Every iso-vertex of the slice, at every handled depth, exists before any of its iso-edges is formed.
    double start = _Time();
    LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                  [&](int d, unsigned int s)
                                  {
                                      Extractor::SetSliceIsoVertices(keyGenerator, tree, nonLinearFit, outputGradients,
                                                                     dataEvaluator, density, data, isoValue, d,
                                                                     fullDepth, static_cast<int>(s), vertexStream,
                                                                     slabValues, zeroData);
                                  });
    stats.verticesTime += _Time() - start;

    // The walk goes coarser, so the finer slice 2s of depth d + 1 is done when depth d takes its keys.
    start = _Time();
    LevelSetExtraction::SliceWalk(
        maxDepth, fullDepth, S,
        [&](int d, unsigned int s)
        {
            const int slice = static_cast<int>(s);
            const bool front = s > 0, back = s < (1u << d);
            if (d < maxDepth)
            {
                if (front)
                    Extractor::CopyFinerSliceIsoEdgeKeys(tree, d, fullDepth, slice, HyperCube::FRONT, slabValues);
                if (back) Extractor::CopyFinerSliceIsoEdgeKeys(tree, d, fullDepth, slice, HyperCube::BACK, slabValues);
            }
            if (front) Extractor::SetSliceIsoEdges(keyGenerator, tree, d, slice, HyperCube::FRONT, slabValues);
            if (back) Extractor::SetSliceIsoEdges(keyGenerator, tree, d, slice, HyperCube::BACK, slabValues);
        });
    stats.edgesTime += _Time() - start;
}

// --- X-slice steps ---

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::xSliceIsoVerticesStep(unsigned int S)
{
    stats.edgesTime += Extractor::xSliceIsoVerticesStep(keyGenerator, tree, nonLinearFit, outputGradients,
                                                        dataEvaluator, density, data, isoValue, maxDepth, fullDepth,
                                                        static_cast<int>(S), vertexStream, slabValues, zeroData);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::xSliceIsoEdgesStep(unsigned int S)
{
    stats.edgesTime += Extractor::xSliceIsoEdgesStep(keyGenerator, tree, maxDepth, fullDepth, sliceStart, sliceEnd,
                                                     static_cast<int>(S), slabValues);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::polygonsStep(unsigned int S)
{
    const double start = _Time();
    const typename Extractor::faceKeyFunctor faceKey{&tree, &keyGenerator, maxDepth, sliceStart, sliceEnd};
    LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, S,
                                   [&](int d, unsigned int s)
                                   {
                                       SlabValues &records = slabValues[static_cast<size_t>(d)];
                                       const int back = static_cast<int>(s), front = back + 1;
                                       Extractor::SetLevelSet(keyGenerator, faceKey, tree, d, back,
                                                              records.sliceValues(back), records.sliceValues(front),
                                                              records.xSliceValues(back), records.sliceScratch(back),
                                                              records.sliceScratch(front), records.xSliceScratch(back),
                                                              vertexStream, polygonStream, polygonMesh, forceManifold);
                                   });
    stats.surfaceTime += _Time() - start;
}

// --- Merges ---

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::mergeSliceStep(int d, unsigned int s)
{
    Extractor::MergeSliceStep(slabValues, d, s);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::mergeXSliceStep(int d, unsigned int s)
{
    Extractor::MergeXSliceStep(slabValues, d, s);
}

// --- The sweep ---

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_merge(unsigned int slice, int xSlice)
{
    // The records of the slice walk of `slice` and of the x-slice walk of `xSlice` (none when negative), in the
    // order of the walks. Each merge touches its own record only, so they run side by side on the pool.
    struct Merge
    {
        int d;
        unsigned int s;
        bool xSlice;
    };
    std::vector<Merge> merges;
    LevelSetExtraction::SliceWalk(maxDepth, fullDepth, slice,
                                  [&](int d, unsigned int s) {
                                      merges.push_back({d, s, false});
                                  });
    if (xSlice >= 0)
        LevelSetExtraction::XSliceWalk(maxDepth, fullDepth, static_cast<unsigned int>(xSlice),
                                       [&](int d, unsigned int s) {
                                           merges.push_back({d, s, true});
                                       });
    std::vector<std::exception_ptr> failures(merges.size());
    ThreadPool::ParallelFor(0, merges.size(),
                            [&](unsigned int, size_t i)
                            {
                                try
                                {
                                    if (merges[i].xSlice)
                                        mergeXSliceStep(merges[i].d, merges[i].s);
                                    else
                                        mergeSliceStep(merges[i].d, merges[i].s);
                                }
                                catch (...)
                                {
                                    failures[i] = std::current_exception();
                                }
                            });
    for (const std::exception_ptr &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_emptyMapsOfResets(unsigned int slice,
                                                                                             unsigned int xSlice)
{
    // The maps of the records that the resets of slice `slice` and x-slice `xSlice` reuse (those of the indices two
    // back, which the sweep has finished with). Emptying a map releases its entries one by one: the maps of one
    // iteration are emptied side by side, and the resets find them empty.
    std::vector<typename Extractor::_KeyMaps *> maps;
    LevelSetExtraction::SliceWalk(
        maxDepth, fullDepth, slice,
        [&](int d, unsigned int s)
        { maps.push_back(&slabValues[static_cast<size_t>(d)].sliceValues(static_cast<int>(s))); });
    LevelSetExtraction::SliceWalk(
        maxDepth, fullDepth, xSlice,
        [&](int d, unsigned int s)
        { maps.push_back(&slabValues[static_cast<size_t>(d)].xSliceValues(static_cast<int>(s))); });
    ThreadPool::ParallelFor(0, 3 * maps.size(),
                            [&](unsigned int, size_t i)
                            {
                                typename Extractor::_KeyMaps &record = *maps[i / 3];
                                if (i % 3 == 0)
                                    record.edgeVertexMap.clear();
                                else if (i % 3 == 1)
                                    record.faceEdgeMap.clear();
                                else
                                    record.vertexPairMap.clear();
                            });
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_dropBelowFullDepth()
{
    // The walks never reach these records: their lists are neither merged nor read, only filled by hand-ups.
    for (int d = 0; d < fullDepth && d < maxDepth; d++)
    {
        SlabValues &records = slabValues[static_cast<size_t>(d)];
        for (int parity = 0; parity < 2; parity++)
        {
            records.sliceScratch(parity).reset(records.sliceValues(parity).cellIndices);
            records.xSliceScratch(parity).reset(records.xSliceValues(parity).cellIndices);
        }
    }
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::run()
{
    // The first slice and x-slice at every depth.
    resetSliceStep(sliceStart);
    resetXSliceStep(sliceStart, true);
    sliceValuesStep(sliceStart);
    sliceIsoStructureStep(sliceStart);
    _merge(sliceStart, -1);
    _dropBelowFullDepth();

    // Each iteration finishes slice s + 1 and x-slice s; the records of slice s - 1 and x-slice s - 1 of a
    // depth are reused, the sweep no longer needs them. A layer is closed in the iteration that finishes its
    // top slice, at every depth at which that slice completes it.
    for (unsigned int s = sliceStart; s < sliceEnd; s++)
    {
        const unsigned int n = s + 1;
        if (s != sliceStart) _emptyMapsOfResets(n, s);
        resetSliceStep(n);
        if (s != sliceStart) resetXSliceStep(s, false);
        sliceValuesStep(n);
        xSliceIsoVerticesStep(s);
        sliceIsoStructureStep(n);
        xSliceIsoEdgesStep(s);
        _merge(n, static_cast<int>(s));
        _dropBelowFullDepth();
        polygonsStep(s);
    }
}
} // namespace FEMTreeLevelSet
} // namespace Velmora
