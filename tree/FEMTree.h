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
#include "core/parallel/FixedPieces.h"
#include "io/BinaryStream.h"
#include "tree/FEMTreeNodeData.h"
#include "tree/NodeAndPointSample.h"
#include "tree/NodeData.h"
#include "tree/ProjectiveData.h"
#include "tree/RegularTree.h"
#include "tree/SortedTreeNodes.h"
#include "tree/TreeTraversal.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace FEMTreeInternal
{
// Keeps a parameter out of template argument deduction, so that callers can pass lambdas for std::function.
template <typename T> struct NonDeduced
{
    using type = T;
};
} // namespace FEMTreeInternal

template <unsigned int Dim, class Real> class FEMTree
{
  public:
    using FEMTreeNode = ::Velmora::FEMTreeNode<Dim>;
    using NodeAllocator = typename FEMTreeNode::NodeAllocator;
    template <typename LeftRadii, typename RightRadii>
    using NeighborKey = typename FEMTreeNode::template NeighborKey<LeftRadii, RightRadii>;
    // The 3x3x3 key of the support-weight pass.
    using SupportKey = NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;

    // Child blocks per allocator block: 4096 nodes.
    static constexpr size_t AllocatorBlockSize = 4096 / FEMTreeNode::ChildCount;

    // Draws the node index of a new node: an atomic fetch-and-add of 1 on the tree's node counter.
    struct _NodeInitializer
    {
        FEMTree *femTree;
        explicit _NodeInitializer(FEMTree &tree) : femTree(&tree) {}
        void operator()(FEMTreeNode &node) const { node.nodeData.nodeIndex = femTree->nodeCounter.fetch_add(1); }
        // The same for `count` siblings with one draw from the counter: on one thread the indices that
        // `count` single calls would give.
        void block(FEMTreeNode *nodes, unsigned int count) const
        {
            const int first = femTree->nodeCounter.fetch_add(static_cast<int>(count));
            for (unsigned int c = 0; c < count; c++) nodes[c].nodeData.nodeIndex = first + static_cast<int>(c);
        }
    };

    // Makes the space root the root of a local tree while the scope lives: numbers it depth 0, offset 0 (its
    // subtree to match), which leaves it without parent, and sets depthOffset to 0, so local depths are the local
    // tree's depths. The destructor restores depthOffset and the space root's depth and offsets (and with them
    // its parent), also when an exception leaves the pass. A space root numbered depth 0, offset 0 already is
    // not renumbered. Enter it before starting parallel loops; no other pass may run meanwhile.
    class _LocalTreeScope
    {
      public:
        explicit _LocalTreeScope(FEMTree &tree);
        ~_LocalTreeScope();
        _LocalTreeScope(const _LocalTreeScope &) = delete;
        _LocalTreeScope &operator=(const _LocalTreeScope &) = delete;

      private:
        FEMTree &_tree;
        int _depth;
        int _offset[Dim];
        int _depthOffset;
        bool _renumber;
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
    // The sorted positions that cut the nodes of local depth d into slabs of z-slices for a pass in which every
    // node adds into nodes of local depth d - shift at most `radius` slices away in that depth: slabs 2 radius
    // slices thick there, so that no two even slabs, nor two odd ones, add into one node. The pieces of
    // FixedPieces::Alternating, fixed by the tree alone: first position, then the end of every slab.
    std::vector<size_t> _sliceSlabs(int d, int shift, int radius) const;
    // The thickness of those slabs in the global z-slices of depth d: slab k holds the slices
    // [k thickness, (k + 1) thickness).
    static size_t _sliceSlabThickness(int shift, int radius)
    {
        return static_cast<size_t>(std::max(2 * radius, 1)) << std::max(shift, 0);
    }
    // kernel(thread, i) for every sorted position i of local depth d, by those slabs: the even ones, then the odd
    // ones, each on one thread in sorted order. A node that receives terms from several nodes thus receives them
    // in an order fixed by the tree, and from one thread at a time, whatever the threads.
    template <typename IndexKernel> void _forSliceSlabs(int d, int shift, int radius, const IndexKernel &kernel) const
    {
        FixedPieces::Alternating(_sliceSlabs(d, shift, radius),
                                 [&](unsigned int thread, size_t first, size_t last)
                                 {
                                     for (size_t i = first; i < last; i++) kernel(thread, i);
                                 });
    }

    // --- Validity ---

    // True when the node is active, its local depth is >= 0, and each local offset lies in the valid offset
    // range of the signature of its axis at that depth.
    template <unsigned int... FEMSigs>
    bool _isValidFEMNode(ParameterPack::Pack<FEMSigs...>, const FEMTreeNode *node) const;
    // True when the node exists, its local depth l is >= 0 and its local offsets lie in [0, 2^l).
    bool _isValidSpaceNode(const FEMTreeNode *node) const;

    // Sets FemValidFlag on exactly the sorted nodes that are valid for the signature, unless the flags are
    // already those of this signature. The signature cache is checked and updated under one process-wide mutex
    // per signature; call from one thread, before the parallel loops that read the flags. Multi-threaded.
    template <unsigned int... FEMSigs> void _setFEMValidityFlags(ParameterPack::Pack<FEMSigs...>) const;
    // The same for DataFemValidFlag (the normal field's signatures) and its own cache.
    template <unsigned int... FEMSigs> void _setDataFEMValidityFlags(ParameterPack::Pack<FEMSigs...>) const;
    // Sets InSpaceFlag on exactly the sorted nodes that pass the space test. Multi-threaded.
    void _setSpaceValidityFlags() const;
    // Clears `flag` on every sorted node and sets it again where `valid(node)` holds, on the pool's threads.
    template <typename Valid> void _setValidityFlag(unsigned char flag, const Valid &valid) const;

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

    // --- Neighbouring leaves ---

    // The window of a node's covering neighbours: W = LeftRadius + RightRadius + 1 entries per axis.
    template <unsigned int LeftRadius, unsigned int RightRadius>
    using NeighborList = StaticWindow<FEMTreeNode *, ParameterPack::Uniform<LeftRadius + RightRadius + 1, Dim>>;
    template <unsigned int LeftRadius, unsigned int RightRadius>
    using NeighborListKey =
        NeighborKey<ParameterPack::Uniform<LeftRadius, Dim>, ParameterPack::Uniform<RightRadius, Dim>>;

    // Calls `function(node)` once per given node and per non-null entry of that node's covering neighbours
    // (below), entries in window order. `nodes` holds `count` non-null nodes. A node may be passed many times
    // (a coarse leaf once for every position it covers, neighbouring given nodes each other). Creates no nodes.
    // Multi-threaded: `function` is called concurrently, possibly with the same node, and must tolerate that.
    template <unsigned int LeftRadius, unsigned int RightRadius, typename NodeFunction>
    void processNeighboringLeaves(FEMTreeNode *const *nodes, size_t count, NodeFunction function) const;

    // Fills `neighbors` with the covering neighbours of `node`: for each relative position in
    // [-LeftRadius, RightRadius]^Dim (first axis slowest), the node of the same depth at that position or, where
    // the tree is coarser there, the deepest existing node that covers the cell; null where no node covers it
    // (outside the root's cube). The centre entry is the node itself. `key` is the calling thread's key, set to
    // at least the node's global depth; it is brought up to date for the node with the complete look-up.
    template <unsigned int LeftRadius, unsigned int RightRadius>
    static void _coveringNeighbors(NeighborListKey<LeftRadius, RightRadius> &key, const FEMTreeNode *node,
                                   NeighborList<LeftRadius, RightRadius> &neighbors);

    // --- Finalization for multigrid (FEMTree.Finalize.inl) ---

    // Turns the grown tree into the tree of the multigrid solve, once, after every per-node object is built:
    // stores the base depth, adds a level above the root (depthOffset 1 becomes 2; the data's subtree and the
    // space root's node record move to the new space root), completes the tree to the base depth and to every
    // depth that `addNodeFunctor(localDepth)` accepts, turns into ghosts the children of nodes at the base depth
    // or finer whose subtrees neither lie at an accepted depth nor carry data (`hasDataFunctor(node)`, which
    // looks at the node and its subtree), completes the 5x5x5 neighbourhoods that approximate prolongation
    // needs, marks DirichletSupportFlag (below), then sorts the active nodes, gives each its sorted position as
    // index (ghosts and the root -1) and re-keys every interpolation info (`remapNodeIndices(map, n)`) and node
    // data (`_remapIndices(map, n)`) of the two tuples, in tuple order, skipping null pointers. With
    // `isDirichletLeafFunctor`, the leaves for which it holds are the Dirichlet cells; without it no node is.
    // Returns the map from each new index to the node's index before. Per-node data that is not passed is keyed
    // by meaningless indices afterwards. The functors are called from several threads at once (read-only).
    // ProlongationRadius is 2; Degree is the B-spline degree (1 or 2) of the solution's signature. Throws "Base
    // depth cannot be negative: " and "Expected children" (a root without children).
    template <unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor, typename HasDataFunctor,
              typename IsDirichletLeafFunctor, typename... InterpolationInfos, typename... NodeData>
    std::vector<int> finalizeForMultigrid(int baseDepth, AddNodeFunctor addNodeFunctor, HasDataFunctor hasDataFunctor,
                                          IsDirichletLeafFunctor isDirichletLeafFunctor,
                                          std::tuple<InterpolationInfos *...> interpolationInfos,
                                          std::tuple<NodeData *...> nodeData);
    template <unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor, typename HasDataFunctor,
              typename... InterpolationInfos, typename... NodeData>
    std::vector<int> finalizeForMultigrid(int baseDepth, AddNodeFunctor addNodeFunctor, HasDataFunctor hasDataFunctor,
                                          std::tuple<InterpolationInfos *...> interpolationInfos,
                                          std::tuple<NodeData *...> nodeData);
    // The body of both forms; HasDirichlet switches the Dirichlet-cell steps on.
    template <bool HasDirichlet, unsigned int ProlongationRadius, unsigned int Degree, typename AddNodeFunctor,
              typename HasDataFunctor, typename IsDirichletLeafFunctor, typename... InterpolationInfos,
              typename... NodeData>
    std::vector<int> _finalizeForMultigrid(int baseDepth, AddNodeFunctor addNodeFunctor, HasDataFunctor hasDataFunctor,
                                           IsDirichletLeafFunctor isDirichletLeafFunctor,
                                           std::tuple<InterpolationInfos *...> interpolationInfos,
                                           std::tuple<NodeData *...> nodeData);

    // --- Steps of the finalization, in the order it runs them ---

    // True when the root lies far enough above the space root that the positions -1 to +1 around it at its own
    // depth fit into the root's cube: 2^(o-1) - 1 >= 0 and 2^(o-1) + 2 <= 2^o for depth offset o (first for 2).
    static bool _RootLevelsSuffice(int offset);
    // Adds one level above the root: eight new nodes (from `nodeAllocator`, else one new array) take the root's
    // place below it, the old children hang under new child 7, and the space root's subtree and node record
    // move from child 7 to child 0 of the old children, which becomes the space root of depthOffset + 1. Depths
    // and offsets are stale until _init. The root must have children: the finalization throws "Expected
    // children" before it calls this.
    void _addRootLevel(NodeAllocator *nodeAllocator);
    // Gives children to every node of local depth below `depth` whose local offsets lie in [-1, 2^d] (every node
    // of negative local depth), so that the unit cube and a margin of one node are complete down to `depth`.
    void _setFullDepth(NodeAllocator *nodeAllocator, int depth);
    // Below `node`: gives children to every node of negative local depth and to every node with a prospective
    // child at local depth d + 1 >= 0, offsets in [-1, 2^(d+1)], for which `addNodeFunctor(d + 1)` holds.
    template <typename AddNodeFunctor>
    void _refine(NodeAllocator *nodeAllocator, const AddNodeFunctor &addNodeFunctor, FEMTreeNode *node);
    // Over the whole tree: ANDs every node's flags with the Dirichlet bits and MarkFlag (HasDirichlet) or with
    // MarkFlag alone, and sets a parent's GhostChildrenFlag exactly when `ghostChildren(child)` holds.
    template <bool HasDirichlet, typename GhostChildrenTest>
    void _initGhostFlags(const GhostChildrenTest &ghostChildren);
    // For the nodes of local depth `depth` and their subtrees: a node is kept when `keep(node)` holds for it or
    // for a node of its subtree; a node with children gets GhostChildrenFlag exactly when none of its children
    // is kept (nodes with index -1 count as not kept). Multi-threaded over the nodes of `depth`; `keep` is
    // called concurrently.
    template <typename KeepFunctor> void _clipTree(const KeepFunctor &keep, int depth);
    // From local depth maxDepth - 1 down to baseDepth + 1: every node whose children are active gets its whole
    // (2R+1)^Dim neighbourhood at its depth (inside the root's cube) created and active. Multi-threaded.
    template <unsigned int ProlongationRadius> void _supportApproximateProlongation();
    // Sorts the active nodes, renumbers them (ghosts and the root -1), rebuilds InSpaceFlag, re-keys the
    // interpolation infos and node data (null pointers skipped), empties the validity caches; returns the map.
    template <typename... InterpolationInfos, typename... NodeData>
    std::vector<int> _sortAndRemap(std::tuple<InterpolationInfos *...> interpolationInfos,
                                   std::tuple<NodeData *...> nodeData);

    // --- Dirichlet marking (DirichletMarking.inl) ---
    // DirichletCellFlag on a leaf: its cube is a Dirichlet cell; on an interior node: a leaf below it is one.
    // DirichletSupportFlag: the node's basis function has a Dirichlet cell in its support.

    // Every leaf of the space root's subtree carries DirichletCellFlag exactly when `isDirichletLeaf(leaf)`.
    template <typename IsDirichletLeafFunctor>
    void _designateDirichletLeaves(const IsDirichletLeafFunctor &isDirichletLeaf);
    // Moves DirichletCellFlag from every flagged node with children below the space root down to its leaves.
    void _pushDownDirichletCells();
    // Every node with children below the space root carries DirichletCellFlag exactly when one of its children
    // does (after its own pull-up).
    void _pullUpDirichletCells();
    // Top-down from the space root: every node with an index >= firstNewIndex takes DirichletCellFlag from its
    // parent.
    void _inheritDirichletCells(int firstNewIndex);
    // Sets DirichletSupportFlag on every node of local depth 0 to baseDepth whose basis function's support
    // contains a flagged cell of the base depth. Multi-threaded.
    template <unsigned int Degree> void _markBaseDirichletElements();
    // Recomputes DirichletSupportFlag on the nodes of the base depth and finer: set exactly when, for a cell of
    // the node's support, the finest existing node covering it carries DirichletCellFlag. The walk stops at a
    // node whose children are ghosts: that node and its subtree keep their flags. Multi-threaded.
    template <unsigned int Degree> void _markNonBaseDirichletElements();
    // What the non-base marking does when no node carries DirichletCellFlag (no envelope): clears
    // DirichletSupportFlag on the nodes it would visit, without looking at their neighbours. Multi-threaded.
    void _clearNonBaseDirichletSupport();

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

    // --- Node data ---

    // A DenseNodeData of zeros with one value per sorted node; size 0 and no array without sorted nodes.
    template <unsigned int... FEMSigs>
    DenseNodeData<Real, ParameterPack::Pack<FEMSigs...>> initDenseNodeData(ParameterPack::Pack<FEMSigs...>) const;

    // Sets the node counter to 0 and renumbers every node of the whole tree, from the root, in depth-first
    // pre-order: the indices become 0 .. count - 1 (the root 0, its child 0 next). Each node's flags are ANDed
    // with `flagMask`. Node data keyed by the old indices is invalid afterwards. Single-threaded.
    void resetIndices(unsigned char flagMask);

    // --- Density estimator (DensityEstimator.h) ---

    // The 3x3x3 key of the density look-ups and of the splats.
    using DensityKey = NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;
    // Sparse per-node sample density, one float per node from the space root down to the kernel depth.
    template <unsigned int DensityDegree> struct DensityEstimator;

    // A new estimator (owned by the caller) whose kernel depth is the requested one cut to the depth of the
    // space root's subtree (0 when below 1), filled by splatting, at every depth from 0 to the kernel depth,
    // the total weight of the samples below each node at their weighted mean position. Creates the splat
    // neighbours as tree nodes. The sample records' nodes must carry indices below the node counter (as after
    // resetIndices); each node may occur once. Runs on the calling thread, the sample map in parallel.
    DensityEstimator<2> *setDensityEstimator(const std::vector<NodeAndPointSample<Dim, Real>> &samples, int kernelDepth,
                                             Real samplesPerNode);
    // Adds the splats of the nodes whose depth below the space root lies between the two splat depths (each
    // cut to the subtree's depth, 0 when below 1). Throws "Minimum splat depth exceeds maximum splat depth"
    // when the range is then empty. The space root and depthOffset are restored, also on an exception.
    void updateDensityEstimator(DensityEstimator<2> &density, const std::vector<NodeAndPointSample<Dim, Real>> &samples,
                                int minSplatDepth, int maxSplatDepth);
    // Adds K * weight with quadratic B-spline weights of `position` into the density of the 3x3x3 same-depth
    // neighbours of `node`, creating the missing ones inside the (local) root's cube. Atomic additions (the
    // splats run on one thread, in the order of one post-order walk).
    void _splatDensity(NodeAllocator *nodeAllocator, DensityEstimator<2> &density, FEMTreeNode *node,
                       const Point<Real, Dim> &position, DensityKey &key, Real weight);
    // densitySum += the window's density values times the per-axis weights; absent nodes and nodes without a
    // value add nothing.
    static void _getWindowDensity(const double weights[Dim][3], const DensityEstimator<2> &density,
                                  const typename DensityKey::NeighborType &window, Real &densitySum);
    // The splat scale K: the mean of 1 / V over a 10 x 10 x 10 lattice of the unit cell, V the sum of the
    // squared quadratic weights of the x coordinate (about 1.8247). Computed once per process.
    static Real _splatNormalization();
    // The three quadratic B-spline weights per axis of `position` in the cell with lower corner `corner` and
    // width `width`: the values at the point of the B-splines centred on the cells -1, 0, +1. They sum to 1.
    static void _quadraticWeights(const Point<Real, Dim> &position, const Point<Real, Dim> &corner, Real width,
                                  double weights[Dim][3]);

    // --- Sample depth and density at a point (DensityEstimator.inl) ---

    // The estimator's density at `position` (in the cell of `node` or on its boundary), from the 3x3x3 window
    // of `node`. Read-only on the tree and the estimator; `key` is the calling thread's, set deep enough for
    // the node. Safe on many threads, each with its own key.
    Real _densityAt(const DensityEstimator<2> &density, const FEMTreeNode *node, const Point<Real, Dim> &position,
                    DensityKey &key) const;
    // (depth, weight): the fractional depth at which a node would hold `samplesPerNode` samples around
    // `position`, evaluated from `node`'s ancestor at the kernel depth (or `node` when shallower) and
    // interpolated in the logarithm of the density while climbing towards the space root; and the area weight
    // (node width)^(3 - coDimension) / density at the node reached. A density of 0 or NaN gives a NaN depth;
    // a density below samplesPerNode at the space root gives -infinity. Same contract as _densityAt.
    Point<Real, 2> _sampleDepthAndWeight(const DensityEstimator<2> &density, const FEMTreeNode *node,
                                         const Point<Real, Dim> &position, DensityKey &key) const;

    // --- Interpolated data field (DataFields.inl) ---

    // The normal field: every sample record of positive weight w whose mean position lies in the unit cube
    // (else the warning "Point sample is out of bounds") and whose mean data `normalAndBiasOf` accepts gives
    // its vector times w, splatted with quadratic B-spline weights into the 3x3x3 nodes around it at the depth
    // its density gives (plus the bias), clamped to [minSplatDepth, maxSplatDepth], scaled by its area weight
    // over the cell volume. A sample whose biased depth is below `depthCutOff`, or NaN, is not splatted.
    // `depthWeightStats` is set to ((sum w x depth, sum w x area weight), sum w) over the accepted samples
    // (depth -1 and area weight 0 for those not splatted). Grows the tree around the splats. Throws for a null
    // estimator, for splat depths outside 0 <= min <= max, and when `sampleData` is shorter than `samples`.
    // Multi-threaded; the sums may differ in the last bits from run to run with several threads.
    template <typename Data, unsigned int... DataSigs>
    SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> setInterpolatedDataField(
        Point<Real, Dim> defaultValue, ParameterPack::Pack<DataSigs...>,
        const std::vector<NodeAndPointSample<Dim, Real>> &samples, const std::vector<Data> &sampleData,
        const DensityEstimator<2> *density, int minSplatDepth, int maxSplatDepth, Real depthCutOff,
        ProjectiveData<Point<Real, 2>, Real> &depthWeightStats,
        typename FEMTreeInternal::NonDeduced<std::function<bool(Data, Point<Real, Dim> &, Real &)>>::type
            normalAndBiasOf);
    // The same with the conversion split in two: `normalOf` gives the vector (false drops the sample), and
    // `depthBiasOf` the bias, asked only when `normalOf` accepted.
    template <typename Data, unsigned int... DataSigs>
    SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> setInterpolatedDataField(
        Point<Real, Dim> defaultValue, ParameterPack::Pack<DataSigs...> signature,
        const std::vector<NodeAndPointSample<Dim, Real>> &samples, const std::vector<Data> &sampleData,
        const DensityEstimator<2> *density, int minSplatDepth, int maxSplatDepth, Real depthCutOff,
        ProjectiveData<Point<Real, 2>, Real> &depthWeightStats,
        typename FEMTreeInternal::NonDeduced<std::function<bool(Data, Point<Real, Dim> &)>>::type normalOf,
        typename FEMTreeInternal::NonDeduced<std::function<Real(Data)>>::type depthBiasOf);
    template <unsigned int... DataSigs>
    using _Provisional = typename SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>>::_Provisional;
    // A sample's splat as the normal-field pass finds it before it adds it: what its thread sums take, the splat
    // node, and the field entries of the node's window (window order, -1 where the window has no active node).
    struct _Splat
    {
        enum State : unsigned char
        {
            Skipped,     // no positive weight, or the conversion refused the sample
            OutOfBounds, // the mean position lies outside the unit cube
            Measured,    // counted in the sums; not splatted (below the depth cut-off)
            Splatted     // counted and splatted
        };
        FEMTreeNode *node = nullptr;   // of the splat
        Point<Real, Dim> vector;       // to add, times each entry's weight at the sample
        Point<Real, 2> depthAndWeight; // (biased depth, area weight)
        int entries[DensityKey::NeighborType::Size]; // provisional numbers (SparseNodeData::_Provisional)
        State state = Skipped;
    };
    // One sample of the normal-field pass (inside the local-tree scope): returns (biased depth, area weight),
    // or (-1, 0) without a splat when the biased depth is below the cut-off or NaN. Creates the nodes of the
    // splat and their field entries, and leaves in `splat` what to add to them.
    template <unsigned int... DataSigs>
    Point<Real, 2> _splatSampleByDensity(const Point<Real, Dim> &defaultValue, NodeAllocator *nodeAllocator,
                                         const DensityEstimator<2> &density, Real depthCutOff,
                                         const Point<Real, Dim> &position, const Point<Real, Dim> &vector,
                                         SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field,
                                         DensityKey &densityKey, DensityKey &splatKey, int minSplatDepth,
                                         int maxSplatDepth, Real bias, unsigned int thread,
                                         _Provisional<DataSigs...> &entries, _Splat &splat);
    // The splat of `vector` at the 3x3x3 window of `node`: creates the window's nodes inside the unit cube and
    // the field entries of its active nodes (on pool thread `thread`, numbered provisionally in `entries`), and
    // records them in `splat`, which it marks splatted.
    template <unsigned int... DataSigs>
    void _splatAtNode(const Point<Real, Dim> &defaultValue, NodeAllocator *nodeAllocator, FEMTreeNode *node,
                      const Point<Real, Dim> &position, const Point<Real, Dim> &vector,
                      SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field, DensityKey &key,
                      unsigned int thread, _Provisional<DataSigs...> &entries, _Splat &splat);
    // Adds a recorded splat of the sample at `position` into the field: per entry the vector times the product
    // of the three quadratic weights of the position in the splat node (in double, then rounded to Real). Plain
    // additions: no other thread adds into the splat's entries meanwhile.
    template <unsigned int... DataSigs>
    void _addSplat(const _Splat &splat, const Point<Real, Dim> &position, const _Provisional<DataSigs...> &entries,
                   SparseNodeData<Point<Real, Dim>, ParameterPack::Pack<DataSigs...>> &field) const;

    // --- Extrapolated data field (DataFields.inl) ---

    // For i below `sampleCount`: the record `sampleOf(i)` (a NodeAndPointSample) with the data `dataOf(i)`
    // adds (data x 4^l, weight x 4^l) to the entry of its node and of every ancestor down to the space root, l
    // being the entry node's local depth; nodes below a ghost level get no entry. Entries are created as
    // (`defaultValue`, 0). A mean position outside the unit cube gives the warning "Point is out of bounds" and
    // the record is skipped. Creates no nodes; call outside a local-tree scope. Multi-threaded; the entries do not
    // depend on the threads.
    template <typename Data, typename SampleFunctor, typename SampleDataFunctor, unsigned int... DataSigs>
    void
    updateExtrapolatedDataField(Data defaultValue,
                                SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField,
                                size_t sampleCount, SampleFunctor sampleOf, SampleDataFunctor dataOf);
    // Adds `value` scaled by 4^l into the entries of `node` and its ancestors of local depth l >= topDepth;
    // returns the last node of the walk (the ancestor of local depth topDepth), null when there is none.
    template <typename Data, unsigned int... DataSigs>
    const FEMTreeNode *_splatDataToAncestors(
        const ProjectiveData<Data, Real> &entryDefault, const FEMTreeNode *node,
        const ProjectiveData<Data, Real> &value,
        SparseNodeData<ProjectiveData<Data, Real>, ParameterPack::Pack<DataSigs...>> &dataField, int topDepth) const;

    // The thread count of the parallel passes that create nodes: the pool's, but no more than the tree has
    // allocators, so every node comes from an allocator when the tree has them.
    unsigned int _passThreadCount() const;

    // --- Point interpolation info (system/PointInterpolationInfo.h) ---

    // The screening samples of the solve behind an abstract interface, in an exact form (one record per sample
    // record, grouped by node) and an approximate form (one merged record per node and depth).
    template <typename T, unsigned int PointD> struct InterpolationInfo;
    template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
    struct ExactPointInterpolationInfo;
    template <typename T, unsigned int PointD, typename ConstraintDual, typename SystemDual>
    struct ApproximatePointInterpolationInfo;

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
#include "tree/FEMTree.NodeData.inl"
#include "tree/DensityEstimator.h"
#include "tree/DataFields.inl"
#include "tree/FEMTree.NeighboringLeaves.inl"
#include "tree/FEMTree.Finalize.inl"
#include "tree/DirichletMarking.inl"
