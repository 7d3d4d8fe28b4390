// Bodies of the tree initializer (FEMTree.Initialize.h).
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ThreadPool.h"

namespace Velmora
{
// --- Re-rooting ---

template <unsigned int Dim, class Real>
FEMTreeInitializer<Dim, Real>::_RootScope::_RootScope(FEMTreeNode &root) : _root(root)
{
    root.depthAndOffset(_depth, _offset);
    _renumber = !TreeTraversal::IsOrigin<Dim>(_depth, _offset);
    const int zero[Dim] = {};
    if (_renumber) TreeTraversal::SetDepthAndOffset(&root, 0, zero);
}

template <unsigned int Dim, class Real> FEMTreeInitializer<Dim, Real>::_RootScope::~_RootScope()
{
    if (_renumber) TreeTraversal::SetDepthAndOffset(&_root, _depth, _offset);
}

// --- Samples ---

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_RootCell(const FEMTreeNode &root, Point<Real, Dim> &center, Real &width)
{
    width = static_cast<Real>(std::ldexp(1.0, -static_cast<int>(root.depth)));
    for (unsigned int a = 0; a < Dim; a++) center[a] = static_cast<Real>(root.offset[a] + 0.5) * width;
}

template <unsigned int Dim, class Real>
unsigned int FEMTreeInitializer<Dim, Real>::_ChildOf(const Point<Real, Dim> &position, const Point<Real, Dim> &center)
{
    unsigned int child = 0;
    for (unsigned int a = 0; a < Dim; a++) child |= static_cast<unsigned int>(position[a] > center[a]) << a;
    return child;
}

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_ToChild(Point<Real, Dim> &center, Real &width, unsigned int child)
{
    width /= 2;
    // Adding half the width times +1 or -1 is exact: the same centre as adding or subtracting it, without a
    // branch per axis (the children of random samples defeat branch prediction).
    const Real half = width / 2;
    for (unsigned int a = 0; a < Dim; a++)
        center[a] += half * static_cast<Real>(2 * static_cast<int>((child >> a) & 1) - 1);
}

template <unsigned int Dim, class Real>
uint64_t FEMTreeInitializer<Dim, Real>::_LeafKey(const FEMTreeNode &root, const Point<Real, Dim> &position, int depth)
{
    const int first = static_cast<int>(root.depth);
    const int steps = depth > first ? depth - first : 0;
    if (steps > static_cast<int>(63 / Dim)) return 0;
    Point<Real, Dim> center;
    Real width;
    _RootCell(root, center, width);
    uint64_t key = 1;
    for (int d = 0; d < steps; d++)
    {
        const unsigned int child = _ChildOf(position, center);
        key = (key << Dim) | child;
        _ToChild(center, width, child);
    }
    return key;
}

template <unsigned int Dim, class Real> int FEMTreeInitializer<Dim, Real>::_KeyDepth(uint64_t key)
{
    assert(key);
    return (63 - __builtin_clzll(key)) / static_cast<int>(Dim);
}

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::FEMTreeNode *
FEMTreeInitializer<Dim, Real>::_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                         NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer)
{
    if (!FEMTree<Dim, Real>::_InUnitCube(position)) return nullptr;
    FEMTreeNode *node = &root;
    Real width;
    Point<Real, Dim> center;
    _RootCell(root, center, width);
    for (int d = static_cast<int>(node->depth); d < depth; d++)
    {
        if (!node->children) node->_initChildren(nodeAllocator, nodeInitializer);
        const unsigned int child = _ChildOf(position, center);
        node = node->children + child;
        _ToChild(center, width, child);
    }
    return node;
}

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::FEMTreeNode *
FEMTreeInitializer<Dim, Real>::_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                         NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer,
                                         _Path &path)
{
    if (!FEMTree<Dim, Real>::_InUnitCube(position)) return nullptr;
    const int first = static_cast<int>(root.depth);
    const size_t steps = depth > first ? static_cast<size_t>(depth - first) : 0;
    if (path.nodes.size() < steps + 1)
    {
        path.nodes.resize(steps + 1);
        path.centers.resize(steps + 1);
        path.widths.resize(steps + 1);
        path.children.resize(steps + 1);
        path.length = 0;
    }
    if (path.length == 0 || path.nodes[0] != &root)
    {
        path.nodes[0] = &root;
        _RootCell(root, path.centers[0], path.widths[0]);
        path.length = 1;
    }
    // Follow the previous descent while it takes the same children: its centres are the ones this descent
    // would compute.
    size_t k = 0;
    for (; k < steps; k++)
    {
        const unsigned int child = _ChildOf(position, path.centers[k]);
        if (k + 1 >= path.length || path.children[k] != child)
        {
            path.children[k] = static_cast<unsigned char>(child);
            break;
        }
    }
    if (k == steps) return path.nodes[steps];
    // From depth k on, as the plain descent does.
    FEMTreeNode *node = path.nodes[k];
    Real width = path.widths[k];
    Point<Real, Dim> center = path.centers[k];
    for (;;)
    {
        const unsigned int child = path.children[k];
        if (!node->children) node->_initChildren(nodeAllocator, nodeInitializer);
        node = node->children + child;
        _ToChild(center, width, child);
        k++;
        path.nodes[k] = node;
        path.widths[k] = width;
        path.centers[k] = center;
        if (k == steps) break;
        path.children[k] = static_cast<unsigned char>(_ChildOf(position, center));
    }
    path.length = steps + 1;
    return node;
}

namespace FEMTreeInitializerInternal
{
template <typename Real, unsigned int Dim> std::function<int(const Point<Real, Dim> &)> FixedDepth(int depth)
{
    return [depth](const Point<Real, Dim> &) { return depth; };
}
} // namespace FEMTreeInitializerInternal

template <unsigned int Dim, class Real>
template <typename Data, typename SampleFilter, typename Accumulator>
size_t FEMTreeInitializer<Dim, Real>::Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data> &stream,
                                                 Data data, int maxDepth, NodeAllocator *nodeAllocator,
                                                 NodeInitializer nodeInitializer, SampleFilter sampleFilter,
                                                 Accumulator accumulator)
{
    return _Initialize(root, stream, FEMTreeInitializerInternal::FixedDepth<Real, Dim>(maxDepth), nodeAllocator,
                       nodeInitializer, sampleFilter, accumulator, std::move(data));
}

template <unsigned int Dim, class Real>
template <typename Data, typename AuxData, typename SampleFilter, typename Accumulator>
size_t FEMTreeInitializer<Dim, Real>::Initialize(FEMTreeNode &root,
                                                 InputDataStream<Point<Real, Dim>, Data, AuxData> &stream, Data data,
                                                 AuxData auxData, int maxDepth, NodeAllocator *nodeAllocator,
                                                 NodeInitializer nodeInitializer, SampleFilter sampleFilter,
                                                 Accumulator accumulator)
{
    return _Initialize(root, stream, FEMTreeInitializerInternal::FixedDepth<Real, Dim>(maxDepth), nodeAllocator,
                       nodeInitializer, sampleFilter, accumulator, std::move(data), std::move(auxData));
}

template <unsigned int Dim, class Real>
template <typename Data, typename SampleFilter, typename Accumulator>
size_t FEMTreeInitializer<Dim, Real>::Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data> &stream,
                                                 Data data, std::function<int(const Point<Real, Dim> &)> depthFunction,
                                                 NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer,
                                                 SampleFilter sampleFilter, Accumulator accumulator)
{
    return _Initialize(root, stream, depthFunction, nodeAllocator, nodeInitializer, sampleFilter, accumulator,
                       std::move(data));
}

template <unsigned int Dim, class Real>
template <typename Data, typename AuxData, typename SampleFilter, typename Accumulator>
size_t FEMTreeInitializer<Dim, Real>::Initialize(FEMTreeNode &root,
                                                 InputDataStream<Point<Real, Dim>, Data, AuxData> &stream, Data data,
                                                 AuxData auxData,
                                                 std::function<int(const Point<Real, Dim> &)> depthFunction,
                                                 NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer,
                                                 SampleFilter sampleFilter, Accumulator accumulator)
{
    return _Initialize(root, stream, depthFunction, nodeAllocator, nodeInitializer, sampleFilter, accumulator,
                       std::move(data), std::move(auxData));
}

namespace FEMTreeInitializerInternal
{
// Whether an accumulator takes the samples by group (see FEMTreeInitializer::Initialize).
template <typename Accumulator, typename = void> struct IsGrouped : std::false_type
{
};
template <typename Accumulator>
struct IsGrouped<Accumulator, std::void_t<decltype(std::declval<Accumulator &>().groups(size_t(0)))>>
    : std::true_type
{
};

// Numbers blocks of new nodes from a node counter that no other thread advances meanwhile.
template <typename Node> struct SoleCounterInitializer
{
    std::atomic<int> *counter;
    void block(Node *nodes, unsigned int count) const
    {
        const int first = counter->load(std::memory_order_relaxed);
        counter->store(first + static_cast<int>(count), std::memory_order_relaxed);
        for (unsigned int c = 0; c < count; c++) nodes[c].nodeData.nodeIndex = first + static_cast<int>(c);
    }
};

// A per-thread counter on a cache line of its own.
struct alignas(64) ThreadCount
{
    size_t count = 0;
};
} // namespace FEMTreeInitializerInternal

template <unsigned int Dim, class Real>
template <typename SampleFilter, typename Accumulator, typename... Data>
size_t FEMTreeInitializer<Dim, Real>::_Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data...> &stream,
                                                  const std::function<int(const Point<Real, Dim> &)> &depthFunction,
                                                  NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer,
                                                  SampleFilter &sampleFilter, Accumulator &accumulator, Data... data)
{
    using FEMTreeInitializerInternal::KeyedSample;
    size_t count = 0;
    try
    {
        _RootScope scope(root);
        // The samples that reach the tree, in stream order, and their depths. Finding the nodes in key order
        // walks the tree along shared paths instead of from the root in random order.
        std::vector<std::tuple<Point<Real, Dim>, Data...>> samples;
        std::vector<int> depths;
        {
            Point<Real, Dim> position;
            while (stream.read(position, data...))
            {
                if (!sampleFilter(position, Data(data)...)) continue;
                const int depth = depthFunction(position);
                if (!FEMTree<Dim, Real>::_InUnitCube(position)) continue;
                depths.push_back(depth);
                samples.emplace_back(position, data...);
            }
        }
        std::vector<KeyedSample> keys(samples.size());
        ThreadPool::ParallelFor(0, samples.size(),
                                [&](unsigned int, size_t i)
                                { keys[i] = {_LeafKey(root, std::get<0>(samples[i]), depths[i]), i}; });
        std::vector<int> unkeyedDepths; // of the samples with key 0, in stream order
        for (const KeyedSample &keyed : keys)
            if (!keyed.key) unkeyedDepths.push_back(depths[keyed.index]);
        std::vector<int>().swap(depths);
        // Key 0 sorts first, those samples in stream order.
        SortByKey(keys);
        std::vector<FEMTreeNode *> nodes(samples.size());
        // The tree's own initializer, when it is the one given, numbers each block of new children with one
        // draw from the counter instead of a call through the function wrapper per child. This walk is the only
        // one that creates nodes meanwhile, so the draw is a plain load and store of the counter: the same
        // indices as the locked add, which would first wait for the stores into the new (uncached) nodes.
        using TreeInitializer = typename FEMTree<Dim, Real>::_NodeInitializer;
        const TreeInitializer *treeInitializer = nodeInitializer.template target<TreeInitializer>();
        const FEMTreeInitializerInternal::SoleCounterInitializer<FEMTreeNode> soleInitializer{
            treeInitializer ? &treeInitializer->femTree->nodeCounter : nullptr};
        const auto createChildren = [&](FEMTreeNode *parent)
        {
            if (treeInitializer)
                parent->_initChildren(nodeAllocator, soleInitializer);
            else
                parent->_initChildren(nodeAllocator, nodeInitializer);
        };
        {
            _Path path;
            size_t unkeyed = 0;
            // The nodes on the path of the last key, from the root down: a key follows it as far as the two
            // keys agree and takes its children from its own bits below that.
            std::vector<FEMTreeNode *> trail(1, &root);
            uint64_t lastKey = 0;
            FEMTreeNode *node = nullptr;
            for (const KeyedSample &keyed : keys)
            {
                if (!keyed.key)
                    node = _FindNode(root, std::get<0>(samples[keyed.index]), unkeyedDepths[unkeyed++], nodeAllocator,
                                     nodeInitializer, path);
                else if (keyed.key != lastKey)
                {
                    const int steps = _KeyDepth(keyed.key);
                    int level = 0;
                    if (lastKey && _KeyDepth(lastKey) == steps)
                        level = steps - 1 - (63 - __builtin_clzll(keyed.key ^ lastKey)) / static_cast<int>(Dim);
                    trail.resize(static_cast<size_t>(steps) + 1);
                    for (; level < steps; level++)
                    {
                        FEMTreeNode *parent = trail[static_cast<size_t>(level)];
                        if (!parent->children) createChildren(parent);
                        const unsigned int child =
                            static_cast<unsigned int>(keyed.key >> ((steps - 1 - level) * static_cast<int>(Dim))) &
                            (FEMTreeNode::ChildCount - 1);
                        trail[static_cast<size_t>(level) + 1] = parent->children + child;
                    }
                    node = trail[static_cast<size_t>(steps)];
                    lastKey = keyed.key;
                }
                nodes[keyed.index] = node;
            }
        }

        if constexpr (FEMTreeInitializerInternal::IsGrouped<Accumulator>::value)
            count = unkeyedDepths.empty() ? _AccumulateByKey(keys, nodes, samples, accumulator)
                                          : _AccumulateInStreamOrder(nodes, samples, accumulator);
        else
        {
            std::vector<KeyedSample>().swap(keys);
            // The accumulator sees the samples in stream order, as if each had been given to it when read.
            for (size_t i = 0; i < samples.size(); i++)
            {
                if (i + 16 < nodes.size()) __builtin_prefetch(nodes[i + 16]);
                auto call = [&](Point<Real, Dim> &position, Data &...d)
                { return accumulator(nodes[i], position, d...); };
                if (std::apply(call, samples[i])) count++;
            }
        }
    }
    catch (...)
    {
        stream.reset();
        throw;
    }
    stream.reset();
    return count;
}

template <unsigned int Dim, class Real>
template <typename Accumulator, typename... Data>
size_t FEMTreeInitializer<Dim, Real>::_AccumulateByKey(const std::vector<FEMTreeInitializerInternal::KeyedSample> &keys,
                                                       const std::vector<FEMTreeNode *> &nodes,
                                                       std::vector<std::tuple<Point<Real, Dim>, Data...>> &samples,
                                                       Accumulator &accumulator)
{
    // The runs of equal keys are the groups, each in stream order (the sort is stable); numbered by first sample.
    constexpr size_t None = ~size_t(0);
    std::vector<size_t> runStarts;
    for (size_t j = 0; j < keys.size(); j++)
        if (!j || keys[j].key != keys[j - 1].key) runStarts.push_back(j);
    const size_t runs = runStarts.size();
    runStarts.push_back(keys.size());
    std::vector<size_t> groups(runs);
    {
        std::vector<size_t> runOfFirst(samples.size(), None);
        for (size_t r = 0; r < runs; r++) runOfFirst[keys[runStarts[r]].index] = r;
        size_t group = 0;
        for (const size_t r : runOfFirst)
            if (r != None) groups[r] = group++;
    }
    accumulator.groups(runs);
    std::vector<FEMTreeInitializerInternal::ThreadCount> counts(std::max(1u, ThreadPool::ThreadCount));
    ThreadPool::ParallelFor(0, runs,
                            [&](unsigned int thread, size_t r)
                            {
                                // The samples lie in stream order, the keys in tree order: fetch ahead.
                                constexpr size_t Ahead = 16;
                                if (runStarts[r] + Ahead < keys.size())
                                {
                                    const size_t ahead = keys[runStarts[r] + Ahead].index;
                                    __builtin_prefetch(&samples[ahead]);
                                    __builtin_prefetch(&nodes[ahead]);
                                }
                                for (size_t j = runStarts[r]; j < runStarts[r + 1]; j++)
                                {
                                    const size_t i = keys[j].index;
                                    auto call = [&](Point<Real, Dim> &position, Data &...d)
                                    { return accumulator(groups[r], j == runStarts[r], nodes[i], position, d...); };
                                    if (std::apply(call, samples[i])) counts[thread].count++;
                                }
                            });
    size_t count = 0;
    for (const auto &c : counts) count += c.count;
    return count;
}

template <unsigned int Dim, class Real>
template <typename Accumulator, typename... Data>
size_t FEMTreeInitializer<Dim, Real>::_AccumulateInStreamOrder(const std::vector<FEMTreeNode *> &nodes,
                                                               std::vector<std::tuple<Point<Real, Dim>, Data...>> &samples,
                                                               Accumulator &accumulator)
{
    // Paths too deep for a key: the groups by node, numbered as they appear.
    std::unordered_map<const FEMTreeNode *, size_t> groupOf;
    std::vector<size_t> groups(samples.size());
    std::vector<char> firsts(samples.size());
    for (size_t i = 0; i < samples.size(); i++)
    {
        const auto inserted = groupOf.emplace(nodes[i], groupOf.size());
        groups[i] = inserted.first->second;
        firsts[i] = inserted.second;
    }
    accumulator.groups(groupOf.size());
    size_t count = 0;
    for (size_t i = 0; i < samples.size(); i++)
    {
        auto call = [&](Point<Real, Dim> &position, Data &...d)
        { return accumulator(groups[i], firsts[i] != 0, nodes[i], position, d...); };
        if (std::apply(call, samples[i])) count++;
    }
    return count;
}

// --- Complete refinement ---

template <unsigned int Dim, class Real>
size_t FEMTreeInitializer<Dim, Real>::Refine(FEMTreeNode &root, int maxDepth, std::function<bool(int, int[Dim])> refine,
                                             NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer)
{
    _RootScope scope(root);
    auto refineNode = [&](FEMTreeNode &node, auto &self) -> size_t
    {
        int depth, offset[Dim];
        node.depthAndOffset(depth, offset);
        if (depth >= maxDepth || !refine(depth, offset)) return 0;
        size_t count = 0;
        if (!node.children)
        {
            node._initChildren(nodeAllocator, nodeInitializer);
            count += FEMTreeNode::ChildCount;
        }
        for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++) count += self(node.children[c], self);
        return count;
    };
    return refineNode(root, refineNode);
}
} // namespace Velmora
