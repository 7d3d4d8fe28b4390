// Shared fixtures of the system tests: the list of solution signatures, seeded trees shaped as after finalization,
// and brute-force look-ups of nodes by depth and offset.
#pragma once

#include "system/FEMTree.System.h"
#include "tests/support/Signature.h"
#include "tests/support/TreeBuilders.h"

#include <array>
#include <cstdint>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Velmora
{
namespace SystemTest
{
using Node = FEMTreeNode<3>;
using Tree = FEMTree<3, float>;
using ParameterPack::Pack;

// The solution signatures as test types, with the normal-field signature of each.
template <unsigned int K> struct Signature : public TestSupport::Signature<K>
{
    static constexpr unsigned int Normal = K == 3 || K == 6 ? 6 : (K == 4 || K == 7 ? 8 : 7);
};
// Every solution signature, for the typed tests.
using Signatures = TestSupport::EverySignature<Signature>;

// The depth offset that finalization leaves.
using TestSupport::SetDepthOffsetTwo;
// Turns the children of nodes of local depth `localDepth` into ghosts, each node with probability `probability`,
// and so the whole subtree below them, as finalization leaves ghost subtrees.
void MarkGhosts(Tree &tree, int localDepth, double probability, std::mt19937 &rng);
// Sorts the tree's nodes, sets its maximum depth and gives the ghost nodes index -1.
void Sort(Tree &tree);

// Every node of a tree keyed by global depth and offsets.
class NodeMap
{
  public:
    explicit NodeMap(Tree &tree);
    // The node of the global depth and global offsets; null when the tree has none.
    const Node *find(int depth, const int offset[3]) const;

  private:
    static uint64_t _Key(int depth, const int offset[3]);
    std::unordered_map<uint64_t, const Node *> _nodes;
};

// Active and carrying FemValidFlag.
inline bool IsValid(const Node *node)
{
    return IsActiveNode(node) && (node->nodeData.flags & FEMTreeNodeData::FemValidFlag);
}

// Uniform random floats in [-1, 1].
std::vector<float> RandomValues(size_t count, std::mt19937 &rng);
} // namespace SystemTest
} // namespace Velmora
