// Bodies of the mesh output; included at the end of MeshOutput.h.

#include "core/Exceptions.h"

#include <utility>

namespace Velmora
{
namespace Program
{
template <bool Density, bool Gradients, typename... AuxFactory>
typename OutputVertexFactory<Density, Gradients, AuxFactory...>::type
OutputVertexFactory<Density, Gradients, AuxFactory...>::Make(const AuxFactory &...auxFactory)
{
    using namespace VertexFactory;
    const Position position(DiskType::Float, true);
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
void WriteMeshVariant(const Implicit &implicit, const Reconstructor::LevelSetExtractionParameters &parameters,
                      std::string fileName, bool ascii, const std::function<void()> &beforeWriting,
                      const AuxFactory &...auxFactory)
{
    using Factory = typename OutputVertexFactory<Density, Gradients, AuxFactory...>::type;
    using Vertex = typename Factory::VertexType;
    using VertexBuffer = Reconstructor::OutputInputFactoryTypeStream<float, 3, Factory, InCore, true,
                                                                     typename AuxFactory::VertexType...>;
    using FaceBuffer = Reconstructor::OutputInputFaceStream<2, InCore, true>;

    const Factory factory = OutputVertexFactory<Density, Gradients, AuxFactory...>::Make(auxFactory...);
    typename VertexBuffer::Converter converter = [](const Point<float, 3> &position, const Point<float, 3> &gradient,
                                                    const float &density,
                                                    const typename AuxFactory::VertexType &...data)
    { return ::Velmora::WriteMesh::vertexConverter<Vertex>(position, gradient, density, data...); };

    VertexBuffer vertices(factory, converter);
    FaceBuffer faces;
    implicit.extractLevelSet(vertices, faces, parameters);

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
void WriteMesh(bool gradients, bool density, bool inCore, const Implicit &implicit,
               const Reconstructor::LevelSetExtractionParameters &parameters, std::string fileName, bool ascii,
               const std::function<void()> &beforeWriting, const AuxFactory &...auxFactory)
{
    std::string name = std::move(fileName);
    if (inCore)
    {
        if (density)
        {
            if (gradients)
                WriteMeshVariant<true, true, true>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                   auxFactory...);
            else
                WriteMeshVariant<true, true, false>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                    auxFactory...);
        }
        else
        {
            if (gradients)
                WriteMeshVariant<true, false, true>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                    auxFactory...);
            else
                WriteMeshVariant<true, false, false>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                     auxFactory...);
        }
    }
    else
    {
        if (density)
        {
            if (gradients)
                WriteMeshVariant<false, true, true>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                    auxFactory...);
            else
                WriteMeshVariant<false, true, false>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                     auxFactory...);
        }
        else
        {
            if (gradients)
                WriteMeshVariant<false, false, true>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                     auxFactory...);
            else
                WriteMeshVariant<false, false, false>(implicit, parameters, std::move(name), ascii, beforeWriting,
                                                      auxFactory...);
        }
    }
}
} // namespace Program
} // namespace Velmora
