// Per-thread neighbour keys of the extraction's passes over one depth, kept from call to call.
//
// A pass over the nodes of a slice or x-slice gives every pool thread a neighbour key. Made anew for every call,
// the keys cost an allocation per thread and, on each thread's first node, the windows of all the node's
// ancestors. The tree does not change during an extraction, so keys kept from one call to the next stay valid:
// a key recomputes only the windows of the nodes it has not seen last, and consecutive passes over one layer share
// most ancestors.
#pragma once

#include "core/ParameterPack.h"
#include "core/ThreadPool.h"
#include "tree/SortedTreeNodes.h"

#include <tuple>
#include <vector>

namespace Velmora
{
namespace LevelSetExtraction
{
class PassKeys
{
  public:
    using Node = FEMTreeNode<3>;
    // The key whose windows span the relative offsets -Left .. +Right on every axis.
    template <unsigned int Left, unsigned int Right>
    using Key = typename Node::template NeighborKey<ParameterPack::Uniform<Left, 3>, ParameterPack::Uniform<Right, 3>>;

    // One key per pool thread, set to `globalDepth`, for the cell neighbours of the passes (3x3x3), the density
    // look-up (3x3x3), the data field (1x1x1) and the corner values (the shape of the evaluation: 2x2x2, 3x3x3 or
    // 4x4x4). Made on first use, and again when the pool's thread count or the depth differs from the last call.
    // Called on the pass's calling thread before its parallel loop; each thread then uses the key of its number.
    std::vector<Key<1, 1>> &neighborKeys(int globalDepth) { return _get(std::get<0>(_keys), globalDepth); }
    std::vector<Key<1, 1>> &densityKeys(int globalDepth) { return _get(std::get<1>(_keys), globalDepth); }
    std::vector<Key<0, 0>> &dataKeys(int globalDepth) { return _get(std::get<2>(_keys), globalDepth); }
    template <typename CornerKey> std::vector<CornerKey> &cornerKeys(int globalDepth)
    {
        return _get(std::get<std::vector<CornerKey>>(_cornerKeys), globalDepth);
    }

  private:
    std::tuple<std::vector<Key<1, 1>>, std::vector<Key<1, 1>>, std::vector<Key<0, 0>>> _keys;
    std::tuple<std::vector<Key<0, 1>>, std::vector<Key<1, 1>>, std::vector<Key<1, 2>>> _cornerKeys;

    template <typename K> static std::vector<K> &_get(std::vector<K> &keys, int globalDepth)
    {
        const size_t threads = ThreadPool::ThreadCount > 0 ? ThreadPool::ThreadCount : 1;
        if (keys.size() != threads || keys[0].depth != globalDepth)
        {
            keys.resize(threads);
            for (K &key : keys) key.set(globalDepth);
        }
        return keys;
    }
};
} // namespace LevelSetExtraction
} // namespace Velmora
