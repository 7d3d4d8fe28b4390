// Simplices (segments and triangles) and read-only views of numbered triangle sets: the envelope mesh
// as the rasterizer and the inside/outside test see it.
#pragma once

#include "core/Exceptions.h"
#include "core/Point.h"
#include "core/XForm.h"

#include <cstddef>
#include <ostream>
#include <vector>

namespace Velmora
{
// K + 1 vertices in Dim dimensions; the vertex order fixes the orientation.
template <typename Real, unsigned int Dim, unsigned int K> struct Simplex
{
    Point<Real, Dim> p[K + 1];

    Simplex() = default;
    template <typename... Points, typename = std::enable_if_t<sizeof...(Points) == K + 1>>
    Simplex(const Points &...points) : p{points...}
    {
    }

    Point<Real, Dim> &operator[](unsigned int k) { return p[k]; }
    const Point<Real, Dim> &operator[](unsigned int k) const { return p[k]; }

    // The square of the K-dimensional measure: det(G) / (K!)^2 for the Gram matrix G of the edge vectors
    // from p[0]. Degenerate simplices give 0.
    Real squaredArea() const;

    // Appends the parts on the back side (normal . x - offset <= 0) to `back` and the others to `front`.
    // A simplex that the plane does not cut is appended whole; cut parts keep the vertex order of the
    // simplex they come from.
    void split(Point<Real, Dim> normal, Real offset, std::vector<Simplex> &back, std::vector<Simplex> &front) const;

    // Triangles in 3-D only: whether the line origin + s * direction meets the triangle. On a hit or a
    // miss away from the plane, writes the line parameter `s` (in units of |direction|, negative behind
    // the origin) and the barycentric coordinates of the meeting point. A line parallel to the plane and
    // a degenerate triangle give false. Points on an edge or vertex are hits.
    template <unsigned int D = Dim, unsigned int KK = K, typename = std::enable_if_t<D == 3 && KK == 2>>
    bool intersect(Point<Real, 3> origin, Point<Real, 3> direction, Real &s, Point<Real, 3> &barycentric) const;

    // Triangles in 3-D only: whether `point` lies inside the surface that `simplices` are pieces of,
    // `normals[i]` giving the outward direction of simplices[i] (only its direction matters). The verdict
    // is taken from the piece crossed nearest to the point along the line through the point and the
    // centroid of the largest piece. Pieces of zero area are skipped. Throws when the lists are empty or
    // of different lengths, when every piece is degenerate, or when the point is the centroid.
    template <unsigned int D = Dim, unsigned int KK = K, typename = std::enable_if_t<D == 3 && KK == 2>>
    static bool IsInterior(Point<Real, 3> point, const std::vector<Simplex> &simplices,
                           const std::vector<Point<Real, 3>> &normals);
};

// Writes the vertices in order, each as a point, separated by " , ".
template <typename Real, unsigned int Dim, unsigned int K>
std::ostream &operator<<(std::ostream &stream, const Simplex<Real, Dim, K> &simplex);

// The K + 1 vertex indices of one simplex, in vertex order.
template <unsigned int K, typename Index> struct SimplexIndex
{
    Index idx[K + 1];

    SimplexIndex() : idx{} {}
    template <typename... Indices, typename = std::enable_if_t<sizeof...(Indices) == K + 1>>
    SimplexIndex(Indices... indices) : idx{static_cast<Index>(indices)...}
    {
    }

    Index &operator[](unsigned int k) { return idx[k]; }
    const Index &operator[](unsigned int k) const { return idx[k]; }
};

// A read-only, numbered set of simplices. Nothing is deleted through this interface.
template <typename Real, unsigned int Dim, unsigned int K> struct SimplicialComplex
{
    virtual size_t size() const = 0;
    virtual Simplex<Real, Dim, K> operator[](size_t i) const = 0;

  protected:
    ~SimplicialComplex() = default;
};

// A simplicial complex over a vertex array and an array of index tuples, both owned by the caller and
// left unchanged while the complex is in use.
template <typename Real, unsigned int Dim, unsigned int K, typename Index>
struct IndexedSimplicialComplex : public SimplicialComplex<Real, Dim, K>
{
    IndexedSimplicialComplex(const std::vector<Point<Real, Dim>> &vertices,
                             const std::vector<SimplexIndex<K, Index>> &simplices)
        : _vertices(vertices), _simplices(simplices)
    {
    }

    // The number of index tuples.
    size_t size() const override { return _simplices.size(); }

    // The simplex of the i-th index tuple. Throws when i or one of its vertex indices is out of range.
    Simplex<Real, Dim, K> operator[](size_t i) const override;

  private:
    const std::vector<Point<Real, Dim>> &_vertices;
    const std::vector<SimplexIndex<K, Index>> &_simplices;
};
} // namespace Velmora

#include "core/Simplex.inl"
