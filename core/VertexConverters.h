// Conversions of an extracted vertex with extra values of run-time dimension into the output record
// that the mesh output buffers and writes. Kept values are copied unchanged; the values point of the
// record starts empty and takes the dimension of the vertex's data by assignment.
#pragma once

#include "core/DirectSum.h"
#include "core/Point.h"

#include <tuple>

namespace Velmora
{
namespace WriteMesh
{
// The output record Vertex built from an extracted vertex; one specialisation per record kind.
template <typename Vertex>
Vertex vertexConverter(const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
                       const Point<float> &data);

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

// Position, gradient, density and values, the values taken out of the one-component record in which the
// extraction carries them.
inline std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float>>
vertexConverter(const std::tuple<Point<float, 3>, Point<float, 3>, float, DirectSum<float, Point<float>>> &vertex)
{
    std::tuple<Point<float, 3>, Point<float, 3>, float, Point<float>> result;
    std::get<0>(result) = std::get<0>(vertex);
    std::get<1>(result) = std::get<1>(vertex);
    std::get<2>(result) = std::get<2>(vertex);
    std::get<3>(result) = std::get<3>(vertex).get<0>();
    return result;
}
} // namespace WriteMesh
} // namespace Velmora
