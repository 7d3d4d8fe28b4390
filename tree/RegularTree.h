// The octree node: a cube of the regular grid of its depth that is either a leaf or has exactly 2^Dim
// children, stored together in one block of consecutive nodes. Child i of a node with offset o has offset
// 2*o + (bit a of i) on axis a: bit 0 selects the upper half in x, bit 1 in y, bit 2 in z.
//
// A block of children carries its parent once, in a header in front of the nodes (ChildBlock), instead of a
// parent pointer in every node. A node finds its block from its own position: the low bit of its offset on
// axis a is bit a of its child number. A node of depth 0 has no parent: the tree's root, which lies in no
// block, and a subtree's root while it is numbered as a root of its own.
#pragma once

#include "core/Allocator.h"
#include "core/Exceptions.h"
#include "core/ParameterPack.h"
#include "io/BinaryStream.h"
#include "tree/NeighborKey.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Velmora
{
template <unsigned int Dim, class NodeData, class DepthAndOffsetType> struct RegularTreeNode
{
    static constexpr unsigned int ChildCount = 1u << Dim;

    // Global depth: 0 at the tree's root, the parent's depth + 1 for a child.
    DepthAndOffsetType depth;
    // Index of the node's cube in the grid of its depth, per axis in [0, 2^depth).
    DepthAndOffsetType offset[Dim];
    // Null for a leaf, else the first of the ChildCount nodes of a ChildBlock.
    RegularTreeNode *children;
    NodeData nodeData;

    // The unit of child allocation: the parent, shared by the siblings, followed by the ChildCount children.
    struct ChildBlock;
    // Per-thread allocator of child blocks.
    using NodeAllocator = Allocator<ChildBlock>;

    // Neighbour windows around the nodes of every depth, cached per depth (see NeighborKey.h).
    template <typename LeftRadii, typename RightRadii>
    using NeighborKey = TreeNeighborKey<RegularTreeNode, LeftRadii, RightRadii>;

    // A node at depth 0, offset 0, without children, flags 0.
    RegularTreeNode();
    // A node never frees its children.
    ~RegularTreeNode() = default;
    RegularTreeNode(const RegularTreeNode &) = delete;
    RegularTreeNode &operator=(const RegularTreeNode &) = delete;

    // --- Children ---

    // Gives the node ChildCount children, each initialized with `initializer(child)` (which draws its node
    // index), or all at once with `initializer.block(children, ChildCount)` when the initializer has that
    // form. The block comes from `nodeAllocator` when given; otherwise it is allocated here, and an existing
    // block of children is released first (its nodes only, not deeper blocks). Returns true; throws
    // "Failed to initialize children" when no block can be obtained. Single-threaded.
    template <typename Initializer> bool _initChildren(NodeAllocator *nodeAllocator, Initializer &&initializer);

    // Thread-safe form for a node the caller saw without children: fills a private block and installs it
    // with one compare-and-swap. Returns true when this call installed the children, false when another
    // thread did first; the loser's block is released (no allocator) or left idle in the allocator. Either
    // way the caller then reads `children` (through loadChildren) as installed.
    template <typename Initializer> bool _initChildren_s(NodeAllocator *nodeAllocator, Initializer &&initializer);

    // Detaches the whole subtree, releasing the blocks when `deleteChildren` is true (only for blocks that
    // did not come from an allocator). Single-threaded.
    void cleanChildren(bool deleteChildren);

    // The children pointer read with acquire ordering, for readers that race with _initChildren_s.
    RegularTreeNode *loadChildren() const { return __atomic_load_n(&children, __ATOMIC_ACQUIRE); }

    // The block that holds `children` (the first node of a block).
    static ChildBlock *BlockOf(RegularTreeNode *children);
    // Writes the node into the header of its block of children as their parent; for code that moves blocks
    // between nodes. The node must have children.
    void _linkChildren();

    // --- Parent ---

    // The parent: null at depth 0, else the header of the node's block. A node of depth > 0 must lie in a
    // block at the position its offsets give (as every node that _initChildren numbers).
    RegularTreeNode *parent() const;

    // --- Depth and offset ---

    void depthAndOffset(int &d, int off[Dim]) const;
    // Sets the node's depth and offset and renumbers its subtree to match. Single-threaded.
    void setDepthAndOffset(int d, const int off[Dim]);
    // The node's position in its parent's block of children; 0 for a node without parent.
    unsigned int childNumber() const { return depth ? _slot() : 0; }
    // The position in a block that the offsets give: bit a is the low bit of the offset on axis a.
    unsigned int _slot() const
    {
        if constexpr (_WordLayout)
            return static_cast<unsigned int>(((_word() & _LowOffsetBits) * _GatherSlot) >> 50);
        else
        {
            unsigned int slot = 0;
            for (unsigned int a = 0; a < Dim; a++) slot |= (static_cast<unsigned int>(offset[a]) & 1u) << a;
            return slot;
        }
    }

    // With three 2-byte offsets (little-endian), depth and offsets read as one 8-byte word put the offsets' low
    // bits at bits 16, 32 and 48. A multiply by _GatherSlot moves them to bits 50 to 52 (the slot), one by
    // _GatherSlotBytes to 3 * slot at bit 49 (slot * 24 from bit 46); the other partial products stay below bit
    // 38 or leave the word.
    static constexpr bool _WordLayout =
        Dim == 3 && sizeof(DepthAndOffsetType) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    static constexpr uint64_t _LowOffsetBits = 0x0001000100010000ull;
    static constexpr uint64_t _GatherSlot = 0x0000000400080010ull;
    static constexpr uint64_t _GatherSlotBytes = 0x00000006000C0018ull;
    uint64_t _word() const
    {
        static_assert(offsetof(RegularTreeNode, depth) == 0 &&
                          offsetof(RegularTreeNode, offset) == sizeof(DepthAndOffsetType),
                      "The depth and the offsets fill the node's first eight bytes");
        uint64_t word;
        std::memcpy(&word, reinterpret_cast<const unsigned char *>(this), sizeof(word));
        return word;
    }
    // Height of the subtree: 0 for a leaf, else 1 + the largest height of the children.
    int maxDepth() const;

    // --- Depth-first traversals (pre-order: the node, then each child's subtree in order 0, 1, ...) ---

    // Calls `nodeFunction(node)` on every node of the subtree. When it returns bool, the children of a node
    // are visited only when the call on that node returned true.
    template <typename NodeFunction> void processNodes(NodeFunction &&nodeFunction);
    template <typename NodeFunction> void processNodes(NodeFunction &&nodeFunction) const;

    // Appends the nodes of the subtree whose depth equals `targetDepth` to `nodes`, in pre-order; descends
    // only through nodes shallower than the target.
    void processNodes(int targetDepth, std::vector<RegularTreeNode *> &nodes);

    // Every node of the subtree (the node included) for which `normalField(node)` (a read-only look-up
    // returning a pointer, null when there is no value) gives a value whose squared length is not 0 (a NaN
    // length counts as not 0) has the bit of its node index set in `markedBits` (bit b is bit b % 32 of word
    // b / 32), and `counter` is increased by 1 for it; nodes whose index the vector does not cover are passed
    // over. The bits are set with an atomic or, so that walks of disjoint subtrees may share one vector from
    // several threads, each with its own counter.
    template <typename NormalField, typename Counter>
    void processNodes(const NormalField &normalField, std::vector<uint32_t> &markedBits, Counter &counter) const;

    // Appends every node of the subtree (the node included) whose node-index bit is set in `markedBits` to
    // `markedNodes`, in pre-order, and clears MarkFlag on every node visited.
    void processNodes(const std::vector<uint32_t> &markedBits, std::vector<RegularTreeNode *> &markedNodes);

    // --- Output ---

    // Bytes of a node's record in the tree file, and where its fields lie: the depth, then the offsets one after
    // the other; eight zero bytes (a parent field); eight bytes of children marker (1 when the node has
    // children, else 0); the node index; the flags; zeros up to the end. The bytes do not depend on where the
    // nodes live, nor on the node's layout in memory.
    static constexpr size_t RecordSize = 32;
    static constexpr size_t RecordDepthAt = 0, RecordOffsetAt = sizeof(DepthAndOffsetType);
    static constexpr size_t RecordChildrenAt = 16, RecordIndexAt = 24, RecordFlagsAt = 28;

    // Writes the node's record, then, for every node of the subtree that has children (pre-order), the records
    // of its children as one block. `serialize` does not change the output. Every write is checked: a failed
    // write throws.
    void write(BinaryStream &stream, bool serialize) const;

    // The record of this node as written by write: RecordSize bytes.
    void _record(unsigned char *bytes) const;
    void _writeChildren(BinaryStream &stream) const;
};

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
struct RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::ChildBlock
{
    RegularTreeNode *parent = nullptr;
    RegularTreeNode nodes[ChildCount];
};
} // namespace Velmora

#include "tree/RegularTree.inl"
#include "tree/NeighborKey.inl"
