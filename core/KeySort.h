// A stable radix sort of (key, index) records: used to visit items in the order of a spatial key while their
// results are still combined in their original order.
#pragma once

#include "core/ThreadPool.h"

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
// skipping the digits in which all keys agree. Large inputs are split into contiguous chunks, one per thread;
// per digit every chunk counts its digits, the counts become start positions in digit-major, chunk-minor order
// (a chunk's records of a digit follow those of the chunks before it, which keeps the sort stable), and every
// chunk scatters its records in its order. The output does not depend on the number of chunks.
inline void SortByKey(std::vector<KeyedIndex> &records)
{
    // 2048 buckets: each chunk's write positions stay in cache during its scatter.
    constexpr unsigned int DigitBits = 11;
    constexpr size_t Buckets = size_t(1) << DigitBits;
    // Below two chunks of this size the loops run on the calling thread, which is faster there.
    constexpr size_t MinChunkSize = size_t(1) << 15;
    const size_t n = records.size();
    if (n < 2) return;
    size_t chunks = 1;
    if (ThreadPool::CurrentParallelType != ThreadPool::NONE)
        chunks = std::max<size_t>(1, std::min<size_t>(ThreadPool::ThreadCount, n / MinChunkSize));
    const auto chunkBegin = [&](size_t chunk) { return n * chunk / chunks; };
    const auto forChunks = [&](const auto &function)
    {
        if (chunks == 1)
            function(size_t(0));
        else
            ThreadPool::ParallelFor(0, chunks, [&](unsigned int, size_t chunk) { function(chunk); });
    };

    std::vector<uint64_t> alls(chunks), anys(chunks); // the bits set in all keys, in any key of a chunk
    forChunks(
        [&](size_t chunk)
        {
            uint64_t all = ~uint64_t(0), any = 0;
            for (size_t i = chunkBegin(chunk), end = chunkBegin(chunk + 1); i < end; i++)
            {
                all &= records[i].key;
                any |= records[i].key;
            }
            alls[chunk] = all;
            anys[chunk] = any;
        });
    uint64_t all = ~uint64_t(0), any = 0;
    for (size_t chunk = 0; chunk < chunks; chunk++)
    {
        all &= alls[chunk];
        any |= anys[chunk];
    }

    // Records move between the vector and a buffer left uninitialized: filling it, on the calling thread alone,
    // takes longer than a threaded pass.
    std::unique_ptr<KeyedIndex[]> buffer(new KeyedIndex[n]);
    KeyedIndex *from = records.data(), *to = buffer.get();
    std::vector<size_t> starts(chunks * Buckets); // chunk-major: a chunk's row of counts, then of write positions
    for (unsigned int shift = 0; shift < 64; shift += DigitBits)
    {
        if (((all ^ any) >> shift & (Buckets - 1)) == 0) continue; // every key has the same digit
        const auto digit = [shift](const KeyedIndex &record) { return (record.key >> shift) & (Buckets - 1); };
        forChunks(
            [&](size_t chunk)
            {
                size_t *counts = starts.data() + chunk * Buckets;
                std::fill(counts, counts + Buckets, 0);
                for (size_t i = chunkBegin(chunk), end = chunkBegin(chunk + 1); i < end; i++) counts[digit(from[i])]++;
            });
        size_t start = 0;
        for (size_t d = 0; d < Buckets; d++)
            for (size_t chunk = 0; chunk < chunks; chunk++)
            {
                size_t &count = starts[chunk * Buckets + d];
                const size_t c = count;
                count = start;
                start += c;
            }
        forChunks(
            [&](size_t chunk)
            {
                size_t *positions = starts.data() + chunk * Buckets;
                for (size_t i = chunkBegin(chunk), end = chunkBegin(chunk + 1); i < end; i++)
                    to[positions[digit(from[i])]++] = from[i];
            });
        std::swap(from, to);
    }
    if (from != records.data())
        forChunks(
            [&](size_t chunk)
            { std::copy(from + chunkBegin(chunk), from + chunkBegin(chunk + 1), records.data() + chunkBegin(chunk)); });
}
} // namespace Velmora
