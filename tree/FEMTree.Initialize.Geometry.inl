// Bodies of the envelope operations of the tree initializer (FEMTree.Initialize.h): the insertion of the
// envelope's triangles into the tree and the labelling of the nodes as inside, outside or on the envelope.
#include "tree/Rasterizer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

namespace Velmora
{
namespace GeometryInternal
{
// The key of the labelling: the face neighbours of a node at its depth and, where the tree is coarser, the
// nodes at the same window entry of the coarser windows.
template <unsigned int Dim>
using FaceKey =
    typename FEMTreeNode<Dim>::template NeighborKey<ParameterPack::Uniform<1, Dim>, ParameterPack::Uniform<1, Dim>>;

// The window entry of the face neighbour on side s (-1 or +1) of axis a.
template <unsigned int Dim> size_t FaceEntry(unsigned int axis, int side)
{
    size_t entry = 0;
    for (unsigned int a = 0; a < Dim; a++) entry = entry * 3 + (a == axis ? size_t(1 + side) : 1);
    return entry;
}

// The node at `entry` of the deepest window, from the node's own depth up, that has one there. The key must
// have been brought up to date for the node.
template <unsigned int Dim>
FEMTreeNode<Dim> *FaceTarget(const FaceKey<Dim> &key, const FEMTreeNode<Dim> *node, size_t entry)
{
    for (int h = static_cast<int>(node->depth); h >= 0; h--)
        if (FEMTreeNode<Dim> *target = key.neighbors[h].data[entry]) return target;
    return nullptr;
}

// The truncation of 2^depth times a coordinate, kept in double so that a value that is not a number never
// equals another.
template <typename Real> double Truncated(Real coordinate, unsigned int depth)
{
    return std::trunc(std::ldexp(static_cast<double>(coordinate), static_cast<int>(depth)));
}

// The pool's thread count, cut to the number of allocators when there are any.
inline unsigned int InsertionThreads(size_t allocators)
{
    const unsigned int threads = std::max(1u, ThreadPool::ThreadCount);
    return allocators ? static_cast<unsigned int>(std::min<size_t>(threads, allocators)) : threads;
}
} // namespace GeometryInternal

// --- Checks ---

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_CheckTriangleIndices(size_t vertexCount,
                                                          const std::vector<SimplexIndex<2, int>> &triangles,
                                                          const char *caller)
{
    for (size_t i = 0; i < triangles.size(); i++)
        for (unsigned int k = 0; k < 3; k++)
        {
            const int v = triangles[i][k];
            if (v < 0 || static_cast<size_t>(v) >= vertexCount)
                VELMORA_THROW_FOR(caller, "Triangle index out of range: triangle ", i, ", corner ", k,
                                  ", vertex index ", v, " not in [0, ", vertexCount, ")");
        }
}

// --- Mesh insertion ---

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::Initialize(FEMTreeNode &root, const std::vector<Point<Real, Dim>> &vertices,
                                               const std::vector<SimplexIndex<2, int>> &triangles,
                                               unsigned int regularGridDepth, unsigned int maxDepth,
                                               std::vector<GeometryNodeSample> &samples,
                                               const std::vector<NodeAllocator *> &nodeAllocators,
                                               NodeInitializer nodeInitializer)
{
    static_assert(Dim == 3, "The envelope is a triangle mesh in three dimensions");
    using Triangle = Simplex<Real, Dim, 2>;
    if (maxDepth < regularGridDepth)
        VELMORA_THROW("Regular grid depth cannot excceed maximum depth: ", regularGridDepth, " <= ", maxDepth);
    _CheckTriangleIndices(vertices.size(), triangles, VELMORA_CALLER);

    using Raster = Rasterizer<Real, Dim>;
    const IndexedSimplicialComplex<Real, Dim, 2, int> complex(vertices, triangles);
    typename Raster::template Grid<int, 2> grid = Raster::template Rasterize<int, 2>(
        complex, regularGridDepth, typename Raster::ThreadSafety(Raster::ThreadSafety::LOCKED_CELLS, regularGridDepth));

    // The node of regular-grid cell j (x fastest) at `depth`, found from the cell centre.
    const unsigned int res = 1u << regularGridDepth;
    NodeAllocator *firstAllocator = nodeAllocators.empty() ? nullptr : nodeAllocators[0];
    auto cellNode = [&](size_t j, unsigned int depth)
    {
        const size_t index[] = {j % res, (j / res) % res, j / (size_t(res) * res)};
        Point<Real, Dim> center;
        for (unsigned int a = 0; a < Dim; a++) center[a] = static_cast<Real>((index[a] + 0.5) / res);
        return _FindNode(root, center, static_cast<int>(depth), firstAllocator, nodeInitializer);
    };

    if (regularGridDepth == maxDepth)
    {
        for (size_t j = 0; j < grid.size(); j++)
            if (!grid[j].empty()) samples.push_back({cellNode(j, maxDepth), std::move(grid[j])});
        return;
    }

    std::vector<std::pair<size_t, FEMTreeNode *>> cells;
    for (size_t j = 0; j < grid.size(); j++)
        if (!grid[j].empty()) cells.emplace_back(j, cellNode(j, regularGridDepth));

    // Records of the nodes of the maximum depth, found through the map from node index to record position.
    std::mutex sampleMutex;
    std::vector<int> sampleIndex;
    auto addPiece = [&](FEMTreeNode *node, int triangle, const Triangle &piece)
    {
        const Real area = static_cast<Real>(std::sqrt(piece.squaredArea()));
        if (area == 0 || std::isnan(area)) return;
        assert(node->nodeData.nodeIndex >= 0);
        std::lock_guard<std::mutex> lock(sampleMutex);
        const size_t index = static_cast<size_t>(node->nodeData.nodeIndex);
        if (index >= sampleIndex.size()) sampleIndex.resize(index + 1, -1);
        if (sampleIndex[index] == -1)
        {
            sampleIndex[index] = static_cast<int>(samples.size());
            samples.push_back({node, {}});
        }
        samples[sampleIndex[index]].data.emplace_back(triangle, piece);
    };

    // Splits a piece of `node`'s cell down to the maximum depth. Each regular-grid cell is its own subtree, so
    // no two threads create children of the same node.
    auto split = [&](FEMTreeNode *node, int triangle, const Triangle &piece, NodeAllocator *nodeAllocator,
                     const NodeInitializer &initializer, auto &self) -> void
    {
        if (node->depth >= maxDepth) return addPiece(node, triangle, piece);
        if (!node->children) node->_initChildren(nodeAllocator, initializer);
        const Real width = static_cast<Real>(std::ldexp(1.0, -static_cast<int>(node->depth)));
        Real center[Dim];
        for (unsigned int a = 0; a < Dim; a++) center[a] = static_cast<Real>(node->offset[a] + 0.5) * width;
        RasterizerInternal::SplitByCentre(
            piece, center, Dim, 0,
            [&](const Triangle &part, unsigned int child)
            { self(node->children + child, triangle, part, nodeAllocator, initializer, self); });
    };

    const unsigned int threads = GeometryInternal::InsertionThreads(nodeAllocators.size());
    std::vector<NodeInitializer> initializers(threads, nodeInitializer);
    ThreadPool::ParallelFor(
        0, cells.size(),
        [&](unsigned int thread, size_t i)
        {
            NodeAllocator *nodeAllocator = nodeAllocators.empty() ? nullptr : nodeAllocators[thread];
            FEMTreeNode *start = cells[i].second;
            for (const std::pair<int, Triangle> &entry : grid[cells[i].first])
            {
                const Triangle &piece = entry.second;
                // The deepest depth at which the three corners share a cell.
                unsigned int common = 0;
                for (unsigned int d = 1; d <= maxDepth; d++)
                {
                    bool shared = true;
                    for (unsigned int a = 0; a < Dim; a++)
                    {
                        const double cell = GeometryInternal::Truncated(piece[0][a], d);
                        if (GeometryInternal::Truncated(piece[1][a], d) != cell ||
                            GeometryInternal::Truncated(piece[2][a], d) != cell)
                            shared = false;
                    }
                    if (!shared) break;
                    common = d;
                }
                FEMTreeNode *node = start;
                if (common > start->depth)
                {
                    const Point<Real, Dim> centroid = (piece[0] + piece[1] + piece[2]) / Real(3);
                    if (FEMTreeNode *found =
                            _FindNode(*start, centroid, static_cast<int>(common), nodeAllocator, initializers[thread]))
                        node = found;
                }
                split(node, entry.first, piece, nodeAllocator, initializers[thread], split);
            }
        },
        threads, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, ThreadPool::CurrentChunkSize);
}

// --- Labelling ---

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::GeometryNodeDesignators
FEMTreeInitializer<Dim, Real>::GetGeometryNodeDesignators(FEMTreeNode *root,
                                                          const std::vector<Point<Real, Dim>> &vertices,
                                                          const std::vector<SimplexIndex<2, int>> &triangles,
                                                          unsigned int regularGridDepth, unsigned int maxDepth,
                                                          const std::vector<NodeAllocator *> &nodeAllocators,
                                                          NodeInitializer nodeInitializer)
{
    _CheckTriangleIndices(vertices.size(), triangles, VELMORA_CALLER);
    std::vector<Point<Real, Dim>> normals(triangles.size());
    ThreadPool::ParallelFor(0, triangles.size(),
                            [&](unsigned int, size_t i)
                            {
                                const Point<Real, Dim> &a = vertices[triangles[i][0]];
                                normals[i] = CrossProduct(vertices[triangles[i][1]] - a, vertices[triangles[i][2]] - a);
                            });
    return _GetGeometryNodeDesignators(root, vertices, triangles, normals, regularGridDepth, maxDepth, nodeAllocators,
                                       std::move(nodeInitializer));
}

template <unsigned int Dim, class Real>
typename FEMTreeInitializer<Dim, Real>::GeometryNodeDesignators
FEMTreeInitializer<Dim, Real>::_GetGeometryNodeDesignators(FEMTreeNode *root,
                                                           const std::vector<Point<Real, Dim>> &vertices,
                                                           const std::vector<SimplexIndex<2, int>> &triangles,
                                                           const std::vector<Point<Real, Dim>> &normals,
                                                           unsigned int regularGridDepth, unsigned int maxDepth,
                                                           const std::vector<NodeAllocator *> &nodeAllocators,
                                                           NodeInitializer nodeInitializer)
{
    using Triangle = Simplex<Real, Dim, 2>;
    using Key = GeometryInternal::FaceKey<Dim>;
    assert(root);
    if (normals.size() != triangles.size())
        VELMORA_THROW("Triangle and normal counts differ: ", triangles.size(), " != ", normals.size());

    _RootScope scope(*root);
    std::vector<GeometryNodeSample> samples;
    Initialize(*root, vertices, triangles, regularGridDepth, maxDepth, samples, nodeAllocators, nodeInitializer);

    int maxIndex = -1;
    root->processNodes([&](const FEMTreeNode *node) { maxIndex = std::max(maxIndex, node->nodeData.nodeIndex); });
    GeometryNodeDesignators designators(static_cast<size_t>(maxIndex + 1));
    // Boundary for a node without a designator, so that it is never a target.
    auto value = [&](const FEMTreeNode *node)
    {
        const GeometryNodeType *v = designators(node);
        return v ? *v : BOUNDARY;
    };

    // The nodes that hold pieces, and all their ancestors, are on the boundary. Several threads store the same
    // byte into shared ancestors.
    ThreadPool::ParallelFor(0, samples.size(),
                            [&](unsigned int, size_t i)
                            {
                                for (const FEMTreeNode *node = samples[i].node; node; node = node->parent())
                                    if (GeometryNodeType *v = designators(node))
                                        __atomic_store_n(reinterpret_cast<unsigned char *>(v),
                                                         static_cast<unsigned char>(BOUNDARY), __ATOMIC_RELAXED);
                            });

    const unsigned int threads = std::max(1u, ThreadPool::ThreadCount);
    std::vector<Key> keys(threads);
    for (Key &key : keys) key.set(static_cast<int>(maxDepth));
    std::vector<std::vector<FEMTreeNode *>> interiorLists(threads), exteriorLists(threads);
    std::vector<std::vector<Triangle>> pieces(threads);
    std::vector<std::vector<Point<Real, Dim>>> pieceNormals(threads);

    // Seeds: across each face of a boundary node that does not lead to another boundary node, the side is
    // judged at the centre of the face from the node's own pieces.
    ThreadPool::ParallelFor(0, samples.size(),
                            [&](unsigned int thread, size_t i)
                            {
                                const FEMTreeNode *node = samples[i].node;
                                Key &key = keys[thread];
                                key.getNeighbors(node);
                                pieces[thread].clear();
                                pieceNormals[thread].clear();
                                for (const std::pair<int, Triangle> &entry : samples[i].data)
                                {
                                    pieces[thread].push_back(entry.second);
                                    pieceNormals[thread].push_back(normals[entry.first]);
                                }
                                const Real width = static_cast<Real>(std::ldexp(1.0, -static_cast<int>(node->depth)));
                                Point<Real, Dim> center;
                                for (unsigned int a = 0; a < Dim; a++)
                                    center[a] = static_cast<Real>(node->offset[a] + 0.5) * width;
                                for (unsigned int a = 0; a < Dim; a++)
                                    for (const int side : {-1, 1})
                                    {
                                        const size_t entry = GeometryInternal::FaceEntry<Dim>(a, side);
                                        const FEMTreeNode *neighbor = key.neighbors[node->depth].data[entry];
                                        if (neighbor && value(neighbor) == BOUNDARY) continue;
                                        Point<Real, Dim> faceCenter = center;
                                        faceCenter[a] += static_cast<Real>(side) * width / 2;
                                        const bool inside =
                                            Triangle::IsInterior(faceCenter, pieces[thread], pieceNormals[thread]);
                                        FEMTreeNode *target = GeometryInternal::FaceTarget<Dim>(key, node, entry);
                                        if (target && value(target) == UNDECIDED)
                                            (inside ? interiorLists : exteriorLists)[thread].push_back(target);
                                    }
                            });

    std::vector<FEMTreeNode *> interiorFront, exteriorFront;
    _MergeGeometryFront(interiorLists, designators, INTERIOR, interiorFront, VELMORA_CALLER);
    _MergeGeometryFront(exteriorLists, designators, EXTERIOR, exteriorFront, VELMORA_CALLER);

    // Flood fill: each side spreads to the undecided face neighbours (or covering coarser nodes) of its front.
    auto spread = [&](const std::vector<FEMTreeNode *> &front, std::vector<std::vector<FEMTreeNode *>> &lists)
    {
        ThreadPool::ParallelFor(0, front.size(),
                                [&](unsigned int thread, size_t i)
                                {
                                    const FEMTreeNode *node = front[i];
                                    keys[thread].getNeighbors(node);
                                    for (unsigned int a = 0; a < Dim; a++)
                                        for (const int side : {-1, 1})
                                        {
                                            FEMTreeNode *target = GeometryInternal::FaceTarget<Dim>(
                                                keys[thread], node, GeometryInternal::FaceEntry<Dim>(a, side));
                                            if (target && value(target) == UNDECIDED) lists[thread].push_back(target);
                                        }
                                });
    };
    while (!interiorFront.empty() || !exteriorFront.empty())
    {
        for (unsigned int t = 0; t < threads; t++) interiorLists[t].clear(), exteriorLists[t].clear();
        spread(interiorFront, interiorLists);
        spread(exteriorFront, exteriorLists);
        bool empty = true;
        for (unsigned int t = 0; t < threads; t++)
            if (!interiorLists[t].empty() || !exteriorLists[t].empty()) empty = false;
        if (empty) break;
        interiorFront.clear();
        exteriorFront.clear();
        _MergeGeometryFront(interiorLists, designators, INTERIOR, interiorFront, VELMORA_CALLER);
        _MergeGeometryFront(exteriorLists, designators, EXTERIOR, exteriorFront, VELMORA_CALLER);
    }

    _MakeGeometryDesignatorsConsistent(root, designators, VELMORA_CALLER);
    _InheritGeometryDesignators(root, designators);
    _CheckGeometryDesignators(root, designators, VELMORA_CALLER);
    return designators;
}

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_MergeGeometryFront(const std::vector<std::vector<FEMTreeNode *>> &lists,
                                                        GeometryNodeDesignators &designators, GeometryNodeType value,
                                                        std::vector<FEMTreeNode *> &front, const char *caller)
{
    for (const std::vector<FEMTreeNode *> &list : lists)
        for (FEMTreeNode *node : list)
        {
            GeometryNodeType *v = designators(node);
            if (!v) continue;
            if (*v == BOUNDARY)
            {
                if (value == INTERIOR) VELMORA_THROW_FOR(caller, "Interior node has geometry");
                VELMORA_THROW_FOR(caller, "Exterior node has geometry");
            }
            if (*v != UNDECIDED) continue;
            *v = value;
            front.push_back(node);
        }
}

namespace GeometryInternal
{
// Visits the subtree, children before their parent.
template <typename Node, typename Function> void PostOrder(const Node *node, const Function &function)
{
    if (node->children)
        for (unsigned int c = 0; c < Node::ChildCount; c++) PostOrder(node->children + c, function);
    function(node);
}
} // namespace GeometryInternal

template <unsigned int Dim, class Real>
size_t FEMTreeInitializer<Dim, Real>::_MakeGeometryDesignatorsConsistent(const FEMTreeNode *root,
                                                                         GeometryNodeDesignators &designators,
                                                                         const char *caller)
{
    size_t adjusted = 0;
    GeometryInternal::PostOrder(root,
                                [&](const FEMTreeNode *node)
                                {
                                    GeometryNodeType *v = designators(node);
                                    if (!node->children || !v) return;
                                    unsigned int interior = 0, exterior = 0, boundary = 0;
                                    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                                        if (const GeometryNodeType *child = designators(node->children + c))
                                        {
                                            interior += *child == INTERIOR;
                                            exterior += *child == EXTERIOR;
                                            boundary += *child == BOUNDARY;
                                        }
                                    const GeometryNodeType old = *v;
                                    // The labels the node may have had without its change being counted.
                                    auto set = [&](GeometryNodeType label, GeometryNodeType alsoFine)
                                    {
                                        if (old != UNDECIDED && old != label && old != alsoFine) adjusted++;
                                        *v = label;
                                    };
                                    if (boundary > 0 || (interior > 0 && exterior > 0))
                                        set(BOUNDARY, BOUNDARY);
                                    else if (interior == FEMTreeNode::ChildCount)
                                        set(INTERIOR, INTERIOR);
                                    else if (exterior == FEMTreeNode::ChildCount)
                                        set(EXTERIOR, EXTERIOR);
                                    else if (interior > 0)
                                        set(BOUNDARY, INTERIOR);
                                    else if (exterior > 0)
                                        set(BOUNDARY, EXTERIOR);
                                });
    if (adjusted > 0) VELMORA_WARN_FOR(caller, "Adjusted designator inconsistencies: ", adjusted);
    return adjusted;
}

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_InheritGeometryDesignators(const FEMTreeNode *root,
                                                                GeometryNodeDesignators &designators)
{
    root->processNodes(
        [&](const FEMTreeNode *node)
        {
            GeometryNodeType *v = designators(node);
            const FEMTreeNode *parentNode = node->parent();
            const GeometryNodeType *parent = parentNode ? designators(parentNode) : nullptr;
            if (v && parent && *v == UNDECIDED) *v = *parent;
        });
}

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::_CheckGeometryDesignators(const FEMTreeNode *root,
                                                              GeometryNodeDesignators &designators, const char *caller)
{
    GeometryInternal::PostOrder(root,
                                [&](const FEMTreeNode *node)
                                {
                                    GeometryNodeType *v = designators(node);
                                    if (!v || *v != UNDECIDED) return;
                                    if (!node->children) VELMORA_THROW_FOR(caller, "Leaf node is unknown");
                                    unsigned int interior = 0, exterior = 0, boundary = 0;
                                    for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
                                    {
                                        const GeometryNodeType *child = designators(node->children + c);
                                        if (!child || *child == UNDECIDED)
                                            VELMORA_THROW_FOR(caller, "Children are unknown");
                                        interior += *child == INTERIOR;
                                        exterior += *child == EXTERIOR;
                                        boundary += *child == BOUNDARY;
                                    }
                                    if (boundary > 0)
                                        *v = BOUNDARY;
                                    else if (interior > 0 && exterior > 0)
                                        VELMORA_THROW_FOR(caller, "Expected boundary between interior/exterior");
                                    else
                                        *v = interior > 0 ? INTERIOR : EXTERIOR;
                                });
}

// --- Pulling from finer nodes ---

template <unsigned int Dim, class Real>
void FEMTreeInitializer<Dim, Real>::PullGeometryNodeDesignatorsFromFiner(const FEMTreeNode *root,
                                                                         GeometryNodeDesignators &designators,
                                                                         unsigned int depth)
{
    auto pull = [&](const FEMTreeNode *node, auto &self) -> void
    {
        GeometryNodeType *v = designators(node);
        if (!v) return;
        if (node->depth < depth && node->children && designators(node->children))
        {
            unsigned int interior = 0, exterior = 0;
            for (unsigned int c = 0; c < FEMTreeNode::ChildCount; c++)
            {
                self(node->children + c, self);
                // A child without a designator counts as neither side.
                if (const GeometryNodeType *child = designators(node->children + c))
                {
                    interior += *child == INTERIOR;
                    exterior += *child == EXTERIOR;
                }
            }
            *v = interior == FEMTreeNode::ChildCount   ? INTERIOR
                 : exterior == FEMTreeNode::ChildCount ? EXTERIOR
                                                       : BOUNDARY;
        }
        else if (*v == UNDECIDED)
            VELMORA_THROW("Should not have unknown nodes");
    };
    pull(root, pull);
}
} // namespace Velmora
