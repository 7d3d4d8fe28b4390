// Helpers shared by the passes of the level-set extractor; included at the end of FEMTree.LevelSet.3D.h.
#include <algorithm>
#include <cassert>
#include <chrono>

namespace Velmora
{
namespace FEMTreeLevelSet
{
template <unsigned int Degree, class Real>
bool _hasInteriorSupport(const FEMTree<3, Real> &tree, const FEMTreeNode<3> *node)
{
    static_assert(Degree == 1 || Degree == 2, "interior support is defined for degrees 1 and 2");
    if (!node) return false;
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    if (d < 0) return false;
    const int last = (1 << d) - static_cast<int>(Degree);
    for (int a = 0; a < 3; a++)
        if (off[a] < 1 || off[a] > last) return false;
    return true;
}

inline double _Time()
{
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return static_cast<double>(milliseconds / 1000) + static_cast<double>(milliseconds % 1000) / 1000.;
}
} // namespace FEMTreeLevelSet

template <bool HasData, typename Real, typename Data>
bool _LevelSetExtractor<HasData, Real, 3, Data>::_IsValidSpaceNode(const TreeNode *node)
{
    return IsValidSpaceNode(node);
}

template <bool HasData, typename Real, typename Data>
std::pair<size_t, size_t> _LevelSetExtractor<HasData, Real, 3, Data>::_SlabRange(const Tree &tree, int depth, int slab)
{
    // The slab index is clamped to the depth, so a slab outside it gives an empty range.
    return {static_cast<size_t>(tree._sNodesBegin(depth, slab)), static_cast<size_t>(tree._sNodesEnd(depth, slab))};
}

template <bool HasData, typename Real, typename Data>
int _LevelSetExtractor<HasData, Real, 3, Data>::_WriteVertex(unsigned int thread, VertexStream &vertexStream,
                                                             const Vertex &vertex)
{
    if constexpr (HasData)
        return static_cast<int>(
            vertexStream.write(thread, vertex.position, vertex.gradient, vertex.density, vertex.data));
    else
        return static_cast<int>(vertexStream.write(thread, vertex.position, vertex.gradient, vertex.density));
}

template <bool HasData, typename Real, typename Data>
void _LevelSetExtractor<HasData, Real, 3, Data>::_CellGeometry(const Tree &tree, const TreeNode *node, Real &width,
                                                               Real start[3])
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    // 2^-d in double, rounded once; a node above the unit cube (d < 0) has offsets -1.
    width = static_cast<Real>(std::ldexp(1.0, -d));
    for (int a = 0; a < 3; a++) start[a] = static_cast<Real>(off[a]) * width;
}

template <bool HasData, typename Real, typename Data>
const typename _LevelSetExtractor<HasData, Real, 3, Data>::TreeNode *
_LevelSetExtractor<HasData, Real, 3, Data>::_WindowEntry(const typename NeighborKey::NeighborType &parentWindow,
                                                         const TreeNode *node, unsigned int entry)
{
    return LevelSetExtraction::ChildWindowEntry(parentWindow, node->childNumber(), entry);
}

template <bool HasData, typename Real, typename Data>
bool _LevelSetExtractor<HasData, Real, 3, Data>::_IsEdgeNeededCoarser(
    const typename NeighborKey::NeighborType &parentWindow, const TreeNode *node, unsigned int cubeEdge)
{
    using Cube = HyperCube::Cube<3>;
    const unsigned int self = Cube::IncidentCubeCells<1>[cubeEdge][Cube::SelfIncidentCube<1>[cubeEdge]];
    for (unsigned int c = 0; c < 4; c++)
    {
        const unsigned int w = Cube::IncidentCubeCells<1>[cubeEdge][c];
        if (w != self && !_IsValidSpaceNode(_WindowEntry(parentWindow, node, w))) return true;
    }
    return false;
}

template <bool HasData, typename Real, typename Data>
bool _LevelSetExtractor<HasData, Real, 3, Data>::_IsEdgeNeededCoarser(const typename NeighborKey::NeighborType &window,
                                                                      unsigned int cubeEdge)
{
    using Cube = HyperCube::Cube<3>;
    const unsigned int self = Cube::IncidentCubeCells<1>[cubeEdge][Cube::SelfIncidentCube<1>[cubeEdge]];
    for (unsigned int c = 0; c < 4; c++)
    {
        const unsigned int w = Cube::IncidentCubeCells<1>[cubeEdge][c];
        if (w != self && !_IsValidSpaceNode(window[w])) return true;
    }
    return false;
}
} // namespace Velmora
