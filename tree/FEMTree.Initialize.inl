// Bodies of the tree initializer (FEMTree.Initialize.h).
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
    root.setDepthAndOffset(0, zero);
}

template <unsigned int Dim, class Real> FEMTreeInitializer<Dim, Real>::_RootScope::~_RootScope()
{
    _root.setDepthAndOffset(_depth, _offset);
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
        while (stream.read(position, data...))
        {
            if (!sampleFilter(position, Data(data)...)) continue;
            const int depth = depthFunction(position);
            FEMTreeNode *node = _FindNode(root, position, depth, nodeAllocator, nodeInitializer);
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
