// Shared fixtures of the system tests: the list of solution signatures, thread-pool settings for one scope,
// seeded trees shaped as after finalization, and brute-force look-ups of nodes by depth and offset.
#pragma once

#include "core/ThreadPool.h"
#include "system/FEMTree.System.h"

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
template <unsigned int K> struct Signature
{
    static constexpr unsigned int Value = K;
    static constexpr unsigned int Degree = FEMSignature<K>::Degree;
    static constexpr unsigned int Normal = K == 3 || K == 6 ? 6 : (K == 4 || K == 7 ? 8 : 7);
};

// Sets the process-wide pool settings for one scope and restores them afterwards.
class PoolScope
{
  public:
    PoolScope(unsigned int threads, ThreadPool::ParallelType type, ThreadPool::ScheduleType schedule, size_t chunk);
    ~PoolScope();
    PoolScope(const PoolScope &) = delete;
    PoolScope &operator=(const PoolScope &) = delete;

  private:
    unsigned int _threads;
    ThreadPool::ParallelType _type;
    ThreadPool::ScheduleType _schedule;
    size_t _chunk;
};

// Serial, and the threaded settings compared against it.
struct PoolConfig
{
    unsigned int threads;
    ThreadPool::ParallelType type;
    ThreadPool::ScheduleType schedule;
    size_t chunk;
};
extern const PoolConfig SerialConfig;
extern const std::vector<PoolConfig> ThreadedConfigs;

// Gives the root's last child children and moves the space root one level down, as finalization leaves the tree
// (depth offset 2).
void SetDepthOffsetTwo(Tree &tree);
// Refines every node under `node` down to local depth `localDepth`.
void RefineTo(Tree &tree, Node &node, int localDepth);
// Refines the tree from the root down to local depth `localDepth` over the unit cube and the shell of one cell
// around it (local offsets -1 .. 2^d), where the free degree-2 functions outside the cube live: completely above
// local depth `fullDepth`, below it each node with probability `probability`.
void RefineShell(Tree &tree, int localDepth, int fullDepth, double probability, std::mt19937 &rng);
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
