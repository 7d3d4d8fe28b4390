// Count, prefix sum, scatter: the one helper for passes that gather the items of a range into buckets (one
// output list, or the digits of a sort) on the pool's threads. Guarantees: every index of [0, n) is counted once
// and written once, by runs of consecutive indices; within each bucket the items land in index order, buckets one
// after the other, so the result is the serial walk's whatever the thread count, back end or run cut. The first
// exception thrown by a callback is rethrown by the pass.
//
// Like the pool's own loop, nothing here depends for its correctness on a helper thread arriving: the calling
// thread takes part and can finish every pass alone. A range of one run is counted and written on the calling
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
// The cut of [0, n) into runs and one row of `buckets` counters per run. count() fills the rows and turns them
// into write offsets; scatter() hands every run its row. One plan serves several count / scatter rounds over the
// same range (the digits of a sort).
class CountScatter
{
  public:
    // Runs of at least `minRun` indices (a range of at most `minRun` is one run), about RunsPerThread per thread
    // when the range is long, cut by the chunk policy with the process-wide thread count.
    CountScatter(size_t n, size_t buckets, size_t minRun) : _n(n), _buckets(std::max<size_t>(buckets, 1))
    {
        _length = std::max<size_t>(n, 1);
        if (!ParallelRanges::Serial() && n > std::max<size_t>(minRun, 1))
        {
            const size_t share = RunsPerThread * ThreadPool::ThreadCount;
            _length = ChunkPolicy::CutRange(n, std::max(minRun, (n + share - 1) / share), ThreadPool::ThreadCount)
                          .length;
        }
        _runs = n ? (n + _length - 1) / _length : 0;
        _rows.resize(_runs * _buckets);
        _totals.resize(_buckets);
    }

    // count(first, last, counts) adds the items of [first, last) to `counts`, one zeroed counter per bucket;
    // called once per run, from the pool's threads. Then the counters become the runs' offsets: bucket-major,
    // run-minor, so that a bucket's items from a run follow those of the runs before it.
    template <class Count> void count(const Count &count)
    {
        std::fill(_rows.begin(), _rows.end(), size_t(0));
        _forRuns([&](size_t r, size_t first, size_t last) { count(first, last, _rows.data() + r * _buckets); });
        size_t start = 0;
        for (size_t b = 0; b < _buckets; b++)
        {
            const size_t bucketStart = start;
            for (size_t r = 0; r < _runs; r++)
            {
                size_t &row = _rows[r * _buckets + b];
                const size_t c = row;
                row = start;
                start += c;
            }
            _totals[b] = start - bucketStart;
        }
        _total = start;
    }

    // The items counted in bucket b, and in all buckets; bucket b's items start at the sum of the buckets before.
    size_t total(size_t b) const { return _totals[b]; }
    size_t total() const { return _total; }

    // write(first, last, offsets) writes the items of [first, last) in index order, each bucket's at its offset,
    // which it advances; called once per run after count(), from the pool's threads. Once per count().
    template <class Write> void scatter(const Write &write)
    {
        _forRuns([&](size_t r, size_t first, size_t last) { write(first, last, _rows.data() + r * _buckets); });
    }

    // The runs' number and length (the last run shorter), for callers that keep per-run state.
    size_t runs() const { return _runs; }
    size_t runLength() const { return _length; }

  private:
    // Runs per thread on a long range: more evens out runs that cost unevenly, each adds a row of counters.
    static constexpr size_t RunsPerThread = 8;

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

    size_t _n, _buckets, _length, _runs, _total = 0;
    std::vector<size_t> _rows, _totals;
};
} // namespace Velmora
