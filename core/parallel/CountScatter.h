// Count, prefix sum, scatter: the one helper for passes that gather items into buckets (one output list, the
// digits of a sort, the slices of a tree's depths) on the pool's threads. Guarantees: every run is counted once
// and written once; within each bucket the items land in run order and within a run in the order the run writes
// them, buckets one after the other, so the result is the serial walk's whatever the thread count, back end or
// run cut. The first exception thrown by a callback is rethrown by the pass; a pass of one run runs on the calling
// thread.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ChunkPolicy.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Velmora
{
// The cut of the work into runs and one row of `buckets` counters per run. count() fills the rows and turns them
// into write offsets; scatter() hands every run its row. One plan serves several count / scatter rounds over the
// same runs (the digits of a sort).
class CountScatter
{
  public:
    // Runs of consecutive indices of [0, n), cut by ChunkPolicy::CutRuns with the process-wide thread count: a
    // range of at most `minRun` indices is one run; a longer one gets about RunsPerThread runs per thread of at
    // least `minRun` indices, or, when too short for that, an even share per thread.
    CountScatter(size_t n, size_t buckets, size_t minRun)
        : CountScatter(
              n, buckets,
              ChunkPolicy::CutRuns(n, minRun, RunsPerThread, ParallelRanges::Serial() ? 1u : ThreadPool::ThreadCount)
                  .length,
              _ByLength())
    {
    }

    // Pieces fixed by the caller (the subtrees of a tree, the lists of a pass): run r is the index range [r, r + 1)
    // of [0, pieces), and piece r's items follow those of the pieces before it in every bucket.
    static CountScatter Pieces(size_t pieces, size_t buckets) { return CountScatter(pieces, buckets, 1, _ByLength()); }

    // count(first, last, counts) adds the items of run [first, last) to `counts`, one zeroed counter per bucket;
    // called once per run, from the pool's threads. Then the counters become the runs' offsets: bucket-major,
    // run-minor, so that a bucket's items from a run follow those of the runs before it.
    template <class Count> void count(const Count &count)
    {
        std::fill(_rows.begin(), _rows.end(), size_t(0));
        _forRuns([&](size_t r, size_t first, size_t last) { count(first, last, _rows.data() + r * _buckets); });
        size_t start = 0;
        for (size_t b = 0; b < _buckets; b++)
        {
            _starts[b] = start;
            for (size_t r = 0; r < _runs; r++)
            {
                size_t &row = _rows[r * _buckets + b];
                const size_t c = row;
                row = start;
                start += c;
            }
        }
        _starts[_buckets] = start;
    }

    // Where bucket b's items start (the sum of the buckets before it; for b = buckets, the items of all buckets),
    // how many it holds, and the items of all buckets; after count().
    size_t start(size_t b) const { return _starts[b]; }
    size_t total(size_t b) const { return _starts[b + 1] - _starts[b]; }
    size_t total() const { return _starts[_buckets]; }

    // write(first, last, offsets) writes the items of run [first, last), each bucket's at its offset, which it
    // advances, in the order that fixes their order in the bucket; called once per run after count(), from the
    // pool's threads. Once per count().
    template <class Write> void scatter(const Write &write)
    {
        _forRuns([&](size_t r, size_t first, size_t last) { write(first, last, _rows.data() + r * _buckets); });
    }

  private:
    // Runs per thread on a long range: more evens out runs that cost unevenly, each adds a row of counters.
    static constexpr size_t RunsPerThread = 8;

    struct _ByLength
    {
    };
    CountScatter(size_t n, size_t buckets, size_t length, _ByLength)
        : _n(n), _buckets(std::max<size_t>(buckets, 1)), _length(std::max<size_t>(length, 1)),
          _runs(ChunkPolicy::Chunks(n, _length)), _rows(_runs * _buckets), _starts(_buckets + 1, 0)
    {
    }

    template <class RunKernel> void _forRuns(const RunKernel &kernel) const
    {
        const auto run = [&](size_t r) { kernel(r, r * _length, std::min(_n, (r + 1) * _length)); };
        if (_runs == 1)
            run(0);
        else if (_runs > 1)
            ThreadPool::ParallelFor(
                0, _runs, [&](unsigned int, size_t r) { run(r); }, ThreadPool::ThreadCount,
                ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    }

    size_t _n, _buckets, _length, _runs;
    std::vector<size_t> _rows, _starts;
};
} // namespace Velmora
