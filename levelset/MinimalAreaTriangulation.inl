// Minimal-area triangulation; included at the end of MinimalAreaTriangulation.h.
#include <cfloat>
#include <cmath>
#include <limits>

namespace Velmora
{
template <typename Real>
Real SquaredTriangleArea(const Point<Real, 3> &p, const Point<Real, 3> &q, const Point<Real, 3> &r)
{
    const Point<Real, 3> a = q - p, b = r - p;
    Real aa = 0, bb = 0, ab = 0;
    for (unsigned int d = 0; d < 3; d++)
    {
        aa += a[d] * a[d];
        bb += b[d] * b[d];
        ab += a[d] * b[d];
    }
    return (aa * bb - ab * ab) / 4;
}

template <typename Real>
MinimalAreaTriangulation<Real>::MinimalAreaTriangulation(const Point<Real, 3> *vertices, size_t n)
    : _vertexCount(n), _polygonPoints(vertices)
{
}

template <typename Real> std::vector<SimplexIndex<2, int>> MinimalAreaTriangulation<Real>::triangulate()
{
    std::vector<SimplexIndex<2, int>> triangles;
    const size_t n = _vertexCount;
    if (n < 3) return triangles;
    if (n == 3)
    {
        triangles.emplace_back(0, 1, 2);
        return triangles;
    }
    const Point<Real, 3> *v = _polygonPoints;
    if (n == 4)
    {
        // Squared areas decide here, not areas; a tie or a NaN keeps the diagonal 0-2.
        const Real a = SquaredTriangleArea(v[0], v[1], v[2]) + SquaredTriangleArea(v[2], v[3], v[0]);
        const Real b = SquaredTriangleArea(v[0], v[1], v[3]) + SquaredTriangleArea(v[3], v[1], v[2]);
        if (a > b)
            triangles.emplace_back(0, 1, 3), triangles.emplace_back(3, 1, 2);
        else
            triangles.emplace_back(0, 1, 2), triangles.emplace_back(2, 3, 0);
        return triangles;
    }
    _areaTable.assign(n * n, Real(-1));
    _splitTable.assign(n * n, -1);
    _subArea(1, 0);
    _collectTriangles(1, static_cast<int>(n), triangles);
    return triangles;
}

template <typename Real> Real MinimalAreaTriangulation<Real>::_subArea(int i, int j)
{
    const int n = static_cast<int>(_vertexCount);
    const size_t e = static_cast<size_t>(i) * _vertexCount + static_cast<size_t>(j);
    if (_splitTable[e] != -1) return _areaTable[e];
    const int J = j >= i ? j : j + n;
    if (J == i || J == i + 1)
    {
        // A side of the polygon: nothing to triangulate. The apex stays -1.
        _areaTable[e] = 0;
        return 0;
    }
    Real best = std::numeric_limits<Real>::max();
    int apex = -1;
    const int jj = J % n;
    for (int k = i + 1; k < J; k++)
    {
        const int kk = k % n;
        Real t = SquaredTriangleArea(_polygonPoints[i], _polygonPoints[kk], _polygonPoints[jj]);
        t = t < 0 ? Real(0) : std::sqrt(t);
        const Real left = _areaTable[static_cast<size_t>(i) * _vertexCount + static_cast<size_t>(kk)];
        if (left >= 0)
        {
            // The left part is known: test it against the best before recursing into the right part.
            t += left;
            if (t > best) continue;
            t += _subArea(kk, jj);
        }
        else
        {
            t += _subArea(kk, jj);
            if (t > best) continue;
            t += _subArea(i, kk);
        }
        // A later apex with an equal total does not replace an earlier one.
        if (best > t) best = t, apex = kk;
    }
    _areaTable[e] = best;
    _splitTable[e] = apex;
    return best;
}

template <typename Real>
void MinimalAreaTriangulation<Real>::_collectTriangles(int i, int j, std::vector<SimplexIndex<2, int>> &triangles) const
{
    const int n = static_cast<int>(_vertexCount);
    while (true)
    {
        if (j < i) j += n;
        if (j == i || j == i + 1) return;
        const int jj = j % n;
        const int m = _splitTable[static_cast<size_t>(i) * _vertexCount + static_cast<size_t>(jj)];
        if (m == -1) return;
        triangles.emplace_back(i, m, jj);
        _collectTriangles(i, m, triangles);
        i = m;
    }
}
} // namespace Velmora
