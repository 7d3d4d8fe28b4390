// Conversions of an extracted vertex (position, gradient, density and, for runs with per-point data, the
// data) into the output record that the mesh output buffers and writes, and the unwrapping of the data
// from the one-component record in which the extraction carries it. Kept values are copied unchanged; a
// values point of run-time dimension starts empty and takes the dimension of the vertex's data by
// assignment. Any number of calls may run in parallel.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"

#include <tuple>

namespace Velmora
{
namespace WriteMesh
{
// The output record Vertex built from an extracted vertex; one specialisation per record kind. Three
// families by the run's per-point data: further values (`Point<float>`), colours (`Point<float, 3>`), none.
template <typename Vertex>
Vertex vertexConverter(const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
                       const Point<float> &data);
template <typename Vertex>
Vertex vertexConverter(const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
                       const Point<float, 3> &color);
template <typename Vertex>
Vertex vertexConverter(const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density);

// --- Further values ---

// Position and values.
template <>
inline DirectSum<float, Point<float, 3>, Point<float>> vertexConverter<DirectSum<float, Point<float, 3>, Point<float>>>(
    const Point<float, 3> &position, const Point<float, 3> &, const float &, const Point<float> &data)
{
    DirectSum<float, Point<float, 3>, Point<float>> vertex;
    vertex.get<0>() = position;
    vertex.get<1>() = data;
    return vertex;
}

// Position, gradient and values.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float>>>(const Point<float, 3> &position,
                                                                                  const Point<float, 3> &gradient,
                                                                                  const float &,
                                                                                  const Point<float> &data)
{
    DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float>> vertex;
    vertex.get<0>() = position;
    vertex.get<1>() = gradient;
    vertex.get<2>() = data;
    return vertex;
}

// Position, density and values.
template <>
inline DirectSum<float, Point<float, 3>, float, Point<float>>
vertexConverter<DirectSum<float, Point<float, 3>, float, Point<float>>>(const Point<float, 3> &position,
                                                                        const Point<float, 3> &, const float &density,
                                                                        const Point<float> &data)
{
    DirectSum<float, Point<float, 3>, float, Point<float>> vertex;
    vertex.get<0>() = position;
    vertex.get<1>() = density;
    vertex.get<2>() = data;
    return vertex;
}

// Position, gradient, density and values.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float>>>(
    const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density, const Point<float> &data)
{
    DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float>> vertex;
    vertex.get<0>() = position;
    vertex.get<1>() = gradient;
    vertex.get<2>() = density;
    vertex.get<3>() = data;
    return vertex;
}

// --- Colours ---

// Position and colour.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>>>(const Point<float, 3> &position,
                                                                    const Point<float, 3> &, const float &,
                                                                    const Point<float, 3> &color)
{
    return DirectSum<float, Point<float, 3>, Point<float, 3>>(position, color);
}

// Position, gradient and colour.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float, 3>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float, 3>>>(const Point<float, 3> &position,
                                                                                     const Point<float, 3> &gradient,
                                                                                     const float &,
                                                                                     const Point<float, 3> &color)
{
    return DirectSum<float, Point<float, 3>, Point<float, 3>, Point<float, 3>>(position, gradient, color);
}

// Position, density and colour.
template <>
inline DirectSum<float, Point<float, 3>, float, Point<float, 3>>
vertexConverter<DirectSum<float, Point<float, 3>, float, Point<float, 3>>>(const Point<float, 3> &position,
                                                                           const Point<float, 3> &,
                                                                           const float &density,
                                                                           const Point<float, 3> &color)
{
    return DirectSum<float, Point<float, 3>, float, Point<float, 3>>(position, density, color);
}

// Position, gradient, density and colour.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float, 3>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float, 3>>>(
    const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
    const Point<float, 3> &color)
{
    return DirectSum<float, Point<float, 3>, Point<float, 3>, float, Point<float, 3>>(position, gradient, density,
                                                                                      color);
}

// --- No per-point data ---

// Position alone: the bare point.
template <>
inline Point<float, 3> vertexConverter<Point<float, 3>>(const Point<float, 3> &position, const Point<float, 3> &,
                                                        const float &)
{
    return position;
}

// Position and gradient.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>>>(const Point<float, 3> &position,
                                                                    const Point<float, 3> &gradient, const float &)
{
    return DirectSum<float, Point<float, 3>, Point<float, 3>>(position, gradient);
}

// Position and density.
template <>
inline DirectSum<float, Point<float, 3>, float>
vertexConverter<DirectSum<float, Point<float, 3>, float>>(const Point<float, 3> &position, const Point<float, 3> &,
                                                          const float &density)
{
    return DirectSum<float, Point<float, 3>, float>(position, density);
}

// Position, gradient and density.
template <>
inline DirectSum<float, Point<float, 3>, Point<float, 3>, float>
vertexConverter<DirectSum<float, Point<float, 3>, Point<float, 3>, float>>(const Point<float, 3> &position,
                                                                           const Point<float, 3> &gradient,
                                                                           const float &density)
{
    return DirectSum<float, Point<float, 3>, Point<float, 3>, float>(position, gradient, density);
}
} // namespace WriteMesh

namespace Reconstructor
{
// The extracted vertex with its data taken out of the one-component record of the extraction: position,
// gradient and density copied, the data as the plain data type (further values by assignment into an empty
// point).
inline std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float>>
unwrapVertexData(const std::tuple<Point<float, 3>, Point<float, 3>, float, DirectSum<float, Point<float>>> &vertex)
{
    return std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float>>(
        std::get<0>(vertex), std::get<1>(vertex), std::get<2>(vertex), std::get<3>(vertex).get<0>());
}
inline std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float, 3>>
unwrapVertexData(const std::tuple<Point<float, 3>, Point<float, 3>, float, DirectSum<float, Point<float, 3>>> &vertex)
{
    return std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float, 3>>(
        std::get<0>(vertex), std::get<1>(vertex), std::get<2>(vertex), std::get<3>(vertex).get<0>());
}
} // namespace Reconstructor
} // namespace Velmora
