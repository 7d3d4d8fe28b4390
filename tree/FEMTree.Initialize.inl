// Bodies of the tree initializer (FEMTree.Initialize.h).
#include <algorithm>
#include <cmath>
#include <utility>

namespace Velmora
{
// --- Re-rooting ---

template <unsigned int Dim, class Real>
FEMTreeInitializer<Dim, Real>::_RootScope::_RootScope(FEMTreeNode &root) : _root(root), _parent(root.parent)
{
    root.depthAndOffset(_depth, _offset);
    const int zero[Dim] = {};
    root.parent = nullptr;
    TreeTraversal::SetDepthAndOffset(&root, 0, zero);
}

template <unsigned int Dim, class Real> FEMTreeInitializer<Dim, Real>::_RootScope::~_RootScope()
{
    TreeTraversal::SetDepthAndOffset(&_root, _depth, _offset);
    _root.parent = _parent;
}

// --- Samples ---

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::FEMTreeNode *
FEMTreeInitializer<Dim, Real>::_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                         NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer)
{
    if (!FEMTree<Dim, Real>::_InUnitCube(position)) return nullptr;
    FEMTreeNode *node = &root;
    Real width = static_cast<Real>(std::ldexp(1.0, -static_cast<int>(root.depth)));
    Point<Real, Dim> center;
    for (unsigned int a = 0; a < Dim; a++) center[a] = static_cast<Real>(node->offset[a] + 0.5) * width;
    for (int d = static_cast<int>(node->depth); d < depth; d++)
    {
        if (!node->children) node->_initChildren(nodeAllocator, nodeInitializer);
        unsigned int child = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (position[a] > center[a]) child |= 1u << a;
        node = node->children + child;
        width /= 2;
        for (unsigned int a = 0; a < Dim; a++) center[a] += ((child >> a) & 1) ? width / 2 : -width / 2;
    }
    return node;
}

template <unsigned int Dim, class Real>
uint64_t FEMTreeInitializer<Dim, Real>::_LeafCache::Key(const FEMTreeNode &root, const Point<Real, Dim> &position,
                                                        int depth)
{
    constexpr int StepBits = 5;
    const int first = static_cast<int>(root.depth);
    const int steps = depth - first;
    if (steps < 0 || steps * static_cast<int>(Dim) + StepBits + 1 > 64) return 0;
    // The arithmetic of the descent in _FindNode.
    Real width = static_cast<Real>(std::ldexp(1.0, -first));
    Point<Real, Dim> center;
    for (unsigned int a = 0; a < Dim; a++) center[a] = static_cast<Real>(root.offset[a] + 0.5) * width;
    uint64_t path = 1; // a leading 1 keeps leaves of different depths apart
    for (int d = 0; d < steps; d++)
    {
        unsigned int child = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (position[a] > center[a]) child |= 1u << a;
        path = (path << Dim) | child;
        width /= 2;
        for (unsigned int a = 0; a < Dim; a++) center[a] += ((child >> a) & 1) ? width / 2 : -width / 2;
    }
    return path;
}

template <unsigned int Dim, class Real> size_t FEMTreeInitializer<Dim, Real>::_LeafCache::_slot(uint64_t key) const
{
    // A 64-bit mix, so that keys of neighbouring cells spread over the table.
    uint64_t h = key + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    const size_t mask = _keys.size() - 1;
    size_t slot = static_cast<size_t>(h) & mask;
    while (_keys[slot] && _keys[slot] != key) slot = (slot + 1) & mask;
    return slot;
}

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::FEMTreeNode *
FEMTreeInitializer<Dim, Real>::_LeafCache::find(uint64_t key) const
{
    if (key == _lastKey) return _lastNode;
    if (_keys.empty()) return nullptr;
    const size_t slot = _slot(key);
    FEMTreeNode *node = _keys[slot] ? _nodes[slot] : nullptr;
    if (node)
    {
        const_cast<_LeafCache *>(this)->_lastKey = key;
        const_cast<_LeafCache *>(this)->_lastNode = node;
    }
    return node;
}

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_LeafCache::insert(uint64_t key, FEMTreeNode *node)
{
    if (2 * (_count + 1) > _keys.size())
    {
        std::vector<uint64_t> keys;
        std::vector<FEMTreeNode *> nodes;
        keys.swap(_keys);
        nodes.swap(_nodes);
        _keys.assign(std::max<size_t>(1024, 2 * keys.size()), 0);
        _nodes.assign(_keys.size(), nullptr);
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i])
            {
                const size_t slot = _slot(keys[i]);
                _keys[slot] = keys[i];
                _nodes[slot] = nodes[i];
            }
    }
    const size_t slot = _slot(key);
    if (!_keys[slot]) _count++;
    _keys[slot] = key;
    _nodes[slot] = node;
    _lastKey = key;
    _lastNode = node;
}

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::FEMTreeNode *
FEMTreeInitializer<Dim, Real>::_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                         NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer,
                                         _LeafCache &cache)
{
    if (!FEMTree<Dim, Real>::_InUnitCube(position)) return nullptr;
    const uint64_t key = _LeafCache::Key(root, position, depth);
    if (!key) return _FindNode(root, position, depth, nodeAllocator, nodeInitializer);
    if (FEMTreeNode *node = cache.find(key)) return node;
    FEMTreeNode *node = _FindNode(root, position, depth, nodeAllocator, nodeInitializer);
    cache.insert(key, node);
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

template <unsigned int Dim, class Real>
template <typename SampleFilter, typename Accumulator, typename... Data>
size_t FEMTreeInitializer<Dim, Real>::_Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data...> &stream,
                                                  const std::function<int(const Point<Real, Dim> &)> &depthFunction,
                                                  NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer,
                                                  SampleFilter &sampleFilter, Accumulator &accumulator, Data... data)
{
    size_t count = 0;
    try
    {
        _RootScope scope(root);
        Point<Real, Dim> position;
        _LeafCache cache;
        while (stream.read(position, data...))
        {
            if (!sampleFilter(position, Data(data)...)) continue;
            const int depth = depthFunction(position);
            FEMTreeNode *node = _FindNode(root, position, depth, nodeAllocator, nodeInitializer, cache);
            if (!node) continue;
            if (accumulator(node, position, data...)) count++;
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
