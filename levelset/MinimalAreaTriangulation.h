// Triangulation of a closed polygon in space that, among all triangulations using only the polygon's own
// vertices, has the smallest total triangle area. Used for the iso-polygons of the extracted surface that
// are cut into triangles. Knows nothing of the tree: its input is the loop of vertex positions, its output
// index triples into that loop.
#pragma once

#include "core/Point.h"
#include "core/Simplex.h"

#include <cstddef>
#include <vector>

namespace Velmora
{
// The square of the area of triangle (p, q, r): with a = q - p and b = r - p, (|a|^2 |b|^2 - (a.b)^2) / 4,
// each dot product summed from 0 in coordinate order. May come out slightly negative through rounding.
template <typename Real>
Real SquaredTriangleArea(const Point<Real, 3> &p, const Point<Real, 3> &q, const Point<Real, 3> &r);

template <typename Real> class MinimalAreaTriangulation
{
  public:
    // Over the n positions of `vertices`, in loop order; the array is not copied and must outlive the
    // object. No table is allocated yet.
    MinimalAreaTriangulation(const Point<Real, 3> *vertices, size_t n);
    MinimalAreaTriangulation(const MinimalAreaTriangulation &) = delete;
    MinimalAreaTriangulation &operator=(const MinimalAreaTriangulation &) = delete;

    // The triangles of the minimal-area triangulation, each (t0, t1, t2) with indices into the vertex
    // array. A triangle gives one triangle and a quadrilateral the split along the diagonal with the
    // smaller sum of squared triangle areas (diagonal 0-2 on a tie). A general polygon gives n - 2
    // triangles in pre-order of its split tree, starting with (1, m, 0); fewer when a sub-polygon finds no
    // best apex (for example with NaN positions), and none for fewer than three vertices.
    std::vector<SimplexIndex<2, int>> triangulate();

  private:
    // n x n: the smallest summed area found for the sub-polygon from vertex i forward to vertex j (j read
    // as j + n when j < i); -1 while not computed.
    std::vector<Real> _areaTable;
    // n x n: the apex k of the best first triangle (i, k, j) of that sub-polygon; -1 while unset.
    std::vector<int> _splitTable;
    size_t _vertexCount;
    const Point<Real, 3> *_polygonPoints;

    // The memoised minimal area of sub-polygon (i, j).
    Real _subArea(int i, int j);
    // Appends the triangles of sub-polygon (i, j) along the recorded apexes.
    void _collectTriangles(int i, int j, std::vector<SimplexIndex<2, int>> &triangles) const;
};
} // namespace Velmora

#include "levelset/MinimalAreaTriangulation.inl"
