// Points: `Point<Real,Dim>` holds Dim coordinates by value; `Point<Real>` holds a run-time number of
// coordinates in an owned array (the extra per-sample values that flow from the input to the mesh).
#pragma once

#include "core/Exceptions.h"

#include <cmath>
#include <cstddef>
#include <ostream>
#include <type_traits>

namespace Velmora
{
// Point<Real, Dim> is a fixed-dimension point; Point<Real> (no dimension) has a run-time dimension.
template <typename Real, unsigned int... Dim> struct Point;

// --- Fixed dimension ---

template <typename Real, unsigned int Dim> struct Point<Real, Dim>
{
    static_assert(Dim > 0, "A fixed-dimension point needs at least one coordinate");
    static constexpr unsigned int Dimension = Dim;

    Real coords[Dim];

    // All coordinates 0.
    Point() : coords{} {}

    // One value per coordinate, in order.
    template <typename... Reals, typename = std::enable_if_t<sizeof...(Reals) == Dim && (Dim > 1)>>
    Point(Reals... values) : coords{static_cast<Real>(values)...}
    {
    }

    // A point of another real type, converted coordinate by coordinate.
    template <typename OtherReal, typename = std::enable_if_t<!std::is_same<OtherReal, Real>::value>>
    explicit Point(const Point<OtherReal, Dim> &p)
    {
        for (unsigned int d = 0; d < Dim; d++) coords[d] = static_cast<Real>(p.coords[d]);
    }

    Real &operator[](unsigned int d) { return coords[d]; }
    const Real &operator[](unsigned int d) const { return coords[d]; }

    Point &operator+=(const Point &p);
    Point &operator-=(const Point &p);
    Point &operator*=(Real s);
    Point &operator/=(Real s);
    Point operator+(const Point &p) const { return Point(*this) += p; }
    Point operator-(const Point &p) const { return Point(*this) -= p; }
    Point operator*(Real s) const { return Point(*this) *= s; }
    Point operator/(Real s) const { return Point(*this) /= s; }
    Point operator-() const { return Point(*this) *= Real(-1); }

    bool operator==(const Point &p) const;
    bool operator!=(const Point &p) const { return !(*this == p); }

    // Sum of the coordinate products, added in coordinate order.
    static Real Dot(const Point &p, const Point &q);
    static Real SquareNorm(const Point &p) { return Dot(p, p); }
    static Real Length(const Point &p) { return static_cast<Real>(std::sqrt(SquareNorm(p))); }
};

template <typename Real, unsigned int Dim> Point<Real, Dim> operator*(Real s, const Point<Real, Dim> &p)
{
    return p * s;
}

// Writes "( x , y , z )" with the stream's current float formatting.
template <typename Real, unsigned int Dim> std::ostream &operator<<(std::ostream &stream, const Point<Real, Dim> &p);

// The cross product a x b of two 3-D vectors.
template <typename Real> Point<Real, 3> CrossProduct(const Point<Real, 3> &a, const Point<Real, 3> &b);

// --- Run-time dimension ---

// Owns its coordinate array exclusively. A default point is empty (dimension 0, no array) and takes its
// dimension from the first point assigned or added to it. Two non-empty points of different dimensions
// never mix: assignment and arithmetic between them throw and leave the target unchanged.
template <typename Real> struct Point<Real>
{
    Point() = default;

    // A point of `dim` zero coordinates (empty when dim is 0).
    explicit Point(unsigned int dim);

    Point(const Point &p);
    Point(Point &&p) noexcept;
    ~Point();

    // Copies into the existing array when both points are non-empty (their dimensions must match);
    // otherwise the target takes the source's dimension (an empty source empties the target).
    Point &operator=(const Point &p);
    // The same rules; the target takes over the source's array and the source is left empty.
    Point &operator=(Point &&p);

    // Component-wise; an empty target becomes a copy of `p`. A non-empty target needs p's dimension
    // (an empty `p` is a mismatch).
    Point &operator+=(const Point &p);
    Point &operator-=(const Point &p);
    Point &operator*=(Real s);
    Point &operator/=(Real s);
    Point operator+(const Point &p) const { return Point(*this) += p; }
    Point operator-(const Point &p) const { return Point(*this) -= p; }
    Point operator*(Real s) const { return Point(*this) *= s; }
    Point operator/(Real s) const { return Point(*this) /= s; }
    Point operator-() const { return Point(*this) *= Real(-1); }

    unsigned int dim() const { return _dim; }
    Real &operator[](unsigned int d) { return _coords[d]; }
    const Real &operator[](unsigned int d) const { return _coords[d]; }
    // The coordinate array, null when empty.
    Real *data() { return _coords; }
    const Real *data() const { return _coords; }

  private:
    Real *_coords = nullptr;
    unsigned int _dim = 0;
};

template <typename Real> Point<Real> operator*(Real s, const Point<Real> &p) { return p * s; }
} // namespace Velmora

#include "core/Point.inl"
