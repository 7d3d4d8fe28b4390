// Bodies of the mesh output; included at the end of MeshOutput.h.

#include "core/Exceptions.h"

#include <exception>
#include <memory>
#include <utility>

namespace Velmora
{
namespace Program
{
namespace _MeshOutput
{
template <typename Vertex, typename FloatVertex, size_t... I>
Vertex WithPosition(const FloatVertex &v, const Point<double, 3> &p, std::index_sequence<I...>)
{
    return Vertex(p, v.template get<I + 1>()...);
}

// The record of double position p and the other components of the float record v.
template <typename Vertex, typename FloatVertex> Vertex WithPosition(const FloatVertex &v, const Point<double, 3> &p)
{
    if constexpr (std::is_same_v<Vertex, Point<double, 3>>)
        return p;
    else
        return WithPosition<Vertex>(v, p, std::make_index_sequence<Vertex::Size - 1>());
}
} // namespace _MeshOutput

template <bool Density, bool Gradients, typename... AuxFactory>
typename OutputVertexFactory<Density, Gradients, AuxFactory...>::type
OutputVertexFactory<Density, Gradients, AuxFactory...>::Make(bool inDouble, const AuxFactory &...auxFactory)
{
    using namespace VertexFactory;
    const Position position = inDouble ? Position(DiskType::Double, false) : Position(DiskType::Float, true);
    if constexpr (std::is_same_v<type, Position>)
        return position;
    else
    {
        auto gradient = []
        {
            if constexpr (Gradients)
                return std::make_tuple(NormalFactory<float, 3>(DiskType::Float, true));
            else
                return std::tuple<>();
        }();
        auto density = []
        {
            if constexpr (Density)
                return std::make_tuple(ValueFactory<float>(DiskType::Float, true));
            else
                return std::tuple<>();
        }();
        return std::apply([&](const auto &...components) { return type(position, components...); },
                          std::tuple_cat(gradient, density, std::make_tuple(auxFactory...)));
    }
}

template <bool InCore, bool Density, bool Gradients, typename Implicit, typename... AuxFactory>
void WriteMeshVariant(const MeshPositions &positions, const Implicit &implicit,
                      const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
                      const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory)
{
    using Factory = typename OutputVertexFactory<Density, Gradients, AuxFactory...>::type;
    using Vertex = typename Factory::VertexType;
    using VertexBuffer = Reconstructor::OutputInputFactoryTypeStream<float, 3, Factory, InCore, true,
                                                                     typename AuxFactory::VertexType...>;
    using FaceBuffer = Reconstructor::OutputInputFaceStream<2, InCore, true>;

    using FloatVertex = typename OutputVertexFactory<Density, Gradients, AuxFactory...>::FloatRecord;

    const Factory factory =
        OutputVertexFactory<Density, Gradients, AuxFactory...>::Make(positions.inDouble, auxFactory...);
    // One of the two conversions for the whole run: no vertex tests the flag.
    typename VertexBuffer::Converter converter;
    if (positions.inDouble)
        converter = [toModel = positions.toModel, gradientToModel = positions.gradientToModel](
                        const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
                        const typename AuxFactory::VertexType &...data)
        {
            return _MeshOutput::WithPosition<Vertex>(::Velmora::WriteMesh::vertexConverter<FloatVertex>(
                                                         position, gradientToModel * gradient, density, data...),
                                                     toModel * Point<double, 3>(position));
        };
    else
        converter = [](const Point<float, 3> &position, const Point<float, 3> &gradient, const float &density,
                       const typename AuxFactory::VertexType &...data)
        {
            return _MeshOutput::WithPosition<Vertex>(
                ::Velmora::WriteMesh::vertexConverter<FloatVertex>(position, gradient, density, data...),
                Point<double, 3>(position));
        };

    // The other outputs need no buffer: a buffer that cannot be made or filled (a full temporary folder) stops
    // the mesh only.
    std::unique_ptr<VertexBuffer> vertexBuffer;
    std::unique_ptr<FaceBuffer> faceBuffer;
    try
    {
        vertexBuffer.reset(new VertexBuffer(factory, converter));
        faceBuffer.reset(new FaceBuffer());
        implicit.extractLevelSet(*vertexBuffer, *faceBuffer, parameters);
    }
    catch (const std::exception &)
    {
        faceBuffer.reset();
        vertexBuffer.reset();
        if (beforeWriting) beforeWriting();
        throw;
    }
    VertexBuffer &vertices = *vertexBuffer;
    FaceBuffer &faces = *faceBuffer;

    const std::vector<std::string> comments;
    InputDataStream<Vertex> &vertexInput = vertices;
    InputDataStream<std::vector<int>> &faceInput = faces;
    vertexInput.reset();
    const size_t faceCount = static_cast<OutputDataStream<std::vector<int>> &>(faces).size();
    const size_t vertexCount = vertices.size();
    // An empty surface is a failed reconstruction, not a mesh.
    if (vertexCount == 0 || faceCount == 0)
        VELMORA_THROW("The reconstructed surface is empty: no mesh is written to ", fileName);
    if (beforeWriting) beforeWriting();
    PLY::Write(std::move(fileName), factory, vertexCount, faceCount, vertexInput, faceInput,
               ascii ? PlyFileType::Ascii : PlyFileType::Native, comments);
}

template <typename Implicit, typename... AuxFactory>
void WriteMesh(const MeshPositions &positions, bool gradients, bool density, bool inCore, const Implicit &implicit,
               const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
               const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory)
{
    std::string name = std::move(fileName);
    if (inCore)
    {
        if (density)
        {
            if (gradients)
                WriteMeshVariant<true, true, true>(positions, implicit, parameters, std::move(name), ascii,
                                                   beforeWriting, auxFactory...);
            else
                WriteMeshVariant<true, true, false>(positions, implicit, parameters, std::move(name), ascii,
                                                    beforeWriting, auxFactory...);
        }
        else
        {
            if (gradients)
                WriteMeshVariant<true, false, true>(positions, implicit, parameters, std::move(name), ascii,
                                                    beforeWriting, auxFactory...);
            else
                WriteMeshVariant<true, false, false>(positions, implicit, parameters, std::move(name), ascii,
                                                     beforeWriting, auxFactory...);
        }
    }
    else
    {
        if (density)
        {
            if (gradients)
                WriteMeshVariant<false, true, true>(positions, implicit, parameters, std::move(name), ascii,
                                                    beforeWriting, auxFactory...);
            else
                WriteMeshVariant<false, true, false>(positions, implicit, parameters, std::move(name), ascii,
                                                     beforeWriting, auxFactory...);
        }
        else
        {
            if (gradients)
                WriteMeshVariant<false, false, true>(positions, implicit, parameters, std::move(name), ascii,
                                                     beforeWriting, auxFactory...);
            else
                WriteMeshVariant<false, false, false>(positions, implicit, parameters, std::move(name), ascii,
                                                      beforeWriting, auxFactory...);
        }
    }
}
template <typename Implicit, typename... AuxFactory>
void WriteMesh(bool gradients, bool density, bool inCore, const Implicit &implicit,
               const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
               const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory)
{
    WriteMesh(MeshPositions(), gradients, density, inCore, implicit, parameters, std::move(fileName), ascii,
              beforeWriting, auxFactory...);
}
} // namespace Program
} // namespace Velmora
