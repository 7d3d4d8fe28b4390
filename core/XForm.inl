// Template bodies of core/XForm.h.
#include <cmath>
#include <limits>

namespace Velmora
{
template <typename Real, unsigned int Dim> XForm<Real, Dim> XForm<Real, Dim>::Identity()
{
    XForm m;
    for (unsigned int d = 0; d < Dim; d++) m(d, d) = Real(1);
    return m;
}

template <typename Real, unsigned int Dim> XForm<Real, Dim> XForm<Real, Dim>::operator*(const XForm &m) const
{
    XForm product;
    for (unsigned int c = 0; c < Dim; c++)
        for (unsigned int r = 0; r < Dim; r++)
            for (unsigned int k = 0; k < Dim; k++) product(c, r) += (*this)(k, r) * m(c, k);
    return product;
}

template <typename Real, unsigned int Dim> Point<Real, Dim> XForm<Real, Dim>::operator*(const Point<Real, Dim> &p) const
{
    Point<Real, Dim> q;
    for (unsigned int r = 0; r < Dim; r++)
    {
        Real value = 0;
        for (unsigned int c = 0; c < Dim; c++) value += (*this)(c, r) * p[c];
        q[r] = value;
    }
    return q;
}

template <typename Real, unsigned int Dim>
template <unsigned int D, typename>
Point<Real, D - 1> XForm<Real, Dim>::operator*(const Point<Real, D - 1> &p) const
{
    Point<Real, D - 1> q;
    for (unsigned int r = 0; r < D - 1; r++)
    {
        Real value = 0;
        for (unsigned int c = 0; c < D - 1; c++) value += (*this)(c, r) * p[c];
        q[r] = value + (*this)(D - 1, r);
    }
    return q;
}

template <typename Real, unsigned int Dim>
template <unsigned int D, typename>
Real XForm<Real, Dim>::minor(unsigned int c, unsigned int r) const
{
    XForm<Real, D - 1> m;
    for (unsigned int cc = 0, c2 = 0; cc < D; cc++)
    {
        if (cc == c) continue;
        for (unsigned int rr = 0, r2 = 0; rr < D; rr++)
        {
            if (rr == r) continue;
            m(c2, r2) = (*this)(cc, rr);
            r2++;
        }
        c2++;
    }
    return m.determinant();
}

namespace _XForm
{
// The matrix with every entry converted to To.
template <typename To, typename From, unsigned int Dim> XForm<To, Dim> Converted(const XForm<From, Dim> &m)
{
    XForm<To, Dim> out;
    for (unsigned int i = 0; i < Dim * Dim; i++) out.coords[i] = static_cast<To>(m.coords[i]);
    return out;
}
} // namespace _XForm

template <typename Real, unsigned int Dim> Real XForm<Real, Dim>::_expandedDeterminant() const
{
    if constexpr (Dim == 1)
        return coords[0];
    else if constexpr (Dim == 2)
        return (*this)(0, 0) * (*this)(1, 1) - (*this)(0, 1) * (*this)(1, 0);
    else
    {
        Real det = 0;
        for (unsigned int c = 0; c < Dim; c++)
        {
            const Real term = (*this)(c, 0) * minor(c, 0);
            det += (c & 1) ? -term : term;
        }
        return det;
    }
}

template <typename Real, unsigned int Dim> XForm<Real, Dim> XForm<Real, Dim>::_cofactorInverse() const
{
    XForm inv;
    const Real det = determinant();
    if constexpr (Dim == 1)
        inv.coords[0] = Real(1) / det;
    else
        for (unsigned int c = 0; c < Dim; c++)
            for (unsigned int r = 0; r < Dim; r++)
            {
                // Element (r, c) of the inverse is the signed minor that deletes column r and row c.
                const Real cofactor = ((r + c) & 1) ? -minor(r, c) : minor(r, c);
                inv(c, r) = cofactor / det;
            }
    return inv;
}

// Products of Dim single-precision entries overflow or underflow for large or small scales (a scale of 1e-20 has
// a 4x4 determinant of 1e-60): where the float expansion leaves the normal float range, float matrices are
// expanded again in double. Within it the float result stands.
template <typename Real, unsigned int Dim> Real XForm<Real, Dim>::determinant() const
{
    const Real det = _expandedDeterminant();
    if constexpr (std::is_same_v<Real, float>)
        if (!std::isfinite(det) || std::fabs(det) < std::numeric_limits<float>::min())
            return static_cast<float>(_XForm::Converted<double>(*this).determinant());
    return det;
}

template <typename Real, unsigned int Dim> XForm<Real, Dim> XForm<Real, Dim>::inverse() const
{
    const XForm inv = _cofactorInverse();
    if constexpr (std::is_same_v<Real, float>)
    {
        bool finite = true;
        for (unsigned int i = 0; i < Dim * Dim; i++) finite = finite && std::isfinite(inv.coords[i]);
        if (!finite) return _XForm::Converted<float>(_XForm::Converted<double>(*this).inverse());
    }
    return inv;
}

template <typename Real, unsigned int Dim> bool XForm<Real, Dim>::operator==(const XForm &m) const
{
    for (unsigned int i = 0; i < Dim * Dim; i++)
        if (coords[i] != m.coords[i]) return false;
    return true;
}
} // namespace Velmora
