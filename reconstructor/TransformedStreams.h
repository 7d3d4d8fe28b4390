// Stream adapters that apply an affine transform to the records passing through them, so that the code on
// either side works in its own coordinates: positions are transformed as points, normals and gradients as
// normal vectors, and everything else in a record passes through untouched.
//
// For a transform M with linear part A, normals and gradients are multiplied by N = c (A^-1)^T with
// c = cbrt(|det M|): a rotation combined with a uniform scale keeps their length, only non-uniform scalings and
// shears change it, and nothing is renormalised. A mirror (det < 0) mirrors them like the positions.
//
// The adapters hold no mutable state and take no lock of their own: the forms with a thread number forward to
// the wrapped stream's forms with a thread number, so an adapter serves as many threads as the wrapped stream.
// The wrapped stream is not owned and must outlive the adapter.
#pragma once

#include "core/DataStream.h"
#include "core/Point.h"
#include "core/XForm.h"

#include <cstddef>

namespace Velmora
{
namespace Reconstructor
{
// The normal matrix c (A^-1)^T of a (Dim+1)x(Dim+1) affine transform, c = cbrt(|det|), computed in double and
// rounded to Real once, so that transforms of very large or very small scale keep unit normals unit. A
// singular transform gives non-finite entries.
template <typename Real, unsigned int Dim> XForm<Real, Dim> NormalTransform(const XForm<Real, Dim + 1> &transform);

// Oriented samples (position, normal[, extra data]) read from the wrapped stream and returned transformed.
template <typename Real, unsigned int Dim, typename... AuxData>
struct TransformedInputOrientedSampleStream : public InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...>
{
    TransformedInputOrientedSampleStream(XForm<Real, Dim + 1> xForm,
                                         InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &stream);

    // Resets the wrapped stream.
    void reset() override { _stream.reset(); }
    // The wrapped stream's read with the same thread number, transformed; false at the end of the stream, with
    // the arguments as the wrapped read left them.
    bool read(unsigned int thread, Point<Real, Dim> &position, Point<Real, Dim> &normal, AuxData &...data) override;
    // The same through the wrapped stream's plain read.
    bool read(Point<Real, Dim> &position, Point<Real, Dim> &normal, AuxData &...data) override;

  private:
    InputDataStream<Point<Real, Dim>, Point<Real, Dim>, AuxData...> &_stream;
    XForm<Real, Dim + 1> _xForm;
    XForm<Real, Dim> _normalXForm;

    void _transform(Point<Real, Dim> &position, Point<Real, Dim> &normal) const;
};

// Iso-surface vertices (position, gradient, density[, extra data]) written transformed to the wrapped stream;
// the caller's records are not modified.
template <typename Real, unsigned int Dim, typename... AuxData>
struct TransformedOutputLevelSetVertexStream
    : public OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...>
{
    TransformedOutputLevelSetVertexStream(
        XForm<Real, Dim + 1> xForm, OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...> &stream);

    // The wrapped stream's size.
    size_t size() const override { return _stream.size(); }
    // The wrapped stream's write with the same thread number, of the transformed vertex; returns its index.
    size_t write(unsigned int thread, const Point<Real, Dim> &position, const Point<Real, Dim> &gradient,
                 const Real &density, const AuxData &...data) override;
    // The same through the wrapped stream's plain write.
    size_t write(const Point<Real, Dim> &position, const Point<Real, Dim> &gradient, const Real &density,
                 const AuxData &...data) override;

  private:
    OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, AuxData...> &_stream;
    XForm<Real, Dim + 1> _xForm;
    XForm<Real, Dim> _gradientXForm;
};

extern template struct TransformedInputOrientedSampleStream<float, 3>;
extern template struct TransformedInputOrientedSampleStream<float, 3, Point<float, 3>>;
extern template struct TransformedInputOrientedSampleStream<float, 3, Point<float>>;
extern template struct TransformedOutputLevelSetVertexStream<float, 3>;
extern template struct TransformedOutputLevelSetVertexStream<float, 3, Point<float, 3>>;
extern template struct TransformedOutputLevelSetVertexStream<float, 3, Point<float>>;
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/TransformedStreams.inl"
