// The tree initializer: static functions that grow the octree of an FEM tree from outside data. This file holds
// the operations that read a stream of oriented samples into tree nodes and the complete refinement of a
// subtree to a fixed depth; both treat the given node as the root of the unit cube while they run. The envelope
// operations (insertion of a triangle mesh and the inside/outside labels of the nodes) are in
// FEMTree.Initialize.Geometry.inl.
#pragma once

#include "core/Allocator.h"
#include "core/DataStream.h"
#include "core/KeySort.h"
#include "core/Point.h"
#include "tree/FEMTree.h"
#include "tree/NodeSample.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
namespace FEMTreeInitializerInternal
{
// A sample's leaf key and its index in the stream.
using KeyedSample = KeyedIndex;
} // namespace FEMTreeInitializerInternal

template <unsigned int Dim, class Real> struct FEMTreeInitializer
{
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using NodeAllocator = typename FEMTreeNode::NodeAllocator;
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
    // The filter and the depth function are called while the stream is read, the accumulator once the whole
    // stream is read and the nodes are found (in the order of their keys, so that the walks share their paths);
    // all three see the samples in stream order. Meanwhile the samples that reach the tree are held: position,
    // data and up to 32 bytes each. The nodes are found on the calling thread, the sample keys on the pool's.
    //
    // A grouped accumulator (one with a member `groups`) is told the number of nodes that receive samples by
    // `accumulator.groups(count)` and is then called as `accumulator(group, first, node, position, data...)`:
    // the groups are numbered in the order of their nodes' first samples, `first` marks a group's first sample,
    // and a group's samples come in stream order on one thread while different groups run on the pool's
    // threads at once.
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
    // The grouped accumulation of _Initialize once every sample has its node: by runs of the sorted keys on the
    // pool's threads, or, when a path was too deep for a key, in stream order on the calling thread. Return the
    // number of calls that returned true.
    template <typename Accumulator, typename... Data>
    static size_t _AccumulateByKey(const std::vector<FEMTreeInitializerInternal::KeyedSample> &keys,
                                   const std::vector<FEMTreeNode *> &nodes,
                                   std::vector<std::tuple<Point<Real, Dim>, Data...>> &samples,
                                   Accumulator &accumulator);
    template <typename Accumulator, typename... Data>
    static size_t _AccumulateInStreamOrder(const std::vector<FEMTreeNode *> &nodes,
                                           std::vector<std::tuple<Point<Real, Dim>, Data...>> &samples,
                                           Accumulator &accumulator);

    // Gives children to every node of depth below `maxDepth` (counted with `root` as depth 0) for which
    // `refine(depth, offsets)` holds, recursing into the children (child 0 to 7, depth first); returns the
    // number of nodes created. The predicate is not asked for nodes at `maxDepth` or deeper. `root` is
    // re-rooted as in Initialize. Single-threaded.
    static size_t Refine(FEMTreeNode &root, int maxDepth, std::function<bool(int, int[Dim])> refine,
                         NodeAllocator *nodeAllocator, NodeInitializer nodeInitializer);

    // The node of depth `depth` below `root` (numbered depth 0, offset 0) whose cell contains `position`,
    // created on the way down (a coordinate on a centre plane goes to the lower child); null for a position
    // outside the unit cube. Single-threaded.
    // The last descent of _FindNode: per depth from the root, the node, its centre and width, and the child
    // taken. A descent that starts the same way follows it without touching the nodes on the way.
    struct _Path
    {
        std::vector<FEMTreeNode *> nodes;
        std::vector<Point<Real, Dim>> centers;
        std::vector<Real> widths;
        std::vector<unsigned char> children;
        size_t length = 0; // depths of the path that are valid
    };
    // The descent shared by _FindNode and _LeafKey: the centre and width of `root`'s cell, the child of a cell
    // that holds `position` (bit a set when coordinate a lies above the centre), and the step into that child.
    static void _RootCell(const FEMTreeNode &root, Point<Real, Dim> &center, Real &width);
    static unsigned int _ChildOf(const Point<Real, Dim> &position, const Point<Real, Dim> &center);
    static void _ToChild(Point<Real, Dim> &center, Real &width, unsigned int child);
    // The children that _FindNode takes from `root` to the node of `depth` holding `position`, Dim bits per
    // level below a leading 1 bit (so that equal keys mean the same node and the key tells the depth); 0 when
    // the path does not fit in 64 bits.
    static uint64_t _LeafKey(const FEMTreeNode &root, const Point<Real, Dim> &position, int depth);
    // The depth below `root` of the node of a non-zero key.
    static int _KeyDepth(uint64_t key);
    // _FindNode with the path of the previous call: the same node, created the same way.
    static FEMTreeNode *_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                  NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer, _Path &path);
    static FEMTreeNode *_FindNode(FEMTreeNode &root, const Point<Real, Dim> &position, int depth,
                                  NodeAllocator *nodeAllocator, const NodeInitializer &nodeInitializer);

    // --- Envelope (FEMTree.Initialize.Geometry.inl) ---

    // The pieces of envelope triangles in one cell, each with the index of the triangle it was cut from.
    using GeometryPieces = std::vector<std::pair<int, Simplex<Real, Dim, 2>>>;
    // A node of the maximum depth that the envelope crosses, with the pieces of the envelope in its cell.
    using GeometryNodeSample = NodeSample<Dim, GeometryPieces>;
    // The envelope labels, one per node index.
    using GeometryNodeDesignators = DenseNodeData<GeometryNodeType, ParameterPack::Uniform<0, Dim>>;

    // Inserts the envelope (vertices in the coordinates of `root`'s cube, index triples) below `root`, which
    // must be numbered depth 0, offset 0: rasterizes it at `regularGridDepth`, then cuts every cell's pieces
    // along the cell planes down to `maxDepth`, creating the nodes on the way, and appends to `samples` one
    // record per node of depth `maxDepth` that received a piece of non-zero area. Nodes come from
    // `nodeAllocators[thread]` (null for every thread when the list is empty; with fewer allocators than pool
    // threads, only as many threads are used). Throws "Regular grid depth cannot excceed maximum depth: ", and,
    // before any triangle is used, for a vertex index outside the vertex array. Multi-threaded.
    static void Initialize(FEMTreeNode &root, const std::vector<Point<Real, Dim>> &vertices,
                           const std::vector<SimplexIndex<2, int>> &triangles, unsigned int regularGridDepth,
                           unsigned int maxDepth, std::vector<GeometryNodeSample> &samples,
                           const std::vector<NodeAllocator *> &nodeAllocators, NodeInitializer nodeInitializer);

    // Inserts the envelope below `root` (re-rooted while it runs, as in Initialize) and labels every node of
    // the subtree as inside the envelope, outside it, or on it, judging sides by the orientation of the
    // triangles (corners in counter-clockwise order seen from outside). Returns one designator per node index
    // up to the largest index below `root`. Throws, before any triangle is used, for a vertex index outside the
    // vertex array; throws "Leaf node is unknown" when nothing could be labelled (an envelope that misses the
    // cube); warns "Adjusted designator inconsistencies: " when labels reached from the two sides contradict
    // each other across depths. Multi-threaded.
    static GeometryNodeDesignators GetGeometryNodeDesignators(FEMTreeNode *root,
                                                              const std::vector<Point<Real, Dim>> &vertices,
                                                              const std::vector<SimplexIndex<2, int>> &triangles,
                                                              unsigned int regularGridDepth, unsigned int maxDepth,
                                                              const std::vector<NodeAllocator *> &nodeAllocators,
                                                              NodeInitializer nodeInitializer);
    // The same with the triangle normals (B - A) x (C - A) given, one per triangle.
    static GeometryNodeDesignators _GetGeometryNodeDesignators(FEMTreeNode *root,
                                                               const std::vector<Point<Real, Dim>> &vertices,
                                                               const std::vector<SimplexIndex<2, int>> &triangles,
                                                               const std::vector<Point<Real, Dim>> &normals,
                                                               unsigned int regularGridDepth, unsigned int maxDepth,
                                                               const std::vector<NodeAllocator *> &nodeAllocators,
                                                               NodeInitializer nodeInitializer);

    // Recomputes, from their children, the designators of the nodes of stored depth below `depth` whose
    // children carry designators: interior when all eight are, exterior when all eight are, boundary
    // otherwise. Nodes without a designator are left alone with their subtrees. Throws "Should not have
    // unknown nodes" for a node that is not recomputed and is undecided. Single-threaded.
    static void PullGeometryNodeDesignatorsFromFiner(const FEMTreeNode *root, GeometryNodeDesignators &designators,
                                                     unsigned int depth);

    // --- Steps of the envelope labelling ---

    // The checks and passes below raise their reports in the name of the caller, whose VELMORA_CALLER they
    // take as `caller`.

    // Throws "Triangle index out of range: " naming the triangle, the corner and the index when a vertex index
    // lies outside [0, vertexCount).
    static void _CheckTriangleIndices(size_t vertexCount, const std::vector<SimplexIndex<2, int>> &triangles,
                                      const char *caller);
    // Labels the listed nodes, list by list: an undecided node becomes `value` (INTERIOR or EXTERIOR) and joins
    // `front`, a labelled one is skipped, and a boundary node throws "Interior node has geometry" or "Exterior
    // node has geometry".
    static void _MergeGeometryFront(const std::vector<std::vector<FEMTreeNode *>> &lists,
                                    GeometryNodeDesignators &designators, GeometryNodeType value,
                                    std::vector<FEMTreeNode *> &front, const char *caller);
    // Children before their parent, for every node with children: a node whose children hold the boundary, or
    // both sides, or one side and undecided nodes becomes boundary; one whose children are all interior (all
    // exterior) becomes interior (exterior); one whose children are all undecided keeps its value. Returns the
    // number of labelled nodes whose label this changed and, when there are any, warns "Adjusted designator
    // inconsistencies: " with the number.
    static size_t _MakeGeometryDesignatorsConsistent(const FEMTreeNode *root, GeometryNodeDesignators &designators,
                                                     const char *caller);
    // Parents before children: an undecided node with a parent takes the parent's label.
    static void _InheritGeometryDesignators(const FEMTreeNode *root, GeometryNodeDesignators &designators);
    // Children before parents, for every undecided node: labels it from its children (boundary when one child
    // is, interior or exterior when all children are), or throws "Leaf node is unknown" for a leaf, "Children
    // are unknown" when a child is undecided, "Expected boundary between interior/exterior" for interior and
    // exterior children without a boundary child.
    static void _CheckGeometryDesignators(const FEMTreeNode *root, GeometryNodeDesignators &designators,
                                          const char *caller);

    // Makes a node the root of the unit cube while the scope lives: depth 0, offset 0, and so no parent. The
    // destructor restores the depth and the offsets, and with them the parent (renumbering the subtree; a node
    // that was numbered depth 0, offset 0 already needs no renumbering).
    class _RootScope
    {
      public:
        explicit _RootScope(FEMTreeNode &root);
        ~_RootScope();
        _RootScope(const _RootScope &) = delete;
        _RootScope &operator=(const _RootScope &) = delete;

      private:
        FEMTreeNode &_root;
        int _depth;
        int _offset[Dim];
        bool _renumber;
    };
};
} // namespace Velmora

#include "tree/FEMTree.Initialize.inl"
#include "tree/FEMTree.Initialize.Geometry.inl"
