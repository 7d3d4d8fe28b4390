// A read-only map from the keys 0 .. n-1 to positions, for maps in which few keys have a position: one bit per
// key, and per word of 64 keys the number of keys with a position in the words before it. A look-up is a bit
// test, a population count and one read of the position. It takes about a quarter of a byte per key and four
// bytes per position, against four bytes per key for a flat table.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace Velmora
{
class RankedIndexMap
{
  public:
    // A map without keys.
    RankedIndexMap() = default;
    RankedIndexMap(RankedIndexMap &&) noexcept = default;
    RankedIndexMap &operator=(RankedIndexMap &&) noexcept = default;
    RankedIndexMap(const RankedIndexMap &) = delete;
    RankedIndexMap &operator=(const RankedIndexMap &) = delete;

    // The map of the keys 0 .. n-1 in which key k has the position `positionOf(k)`, none where that is
    // negative. `positionOf` is called twice per key, from the pool's threads, and must give the same value
    // both times. Throws when more positions than an int can count would be held.
    template <typename PositionOf> static RankedIndexMap Build(size_t n, const PositionOf &positionOf);

    // The key's position; -1 for a key without one and for keys from size() on.
    int operator[](size_t key) const
    {
        if (key >= _keys) return -1;
        const Word &word = _words[key >> 6];
        const uint64_t bit = uint64_t(1) << (key & 63);
        if (!(word.bits & bit)) return -1;
        return _positions[word.rank + static_cast<uint32_t>(__builtin_popcountll(word.bits & (bit - 1)))];
    }
    // The number of keys.
    size_t size() const { return _keys; }
    // The number of keys with a position.
    size_t count() const { return _count; }

  private:
    struct Word
    {
        uint64_t bits = 0;
        uint32_t rank = 0; // keys with a position in the words before
    };
    size_t _keys = 0, _count = 0;
    std::unique_ptr<Word[]> _words;
    std::unique_ptr<int[]> _positions;
};

template <typename PositionOf> RankedIndexMap RankedIndexMap::Build(size_t n, const PositionOf &positionOf)
{
    RankedIndexMap map;
    const size_t words = (n + 63) / 64;
    map._words.reset(new Word[words]);
    Word *const table = map._words.get();
    ThreadPool::ParallelFor(0, words,
                            [&](unsigned int, size_t w)
                            {
                                const size_t first = w * 64, last = std::min(first + 64, n);
                                uint64_t bits = 0;
                                for (size_t k = first; k < last; k++)
                                    if (positionOf(k) >= 0) bits |= uint64_t(1) << (k - first);
                                table[w].bits = bits;
                            });
    size_t count = 0;
    for (size_t w = 0; w < words; w++)
    {
        table[w].rank = static_cast<uint32_t>(count);
        count += static_cast<size_t>(__builtin_popcountll(table[w].bits));
        if (count > static_cast<size_t>(std::numeric_limits<int>::max()))
            VELMORA_THROW("more positions than can be indexed in ", sizeof(int), " bytes");
    }
    map._positions.reset(new int[count]);
    int *const positions = map._positions.get();
    ThreadPool::ParallelFor(0, words,
                            [&](unsigned int, size_t w)
                            {
                                size_t at = table[w].rank;
                                for (uint64_t bits = table[w].bits; bits; bits &= bits - 1)
                                    positions[at++] = positionOf(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
                            });
    map._keys = n;
    map._count = count;
    return map;
}
} // namespace Velmora
