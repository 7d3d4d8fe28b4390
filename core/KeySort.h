// A stable radix sort of (key, index) records: used to visit items in the order of a spatial key while their
// results are still combined in their original order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora
{
// An item's sort key and its position among the items.
struct KeyedIndex
{
    uint64_t key;
    size_t index;
};

// Sorts by key, records of equal keys kept in their order (least significant digit first over 16-bit digits,
// skipping the digits in which all keys agree).
inline void SortByKey(std::vector<KeyedIndex> &records)
{
    constexpr unsigned int DigitBits = 16;
    constexpr size_t Digits = size_t(1) << DigitBits;
    if (records.size() < 2) return;
    uint64_t all = ~uint64_t(0), any = 0; // the bits set in all keys, in any key
    for (const KeyedIndex &record : records)
    {
        all &= record.key;
        any |= record.key;
    }
    std::vector<KeyedIndex> sorted(records.size());
    std::vector<size_t> starts(Digits);
    for (unsigned int shift = 0; shift < 64; shift += DigitBits)
    {
        if (((all ^ any) >> shift & (Digits - 1)) == 0) continue; // every key has the same digit
        std::fill(starts.begin(), starts.end(), 0);
        for (const KeyedIndex &record : records) starts[(record.key >> shift) & (Digits - 1)]++;
        size_t start = 0;
        for (size_t &count : starts)
        {
            const size_t c = count;
            count = start;
            start += c;
        }
        for (const KeyedIndex &record : records) sorted[starts[(record.key >> shift) & (Digits - 1)]++] = record;
        records.swap(sorted);
    }
}
} // namespace Velmora
