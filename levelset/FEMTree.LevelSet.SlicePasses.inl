// The steps of the extraction sweep; included by FEMTree.LevelSet.h.
#include <exception>
#include <vector>
//
// A step works on a slice or x-slice S of the finest depth D and, through a depth walk, on the slice or x-slice
// of every coarser depth down to F that contains it and is new (slice walk) or has just been completed (x-slice
// walk). The iso-surface passes it calls spread the work of one depth over the thread pool and return when it
// is done, so a step moves to the next depth only after the current one is finished; the times it charges are
// wall-clock times that include the parallel work. An exception of a pass leaves the step without charging
// the interrupted walk. The resets are the exception: the cell-index tables of all the records that one iteration
// prepares depend on the tree alone, so they are built side by side (each by a parallel loop of its own), which
// gives the threads more to do than the small tables of one layer.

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
    _reset(_resets(S, -1, false), false);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::resetXSliceStep(unsigned int S, bool first)
{
    _reset(_resets(-1, S, first), false);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_resetIteration(unsigned int slice,
                                                                                          unsigned int xSlice)
{
    _reset(_resets(slice, xSlice, false), true);
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
std::vector<typename _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_Reset>
_Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_resets(long long slice, long long xSlice,
                                                                             bool firstXSlice) const
{
    std::vector<_Reset> records;
    if (slice >= 0)
        LevelSetExtraction::SliceWalk(maxDepth, fullDepth, static_cast<unsigned int>(slice),
                                      [&](int d, unsigned int s) {
                                          records.push_back({d, s, false});
                                      });
    if (xSlice >= 0)
    {
        const unsigned int S = static_cast<unsigned int>(xSlice);
        if (firstXSlice)
            for (int d = maxDepth; d >= fullDepth || d == maxDepth; d--)
                records.push_back({d, S >> (maxDepth - d), true});
        else
            LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                          [&](int d, unsigned int s) {
                                              records.push_back({d, s, true});
                                          });
    }
    return records;
}

template <typename Extractor, typename Real, typename Data, unsigned int... FEMSigs>
void _Extraction<Extractor, Real, Data, ParameterPack::Pack<FEMSigs...>>::_reset(const std::vector<_Reset> &records,
                                                                                 bool emptyMaps)
{
    if (records.empty()) return;
    auto maps = [&](const _Reset &r) -> typename Extractor::_KeyMaps &
    {
        SlabValues &depthRecords = slabValues[static_cast<size_t>(r.d)];
        if (r.xSlice) return depthRecords.xSliceValues(static_cast<int>(r.s));
        return depthRecords.sliceValues(static_cast<int>(r.s));
    };
    // Index i < n builds the table of record i; with emptyMaps, n + 3 r + k empties map k of record r. Emptying a
    // map releases its entries one by one.
    const size_t n = records.size();
    auto prepare = [&](unsigned int, size_t i)
    {
        if (i < n)
        {
            const _Reset &r = records[i];
            SlabValues &depthRecords = slabValues[static_cast<size_t>(r.d)];
            const int g = _globalDepth(r.d), index = _globalIndex(r.d, r.s);
            // A call builds at most one plane and one slab table of a depth.
            if (r.xSlice)
                depthRecords.xSliceValues(static_cast<int>(r.s))
                    .cellIndices.set(tree.sortedNodes, g, index, depthRecords.xSliceTableScratch);
            else
                depthRecords.sliceValues(static_cast<int>(r.s))
                    .cellIndices.set(tree.sortedNodes, g, index, depthRecords.sliceTableScratch);
            return;
        }
        typename Extractor::_KeyMaps &record = maps(records[(i - n) / 3]);
        switch ((i - n) % 3)
        {
        case 0:
            record.edgeVertexMap.clear();
            break;
        case 1:
            record.faceEdgeMap.clear();
            break;
        default:
            record.vertexPairMap.clear();
            break;
        }
    };
    const size_t items = emptyMaps ? 4 * n : n;
    const double start = _Time();
    // A table is built by a parallel loop of its own, which runs inside this one on the thread that took it. The
    // async back end does not nest, and one thread needs no outer loop.
    if (ThreadPool::CurrentParallelType == ThreadPool::OPEN_MP && ThreadPool::ThreadCount > 1)
        ThreadPool::ParallelFor(0, items, prepare, ThreadPool::ThreadCount, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC,
                                1);
    else
        for (size_t i = 0; i < items; i++) prepare(0, i);
    stats.setTableTime += _Time() - start;

    ThreadPool::ParallelFor(
        0, n,
        [&](unsigned int, size_t i)
        {
            const _Reset &r = records[i];
            SlabValues &depthRecords = slabValues[static_cast<size_t>(r.d)];
            const int s = static_cast<int>(r.s);
            if (r.xSlice)
            {
                depthRecords.xSliceValues(s).reset(s);
                depthRecords.xSliceScratch(s).reset(depthRecords.xSliceValues(s).cellIndices);
            }
            else
            {
                depthRecords.sliceValues(s).reset(s, _keepGradients());
                depthRecords.sliceScratch(s).reset(depthRecords.sliceValues(s).cellIndices);
            }
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::DYNAMIC, 1);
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
    LevelSetExtraction::SliceWalk(maxDepth, fullDepth, S,
                                  [&](int d, unsigned int s)
                                  {
                                      // Each pass takes both sides of the slice in one loop: the cells below it, then
                                      // those above it.
                                      const int slice = static_cast<int>(s);
                                      if (d < maxDepth)
                                          Extractor::CopyFinerSliceIsoEdgeKeys(tree, d, fullDepth, slice, slabValues);
                                      Extractor::SetSliceIsoEdges(keyGenerator, tree, d, slice, slabValues);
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
    // The first slice and x-slice at every depth: resetSliceStep(sliceStart) and resetXSliceStep(sliceStart, true).
    _reset(_resets(sliceStart, sliceStart, true), false);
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
        if (s != sliceStart)
            _resetIteration(n, s);
        else
            resetSliceStep(n);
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
