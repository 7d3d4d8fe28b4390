// Bodies of the transforming streams; included at the end of TransformedStreams.h.

#include <cmath>

namespace Velmora
{
namespace Reconstructor
{
template <typename Real, unsigned int Dim> XForm<Real, Dim> NormalTransform(const XForm<Real, Dim + 1> &transform)
{
    {
        XForm<Real, Dim> linear;
        for (unsigned int c = 0; c < Dim; c++)
            for (unsigned int r = 0; r < Dim; r++) linear(c, r) = transform(c, r);
        const Real c = static_cast<Real>(std::pow(static_cast<double>(std::fabs(transform.determinant())), 1.0 / 3.0));
        const XForm<Real, Dim> inverse = linear.inverse();
        XForm<Real, Dim> normal;
        bool finite = std::isfinite(c) && c > 0;
        for (unsigned int col = 0; col < Dim; col++)
            for (unsigned int r = 0; r < Dim; r++)
            {
                normal(col, r) = inverse(r, col) * c;
                finite = finite && std::isfinite(normal(col, r));
            }
        if (finite) return normal;
    }
    // In double where single precision fails: the determinant of a scale of 1e-20 (1e-60) and the inverse's
    // entries (1e20) are out of the range of a float product, while the normal matrix itself is a plain
    // rotation.
    XForm<double, Dim + 1> wide;
    for (unsigned int i = 0; i < (Dim + 1) * (Dim + 1); i++) wide.coords[i] = static_cast<double>(transform.coords[i]);
    XForm<double, Dim> linear;
    for (unsigned int c = 0; c < Dim; c++)
        for (unsigned int r = 0; r < Dim; r++) linear(c, r) = wide(c, r);
    const double c = std::cbrt(std::fabs(wide.determinant()));
    const XForm<double, Dim> inverse = linear.inverse();
    XForm<Real, Dim> normal;
    for (unsigned int col = 0; col < Dim; col++)
        for (unsigned int r = 0; r < Dim; r++) normal(col, r) = static_cast<Real>(inverse(r, col) * c);
    return normal;
}

// --- Input adapter ---

template <typename Real, unsigned int Dim, typename... AuxData>
TransformedInputOrientedSampleStream<Real, Dim, AuxData...>::TransformedInputOrientedSampleStream(
    XForm<Real, Dim + 1> xForm, InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &stream)
    : _stream(stream), _xForm(xForm), _normalXForm(NormalTransform<Real, Dim>(xForm))
{
}

template <typename Real, unsigned int Dim, typename... AuxData>
void TransformedInputOrientedSampleStream<Real, Dim, AuxData...>::_transform(Point<Real, Dim> &position,
                                                                             Point<Real, Dim> &normal) const
{
    position = _xForm * position;
    normal = _normalXForm * normal;
}

template <typename Real, unsigned int Dim, typename... AuxData>
bool TransformedInputOrientedSampleStream<Real, Dim, AuxData...>::read(unsigned int thread, Point<Real, Dim> &position,
                                                                       Point<Real, Dim> &normal, AuxData &...data)
{
    if (!_stream.read(thread, position, normal, data...)) return false;
    _transform(position, normal);
    return true;
}

template <typename Real, unsigned int Dim, typename... AuxData>
bool TransformedInputOrientedSampleStream<Real, Dim, AuxData...>::read(Point<Real, Dim> &position,
                                                                       Point<Real, Dim> &normal, AuxData &...data)
{
    if (!_stream.read(position, normal, data...)) return false;
    _transform(position, normal);
    return true;
}

// --- Output adapter ---

template <typename Real, unsigned int Dim, typename... AuxData>
TransformedOutputLevelSetVertexStream<Real, Dim, AuxData...>::TransformedOutputLevelSetVertexStream(
    XForm<Real, Dim + 1> xForm, OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...> &stream)
    : _stream(stream), _xForm(xForm), _gradientXForm(NormalTransform<Real, Dim>(xForm))
{
}

template <typename Real, unsigned int Dim, typename... AuxData>
size_t TransformedOutputLevelSetVertexStream<Real, Dim, AuxData...>::write(unsigned int thread,
                                                                           const Point<Real, Dim> &position,
                                                                           const Point<Real, Dim> &gradient,
                                                                           const Real &density, const AuxData &...data)
{
    return _stream.write(thread, _xForm * position, _gradientXForm * gradient, density, data...);
}

template <typename Real, unsigned int Dim, typename... AuxData>
size_t TransformedOutputLevelSetVertexStream<Real, Dim, AuxData...>::write(const Point<Real, Dim> &position,
                                                                           const Point<Real, Dim> &gradient,
                                                                           const Real &density, const AuxData &...data)
{
    return _stream.write(_xForm * position, _gradientXForm * gradient, density, data...);
}
} // namespace Reconstructor
} // namespace Velmora
