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
        path.widths[0] = static_cast<Real>(std::ldexp(1.0, -first));
        for (unsigned int a = 0; a < Dim; a++)
            path.centers[0][a] = static_cast<Real>(root.offset[a] + 0.5) * path.widths[0];
        path.length = 1;
    }
    // Follow the previous descent while it takes the same children: its centres are the ones this descent
    // would compute.
    size_t k = 0;
    for (; k < steps; k++)
    {
        unsigned int child = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (position[a] > path.centers[k][a]) child |= 1u << a;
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
        width /= 2;
        for (unsigned int a = 0; a < Dim; a++) center[a] += ((child >> a) & 1) ? width / 2 : -width / 2;
        k++;
        path.nodes[k] = node;
        path.widths[k] = width;
        path.centers[k] = center;
        if (k == steps) break;
        unsigned int next = 0;
        for (unsigned int a = 0; a < Dim; a++)
            if (position[a] > center[a]) next |= 1u << a;
        path.children[k] = static_cast<unsigned char>(next);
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
        _Path path;
        while (stream.read(position, data...))
        {
            if (!sampleFilter(position, Data(data)...)) continue;
            const int depth = depthFunction(position);
            FEMTreeNode *node = _FindNode(root, position, depth, nodeAllocator, nodeInitializer, path);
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
