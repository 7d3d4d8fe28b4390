// Square matrices stored column by column: the 4x4 affine transforms between input coordinates and the
// unit cube, the 3x3 normal matrices, and the 2x2 Gram matrices of triangle edges.
#pragma once

#include "core/Point.h"

#include <type_traits>

namespace Velmora
{
template <typename Real, unsigned int Dim> struct XForm
{
    static_assert(Dim > 0, "A matrix needs at least one row");

    // Element (row r, column c) is coords[c * Dim + r]; for a 4x4 transform coords[12..14] is the
    // translation.
    Real coords[Dim * Dim];

    // All zeros.
    XForm() : coords{} {}

    static XForm Identity();

    // Element of column c and row r.
    Real &operator()(unsigned int c, unsigned int r) { return coords[c * Dim + r]; }
    const Real &operator()(unsigned int c, unsigned int r) const { return coords[c * Dim + r]; }

    // The matrix product this * m: applied to a point it applies m first, then this.
    XForm operator*(const XForm &m) const;

    // This applied to the column vector p.
    Point<Real, Dim> operator*(const Point<Real, Dim> &p) const;
    // This applied to the point (p, 1), keeping the first Dim - 1 rows (no division): the affine map of
    // a 4x4 transform on a 3-D point.
    template <unsigned int D = Dim, typename = std::enable_if_t<(D > 1)>>
    Point<Real, D - 1> operator*(const Point<Real, D - 1> &p) const;

    // Determinant of the (Dim-1)x(Dim-1) matrix left when column c and row r are deleted.
    template <unsigned int D = Dim, typename = std::enable_if_t<(D > 1)>>
    Real minor(unsigned int c, unsigned int r) const;

    // Cofactor expansion along row 0, columns in increasing order. A float matrix whose expansion leaves the
    // normal float range (not finite, or below the smallest normal float) is expanded again in double and
    // rounded once.
    Real determinant() const;

    // The adjugate divided by the determinant. For a float matrix whose float inverse has an entry that is not
    // finite, the inverse is computed in double and rounded once, so that transforms of very large or very
    // small scale invert. A singular matrix gives infinite or not-a-number entries; nothing is tested.
    XForm inverse() const;

    bool operator==(const XForm &m) const;
    bool operator!=(const XForm &m) const { return !(*this == m); }

  private:
    Real _expandedDeterminant() const;
    XForm _cofactorInverse() const;
};
} // namespace Velmora

#include "core/XForm.inl"
