// Bodies of the finalization for multigrid (FEMTree.h).
#include <algorithm>
#include <cassert>
#include <utility>

namespace Velmora
{
namespace FEMTreeInternal
{
// Flag bytes that several tasks of one pass touch are read and changed atomically, one bit group at a time.
inline unsigned char LoadFlags(const unsigned char &flags) { return __atomic_load_n(&flags, __ATOMIC_RELAXED); }
inline void SetFlags(unsigned char &flags, unsigned char bits) { __atomic_fetch_or(&flags, bits, __ATOMIC_RELAXED); }
inline void ClearFlags(unsigned char &flags, unsigned char bits)
{
    // A plain read first: flags already clear need no write, so threads that clear the flags of shared
    // parents do not fight over their cache lines.
    if (__atomic_load_n(&flags, __ATOMIC_RELAXED) & bits)
        __atomic_fetch_and(&flags, static_cast<unsigned char>(~bits), __ATOMIC_RELAXED);
}
inline void AssignFlags(unsigned char &flags, unsigned char bits, bool set)
{
    if (set)
        SetFlags(flags, bits);
    else
        ClearFlags(flags, bits);
}

template <typename NodeData> void RemapNodeData(NodeData *data, const std::vector<int> &map, size_t n)
{
    if (data) data->_remapIndices(map.data(), n);
}
template <typename InterpolationInfo>
void RemapInterpolationInfo(InterpolationInfo *info, const std::vector<int> &map, size_t n)
{
    if (info) info->remapNodeIndices(map.data(), n);
}
} // namespace FEMTreeInternal

// --- The two public forms and the main sequence ---

template <unsigned int Dim, class Real>
template <unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor, typename HasDataFunctor,
          typename IsDirichletLeafFunctor, typename... InterpolationInfos, typename... NodeData>
std::vector<int> FEMTree<Dim, Real>::finalizeForMultigrid(int base, AddNodeFunctor addNodeFunctor,
                                                          HasDataFunctor hasDataFunctor,
                                                          IsDirichletLeafFunctor isDirichletLeafFunctor,
                                                          std::tuple<InterpolationInfos *...> interpolationInfos,
                                                          std::tuple<NodeData *...> nodeData)
{
    return _finalizeForMultigrid<true, ProlongationRadius, Degree>(
        base, addNodeFunctor, hasDataFunctor, isDirichletLeafFunctor, interpolationInfos, nodeData);
}

template <unsigned int Dim, class Real>
template <unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor, typename HasDataFunctor,
          typename... InterpolationInfos, typename... NodeData>
std::vector<int> FEMTree<Dim, Real>::finalizeForMultigrid(int base, AddNodeFunctor addNodeFunctor,
                                                          HasDataFunctor hasDataFunctor,
                                                          std::tuple<InterpolationInfos *...> interpolationInfos,
                                                          std::tuple<NodeData *...> nodeData)
{
    // Without Dirichlet cells no leaf is ever asked.
    auto noDirichletLeaf = [](const FEMTreeNode *) { return false; };
    return _finalizeForMultigrid<false, ProlongationRadius, Degree>(base, addNodeFunctor, hasDataFunctor,
                                                                    noDirichletLeaf, interpolationInfos, nodeData);
}

template <unsigned int Dim, class Real>
template <bool HasDirichlet, unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor,
          typename HasDataFunctor, typename IsDirichletLeafFunctor, typename... InterpolationInfos,
          typename... NodeData>
std::vector<int> FEMTree<Dim, Real>::_finalizeForMultigrid(int base, AddNodeFunctor addNodeFunctor,
                                                           HasDataFunctor hasDataFunctor,
                                                           IsDirichletLeafFunctor isDirichletLeafFunctor,
                                                           std::tuple<InterpolationInfos *...> interpolationInfos,
                                                           std::tuple<NodeData *...> nodeData)
{
    static_assert(Degree == 1 || Degree == 2, "Finalization is defined for degrees 1 and 2");
    if (base < 0) VELMORA_THROW("Base depth cannot be negative: ", base);
    baseDepth = base;
    NodeAllocator *nodeAllocator = _nodeAllocator(0);

    while (!_RootLevelsSuffice(depthOffset))
    {
        if (!root.children) VELMORA_THROW("Expected children");
        _addRootLevel(nodeAllocator);
    }
    _init();

    // Complete the tree to the base depth and to the depths the caller wants full.
    if constexpr (HasDirichlet) _designateDirichletLeaves(isDirichletLeafFunctor);
    _setFullDepth(nodeAllocator, baseDepth);
    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
        _refine(nodeAllocator, addNodeFunctor, root.children + c);
    if constexpr (HasDirichlet)
    {
        _pushDownDirichletCells();
        _pullUpDirichletCells();
        _markBaseDirichletElements<Degree>();
    }

    // Ghost what lies deeper than the base and the full depth and carries no data.
    _initGhostFlags<HasDirichlet>(
        [&](const FEMTreeNode *node)
        {
            const int d = _localDepth(node);
            return d > baseDepth && !addNodeFunctor(d);
        });
    _clipTree([&](const FEMTreeNode *node) { return addNodeFunctor(_localDepth(node)) || hasDataFunctor(node); },
              baseDepth);
    maxDepth = TreeTraversal::MaxDepth(&root) - depthOffset;

    // Nodes drawn from here on are the ones the prolongation support creates.
    const int firstNewIndex = nodeCounter.load();
    _supportApproximateProlongation<ProlongationRadius>();
    if constexpr (HasDirichlet)
    {
        _inheritDirichletCells(firstNewIndex);
        _markNonBaseDirichletElements<Degree>();
    }
    else
        _clearNonBaseDirichletSupport();

    return _sortAndRemap(interpolationInfos, nodeData);
}

// --- Levels above the root ---

template <unsigned int Dim, class Real> bool FEMTree<Dim, Real>::_RootLevelsSuffice(int offset)
{
    if (offset <= 0) return false;
    const long long half = 1LL << (offset - 1);
    return half - 1 >= 0 && half + 2 <= 2 * half;
}

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_addRootLevel(NodeAllocator *nodeAllocator)
{
    // The finalization has checked that the root has children before it calls this.
    assert(root.children && depthOffset >= 1);
    constexpr unsigned int Last = FEMTreeNode::ChildCount - 1;

    // Until _init renumbers them, the new nodes have depth 0 and read as without parent.
    FEMTreeNode *level = (nodeAllocator ? nodeAllocator->newElements(1) : new typename FEMTreeNode::ChildBlock)->nodes;
    for (unsigned int i = 0; i < FEMTreeNode::ChildCount; i++)
    {
        FEMTreeNode &node = level[i];
        node.nodeData.nodeIndex = nodeCounter.fetch_add(1);
        int off[Dim];
        for (unsigned int a = 0; a < Dim; a++) off[a] = static_cast<int>((i >> a) & 1);
        node.children = nullptr;
        node.setDepthAndOffset(0, off);
    }

    // The data's subtree moves from child 7 (the space root) to child 0 of the old children, together with the
    // space root's record: every object keyed by the space root's index keeps describing the unit cube, and
    // the record of the former margin node stays with the margin.
    FEMTreeNode *block = root.children;
    FEMTreeNode &from = block[Last], &to = block[0];
    std::swap(from.children, to.children);
    std::swap(from.nodeData, to.nodeData);
    for (FEMTreeNode *node : {&from, &to})
        if (node->children) node->_linkChildren();

    level[Last].children = block;
    level[Last]._linkChildren();
    root.children = level;
    root._linkChildren();
    depthOffset++;
}

// --- Completion ---

template <unsigned int Dim, class Real> void FEMTree<Dim, Real>::_setFullDepth(NodeAllocator *nodeAllocator, int depth)
{
    if (!root.children) root._initChildren(nodeAllocator, nodeInitializer);
    auto complete = [&](FEMTreeNode *node, auto &self) -> void
    {
        int d, off[Dim];
        _localDepthAndOffset(node, d, off);
        if (d >= depth) return;
        if (d >= 0)
        {
            const int res = 1 << d;
            for (unsigned int a = 0; a < Dim; a++)
                if (off[a] < -1 || off[a] > res) return;
        }
        if (!node->children) node->_initChildren(nodeAllocator, nodeInitializer);
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) self(node->children + c, self);
    };
    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) complete(root.children + c, complete);
}

template <unsigned int Dim, class Real>
template <typename AddNodeFunctor>
void FEMTree<Dim, Real>::_refine(NodeAllocator *nodeAllocator, const AddNodeFunctor &addNodeFunctor, FEMTreeNode *node)
{
    int d, off[Dim];
    _localDepthAndOffset(node, d, off);
    bool refine = d < 0;
    if (!refine && addNodeFunctor(d + 1))
    {
        // Some child lies in the unit cube or its margin of one node.
        const int res = 1 << (d + 1);
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount && !refine; c++)
        {
            bool inside = true;
            for (unsigned int a = 0; a < Dim; a++)
            {
                const int child = 2 * off[a] + static_cast<int>((c >> a) & 1);
                if (child < -1 || child > res) inside = false;
            }
            refine = inside;
        }
    }
    if (!refine) return;
    if (!node->children) node->_initChildren(nodeAllocator, nodeInitializer);
    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
        _refine(nodeAllocator, addNodeFunctor, node->children + c);
}

// --- Ghosts ---

template <unsigned int Dim, class Real>
template <bool HasDirichlet, typename GhostChildrenTest>
void FEMTree<Dim, Real>::_initGhostFlags(const GhostChildrenTest &ghostChildren)
{
    constexpr unsigned char kept = HasDirichlet ? FEMTreeNodeData::DirichletCellFlag |
                                                      FEMTreeNodeData::DirichletSupportFlag | FEMTreeNodeData::MarkFlag
                                                : FEMTreeNodeData::MarkFlag;
    // Pre-order: a node's own flags are reset before its children decide its ghost flag.
    TreeTraversal::ParallelPreOrder(
        &root,
        [&](FEMTreeNode *node)
        {
            node->nodeData.flags &= kept;
            if (FEMTreeNode *parent = node->parent()) parent->nodeData.setGhostFlag(ghostChildren(node));
        });
}

template <unsigned int Dim, class Real>
template <typename KeepFunctor>
void FEMTree<Dim, Real>::_clipTree(const KeepFunctor &keep, int depth)
{
    std::vector<FEMTreeNode *> nodes;
    if (depth + depthOffset >= 0) root.processNodes(depth + depthOffset, nodes);

    // One keep byte per node index; an index outside the counter's range counts like -1.
    const size_t count = static_cast<size_t>(std::max(nodeCounter.load(), 0));
    std::vector<unsigned char> kept(count, 0);
    auto slot = [&](const FEMTreeNode *node) -> long long
    {
        const int index = node->nodeData.nodeIndex;
        return index >= 0 && static_cast<size_t>(index) < count ? index : -1;
    };

    // Each task works on the subtree of one node of `depth`; the subtrees are disjoint.
    ThreadPool::ParallelFor(0, nodes.size(),
                            [&](unsigned int, size_t i)
                            {
                                nodes[i]->processNodes(
                                    [&](const FEMTreeNode *node)
                                    {
                                        const long long s = slot(node);
                                        if (s >= 0) kept[s] = keep(node) ? 1 : 0;
                                    });
                            });
    ThreadPool::ParallelFor(0, nodes.size(),
                            [&](unsigned int, size_t i)
                            {
                                auto gather = [&](const FEMTreeNode *node, auto &self) -> bool
                                {
                                    const long long s = slot(node);
                                    if (s < 0) return false;
                                    bool any = kept[s] != 0;
                                    if (node->children)
                                        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                                            any = self(node->children + c, self) || any;
                                    kept[s] = any ? 1 : 0;
                                    return any;
                                };
                                gather(nodes[i], gather);
                            });
    ThreadPool::ParallelFor(0, nodes.size(),
                            [&](unsigned int, size_t i)
                            {
                                nodes[i]->processNodes(
                                    [&](FEMTreeNode *node)
                                    {
                                        if (!node->children) return;
                                        bool any = false;
                                        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                                        {
                                            const long long s = slot(node->children + c);
                                            if (s >= 0 && kept[s]) any = true;
                                        }
                                        node->nodeData.setGhostFlag(!any);
                                    });
                            });
}

// --- Prolongation support ---

template <unsigned int Dim, class Real>
template <unsigned int ProlongationRadius>
void FEMTree<Dim, Real>::_supportApproximateProlongation()
{
    if (maxDepth - 1 <= baseDepth) return;
    using Radii = ParameterPack::Uniform<ProlongationRadius, Dim>;
    using Key = NeighborKey<Radii, Radii>;
    using Window = typename Key::NeighborType;

    // Every thread that creates nodes has an allocator of its own when the tree has allocators.
    const unsigned int threads = _passThreadCount();
    std::vector<Key> keys(threads);
    for (Key &key : keys) key.set(depthOffset + maxDepth - 1);

    // Fine to coarse, so that the parents of the nodes activated at one depth are handled at the next.
    for (int d = maxDepth - 1; d > baseDepth; d--)
    {
        std::vector<FEMTreeNode *> nodes;
        TreeTraversal::NodesOfDepth(&root, d + depthOffset, nodes);
        nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                                   [](const FEMTreeNode *node)
                                   { return !node->children || node->nodeData.getGhostFlag(); }),
                    nodes.end());
        ThreadPool::ParallelFor(
            0, nodes.size(),
            [&](unsigned int thread, size_t i)
            {
                const Window &window = keys[thread].createNeighbors(nodes[i], _nodeAllocator(thread), nodeInitializer);
                for (size_t e = 0; e < Window::Size; e++)
                {
                    FEMTreeNode *neighbor = window.data[e];
                    FEMTreeNode *parent = neighbor ? neighbor->parent() : nullptr;
                    if (parent) FEMTreeInternal::ClearFlags(parent->nodeData.flags, FEMTreeNodeData::GhostChildrenFlag);
                }
            },
            threads, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, ThreadPool::CurrentChunkSize);
    }
}

// --- Sorting and re-keying ---

template <unsigned int Dim, class Real>
template <typename... InterpolationInfos, typename... NodeData>
std::vector<int> FEMTree<Dim, Real>::_sortAndRemap(std::tuple<InterpolationInfos *...> interpolationInfos,
                                                   std::tuple<NodeData *...> nodeData)
{
    maxDepth = TreeTraversal::MaxDepth(&root) - depthOffset;
    std::vector<int> map;
    sortedNodes.set(root, map);
    _setSpaceValidityFlags();
    TreeTraversal::ParallelPreOrder(&root,
                                    [](FEMTreeNode *node)
                                    {
                                        if (!IsActiveNode(node)) node->nodeData.nodeIndex = -1;
                                    });

    // The interpolation infos first: the approximate one leaves a compact map in place of its dense one, and the
    // node data that follow each hold their old and new maps at once.
    const size_t n = static_cast<size_t>(sortedNodes.size());
    std::apply([&](auto *...infos) { (FEMTreeInternal::RemapInterpolationInfo(infos, map, n), ...); },
               interpolationInfos);
    std::apply([&](auto *...data) { (FEMTreeInternal::RemapNodeData(data, map, n), ...); }, nodeData);

    for (unsigned int a = 0; a < Dim; a++) femSignatureCache[a] = dataSignatureCache[a] = -1;
    // Threads that create the same children at once each draw indices, and all but one block stay unused: the
    // counter becomes the number of nodes, the count one thread would have drawn, above every index in use.
    nodeCounter.store(static_cast<int>(allNodes()));
    return map;
}
} // namespace Velmora
