// Keys that name one corner, edge or face of a tree cell, so that the same element met from different
// cells, threads, passes and depths always finds the same data.
//
// A key holds one unsigned 32-bit coordinate per axis on a grid four times finer than the cells of the
// max key depth K. Along an axis at whose lower or upper end the element lies, the coordinate is that
// end's position on the grid (a multiple of 4, independent of the cell's depth); along an axis that the
// element spans, it is the position of the element's midpoint plus 1 (odd, and its trailing zeros above
// bit 0 tell the depth). Two keys made by one generator are equal exactly when they name the same
// geometric element.
#pragma once

#include "levelset/MarchingCubes.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace Velmora
{
namespace LevelSetExtraction
{
template <unsigned int Dim> struct Key
{
    unsigned int idx[Dim];

    // The unset key: every bit of every coordinate set.
    Key()
    {
        for (unsigned int d = 0; d < Dim; d++) idx[d] = ~0u;
    }

    unsigned int &operator[](unsigned int d) { return idx[d]; }
    const unsigned int &operator[](unsigned int d) const { return idx[d]; }

    bool operator==(const Key &key) const
    {
        for (unsigned int d = 0; d < Dim; d++)
            if (idx[d] != key.idx[d]) return false;
        return true;
    }
    bool operator!=(const Key &key) const { return !(*this == key); }

    // The raw coordinates: "(c0,c1,c2)" as unsigned decimals.
    std::string to_string() const;

    // The coordinates folded into 64 bits by multiply-add and mixed. An exclusive-or of the coordinates would
    // give the elements of a flat patch parallel to a coordinate plane (a floor, a wall) a few shared hashes:
    // along the patch one coordinate is fixed and x ^ y repeats for every pair with the same bits, so the map's
    // chains grow with the patch's side.
    struct Hasher
    {
        size_t operator()(const Key &key) const
        {
            unsigned long long hash = 0;
            for (unsigned int d = 0; d < Dim; d++) hash = (hash + key.idx[d]) * 0x9E3779B97F4A7C15ull;
            hash ^= hash >> 32;
            hash *= 0xD6E8FEB86659FD93ull;
            hash ^= hash >> 32;
            return static_cast<size_t>(hash);
        }
    };
};

// A hash map keyed by element keys.
template <unsigned int Dim, typename Value>
using KeyMap = std::unordered_map<Key<Dim>, Value, typename Key<Dim>::Hasher>;

template <unsigned int Dim> struct KeyGenerator
{
    // The max key depth K: at least the local depth of every node whose elements get keys.
    const int maxKeyDepth;

    // Largest K for which every coordinate (at most 2^(K+2)) fits in 32 unsigned bits.
    static constexpr int MaxSupportedKeyDepth = 29;

    // Throws when maxKeyDepth lies outside [0, 29].
    explicit KeyGenerator(int maxKeyDepth);

    // The key of element e of the cell of a node at local depth `depth` (0 .. K) with local offsets
    // `offset` (each in [0, 2^depth)). Any thread may call it; it checks nothing.
    // `ElementType` is HyperCube::Cube<Dim>::Element<K> for any K.
    template <typename ElementType> Key<Dim> operator()(int depth, const int offset[Dim], ElementType e) const;

    // The key as the extent of its element in cells of depth K: "([2,4],4,6)/16".
    std::string to_string(Key<Dim> key) const;
};
} // namespace LevelSetExtraction
} // namespace Velmora

#include "levelset/ElementKeys.inl"
