// A stable radix sort of (key, index) records: used to visit items in the order of a spatial key while their
// results are still combined in their original order.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/CountScatter.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Velmora
{
// An item's sort key and its position among the items.
struct KeyedIndex
{
    uint64_t key;
    size_t index;
};

// Sorts by key, records of equal keys kept in their order: least significant digit first over 11-bit digits,
// skipping the digits in which all keys agree. Per digit the records are counted, prefix-summed and scattered
// by runs (CountScatter), each digit's records in their order, which keeps the sort stable. The output does not
// depend on the thread count or the run cut.
inline void SortByKey(std::vector<KeyedIndex> &records)
{
    // 2048 buckets: each run's write positions stay in cache during its scatter.
    constexpr unsigned int DigitBits = 11;
    constexpr size_t Buckets = size_t(1) << DigitBits;
    // Ranges up to this size are sorted on the calling thread, which is faster there; longer runs also bound the
    // rows of counters.
    constexpr size_t MinRun = size_t(1) << 15;
    const size_t n = records.size();
    if (n < 2) return;

    // The bits set in all keys and in any key, per thread.
    const size_t threads = std::max<size_t>(ThreadPool::ThreadCount, 1);
    std::vector<uint64_t> alls(threads, ~uint64_t(0)), anys(threads, 0);
    ParallelRanges::For(0, n,
                        [&](unsigned int thread, size_t first, size_t last)
                        {
                            uint64_t all = alls[thread], any = anys[thread];
                            for (size_t i = first; i < last; i++)
                            {
                                all &= records[i].key;
                                any |= records[i].key;
                            }
                            alls[thread] = all;
                            anys[thread] = any;
                        });
    uint64_t all = ~uint64_t(0), any = 0;
    for (size_t t = 0; t < threads; t++)
    {
        all &= alls[t];
        any |= anys[t];
    }

    // Records move between the vector and a buffer left uninitialized: filling it, on the calling thread alone,
    // takes longer than a threaded pass.
    std::unique_ptr<KeyedIndex[]> buffer(new KeyedIndex[n]);
    KeyedIndex *from = records.data(), *to = buffer.get();
    CountScatter plan(n, Buckets, MinRun);
    for (unsigned int shift = 0; shift < 64; shift += DigitBits)
    {
        if (((all ^ any) >> shift & (Buckets - 1)) == 0) continue; // every key has the same digit
        const auto digit = [shift](const KeyedIndex &record) { return (record.key >> shift) & (Buckets - 1); };
        plan.count(
            [&](size_t first, size_t last, size_t *counts)
            {
                for (size_t i = first; i < last; i++) counts[digit(from[i])]++;
            });
        plan.scatter(
            [&](size_t first, size_t last, size_t *positions)
            {
                for (size_t i = first; i < last; i++) to[positions[digit(from[i])]++] = from[i];
            });
        std::swap(from, to);
    }
    if (from != records.data())
        ParallelRanges::For(0, n, [&](unsigned int, size_t first, size_t last)
                            { std::copy(from + first, from + last, records.data() + first); });
}
} // namespace Velmora
