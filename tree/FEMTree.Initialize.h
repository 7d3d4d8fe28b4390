// The tree initializer: static functions that grow the octree of an FEM tree from outside data. This file holds
// the operations that read a stream of oriented samples into tree nodes and the complete refinement of a
// subtree to a fixed depth; both treat the given node as the root of the unit cube while they run.
#pragma once

#include "core/Allocator.h"
#include "core/DataStream.h"
#include "core/Point.h"
#include "tree/FEMTree.h"

#include <cstddef>
#include <functional>

namespace Velmora
{
template <unsigned int Dim, class Real> struct FEMTreeInitializer
{
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using NodeAllocator = Allocator<FEMTreeNode>;
    // Gives a new node its index (the tree's node initializer draws it from the tree's counter).
    using NodeInitializer = std::function<void(FEMTreeNode &)>;

    // The envelope label of a node, one byte per node.
    enum GeometryNodeType : unsigned char
    {
        UNDECIDED = 0,
        // Inside the envelope.
        INTERIOR = 1,
        // The cell holds a piece of the envelope, a descendant's does, or its children disagree.
        BOUNDARY = 2,
        // Outside the envelope.
        EXTERIOR = 3
    };

    // Reads the stream to its end and gives every sample to the node of depth `maxDepth` below `root` that
    // contains its position (creating the nodes on the way), calling `accumulator(node, position, data...)`
    // for it; returns the number of calls that returned true. The records are a position and one or two data
    // components (the normal, and the extra data where the stream carries it); `data...` are the read buffers
    // of those components, passed by value. Skipped without a message: samples rejected by
    // `sampleFilter(position, data...)` (called with copies) and samples with a coordinate outside [0, 1] (NaN
    // included). While it runs `root` is numbered depth 0, offset 0 and has no parent; afterwards its parent,
    // depth and offsets are restored (its new descendants numbered to match) and the stream is rewound, also
    // when an exception leaves. Nodes come from `nodeAllocator` (null: a new array per node's children).
    // Single-threaded.
    template <typename Data, typename SampleFilter, typename Accumulator>
    static size_t Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data> &stream, Data data,
                             int maxDepth, NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer,
                             SampleFilter sampleFilter, Accumulator accumulator);
    template <typename Data, typename AuxData, typename SampleFilter, typename Accumulator>
    static size_t Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data, AuxData> &stream, Data data,
                             AuxData auxData, int maxDepth, NodeAllocator *nodeAllocator,
                             NodeInitializer nodeInitializer, SampleFilter sampleFilter, Accumulator accumulator);
    // The same with the target depth of each sample given by `depthFunction(position)`; a target depth not
    // below the root's 0 gives the root itself. An empty function throws std::bad_function_call.
    template <typename Data, typename SampleFilter, typename Accumulator>
    static size_t Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data> &stream, Data data,
                             std::function<int(const Point<Real, Dim> &)> depthFunction, NodeAllocator *nodeAllocator,
                             NodeInitializer nodeInitializer, SampleFilter sampleFilter, Accumulator accumulator);
    template <typename Data, typename AuxData, typename SampleFilter, typename Accumulator>
    static size_t Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data, AuxData> &stream, Data data,
                             AuxData auxData, std::function<int(const Point<Real, Dim> &)> depthFunction,
                             NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer, SampleFilter sampleFilter,
                             Accumulator accumulator);
    // The body of the four forms above, for any number of data components.
    template <typename SampleFilter, typename Accumulator, typename... Data>
    static size_t _Initialize(FEMTreeNode &root, InputDataStream<Point<Real, Dim>, Data...> &stream,
                              const std::function<int(const Point<Real, Dim> &)> &depthFunction,
                              NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer,
                              SampleFilter &sampleFilter, Accumulator &accumulator, Data... data);

    // Gives children to every node of depth below `maxDepth` (counted with `root` as depth 0) for which
    // `refine(depth, offsets)` holds, recursing into the children (child 0 to 7, depth first); returns the
    // number of nodes created. The predicate is not asked for nodes at `maxDepth` or deeper. `root` is
    // re-rooted as in Initialize. Single-threaded.
    static size_t Refine(FEMTreeNode &root, int maxDepth, std::function<bool(int, int[Dim])> refine,
                         NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer);

    // The node of depth `depth` below `root` (numbered depth 0, offset 0) whose cell contains `position`,
    // created on the way down (a coordinate on a centre plane goes to the lower child); null for a position
    // outside the unit cube. Single-threaded.
    static FEMTreeNode *_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                  NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer);

    // Makes a node the root of the unit cube while the scope lives: no parent, depth 0, offset 0. The
    // destructor restores the parent, the depth and the offsets (renumbering the subtree).
    class _RootScope
    {
      public:
        explicit _RootScope(FEMTreeNode &root);
        ~_RootScope();
        _RootScope(const _RootScope &) = delete;
        _RootScope &operator=(const _RootScope &) = delete;

      private:
        FEMTreeNode &_root;
        FEMTreeNode *_parent;
        int _depth;
        int _offset[Dim];
    };
};
} // namespace Velmora

#include "tree/FEMTree.Initialize.inl"
