/*
 * Finishes seeded test trees and finds their nodes by position. MarkGhosts flags subtrees as
 * ghosts, Sort then orders the nodes and takes the index from the inactive ones, and a NodeMap
 * answers look-ups by plain hashing.
 */
#include "SystemTestUtilities.h"

namespace Velmora
{
namespace SystemTest
{
void MarkGhosts(Tree &tree, int localDepth, double probability, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> uniform(0, 1);
    // The nodes are collected first and flagged after the walk, so the walk and its random draws
    // see the tree unchanged.
    std::vector<Node *> chosen;
    tree.root.processNodes(
        [&](Node *node)
        {
            if (tree._localDepth(node) == localDepth && node->children && uniform(rng) < probability)
                chosen.push_back(node);
        });
    for (Node *node : chosen) TestSupport::SetGhostFlags(*node, true);
}

void Sort(Tree &tree)
{
    TestSupport::SortNodes(tree);
    tree.root.processNodes(
        [](Node *node)
        {
            if (!IsActiveNode(node)) node->nodeData.nodeIndex = -1;
        });
}

NodeMap::NodeMap(Tree &tree)
{
    tree.root.processNodes(
        [&](const Node *node)
        {
            const int offset[3] = {node->offset[0], node->offset[1], node->offset[2]};
            _nodes[_Key(node->depth, offset)] = node;
        });
}

uint64_t NodeMap::_Key(int depth, const int offset[3])
{
    // Twenty bits per axis leave four for the depth, so keys stay distinct up to depth 15.
    uint64_t key = static_cast<uint64_t>(depth);
    for (int a = 0; a < 3; a++) key = (key << 20) | static_cast<uint64_t>(offset[a] & 0xFFFFF);
    return key;
}

const Node *NodeMap::find(int depth, const int offset[3]) const
{
    const int res = 1 << depth;
    // The key keeps offsets modulo 2^20, so those outside the grid are refused before the look-up.
    for (int a = 0; a < 3; a++)
        if (offset[a] < 0 || offset[a] >= res) return nullptr;
    const auto found = _nodes.find(_Key(depth, offset));
    return found == _nodes.end() ? nullptr : found->second;
}

std::vector<float> RandomValues(size_t count, std::mt19937 &rng)
{
    std::uniform_real_distribution<float> uniform(-1.f, 1.f);
    std::vector<float> values(count);
    for (float &v : values) v = uniform(rng);
    return values;
}
} // namespace SystemTest
} // namespace Velmora
