#include "levelset/ElementKeys.h"

#include "core/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace
{
using namespace LevelSetExtraction;
using HyperCube::Cube;
using Key3 = Key<3>;

Key3 MakeKey(unsigned int x, unsigned int y, unsigned int z)
{
    Key3 key;
    key[0] = x, key[1] = y, key[2] = z;
    return key;
}

template <unsigned int K>
Key3 ElementKey(const KeyGenerator<3> &generator, int depth, int x, int y, int z, unsigned int element)
{
    const int offset[3] = {x, y, z};
    return generator(depth, offset, typename Cube<3>::template Element<K>(element));
}
} // namespace

TEST(ElementKeys, WorkedExamplesWithBothTextForms)
{
    const KeyGenerator<3> generator(4);
    struct Case
    {
        Key3 key;
        const char *raw, *text;
        unsigned int x, y, z;
    } cases[] = {
        // x-parallel edge (C,B,B) of the cell of depth 3 at (1,2,3).
        {ElementKey<1>(generator, 3, 1, 2, 3, 0), "(13,16,24)", "([2,4],4,6)/16", 13, 16, 24},
        // y-parallel edge (F,C,F) of the cell of depth 4 at (5,0,15).
        {ElementKey<1>(generator, 4, 5, 0, 15, 10), "(24,3,64)", "(6,[0,1],16)/16", 24, 3, 64},
        // z-front face of the cell of depth 2 at (0,1,3).
        {ElementKey<2>(generator, 2, 0, 1, 3, 5), "(9,25,64)", "([0,4],[4,8],16)/16", 9, 25, 64},
        // Far corner of the root.
        {ElementKey<0>(generator, 0, 0, 0, 0, 7), "(64,64,64)", "(16,16,16)/16", 64, 64, 64},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.key, MakeKey(c.x, c.y, c.z)) << c.raw;
        EXPECT_EQ(c.key.to_string(), c.raw);
        EXPECT_EQ(generator.to_string(c.key), c.text);
    }
}

TEST(ElementKeys, UnsetKeyAndKeysThatDifferByOrder)
{
    const Key3 unset;
    EXPECT_EQ(unset.to_string(), "(4294967295,4294967295,4294967295)");
    const Key3 a = MakeKey(9, 25, 64), b = MakeKey(25, 9, 64);
    EXPECT_NE(a, b);
    EXPECT_NE(Key3::Hasher()(a), Key3::Hasher()(b));
    EXPECT_EQ(Key3::Hasher()(a), Key3::Hasher()(MakeKey(9, 25, 64)));
    KeyMap<3, int> map;
    map[a] = 1;
    map[b] = 2;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(a), 1);
}

// The keys of a flat patch parallel to each coordinate plane (the edges that cross it and the faces in it, as a
// scanned floor or wall gives them) spread over the map's buckets: hardly any two share a hash, so the chains
// stay short however large the patch.
TEST(ElementKeys, KeysOfAFlatAxisAlignedPatchHaveDistinctHashes)
{
    const KeyGenerator<3> generator(9);
    const int depth = 9, side = 256, plane = 200;
    for (int axis = 0; axis < 3; axis++)
        for (unsigned int element : {0u, 1u})
        {
            SCOPED_TRACE("axis " + std::to_string(axis) + (element ? " faces" : " crossing edges"));
            std::set<size_t> hashes;
            KeyMap<3, int> map;
            for (int u = 0; u < side; u++)
                for (int v = 0; v < side; v++)
                {
                    int offset[3];
                    offset[axis] = plane, offset[(axis + 1) % 3] = u, offset[(axis + 2) % 3] = v;
                    // Edge 4 + k spans z, the y-edges 1, 2 and x-edges 0, 3 span y and x; the faces 0, 2 and 1
                    // lie across z, x and y.
                    static const unsigned int crossing[3] = {0, 1, 4}, across[3] = {2, 1, 0};
                    const Key3 key =
                        element ? ElementKey<2>(generator, depth, offset[0], offset[1], offset[2], across[axis])
                                : ElementKey<1>(generator, depth, offset[0], offset[1], offset[2], crossing[axis]);
                    hashes.insert(Key3::Hasher()(key));
                    map[key]++;
                }
            EXPECT_EQ(map.size(), size_t(side * side));
            EXPECT_GE(hashes.size(), size_t(side * side) - 2);
            size_t longest = 0;
            for (size_t b = 0; b < map.bucket_count(); b++) longest = std::max(longest, map.bucket_size(b));
            EXPECT_LE(longest, 12u);
        }
}

TEST(ElementKeys, SharedElementsGetOneKeyFromEveryCell)
{
    const KeyGenerator<3> generator(5);
    const int depth = 3;
    // The x-front face of (o, y, z) is the x-back face of (o + 1, y, z).
    EXPECT_EQ(ElementKey<2>(generator, depth, 2, 4, 5, 3), ElementKey<2>(generator, depth, 3, 4, 5, 2));
    // The four cells around a z-edge see it as edges 7, 6, 5 and 4.
    const Key3 edge = ElementKey<1>(generator, depth, 2, 2, 1, 7);
    EXPECT_EQ(edge, ElementKey<1>(generator, depth, 3, 2, 1, 6));
    EXPECT_EQ(edge, ElementKey<1>(generator, depth, 2, 3, 1, 5));
    EXPECT_EQ(edge, ElementKey<1>(generator, depth, 3, 3, 1, 4));
    // All elements of all cells of a small grid: equal keys exactly for equal geometric elements, seen
    // as the element's extent in cells of the finest depth.
    std::map<std::tuple<unsigned, unsigned, unsigned>, std::set<std::vector<int>>> byKey;
    for (int d = 0; d <= 2; d++)
        for (int x = 0; x < (1 << d); x++)
            for (int y = 0; y < (1 << d); y++)
                for (int z = 0; z < (1 << d); z++)
                {
                    const int offset[3] = {x, y, z}, scale = 1 << (5 - d);
                    auto add = [&](const Key3 &key, const auto &dirs)
                    {
                        std::vector<int> extent;
                        for (int a = 0; a < 3; a++)
                        {
                            const int lo = offset[a] * scale, hi = lo + scale;
                            extent.push_back(dirs[a] == HyperCube::FRONT ? hi : lo);
                            extent.push_back(dirs[a] == HyperCube::BACK ? lo : hi);
                        }
                        byKey[{key[0], key[1], key[2]}].insert(extent);
                    };
                    for (unsigned int e = 0; e < 8; e++)
                        add(ElementKey<0>(generator, d, x, y, z, e), Cube<3>::ElementDirections<0>[e]);
                    for (unsigned int e = 0; e < 12; e++)
                        add(ElementKey<1>(generator, d, x, y, z, e), Cube<3>::ElementDirections<1>[e]);
                    for (unsigned int e = 0; e < 6; e++)
                        add(ElementKey<2>(generator, d, x, y, z, e), Cube<3>::ElementDirections<2>[e]);
                }
    std::set<std::vector<int>> extents;
    for (const auto &entry : byKey)
    {
        EXPECT_EQ(entry.second.size(), 1u) << "one key names two elements";
        extents.insert(*entry.second.begin());
    }
    EXPECT_EQ(extents.size(), byKey.size()) << "one element has two keys";
}

TEST(ElementKeys, EdgeHalvesAndMidpointDiffer)
{
    const KeyGenerator<3> generator(4);
    // x-edge 0 of the depth-2 cell (1,1,1), its halves in children 0 and 1, and the corner between them.
    const Key3 coarse = ElementKey<1>(generator, 2, 1, 1, 1, 0);
    const Key3 lowHalf = ElementKey<1>(generator, 3, 2, 2, 2, 0), highHalf = ElementKey<1>(generator, 3, 3, 2, 2, 0);
    const Key3 middle = ElementKey<0>(generator, 3, 2, 2, 2, 1);
    const std::set<std::tuple<unsigned, unsigned, unsigned>> distinct{{coarse[0], coarse[1], coarse[2]},
                                                                      {lowHalf[0], lowHalf[1], lowHalf[2]},
                                                                      {highHalf[0], highHalf[1], highHalf[2]},
                                                                      {middle[0], middle[1], middle[2]}};
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_EQ(middle, ElementKey<0>(generator, 3, 3, 2, 2, 0));
    EXPECT_EQ(middle[0] + 1, coarse[0]);
    // At depth K: CROSS coordinates 4o + 3, BACK and FRONT 4o and 4o + 4.
    const Key3 fine = ElementKey<1>(generator, 4, 5, 6, 7, 0);
    EXPECT_EQ(fine, MakeKey(4 * 5 + 3, 4 * 6, 4 * 7));
    EXPECT_EQ(ElementKey<1>(generator, 4, 5, 6, 7, 11), MakeKey(4 * 5 + 3, 4 * 6 + 4, 4 * 7 + 4));
}

TEST(ElementKeys, DeepestKeyDepthStaysExact)
{
    const KeyGenerator<3> generator(29);
    EXPECT_EQ(ElementKey<0>(generator, 0, 0, 0, 0, 7), MakeKey(1u << 31, 1u << 31, 1u << 31));
    EXPECT_EQ(ElementKey<2>(generator, 0, 0, 0, 0, 5), MakeKey((1u << 30) + 1, (1u << 30) + 1, 1u << 31));
    const int last = (1 << 29) - 1;
    EXPECT_EQ(ElementKey<1>(generator, 29, last, last, last, 11), MakeKey(4u * last + 3, 4u * last + 4, 4u * last + 4));
    EXPECT_EQ(generator.to_string(ElementKey<1>(generator, 29, last, 0, 0, 0)),
              "([536870911,536870912],0,0)/536870912");
}

TEST(ElementKeys, KeyDepthAbove29OrNegativeThrows)
{
    for (int depth : {30, 31, 64, -1})
    {
        try
        {
            KeyGenerator<3> generator(depth);
            ADD_FAILURE() << depth;
        }
        catch (const Exception &e)
        {
            const std::string text = e.what();
            EXPECT_NE(text.find("Max key depth must lie in [0,29]: " + std::to_string(depth)), std::string::npos)
                << text;
        }
    }
    EXPECT_NO_THROW(KeyGenerator<3>(0));
}

TEST(ElementKeys, TextOfForeignKeysEnds)
{
    const KeyGenerator<3> generator(4);
    // Coordinate 1 has no set bit above bit 0; the unset key has every bit set.
    EXPECT_FALSE(generator.to_string(MakeKey(1, 0, 0)).empty());
    EXPECT_FALSE(generator.to_string(Key3()).empty());
    EXPECT_FALSE(generator.to_string(MakeKey(1u << 31 | 1u, 3, 5)).empty());
}
} // namespace Velmora
