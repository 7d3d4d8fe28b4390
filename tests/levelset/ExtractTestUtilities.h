// Fixtures of the extraction tests: finalized trees refined around a known surface, solutions whose function is a
// given quadric (sum of per-axis quadratics) reproduced by the B-splines of chosen depths, record streams in
// memory, pool settings for a scope, and the mesh checks.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "levelset/FEMTree.LevelSet.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/RecordStreams.h"
#include "tree/FEMTree.h"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace Velmora
{
namespace ExtractTest
{
using Tree = FEMTree<3, float>;
using Node = Tree::FEMTreeNode;
using Point3 = Point<float, 3>;
using ParameterPack::Pack;
using Plain = _LevelSetExtractor<false, float, 3, unsigned char>;
using Extra = DirectSum<float, Point<float>>;
using Colour = DirectSum<float, Point<float, 3>>;
using ExtraExtractor = _LevelSetExtractor<true, float, 3, Extra>;
using ColourExtractor = _LevelSetExtractor<true, float, 3, Colour>;

// f(p) = sum over the axes of (a p^2 + b p), plus c.
struct Quadric
{
    double a[3] = {0, 0, 0}, b[3] = {0, 0, 0}, c = 0;

    double value(const Point3 &p) const;
    Point<double, 3> gradient(const Point3 &p) const;
    // |f| / |grad f| at p: about the distance to the zero set near it.
    double distance(const Point3 &p) const;
};
// |p - centre|^2 - radius^2: negative inside.
Quadric Sphere(Point3 centre, double radius);
// n . p - offset.
Quadric Plane(Point3 normal, double offset);

// How a test tree is grown: complete to `fullDepth`; below it, cells near the surface down to `maxDepth`, and
// other cells at random with `probability` (their children become ghosts in the finalization unless near the
// surface).
struct TreeShape
{
    std::string name;
    int fullDepth;
    int maxDepth;
    double probability;
    unsigned int seed;
};

// A tree finalized for multigrid for B-spline degree `degree`, grown by `shape` around the zero set of `surface`.
std::unique_ptr<Tree> MakeTree(const Quadric &surface, const TreeShape &shape, unsigned int degree);

// The coefficients of signature K whose function is `weights[d]` times the quadric's B-spline reproduction at each
// depth d with a non-zero weight (zero elsewhere). Degree 2 reproduces a quadric exactly; degree 1 interpolates it
// at the grid points. With the weights summing to 1, the function is the quadric (interpolant) wherever the
// boundary folding of the signature does not reach.
template <unsigned int K>
DenseNodeData<float, Pack<K, K, K>> Coefficients(const Tree &tree, const Quadric &surface,
                                                 const std::vector<double> &weights);

using TestSupport::MemoryStream;
using PlainVertices = MemoryStream<Point3, Point3, float>;
using ColourVertices = MemoryStream<Point3, Point3, float, Colour>;
using ExtraVertices = MemoryStream<Point3, Point3, float, Extra>;
using Polygons = MemoryStream<std::vector<int>>;

// Sets the pool's thread count and back end for the scope (fewer than 2 threads runs serially), dynamic schedule,
// chunks of 4.
struct PoolScope : public TestSupport::PoolSettings
{
    explicit PoolScope(unsigned int threads)
        : TestSupport::PoolSettings(threads, TestSupport::BackEndFor(threads), ThreadPool::DYNAMIC, 4)
    {
    }
};
// 1 and 4.
std::vector<unsigned int> ThreadCounts();

// --- Mesh checks ---

struct Mesh
{
    std::vector<Point3> positions;
    std::vector<std::vector<int>> faces;
};
template <typename... Data>
Mesh MeshOf(const MemoryStream<Point3, Point3, float, Data...> &vertices, const Polygons &polygons)
{
    Mesh mesh;
    for (const auto &v : vertices.records) mesh.positions.push_back(std::get<0>(v));
    for (const auto &p : polygons.records) mesh.faces.push_back(std::get<0>(p));
    return mesh;
}

// Failures reported (as test failures) for: an index outside the vertex range, a face of fewer than three or
// (with `triangles`) other than three vertices, a vertex repeated in a face, a vertex no face uses.
int ExpectValidIndices(const Mesh &mesh, bool triangles);
// Every directed edge of the faces occurs once and its reverse once: closed and consistently oriented. With
// `open`, an edge may occur once without its reverse when both its ends lie on the boundary of the unit cube.
int ExpectClosedAndOriented(const Mesh &mesh, bool open = false);
// The signed volume enclosed by the faces (fanned from their first vertex).
double SignedVolume(const Mesh &mesh);
// The faces as cycles of their corner positions, each rotated to start at its smallest corner, so that the
// meshes of two runs compare whatever the order of their vertices.
std::multiset<std::vector<std::array<float, 3>>> FaceGeometry(const Mesh &mesh);
} // namespace ExtractTest
} // namespace Velmora
