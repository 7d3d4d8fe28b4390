// Shared fixtures of the sample tests: a sample stream over a vector, thread-pool settings for a scope,
// seeded sample sets, and node look-ups by depth and offset.
#pragma once

#include "TreeTestUtilities.h"
#include "core/DataStream.h"
#include "tests/support/PoolSettings.h"
#include "tree/FEMTree.Initialize.h"
#include "tree/FEMTree.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace SampleTest
{
using Node = TreeTest::Node;
using Tree = TreeTest::Tree;
using Point3 = Point<float, 3>;
using Initializer = FEMTreeInitializer<3, float>;
using Density = Tree::DensityEstimator<2>;
using Sample = NodeAndPointSample<3, float>;

// An input stream over records held in memory; counts its rewinds.
template <typename... Data> struct VectorStream : public InputDataStream<Data...>
{
    std::vector<std::tuple<Data...>> records;
    size_t next = 0;
    size_t resets = 0;

    void reset() override
    {
        next = 0;
        resets++;
    }
    bool read(Data &...data) override
    {
        if (next >= records.size()) return false;
        std::tie(data...) = records[next++];
        return true;
    }
    using InputDataStream<Data...>::read;
};
using OrientedStream = VectorStream<Point3, Point3>;

// Sets the pool's thread count and back end for the scope (threads < 2 runs serially), dynamic schedule, chunks of
// 16.
struct PoolScope : public TestSupport::PoolSettings
{
    explicit PoolScope(unsigned int threads) : TestSupport::PoolSettings(threads, TestSupport::BackEndFor(threads)) {}
};

// The thread counts that the threaded-against-serial tests compare: 1 and at least 4.
inline std::vector<unsigned int> ThreadCounts() { return {1u, std::max(4u, std::thread::hardware_concurrency())}; }

// Oriented samples near a sphere of radius 0.3 around (0.5, 0.5, 0.5), outward normals of length 1 to 2.
inline std::vector<std::tuple<Point3, Point3>> SphereSamples(size_t count, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0, 1);
    std::uniform_real_distribution<float> uniform(0, 1);
    std::vector<std::tuple<Point3, Point3>> samples;
    for (size_t i = 0; i < count; i++)
    {
        Point3 n(normal(rng), normal(rng), normal(rng));
        n /= Point3::Length(n);
        const float radius = 0.3f + 0.01f * (uniform(rng) - 0.5f);
        samples.emplace_back(Point3(0.5f, 0.5f, 0.5f) + n * radius, n * (1 + uniform(rng)));
    }
    return samples;
}

// (global depth, offsets) of a node.
inline std::array<int, 4> KeyOf(const Node *node)
{
    return {int(node->depth), int(node->offset[0]), int(node->offset[1]), int(node->offset[2])};
}

// The node at local depth d and local offsets (x, y, z) below the tree's space root, null when absent or
// outside the unit cube.
inline Node *LocalNode(Tree &tree, int d, int x, int y, int z)
{
    const int res = 1 << d;
    if (x < 0 || y < 0 || z < 0 || x >= res || y >= res || z >= res) return nullptr;
    Node *node = tree.spaceRoot;
    for (int level = d - 1; level >= 0; level--)
    {
        if (!node->children) return nullptr;
        const unsigned int child = ((x >> level) & 1) | (((y >> level) & 1) << 1) | (((z >> level) & 1) << 2);
        node = node->children + child;
    }
    return node;
}

// Gives every node below the space root children down to local depth d.
inline void RefineSpaceRoot(Tree &tree, int d)
{
    Initializer::Refine(
        *tree.spaceRoot, d, [](int, int *) { return true; }, tree._nodeAllocator(0),
        Initializer::NodeInitializer(tree.nodeInitializer));
}

// Number of non-overlapping occurrences of `part` in `text`.
inline size_t Occurrences(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) count++;
    return count;
}
} // namespace SampleTest
} // namespace Velmora
