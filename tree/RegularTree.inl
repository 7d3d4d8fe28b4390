// Bodies of the octree node (RegularTree.h).
#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Velmora
{
template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::RegularTreeNode() : depth(0), children(nullptr)
{
    for (unsigned int a = 0; a < Dim; a++) offset[a] = 0;
}

// --- Children ---

namespace RegularTreeInternal
{
// Whether a child initializer sets up a block of siblings in one call, `block(nodes, count)`.
template <typename Initializer, typename Node, typename = void> struct HasBlockForm : std::false_type
{
};
template <typename Initializer, typename Node>
struct HasBlockForm<Initializer, Node,
                    std::void_t<decltype(std::declval<const Initializer &>().block(std::declval<Node *>(), 0u))>>
    : std::true_type
{
};
} // namespace RegularTreeInternal

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
inline typename RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::ChildBlock *
RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::BlockOf(RegularTreeNode *children)
{
    static_assert(std::is_standard_layout<ChildBlock>::value, "The block is found from its nodes by offsetof");
    return reinterpret_cast<ChildBlock *>(reinterpret_cast<char *>(children) - offsetof(ChildBlock, nodes));
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::_linkChildren()
{
    assert(children);
    BlockOf(children)->parent = this;
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
inline RegularTreeNode<Dim, NodeData, DepthAndOffsetType> *
RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::parent() const
{
    RegularTreeNode *first;
    if constexpr (_WordLayout && sizeof(RegularTreeNode) == 24)
    {
        // One load for the depth test and the position in the block.
        const uint64_t word = _word();
        if (!(word & 0xFFFF)) return nullptr;
        const size_t bytes = static_cast<size_t>(((word & _LowOffsetBits) * _GatherSlotBytes) >> 46);
        first = reinterpret_cast<RegularTreeNode *>(const_cast<char *>(reinterpret_cast<const char *>(this)) - bytes);
    }
    else
    {
        if (!depth) return nullptr;
        first = const_cast<RegularTreeNode *>(this) - _slot();
    }
    RegularTreeNode *p = BlockOf(first)->parent;
    // The block's parent owns the block: catches a node whose offsets do not match its place.
    assert(!p || p->loadChildren() == first);
    return p;
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
template <typename Initializer>
bool RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::_initChildren(NodeAllocator *nodeAllocator,
                                                                       Initializer &&initializer)
{
    ChildBlock *block;
    if (nodeAllocator)
        block = nodeAllocator->newElements(1);
    else
    {
        if (children) delete BlockOf(children);
        children = nullptr;
        block = new (std::nothrow) ChildBlock;
    }
    if (!block) VELMORA_THROW("Failed to initialize children");
    block->parent = this;
    children = block->nodes;
    constexpr bool Block = RegularTreeInternal::HasBlockForm<std::decay_t<Initializer>, RegularTreeNode>::value;
    for (unsigned int i = 0; i < ChildCount; i++)
    {
        RegularTreeNode &child = children[i];
        child.children = nullptr;
        if constexpr (!Block) initializer(child);
        child.depth = static_cast<DepthAndOffsetType>(depth + 1);
        for (unsigned int a = 0; a < Dim; a++)
            child.offset[a] = static_cast<DepthAndOffsetType>((offset[a] << 1) | ((i >> a) & 1));
    }
    if constexpr (Block) initializer.block(children, ChildCount);
    return true;
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
template <typename Initializer>
bool RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::_initChildren_s(NodeAllocator *nodeAllocator,
                                                                         Initializer &&initializer)
{
    ChildBlock *block = nodeAllocator ? nodeAllocator->newElements(1) : new (std::nothrow) ChildBlock;
    if (!block) VELMORA_THROW("Failed to initialize children");
    // Fill the private block completely before it becomes visible to other threads.
    block->parent = this;
    constexpr bool Block = RegularTreeInternal::HasBlockForm<std::decay_t<Initializer>, RegularTreeNode>::value;
    for (unsigned int i = 0; i < ChildCount; i++)
    {
        RegularTreeNode &child = block->nodes[i];
        child.children = nullptr;
        if constexpr (!Block) initializer(child);
        child.depth = static_cast<DepthAndOffsetType>(depth + 1);
        for (unsigned int a = 0; a < Dim; a++)
            child.offset[a] = static_cast<DepthAndOffsetType>((offset[a] << 1) | ((i >> a) & 1));
    }
    if constexpr (Block) initializer.block(block->nodes, ChildCount);
    RegularTreeNode *expected = nullptr, *installed = block->nodes;
    if (__atomic_compare_exchange_n(&children, &expected, installed, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return true;
    // Another thread installed its block first. An allocator's block stays idle inside the allocator.
    if (!nodeAllocator) delete block;
    return false;
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::cleanChildren(bool deleteChildren)
{
    if (children)
    {
        for (unsigned int i = 0; i < ChildCount; i++) children[i].cleanChildren(deleteChildren);
        if (deleteChildren) delete BlockOf(children);
    }
    children = nullptr;
}

// --- Depth and offset ---

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::depthAndOffset(int &d, int off[Dim]) const
{
    d = static_cast<int>(depth);
    for (unsigned int a = 0; a < Dim; a++) off[a] = static_cast<int>(offset[a]);
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::setDepthAndOffset(int d, const int off[Dim])
{
    depth = static_cast<DepthAndOffsetType>(d);
    for (unsigned int a = 0; a < Dim; a++) offset[a] = static_cast<DepthAndOffsetType>(off[a]);
    if (children)
    {
        int childOffset[Dim];
        for (unsigned int i = 0; i < ChildCount; i++)
        {
            for (unsigned int a = 0; a < Dim; a++) childOffset[a] = 2 * off[a] + static_cast<int>((i >> a) & 1);
            children[i].setDepthAndOffset(d + 1, childOffset);
        }
    }
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
int RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::maxDepth() const
{
    if (!children) return 0;
    int height = 0;
    for (unsigned int i = 0; i < ChildCount; i++)
    {
        const int h = children[i].maxDepth();
        if (h > height) height = h;
    }
    return height + 1;
}

// --- Traversals ---

namespace RegularTreeInternal
{
template <typename NodePointer, typename NodeFunction> void ProcessNodes(NodePointer node, NodeFunction &nodeFunction)
{
    using Result = decltype(nodeFunction(node));
    if constexpr (std::is_same<Result, bool>::value)
    {
        if (!nodeFunction(node)) return;
    }
    else
        nodeFunction(node);
    if (node->children)
        for (unsigned int i = 0; i < std::remove_pointer<NodePointer>::type::ChildCount; i++)
            ProcessNodes(node->children + i, nodeFunction);
}
} // namespace RegularTreeInternal

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
template <typename NodeFunction>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::processNodes(NodeFunction &&nodeFunction)
{
    RegularTreeInternal::ProcessNodes(this, nodeFunction);
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
template <typename NodeFunction>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::processNodes(NodeFunction &&nodeFunction) const
{
    RegularTreeInternal::ProcessNodes(this, nodeFunction);
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::processNodes(int targetDepth,
                                                                      std::vector<RegularTreeNode *> &nodes)
{
    if (static_cast<int>(depth) == targetDepth) nodes.push_back(this);
    if (static_cast<int>(depth) >= targetDepth || !children) return;
    for (unsigned int i = 0; i < ChildCount; i++)
    {
        RegularTreeNode *child = children + i;
        if (static_cast<int>(child->depth) == targetDepth)
            nodes.push_back(child);
        else if (static_cast<int>(child->depth) < targetDepth && child->children)
            child->processNodes(targetDepth, nodes);
    }
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
template <typename NormalField, typename Counter>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::processNodes(const NormalField &normalField,
                                                                      std::vector<uint32_t> &markedBits,
                                                                      Counter &counter) const
{
    processNodes(
        [&](const RegularTreeNode *node)
        {
            const auto *value = normalField(node);
            if (!value) return;
            const int index = node->nodeData.nodeIndex;
            if (index < 0 || static_cast<size_t>(index >> 5) >= markedBits.size()) return;
            auto squaredLength = (*value)[0] * (*value)[0];
            for (unsigned int a = 1; a < Dim; a++) squaredLength += (*value)[a] * (*value)[a];
            // A NaN length counts as not 0.
            if (squaredLength == 0) return;
            __atomic_fetch_or(&markedBits[static_cast<size_t>(index >> 5)], uint32_t(1) << (index & 31),
                              __ATOMIC_RELAXED);
            counter += 1;
        });
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::processNodes(const std::vector<uint32_t> &markedBits,
                                                                      std::vector<RegularTreeNode *> &markedNodes)
{
    processNodes(
        [&](RegularTreeNode *node)
        {
            const int index = node->nodeData.nodeIndex;
            if (index >= 0 && static_cast<size_t>(index >> 5) < markedBits.size() &&
                (markedBits[index >> 5] >> (index & 31)) & 1)
                markedNodes.push_back(node);
            node->nodeData.flags &= static_cast<unsigned char>(~NodeData::MarkFlag);
        });
}

// --- Output ---

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::_record(unsigned char *bytes) const
{
    static_assert(RecordOffsetAt + sizeof(offset) <= 8, "Depth and offsets must fit in front of the parent field");
    static_assert(sizeof(nodeData.nodeIndex) == RecordFlagsAt - RecordIndexAt && sizeof(nodeData.flags) == 1,
                  "The record holds a 4-byte node index and 1 byte of flags");
    std::memset(bytes, 0, RecordSize);
    std::memcpy(bytes + RecordDepthAt, &depth, sizeof(depth));
    std::memcpy(bytes + RecordOffsetAt, offset, sizeof(offset));
    if (children)
    {
        const uint64_t marker = 1;
        std::memcpy(bytes + RecordChildrenAt, &marker, sizeof(marker));
    }
    std::memcpy(bytes + RecordIndexAt, &nodeData.nodeIndex, sizeof(nodeData.nodeIndex));
    std::memcpy(bytes + RecordFlagsAt, &nodeData.flags, sizeof(nodeData.flags));
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::_writeChildren(BinaryStream &stream) const
{
    if (!children) return;
    std::array<unsigned char, ChildCount * RecordSize> block;
    for (unsigned int i = 0; i < ChildCount; i++) children[i]._record(block.data() + i * RecordSize);
    if (!stream.write(block)) VELMORA_THROW("Failed to write tree nodes");
    for (unsigned int i = 0; i < ChildCount; i++) children[i]._writeChildren(stream);
}

template <unsigned int Dim, class NodeData, class DepthAndOffsetType>
void RegularTreeNode<Dim, NodeData, DepthAndOffsetType>::write(BinaryStream &stream, bool /*serialize*/) const
{
    std::array<unsigned char, RecordSize> record;
    _record(record.data());
    if (!stream.write(record)) VELMORA_THROW("Failed to write tree nodes");
    _writeChildren(stream);
}
} // namespace Velmora
