/*
 * Builds an octree refined around a quadric and the B-spline coefficients that reproduce that
 * quadric on it, then judges the meshes extracted from them. A quadric steers the refinement
 * first; the coefficients come second, since they are stored by position in the tree's sorted node
 * list. The mesh checks record test failures themselves and also return how many they found, so a
 * caller can assert on zero. Volume and face geometry are plain measurements for comparing runs.
 */
#include "ExtractTestUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace Velmora
{
namespace ExtractTest
{
double Quadric::value(const Point3 &p) const
{
    double v = c;
    for (int k = 0; k < 3; k++) v += (a[k] * p[k] + b[k]) * p[k];
    return v;
}

Point<double, 3> Quadric::gradient(const Point3 &p) const
{
    Point<double, 3> g;
    for (int k = 0; k < 3; k++) g[k] = 2 * a[k] * p[k] + b[k];
    return g;
}

// First-order estimate |f| / |gradient|, exact for a plane only. For a sphere of radius 0.27 it
// gives 0.2025 at 0.54 from the centre (true distance 0.27) and also 0.2025 at 0.135 (true
// distance 0.135), so it is too small outside and too large inside.
double Quadric::distance(const Point3 &p) const
{
    const Point<double, 3> g = gradient(p);
    const double length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    return length > 0 ? std::fabs(value(p)) / length : std::fabs(value(p)) * 1e30;
}

// Expands |p - centre|^2 - radius^2, which is negative inside the sphere and positive outside.
Quadric Sphere(Point3 centre, double radius)
{
    Quadric q;
    q.c = -radius * radius;
    for (int k = 0; k < 3; k++)
    {
        q.a[k] = 1;
        q.b[k] = -2. * centre[k];
        q.c += double(centre[k]) * centre[k];
    }
    return q;
}

// The value is a signed distance only for a unit normal, as nothing is normalized here.
Quadric Plane(Point3 normal, double offset)
{
    Quadric q;
    for (int k = 0; k < 3; k++) q.b[k] = normal[k];
    q.c = -offset;
    return q;
}

std::unique_ptr<Tree> MakeTree(const Quadric &surface, const TreeShape &shape, unsigned int degree)
{
    std::unique_ptr<Tree> tree(new Tree());
    std::mt19937 rng(shape.seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    // Cells within about two of their widths of the surface.
    auto nearSurface = [&](const Node *node)
    {
        int d, off[3];
        tree->_localDepthAndOffset(node, d, off);
        // Nodes above the unit cube's node count as near, before their offset is used.
        if (d < 0) return true;
        const double width = std::ldexp(1., -d);
        Point3 centre;
        for (int k = 0; k < 3; k++) centre[k] = float((off[k] + 0.5) * width);
        return surface.distance(centre) <= 2 * width;
    };
    std::function<void(Node &)> grow = [&](Node &node)
    {
        const int d = tree->_localDepth(&node);
        if (d >= shape.maxDepth) return;
        // The order of these tests shapes the tree: a random number is drawn only when the first
        // two fail, so reordering them shifts the sequence for all later cells. A probability of 0
        // never refines, as the draw is at least 0.
        if (d < shape.fullDepth || nearSurface(&node) || uniform(rng) < shape.probability)
            node._initChildren(tree->_nodeAllocator(0), tree->nodeInitializer);
        if (node.children)
            for (unsigned int c = 0; c < Node::ChildCount; c++) grow(node.children[c]);
    };
    grow(*tree->spaceRoot);

    const int fullDepth = shape.fullDepth;
    auto addDepth = [fullDepth](int d) { return d <= fullDepth; };
    // Descendants must be searched too, because a coarse cell can fail the distance estimate while
    // the surface runs through it. For the sphere at (0.51, 0.49, 0.505) with radius 0.27, the
    // unit cube's centre is 0.015 from the sphere's centre, giving about 0.0727 / 0.03 = 2.42,
    // above the limit of 2.
    std::function<bool(const Node *)> hasData = [&](const Node *node)
    {
        if (nearSurface(node)) return true;
        if (node->children)
            for (unsigned int c = 0; c < Node::ChildCount; c++)
                if (hasData(node->children + c)) return true;
        return false;
    };
    // The degree is a template argument of the finalization, hence the branch; any value other
    // than 1 is treated as 2.
    if (degree == 1)
        tree->finalizeForMultigrid<2, 1>(fullDepth, addDepth, hasData, std::tuple<>(), std::tuple<>());
    else
        tree->finalizeForMultigrid<2, 2>(fullDepth, addDepth, hasData, std::tuple<>(), std::tuple<>());
    return tree;
}

// Each weighted depth contributes its weight times the quadric, so the weights must sum to 1 to
// reproduce it. They should stay within the fully refined depths, as deeper functions exist only
// in parts of the cube.
template <unsigned int K>
DenseNodeData<float, Pack<K, K, K>> Coefficients(const Tree &tree, const Quadric &surface,
                                                 const std::vector<double> &weights)
{
    constexpr unsigned int Degree = FEMSignature<K>::Degree;
    DenseNodeData<float, Pack<K, K, K>> coefficients(static_cast<size_t>(tree.sortedNodes.size()));
    for (size_t i = 0; i < coefficients.size(); i++)
    {
        const Node *node = tree.sortedNodes.treeNodes[i];
        if (!tree._isValidFEMNode(Pack<K, K, K>(), node)) continue;
        int d, off[3];
        tree._localDepthAndOffset(node, d, off);
        if (d < 0 || static_cast<size_t>(d) >= weights.size() || weights[size_t(d)] == 0) continue;
        const double h = std::ldexp(1., -d);
        double value = surface.c;
        for (int k = 0; k < 3; k++)
        {
            // Degree 1: the tent centred at offset * h interpolates. Degree 2: the B-spline centred at
            // (offset + 1/2) h has the coefficients t of p and t^2 - h^2 / 4 of p^2.
            const double t = Degree == 1 ? off[k] * h : (off[k] + 0.5) * h;
            // The axes' terms can be added because the B-splines of the other axes sum to one. For
            // degree 2 at depth 2 with offset 1, h = 0.25 and t = 0.375, so the squared term is
            // 0.140625 - 0.015625 = 0.125.
            value += surface.a[k] * (t * t - (Degree == 2 ? h * h / 4 : 0)) + surface.b[k] * t;
        }
        coefficients[i] = float(weights[size_t(d)] * value);
    }
    return coefficients;
}

// The template body is visible only here, so a further signature needs its own instantiation to
// link.
template DenseNodeData<float, Pack<3, 3, 3>> Coefficients<3>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);
template DenseNodeData<float, Pack<4, 4, 4>> Coefficients<4>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);
template DenseNodeData<float, Pack<5, 5, 5>> Coefficients<5>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);
template DenseNodeData<float, Pack<6, 6, 6>> Coefficients<6>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);
template DenseNodeData<float, Pack<7, 7, 7>> Coefficients<7>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);
template DenseNodeData<float, Pack<8, 8, 8>> Coefficients<8>(const Tree &, const Quadric &,
                                                             const std::vector<double> &);

// The first entry supplies the reference mesh that the other runs are compared with.
std::vector<unsigned int> ThreadCounts() { return {1u, 4u}; }

// --- Mesh checks ---

int ExpectValidIndices(const Mesh &mesh, bool triangles)
{
    int failures = 0;
    std::vector<int> uses(mesh.positions.size(), 0);
    for (size_t f = 0; f < mesh.faces.size(); f++)
    {
        const std::vector<int> &face = mesh.faces[f];
        if (face.size() < 3 || (triangles && face.size() != 3))
        {
            ADD_FAILURE() << "face " << f << " has " << face.size() << " vertices";
            failures++;
        }
        std::set<int> seen;
        for (int v : face)
        {
            if (v < 0 || static_cast<size_t>(v) >= mesh.positions.size())
            {
                ADD_FAILURE() << "face " << f << " names vertex " << v << " of " << mesh.positions.size();
                failures++;
                // Skipping here keeps the bad index out of the use counts.
                continue;
            }
            uses[size_t(v)]++;
            if (!seen.insert(v).second)
            {
                ADD_FAILURE() << "face " << f << " repeats vertex " << v;
                failures++;
            }
        }
    }
    const long unused = std::count(uses.begin(), uses.end(), 0);
    if (unused)
    {
        ADD_FAILURE() << unused << " vertices are used by no face";
        failures++;
    }
    return failures;
}

// Counts directed edges: in a closed, consistently oriented mesh each occurs once and its reverse
// once. Triangles (0, 1, 2) and (2, 1, 3) share 1-2 in opposite directions; flipping one would
// make a direction occur twice.
int ExpectClosedAndOriented(const Mesh &mesh, bool open)
{
    std::map<std::pair<int, int>, int> directed;
    for (const std::vector<int> &face : mesh.faces)
        for (size_t k = 0; k < face.size(); k++) directed[{face[k], face[(k + 1) % face.size()]}]++;
    auto onBoundary = [&](int v)
    {
        const Point3 &p = mesh.positions[size_t(v)];
        // Exact comparison, so a vertex merely close to the cube's side does not excuse an open
        // edge.
        for (int k = 0; k < 3; k++)
            if (p[k] == 0 || p[k] == 1) return true;
        return false;
    };
    int failures = 0;
    for (const auto &[edge, count] : directed)
    {
        const auto reverse = directed.find({edge.second, edge.first});
        const int back = reverse == directed.end() ? 0 : reverse->second;
        if (count == 1 && back == 1) continue;
        if (open && count == 1 && back == 0 && onBoundary(edge.first) && onBoundary(edge.second)) continue;
        // Every failure is counted, but only the first ten are printed.
        if (failures++ < 10)
            ADD_FAILURE() << "edge (" << edge.first << ", " << edge.second << ") occurs " << count
                          << " times, its reverse " << back << " times";
    }
    return failures;
}

// Sums the signed tetrahedra from the origin to each face's triangle fan. The result is
// independent of the origin only for a closed mesh, and is negative when the faces turn inwards.
double SignedVolume(const Mesh &mesh)
{
    double volume = 0;
    for (const std::vector<int> &f : mesh.faces)
        for (size_t k = 1; k + 1 < f.size(); k++)
        {
            const Point3 &a = mesh.positions[size_t(f[0])], &b = mesh.positions[size_t(f[k])],
                         &c = mesh.positions[size_t(f[k + 1])];
            volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                       double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                       double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                      6;
        }
    return volume;
}

std::multiset<std::vector<std::array<float, 3>>> FaceGeometry(const Mesh &mesh)
{
    std::multiset<std::vector<std::array<float, 3>>> faces;
    for (const std::vector<int> &face : mesh.faces)
    {
        std::vector<std::array<float, 3>> corners;
        for (int v : face)
            corners.push_back(
                {mesh.positions[size_t(v)][0], mesh.positions[size_t(v)][1], mesh.positions[size_t(v)][2]});
        // Starting at the smallest corner removes the arbitrary loop start but keeps the
        // direction: (B, C, A) becomes (A, B, C), while the reversed (C, B, A) becomes (A, C, B)
        // and still differs.
        std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
        faces.insert(corners);
    }
    return faces;
}
} // namespace ExtractTest
} // namespace Velmora
