// Template bodies of core/Point.h.
#include <algorithm>

namespace Velmora
{
// --- Fixed dimension ---

// The small operations are inline: the explicit instantiation of the common points must not keep them out of
// the loops that use them.

template <typename Real, unsigned int Dim> inline Point<Real, Dim> &Point<Real, Dim>::operator+=(const Point &p)
{
    for (unsigned int d = 0; d < Dim; d++) coords[d] += p.coords[d];
    return *this;
}

template <typename Real, unsigned int Dim> inline Point<Real, Dim> &Point<Real, Dim>::operator-=(const Point &p)
{
    for (unsigned int d = 0; d < Dim; d++) coords[d] -= p.coords[d];
    return *this;
}

template <typename Real, unsigned int Dim> inline Point<Real, Dim> &Point<Real, Dim>::operator*=(Real s)
{
    for (unsigned int d = 0; d < Dim; d++) coords[d] *= s;
    return *this;
}

template <typename Real, unsigned int Dim> inline Point<Real, Dim> &Point<Real, Dim>::operator/=(Real s)
{
    for (unsigned int d = 0; d < Dim; d++) coords[d] /= s;
    return *this;
}

template <typename Real, unsigned int Dim> inline bool Point<Real, Dim>::operator==(const Point &p) const
{
    for (unsigned int d = 0; d < Dim; d++)
        if (coords[d] != p.coords[d]) return false;
    return true;
}

template <typename Real, unsigned int Dim> inline Real Point<Real, Dim>::Dot(const Point &p, const Point &q)
{
    Real dot = 0;
    for (unsigned int d = 0; d < Dim; d++) dot += p.coords[d] * q.coords[d];
    return dot;
}

template <typename Real, unsigned int Dim> std::ostream &operator<<(std::ostream &stream, const Point<Real, Dim> &p)
{
    stream << "( ";
    for (unsigned int d = 0; d < Dim; d++)
    {
        if (d) stream << " , ";
        stream << p.coords[d];
    }
    return stream << " )";
}

template <typename Real> Point<Real, 3> CrossProduct(const Point<Real, 3> &a, const Point<Real, 3> &b)
{
    return Point<Real, 3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// --- Run-time dimension ---

template <typename Real> Point<Real>::Point(unsigned int dim)
{
    if (dim)
    {
        _coords = new Real[dim]();
        _dim = dim;
    }
}

template <typename Real> Point<Real>::Point(const Point &p)
{
    if (p._dim)
    {
        _coords = new Real[p._dim];
        std::copy(p._coords, p._coords + p._dim, _coords);
        _dim = p._dim;
    }
}

template <typename Real> Point<Real>::Point(Point &&p) noexcept : _coords(p._coords), _dim(p._dim)
{
    p._coords = nullptr;
    p._dim = 0;
}

template <typename Real> Point<Real>::~Point()
{
    delete[] _coords;
    _coords = nullptr;
    _dim = 0;
}

template <typename Real> Point<Real> &Point<Real>::operator=(const Point &p)
{
    if (this == &p) return *this;
    if (_dim && p._dim)
    {
        if (_dim != p._dim) VELMORA_THROW("Dimensions don't match: ", _dim, " != ", p._dim);
        std::copy(p._coords, p._coords + p._dim, _coords);
        return *this;
    }
    // Allocate before releasing, so that a failed allocation leaves the target as it was.
    Real *coords = p._dim ? new Real[p._dim] : nullptr;
    if (p._dim) std::copy(p._coords, p._coords + p._dim, coords);
    delete[] _coords;
    _coords = coords;
    _dim = p._dim;
    return *this;
}

template <typename Real> Point<Real> &Point<Real>::operator=(Point &&p)
{
    if (this == &p) return *this;
    if (_dim && p._dim && _dim != p._dim) VELMORA_THROW("Dimensions don't match: ", _dim, " != ", p._dim);
    delete[] _coords;
    _coords = p._coords;
    _dim = p._dim;
    p._coords = nullptr;
    p._dim = 0;
    return *this;
}

template <typename Real> Point<Real> &Point<Real>::operator+=(const Point &p)
{
    if (!_dim) return *this = p;
    if (_dim != p._dim) VELMORA_THROW("Dimensions don't match: ", _dim, " != ", p._dim);
    for (unsigned int d = 0; d < _dim; d++) _coords[d] += p._coords[d];
    return *this;
}

template <typename Real> Point<Real> &Point<Real>::operator-=(const Point &p)
{
    if (!_dim) return *this = -p;
    if (_dim != p._dim) VELMORA_THROW("Dimensions don't match: ", _dim, " != ", p._dim);
    for (unsigned int d = 0; d < _dim; d++) _coords[d] -= p._coords[d];
    return *this;
}

template <typename Real> Point<Real> &Point<Real>::operator*=(Real s)
{
    for (unsigned int d = 0; d < _dim; d++) _coords[d] *= s;
    return *this;
}

template <typename Real> Point<Real> &Point<Real>::operator/=(Real s)
{
    for (unsigned int d = 0; d < _dim; d++) _coords[d] /= s;
    return *this;
}
} // namespace Velmora
