// The twelve output vertex kinds of the mesh buffers, for tests and the benchmark: position, optionally a
// gradient, optionally a density, and no extra data, a colour or extra values of run-time size. Each kind
// names its factory, its extra-data type, the converter from an extracted vertex, and the buffer stream.
#pragma once

#include "io/VertexFactory.h"
#include "reconstructor/Reconstructors.streams.h"

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora
{
namespace MeshBufferTest
{
using P3 = Point<float, 3>;
using Position = VertexFactory::PositionFactory<float, 3>;
using Normal = VertexFactory::NormalFactory<float, 3>;
using Value = VertexFactory::ValueFactory<float>;
using Colour = VertexFactory::RGBColorFactory<float>;
using Dynamic = VertexFactory::DynamicFactory<float>;

enum Extra
{
    NoExtra,
    ColourExtra,
    ValuesExtra
};

// Number of extra values of the run-time kinds.
constexpr unsigned int extraValues = 2;

template <typename Tuple> struct FactoryOf;
template <> struct FactoryOf<std::tuple<>>
{
    using type = Position;
};
template <typename... Components> struct FactoryOf<std::tuple<Components...>>
{
    using type = VertexFactory::Factory<float, Position, Components...>;
};

template <typename C> C MakeComponent();
template <> inline Normal MakeComponent<Normal>() { return Normal(VertexFactory::DiskType::Float, false); }
template <> inline Value MakeComponent<Value>() { return Value(VertexFactory::DiskType::Float, false); }
template <> inline Colour MakeComponent<Colour>() { return Colour(VertexFactory::DiskType::UChar, false); }
template <> inline Dynamic MakeComponent<Dynamic>()
{
    std::vector<PlyPropertyDesc> descs(extraValues);
    for (unsigned int i = 0; i < extraValues; i++)
    {
        descs[i].name = "extra" + std::to_string(i);
        descs[i].externalType = PlyTypeCode::Float;
    }
    return Dynamic(descs);
}

template <bool Gradient, bool Density, Extra E> struct Kind
{
    static constexpr bool gradient = Gradient;
    static constexpr bool density = Density;
    static constexpr Extra extra = E;

    using ExtraComponent = std::conditional_t<E == ColourExtra, Colour, Dynamic>;
    using Components = decltype(std::tuple_cat(
        std::declval<std::conditional_t<Gradient, std::tuple<Normal>, std::tuple<>>>(),
        std::declval<std::conditional_t<Density, std::tuple<Value>, std::tuple<>>>(),
        std::declval<std::conditional_t<E != NoExtra, std::tuple<ExtraComponent>, std::tuple<>>>()));
    using Factory = typename FactoryOf<Components>::type;
    using Vertex = typename Factory::VertexType;
    using DataTuple = std::conditional_t<E == NoExtra, std::tuple<>,
                                         std::tuple<std::conditional_t<E == ColourExtra, P3, Point<float>>>>;

    template <bool InCore, typename Tuple> struct StreamOf;
    template <bool InCore, typename... Data> struct StreamOf<InCore, std::tuple<Data...>>
    {
        using type = Reconstructor::OutputInputFactoryTypeStream<float, 3, Factory, InCore, true, Data...>;
    };
    template <bool InCore> using Stream = typename StreamOf<InCore, DataTuple>::type;

    static Factory MakeFactory()
    {
        if constexpr (std::is_same<Factory, Position>::value)
            return Position(VertexFactory::DiskType::Float, false);
        else
            return Build(static_cast<Components *>(nullptr));
    }
    template <typename... C> static Factory Build(std::tuple<C...> *)
    {
        return Factory(Position(VertexFactory::DiskType::Float, false), MakeComponent<C>()...);
    }

    // The output record of an extracted vertex: its position and what the kind keeps of the rest.
    template <typename... Data>
    static Vertex Convert(const P3 &position, const P3 &gradient, const float &density, const Data &...data)
    {
        if constexpr (std::is_same<Vertex, P3>::value)
            return position;
        else
        {
            return std::make_from_tuple<Vertex>(std::tuple_cat(std::make_tuple(position), Pick<Gradient>(gradient),
                                                               Pick<Density>(density), std::make_tuple(data...)));
        }
    }

    // The converter handed to the vertex buffer.
    static auto Converter()
    {
        return [](const auto &...vertex) { return Convert(vertex...); };
    }

    template <bool Keep, typename T> static auto Pick(const T &value)
    {
        if constexpr (Keep)
            return std::make_tuple(value);
        else
            return std::tuple<>();
    }

    // The extracted vertex made from a seed, as the extraction would hand it over, and its extra data.
    static P3 PositionOf(size_t seed) { return P3(float(seed), float(seed % 7) * 0.5f, -float(seed % 11)); }
    static P3 GradientOf(size_t seed) { return P3(1.f, float(seed % 3), 0.25f); }
    static float DensityOf(size_t seed) { return float(seed % 13) + 0.5f; }
    static P3 ColourOf(size_t seed) { return P3(float(seed % 256), 255.f - float(seed % 256), 7.f); }
    static Point<float> ValuesOf(size_t seed)
    {
        Point<float> values(extraValues);
        for (unsigned int i = 0; i < extraValues; i++) values[i] = float(seed) * 0.25f + float(i);
        return values;
    }

    // Writes the vertex of a seed with thread number t, returning its index.
    template <typename Stream> static size_t WriteSeed(Stream &stream, unsigned int t, size_t seed)
    {
        if constexpr (E == NoExtra)
            return stream.write(t, PositionOf(seed), GradientOf(seed), DensityOf(seed));
        else if constexpr (E == ColourExtra)
            return stream.write(t, PositionOf(seed), GradientOf(seed), DensityOf(seed), ColourOf(seed));
        else
            return stream.write(t, PositionOf(seed), GradientOf(seed), DensityOf(seed), ValuesOf(seed));
    }

    static Vertex VertexOf(size_t seed)
    {
        if constexpr (E == NoExtra)
            return Convert(PositionOf(seed), GradientOf(seed), DensityOf(seed));
        else if constexpr (E == ColourExtra)
            return Convert(PositionOf(seed), GradientOf(seed), DensityOf(seed), ColourOf(seed));
        else
            return Convert(PositionOf(seed), GradientOf(seed), DensityOf(seed), ValuesOf(seed));
    }

    // Bytes of one record in a temporary file: the index and the flat form.
    static size_t RecordBytes()
    {
        return 8 + 12 + (Gradient ? 12 : 0) + (Density ? 4 : 0) +
               (E == ColourExtra   ? 12
                : E == ValuesExtra ? 4 * extraValues
                                   : 0);
    }
};

// The flat form of a record, for comparisons.
template <typename Factory> std::vector<float> Flat(const Factory &factory, const typename Factory::VertexType &v)
{
    std::vector<char> buffer(factory.bufferSize());
    factory.toBuffer(v, buffer.data());
    std::vector<float> values(buffer.size() / sizeof(float));
    std::memcpy(values.data(), buffer.data(), buffer.size());
    return values;
}
} // namespace MeshBufferTest
} // namespace Velmora
