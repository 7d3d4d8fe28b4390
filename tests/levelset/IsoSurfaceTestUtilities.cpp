/*
 * Builds small adaptive octrees, supplies analytic functions to sample at their cell corners, and
 * checks the mesh extracted from them. A tree is refined first, graded if neighbouring depths must
 * match, and finished last, because finishing derives the sorted node list and the maximum depth
 * from the nodes present at that moment. Each function pairs a value with its gradient, so both
 * can be evaluated at the same corner position. The mesh checks read faces as closed loops of
 * vertex indices.
 */
#include "IsoSurfaceTestUtilities.h"

#include <algorithm>
#include <set>

namespace Velmora
{
namespace IsoSurfaceTest
{
// Existing children are kept and descended into, so a partly refined tree can be deepened further.
void RefineTo(Tree &tree, Node &node, int depth)
{
    if (tree._localDepth(&node) >= depth) return;
    if (!node.children) node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    for (unsigned int c = 0; c < 8; c++) RefineTo(tree, node.children[c], depth);
}

// The predicate is asked about leaves only; a node that already has children is descended into
// whatever the predicate would say of it.
void RefineWhere(Tree &tree, Node &node, int depth, const std::function<bool(const Node *)> &refine)
{
    if (tree._localDepth(&node) >= depth) return;
    if (!node.children && refine(&node)) node._initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    if (node.children)
        for (unsigned int c = 0; c < 8; c++) RefineWhere(tree, node.children[c], depth, refine);
}

// Each pass splits the leaves that stand where a neighbour is missing, and passes repeat because
// the new parents need neighbours too. A split leaf is coarser than the node that asked for it, so
// the tree's maximum depth does not grow and the loop ends.
void Grade(Tree &tree)
{
    while (true)
    {
        std::map<std::array<int, 4>, Node *> nodes;
        tree.spaceRoot->processNodes(
            [&](Node *node)
            {
                int d, off[3];
                tree._localDepthAndOffset(node, d, off);
                nodes[{d, off[0], off[1], off[2]}] = node;
            });
        // A set, since several nodes can miss neighbours under the same leaf, which must be split
        // once.
        std::set<Node *> refine;
        for (const auto &entry : nodes)
        {
            if (!entry.second->children) continue;
            const int d = entry.first[0];
            for (int dx = -1; dx <= 1; dx++)
                for (int dy = -1; dy <= 1; dy++)
                    for (int dz = -1; dz <= 1; dz++)
                    {
                        const int o[3] = {entry.first[1] + dx, entry.first[2] + dy, entry.first[3] + dz};
                        if (std::min({o[0], o[1], o[2]}) < 0 || std::max({o[0], o[1], o[2]}) >= (1 << d)) continue;
                        if (nodes.count({d, o[0], o[1], o[2]})) continue;
                        // The leaf that covers the missing neighbour.
                        for (int k = 1; k <= d; k++)
                        {
                            // Halving the offsets climbs to the parent cell: (5, 2, 0) at depth 3
                            // becomes (2, 1, 0) at depth 2, then (1, 0, 0) at depth 1. The first
                            // hit is the deepest existing cell there, hence a leaf.
                            const auto found = nodes.find({d - k, o[0] >> k, o[1] >> k, o[2] >> k});
                            if (found != nodes.end())
                            {
                                refine.insert(found->second);
                                break;
                            }
                        }
                    }
        }
        if (refine.empty()) return;
        for (Node *node : refine) node->_initChildren(tree._nodeAllocator(0), tree.nodeInitializer);
    }
}

void Finish(Tree &tree)
{
    std::vector<int> map;
    tree.sortedNodes.set(tree.root, map);
    // The root's depth count includes the levels above the unit cube, which the offset takes off
    // to give a local depth.
    tree.maxDepth = tree.root.maxDepth() - tree.depthOffset;
    tree._setSpaceValidityFlags();
}

Point<float, 3> CornerPosition(const Tree &tree, const Node *node, unsigned int c)
{
    int d, off[3];
    tree._localDepthAndOffset(node, d, off);
    const double width = std::ldexp(1.0, -d);
    Point<float, 3> p;
    // Bit a of c selects the upper side along axis a: corner 3 of the depth 1 cell at the origin
    // is (0.5, 0.5, 0). Cells of different depths that share a corner get the same position.
    for (int a = 0; a < 3; a++) p[a] = static_cast<float>((off[a] + ((c >> a) & 1)) * width);
    return p;
}

Function Sphere(Point<float, 3> centre, float radius)
{
    return {[=](const Point<float, 3> &p)
            {
                const Point<float, 3> q = p - centre;
                return Point<float, 3>::SquareNorm(q) - radius * radius;
            },
            [=](const Point<float, 3> &p) { return (p - centre) * 2.f; }};
}

Function TwoSpheres(Point<float, 3> c0, float r0, Point<float, 3> c1, float r1)
{
    const Function a = Sphere(c0, r0), b = Sphere(c1, r1);
    // The minimum is negative inside either sphere, giving their union; on a tie the gradient is
    // that of the second.
    return {[=](const Point<float, 3> &p) { return std::min(a.value(p), b.value(p)); },
            [=](const Point<float, 3> &p) { return a.value(p) < b.value(p) ? a.gradient(p) : b.gradient(p); }};
}

Function Torus(Point<float, 3> centre, float R, float r)
{
    return {[=](const Point<float, 3> &p)
            {
                const Point<float, 3> q = p - centre;
                const float ring = std::sqrt(q[0] * q[0] + q[1] * q[1]) - R;
                return ring * ring + q[2] * q[2] - r * r;
            },
            [=](const Point<float, 3> &p)
            {
                const Point<float, 3> q = p - centre;
                const float rho = std::sqrt(q[0] * q[0] + q[1] * q[1]);
                const float ring = rho - R;
                // The chain rule gives 2 * ring * q / rho in the plane. On the axis rho is 0, so
                // the factor is set to 0 to avoid the division.
                const float s = rho > 0 ? 2 * ring / rho : 0.f;
                return Point<float, 3>(s * q[0], s * q[1], 2 * q[2]);
            }};
}

int ExpectClosedAndOriented(const std::vector<std::tuple<std::vector<int>>> &faces)
{
    std::map<std::pair<int, int>, int> directed;
    for (const auto &face : faces)
    {
        const std::vector<int> &f = std::get<0>(face);
        // The modulo closes the loop: face 0, 1, 2 gives 0 -> 1, 1 -> 2 and 2 -> 0.
        for (size_t k = 0; k < f.size(); k++) directed[{f[k], f[(k + 1) % f.size()]}]++;
    }
    int failures = 0;
    for (const auto &entry : directed)
    {
        const auto reverse = directed.find({entry.first.second, entry.first.first});
        const int back = reverse == directed.end() ? 0 : reverse->second;
        if (entry.second != 1 || back != 1)
        {
            // Messages stop after five, but the count goes on.
            if (failures++ < 5)
                ADD_FAILURE() << "edge " << entry.first.first << " -> " << entry.first.second << " met " << entry.second
                              << " times, its reverse " << back << " times";
        }
    }
    return failures;
}

// Sums the signed tetrahedra between the origin and each fan triangle, a determinant over 6:
// (1,0,0), (0,1,0), (0,0,1) adds 1/6. Reversing every face flips the sign, and the sum is
// independent of the origin only for a closed mesh.
double SignedVolume(const std::vector<Point<float, 3>> &positions,
                    const std::vector<std::tuple<std::vector<int>>> &faces)
{
    double volume = 0;
    for (const auto &face : faces)
    {
        const std::vector<int> &f = std::get<0>(face);
        // Written as k + 1 < size so that an empty face cannot wrap the unsigned size; fewer than
        // three vertices add nothing.
        for (size_t k = 1; k + 1 < f.size(); k++)
        {
            const Point<float, 3> &a = positions[f[0]], &b = positions[f[k]], &c = positions[f[k + 1]];
            volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                       double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                       double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                      6;
        }
    }
    return volume;
}
} // namespace IsoSurfaceTest
} // namespace Velmora
