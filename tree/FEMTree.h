// The FEM tree: the adaptive octree over which the finite-element system is built. It owns the nodes, their
// per-thread allocators and node counter, the sorted node list, and the depth bookkeeping that relates the
// tree's global depths to the local depths of the finite-element levels.
//
// The data lives in the unit cube, the cube of the space root. The tree's root lies `depthOffset` levels above
// it (1 after construction, at least 2 after finalization): the space root is reached from the root through
// child 7 and then depthOffset - 1 times child 0, so the root's cube is [-2^(k-1), 2^(k-1)]^Dim for
// depthOffset k >= 1. A node of global depth g and offset o has local depth l = g - depthOffset and, when
// l >= 0, local offsets o - 2^(g-1) (or o when depthOffset is 0); when l < 0 its local offsets are all -1.
// Everything that talks to the B-spline tables uses local depths and offsets.
#pragma once

#include "bspline/FEMSignature.h"
#include "core/Allocator.h"
#include "core/Exceptions.h"
#include "core/Geometry.h"
#include "core/ParameterPack.h"
#include "core/ThreadPool.h"
#include "io/BinaryStream.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/RegularTree.h"
#include "tree/SortedTreeNodes.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace Velmora
{
template <unsigned int Dim, class Real> class FEMTree
{
  public:
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using NodeAllocator = Allocator<FEMTreeNode>;
    template <typename LeftRadii, typename RightRadii>
    using NeighborKey = typename FEMTreeNode::template NeighborKey<LeftRadii, RightRadii>;
    // The 3x3x3 key of the support-weight pass.
    using SupportKey = NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;

    // Nodes per allocator block.
    static constexpr size_t AllocatorBlockSize = 4096;

    // Draws the node index of a new node: an atomic fetch-and-add of 1 on the tree's node counter.
    struct _NodeInitializer
    {
        FEMTree *femTree;
        explicit _NodeInitializer(FEMTree &tree) : femTree(&tree) {}
        void operator()(FEMTreeNode &node) const { node.nodeData.nodeIndex = femTree->nodeCounter.fetch_add(1); }
    };

    // Makes the space root the root of a local tree while the scope lives: detaches it, numbers it depth 0,
    // offset 0 (its subtree to match) and sets depthOffset to 0, so local depths are the local tree's depths.
    // The destructor restores depthOffset, the space root's depth and offsets and its parent, also when an
    // exception leaves the pass. Enter it before starting parallel loops; no other pass may run meanwhile.
    class _LocalTreeScope
    {
      public:
        explicit _LocalTreeScope(FEMTree &tree);
        ~_LocalTreeScope();
        _LocalTreeScope(const _LocalTreeScope &) = delete;
        _LocalTreeScope &operator=(const _LocalTreeScope &) = delete;

      private:
        FEMTree &_tree;
        FEMTreeNode *_parent;
        int _depth;
        int _offset[Dim];
        int _depthOffset;
    };

    // One node allocator per thread of the thread pool.
    std::vector<NodeAllocator *> allocators;
    // Next node index to hand out.
    std::atomic<int> nodeCounter;
    _NodeInitializer nodeInitializer;
    // The tree's root, global depth 0.
    FEMTreeNode root;
    // The node whose cube is the unit cube of the data.
    FEMTreeNode *spaceRoot;
    // The active nodes sorted by depth and slice.
    SortedTreeNodes<Dim> sortedNodes;
    // Deepest local depth of the tree; set by finalization (0 before).
    int maxDepth;
    // Number of global levels above the space root.
    int depthOffset;
    // Coarsest local depth of the multigrid; set by finalization (0 before).
    int baseDepth;
    // The per-axis FEM signature for which FemValidFlag / DataFemValidFlag is currently set; -1 for none.
    mutable int femSignatureCache[Dim];
    mutable int dataSignatureCache[Dim];

    // A root with 2^Dim children at depth 1, depthOffset 1, the space root its child 2^Dim - 1; one allocator
    // per pool thread; both signature caches -1; no sorted nodes.
    FEMTree();
    // Frees the nodes (block by block through the allocators), the allocators and the sorted-node tables.
    ~FEMTree();
    FEMTree(const FEMTree &) = delete;
    FEMTree &operator=(const FEMTree &) = delete;

    // Renumbers depths and offsets from the root and finds the space root. Throws "Expected child node: " i
    // " / " depthOffset when the chain of children down to the space root is missing.
    void _init();

    // The allocator of a pool thread (sequential code passes 0); null when the tree has none.
    NodeAllocator *_nodeAllocator(unsigned int thread) const
    {
        return thread < allocators.size() ? allocators[thread] : nullptr;
    }

    // --- Local depth and offset ---

    // The node's local depth and local offsets (see the header comment); changes nothing.
    void _localDepthAndOffset(const FEMTreeNode *node, int &d, int off[Dim]) const;
    void _localDepthAndOffset(const FEMTreeNode *node, unsigned int &d, int off[Dim]) const;
    int _localDepth(const FEMTreeNode *node) const { return static_cast<int>(node->depth) - depthOffset; }

    // --- Sorted-node ranges by local depth ---
    // All throw "bad depth: 0 <= " D " < " levels when the global depth D = d + depthOffset is not held.

    // First and one-past-last sorted position of the nodes of local depth d; the depths follow each other
    // without gaps, and the end of the maximum depth is the number of sorted nodes.
    int _sNodesBegin(int d) const { return sortedNodes.begin(d + depthOffset); }
    int _sNodesEnd(int d) const { return sortedNodes.end(d + depthOffset); }
    int _sNodesSize(int d) const { return sortedNodes.size(d + depthOffset); }
    // The same for the local z-slice s of local depth d. The slice index is clamped to the depth, so slices
    // outside it give an empty range at its start or end, and the begin of a first slice with the end of a last
    // slice bound one contiguous range.
    int _sNodesBegin(int d, int s) const;
    int _sNodesEnd(int d, int s) const;

    // --- Validity ---

    // True when the node is active, its local depth is >= 0, and each local offset lies in the valid offset
    // range of the signature of its axis at that depth.
    template <unsigned int... FEMSigs>
    bool _isValidFEMNode(ParameterPack::Pack<FEMSigs...>, const FEMTreeNode *node) const;
    // True when the node exists, its local depth l is >= 0 and its local offsets lie in [0, 2^l).
    bool _isValidSpaceNode(const FEMTreeNode *node) const;

    // Sets FemValidFlag on exactly the sorted nodes that are valid for the signature, unless the flags are
    // already those of this signature. The signature cache is checked and updated under one process-wide mutex
    // per signature; call from one thread, before the parallel loops that read the flags.
    template <unsigned int... FEMSigs> void _setFEMValidityFlags(ParameterPack::Pack<FEMSigs...>) const;
    // The same for DataFemValidFlag (the normal field's signatures) and its own cache.
    template <unsigned int... FEMSigs> void _setDataFEMValidityFlags(ParameterPack::Pack<FEMSigs...>) const;
    // Sets InSpaceFlag on exactly the sorted nodes that pass the space test. Multi-threaded.
    void _setSpaceValidityFlags() const;

    // --- Point location ---

    // True when every coordinate lies in [0, 1]; a NaN or infinite coordinate is outside.
    static bool _InUnitCube(const Point<Real, Dim> &p);
    // The leaf under the space root whose cube contains the point (a point on a centre plane goes to the lower
    // child); null for a point outside the unit cube. Ghost flags are not looked at.
    const FEMTreeNode *leaf(const Point<Real, Dim> &p) const;
    FEMTreeNode *leaf(const Point<Real, Dim> &p);

    // --- Node counts (walks of the whole tree) ---

    // Every node, the root included.
    size_t allNodes() const;
    // Nodes whose parent exists and does not carry GhostChildrenFlag.
    size_t activeNodes() const;
    // The root and every node below a GhostChildrenFlag parent.
    size_t ghostNodes() const;
    // Nodes carrying DirichletSupportFlag.
    size_t dirichletSupportedNodes() const;

    // --- Full depth ---

    // The deepest local depth down to which the tree is complete over the box [begin, end) given at resolution
    // 2^depth, for the B-spline degree of the signature; -1 when the root has no children. Throws
    // "Bad bounds [", "Start bound cannot be negative [" or "End bound cannot exceed resolution [" for bad bounds.
    template <unsigned int... FEMSigs>
    int getFullDepth(ParameterPack::Pack<FEMSigs...>, int depth, const int begin[Dim], const int end[Dim]) const;

    // --- Support weights ---

    // The per-node step of the support weights at local depth d for sorted position i: for an active node
    // carrying FemValidFlag, weights[i] = the fraction of its basis function's integral (over the unit cube)
    // that lies over existing same-depth cells inside the unit cube, summed in double and stored as float;
    // other nodes are left unchanged. `key` is the calling thread's 3x3x3 key, set to the depth d + depthOffset;
    // `stencil` holds the same-depth integrals of the centre node (2^(d-1) on every axis, 0 at depth 0) against
    // its (Degree + 1)^Dim support cells in window order, used for interior nodes; `integrator` answers
    // `sameDepthIntegral(nodeOffsets, cellOffsets)` (a double or a one-component point) for the others.
    // Multi-threaded: each call writes only weights[i].
    template <unsigned int... FEMSigs, typename Integrator, typename Weights>
    void _supportWeight(ParameterPack::Pack<FEMSigs...>, SupportKey &key, int d, const double *stencil,
                        const Integrator &integrator, size_t i, Weights &weights) const;

    // --- Output ---

    // Writes the real type as an int32: 0 for float, 1 for double; other types throw "Unrecognized real type".
    static void WriteParameter(BinaryStream &stream);

    // Writes the tree body: the node counter, maxDepth, depthOffset and baseDepth (int32 each), the root's
    // record, then for every node with children in depth-first pre-order its children's records as one block
    // (see RegularTreeNode::write), then the number of sorted levels (int32) and each level's 2^d + 1 slice
    // starts (int32). Every write is checked: a failed write throws.
    void write(BinaryStream &stream) const;

  private:
    static void _WriteBytes(BinaryStream &stream, const void *data, size_t size);
};

extern template class FEMTree<3, float>;
} // namespace Velmora

#include "tree/FEMTree.inl"
