// The two edge-collapse passes. There is no priority queue: every iteration sweeps the triangles once in index
// order under a threshold, so the cheapest collapses come first without sorting; a collapse appends the new run
// of the kept vertex to refs, and the runs are rebuilt only at the updates.
#include "modules/simplify/Simplifier.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Velmora
{
namespace
{
constexpr int MessageSize = 128;
// The triangles around an edge under trial are loaded ahead only in a table of more triangles than this (8 MiB of
// records), where they would miss the caches: measured, the hints slow a mesh of 52k triangles and speed one of
// 300k triangles.
constexpr size_t PrefetchedFrom = size_t(1) << 17;
} // namespace

double Simplifier::Threshold(int32_t iteration, int32_t K, double aggressiveness, double alpha)
{
    // In 64 bits: K + iteration may exceed the int32 range.
    const int64_t base = static_cast<int64_t>(K) + iteration;
    return std::pow(static_cast<double>(base), aggressiveness) * alpha;
}

void Simplifier::_collapseTrial(size_t ti, double threshold, bool preserve_border)
{
    const Triangle &t = triangles[ti];
    const double *err = t.err;
    for (int j = 0; j < 3; j++)
    {
        if (!(err[j] < threshold)) continue;
        const int32_t i0 = t.v[j];
        const int32_t i1 = t.v[(j + 1) % 3];
        Vertex &v0 = vertices[i0];
        Vertex &v1 = vertices[i1];
        if (preserve_border ? (v0.border || v1.border) : (v0.border != v1.border)) continue;

        const bool large = triangles.size() > PrefetchedFrom;
        if (large)
        {
            // Mostly in flight already: the sweep asked for the runs of the first edge under the threshold.
            prefetchRun(i0);
            prefetchRun(i1);
        }
        double p[3] = {v0.p[0], v0.p[1], v0.p[2]};
        _collapseTarget(i0, i1, p);
        if (large)
        {
            // The triangles asked for above have come in during the target's arithmetic.
            prefetchCorners(i0);
            prefetchCorners(i1);
        }
        // New entries are 0; old entries keep their values.
        _marks0.resize(static_cast<size_t>(v0.tcount));
        _marks1.resize(static_cast<size_t>(v1.tcount));
        if (isFlipped(p, i1, i0, _marks0)) continue;
        if (isFlipped(p, i0, i1, _marks1)) continue;

        for (int c = 0; c < 3; c++) v0.p[c] = p[c];
        quadrics[i0] = quadrics[i1] + quadrics[i0];
        const size_t start = refs.size();
        updateTriangles(i0, i1, _marks0, _marks1, _deletedTriangles);
        const size_t count = refs.size() - start;
        if (count <= static_cast<size_t>(v0.tcount))
        {
            // The new run fits over the old one; the appended block is no longer referenced.
            std::copy(refs.begin() + static_cast<ptrdiff_t>(start), refs.end(),
                      refs.begin() + static_cast<ptrdiff_t>(runStarts[i0]));
            refs.resize(start);
        }
        else
            runStarts[i0] = static_cast<int64_t>(start);
        v0.tcount = static_cast<int32_t>(count);
        // The record of i1 stays: no live triangle refers to it any more, and the compaction drops it.
        break;
    }
}

void Simplifier::_prefetchRuns(size_t ti) const
{
    for (const int32_t v : triangles[ti].v) __builtin_prefetch(refs.data() + runStarts[v]);
}

void Simplifier::_prefetchCandidate(int stage, size_t ti, double threshold) const
{
    // The endpoints of the edge the trial takes first; the border rule may still skip it.
    const Triangle &t = triangles[ti];
    const int j = t.err[0] < threshold ? 0 : t.err[1] < threshold ? 1 : 2;
    const int32_t ends[2] = {t.v[j], t.v[j == 2 ? 0 : j + 1]};
    for (const int32_t v : ends)
        if (stage == 0)
        {
            Prefetch(runStarts.data() + v);
            Prefetch(vertices.data() + v);
            Prefetch(quadrics[static_cast<size_t>(v)].m);
            Prefetch(quadrics[static_cast<size_t>(v)].m + 9);
        }
        else if (stage == 1)
        {
            // Both ends of the run: a run of more than a few entries crosses a line boundary.
            const Ref *run = refs.data() + runStarts[v];
            Prefetch(run);
            Prefetch(run + std::max(vertices[v].tcount - 1, 0));
        }
        else
            prefetchRun(v);
}

void Simplifier::_nextDirtyMark()
{
    if (++_dirtyMark != 0) return;
    for (Triangle &t : triangles) t.dirty = 0;
    _dirtyMark = 1;
}

void Simplifier::_releaseScratch()
{
    _marks0 = std::vector<int32_t>();
    _marks1 = std::vector<int32_t>();
    _keptEdges.clear();
    _edgeFirst = std::vector<int32_t>();
    _edgeSecond = std::vector<int32_t>();
    _edgeResults = std::vector<double>();
    _repointed = std::vector<Repointed>();
    _errorSlots = std::vector<ErrorSlot>();
    // The runs are meaningless after the compaction and rebuilt by the next pass; keep no memory for them.
    refs = RefTable();
    vertices.shrink_to_fit();
    runStarts.shrink_to_fit();
    quadrics.shrink_to_fit();
    triangles.shrink_to_fit();
}

template <typename Stop> void Simplifier::_sweep(double threshold, bool preserve_border, Stop stop)
{
    // The candidates, the triangles that are not skipped, are found 64 at a time without branches, and queued in
    // order. A collapse only ever removes candidates: it deletes triangles or marks them dirty, and the errors of
    // the dirty ones alone change. So a queued candidate is examined when it is still neither deleted nor dirty.
    // The queue also shows the candidates ahead. In a large table the chain of dependent loads of a trial
    // (endpoint records, then both ends of their runs, then the runs' triangles) is started link by link over the
    // candidates before it, each link from records the one before has brought in, and the records swept are asked
    // for ahead without being kept in the outer caches, where the trials need the room. In a smaller one, mostly
    // in the caches, only the runs' starts are asked for, two candidates ahead.
    constexpr size_t Block = 64;
    constexpr size_t QueueSize = 128; // holds a block and the few candidates left of the one before
    uint32_t queue[QueueSize];
    size_t head = 0, tail = 0;
    size_t scanned = 0;
    const size_t count = triangles.size();
    const uint8_t dirty = _dirtyMark;
    const bool large = count > PrefetchedFrom;
    for (;;)
    {
        while (tail - head < (large ? 8u : 5u) && scanned < count)
        {
            const size_t end = std::min(scanned + Block, count);
            uint64_t mask = 0;
            for (size_t k = scanned; k < end; k++)
            {
                if (large && k + Block < count) __builtin_prefetch(triangles.data() + k + Block, 0, 0);
                const Triangle &t = triangles[k];
                const bool skipped = (t.minError() > threshold) | (t.deleted != 0) | (t.dirty == dirty);
                mask |= static_cast<uint64_t>(!skipped) << (k - scanned);
            }
            for (; mask; mask &= mask - 1)
                queue[tail++ % QueueSize] = static_cast<uint32_t>(scanned + static_cast<size_t>(__builtin_ctzll(mask)));
            scanned = end;
        }
        if (head == tail) return;
        const size_t i = queue[head++ % QueueSize];
        const Triangle &t = triangles[i];
        if (t.deleted || t.dirty == dirty) continue;
        if (large)
        {
            if (tail - head > 5) _prefetchCandidate(0, queue[(head + 5) % QueueSize], threshold);
            if (tail - head > 2) _prefetchCandidate(1, queue[(head + 2) % QueueSize], threshold);
            if (tail - head > 0) _prefetchCandidate(2, queue[head % QueueSize], threshold);
        }
        else if (tail - head > 2)
            _prefetchRuns(queue[(head + 2) % QueueSize]);
        _collapseTrial(i, threshold, preserve_border);
        if (stop()) return;
    }
}

void Simplifier::simplifyMesh(int32_t target_count, int32_t update_rate, double aggressiveness, LogCallback callback,
                              int32_t max_iterations, double alpha, int32_t K, bool lossless, double threshold_lossless,
                              bool preserve_border)
{
    for (Triangle &t : triangles) t.deleted = 0;
    _deletedTriangles = 0;
    const int32_t triangle_count = static_cast<int32_t>(triangles.size());
    char message[MessageSize];
    if (max_iterations > 0 && triangle_count > target_count) _renumberVertices();

    for (int32_t iteration = 0; iteration < max_iterations; iteration++)
    {
        if (triangle_count - _deletedTriangles <= target_count) break;
        // The remainder is taken in lossless mode too; a negative rate acts like its absolute value.
        if (iteration % update_rate == 0 || lossless) updateMesh(iteration);
        _nextDirtyMark();

        const double threshold = lossless ? threshold_lossless : Threshold(iteration, K, aggressiveness, alpha);
        if (callback && iteration % 5 == 0)
        {
            std::snprintf(message, MessageSize - 1, "iteration %d - triangles %d threshold %g", iteration,
                          triangle_count - _deletedTriangles, threshold);
            callback(message, MessageSize);
        }

        _sweep(threshold, preserve_border,
               [&]
               {
                   if (lossless)
                   {
                       if (_deletedTriangles <= 0) return true;
                       _deletedTriangles = 0;
                       return false;
                   }
                   return triangle_count - _deletedTriangles <= target_count;
               });
    }
    compactMesh();
    _releaseScratch();
}

void Simplifier::simplifyMeshLossless(LogCallback callback, double epsilon, int32_t max_iterations,
                                      bool preserve_border)
{
    for (Triangle &t : triangles) t.deleted = 0;
    _deletedTriangles = 0;
    char message[MessageSize];
    if (max_iterations > 0) _renumberVertices();

    for (int32_t iteration = 0; iteration < max_iterations;)
    {
        updateMesh(iteration);
        _nextDirtyMark();
        if (callback)
        {
            std::snprintf(message, MessageSize - 1, "lossless iteration %d\n", iteration);
            callback(message, MessageSize);
        }
        if (triangles.empty()) break;

        _sweep(epsilon, preserve_border, [] { return false; });
        if (_deletedTriangles <= 0) break;
        _deletedTriangles = 0;
        iteration++;
    }
    compactMesh();
    _releaseScratch();
}
} // namespace Velmora
