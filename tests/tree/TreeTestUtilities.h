// Shared fixtures of the tree tests: byte streams in memory, seeded adaptive trees, brute-force look-ups of nodes by
// depth and offset, and box meshes.
#pragma once

#include "core/Point.h"
#include "core/Simplex.h"
#include "io/BinaryStream.h"
#include "tree/FEMTree.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace Velmora
{
namespace TreeTest
{
using Node = FEMTreeNode<3>;
using Tree = FEMTree<3, float>;

// Collects the written bytes; fails every write once `failAtWrite` writes have succeeded.
struct MemoryStream : public BinaryStream
{
    std::vector<unsigned char> bytes;
    size_t writes = 0;
    size_t failAtWrite = SIZE_MAX;

    bool read(void *, size_t) override { return false; }
    bool write(const void *data, size_t size) override;
    using BinaryStream::write;
};

// Draws node indices from a counter, like the tree's node initializer.
struct CountingInitializer
{
    std::atomic<int> *counter;
    void operator()(Node &node) const { node.nodeData.nodeIndex = counter->fetch_add(1); }
};

// Gives every node of depth < maxDepth under `node` children with the given probability (always at depth <
// fullDepth), from `nodeAllocator` (null allowed) with `initializer`.
template <typename Initializer>
void RefineRandomly(Node &node, int maxDepth, int fullDepth, double probability, std::mt19937 &rng,
                    Node::NodeAllocator *nodeAllocator, Initializer &initializer)
{
    if (node.depth >= maxDepth) return;
    std::uniform_real_distribution<double> uniform(0, 1);
    if (!node.children && (node.depth < fullDepth || uniform(rng) < probability))
        node._initChildren(nodeAllocator, initializer);
    if (node.children)
        for (unsigned int c = 0; c < Node::ChildCount; c++)
            RefineRandomly(node.children[c], maxDepth, fullDepth, probability, rng, nodeAllocator, initializer);
}

// Every node of a subtree, keyed by (depth, x, y, z).
using NodeIndex = std::map<std::array<int, 4>, Node *>;
NodeIndex IndexNodes(Node &root);
// The node of the given depth and offset, null when the tree has none.
Node *FindNode(const NodeIndex &index, int depth, int x, int y, int z);

// Every node of a subtree in pre-order.
std::vector<Node *> PreOrder(Node &root);

// Little-endian reads of written bytes.
int32_t ReadInt32(const std::vector<unsigned char> &bytes, size_t at);
uint16_t ReadUInt16(const std::vector<unsigned char> &bytes, size_t at);
uint64_t ReadUInt64(const std::vector<unsigned char> &bytes, size_t at);

// A triangle mesh.
struct Mesh
{
    std::vector<Point<float, 3>> vertices;
    std::vector<SimplexIndex<2, int>> triangles;
};

// The closed surface of the box [lo, hi], two triangles per face, corners counter-clockwise seen from outside
// (normals (B - A) x (C - A) pointing out); `inward` reverses them. Face `skipFace` (2 * axis + side) is left out,
// which opens the surface.
Mesh Box(const Point<float, 3> &lo, const Point<float, 3> &hi, bool inward = false, int skipFace = -1);
} // namespace TreeTest
} // namespace Velmora
