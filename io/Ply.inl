// Bodies of the mesh-level PLY operations; included at the end of Ply.h.

#include "core/OutputFile.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace Velmora
{
namespace PLY
{
template <typename Factory>
int ReadVertexHeader(const std::string &fileName, const Factory &factory, bool *readFlags,
                     std::vector<PlyPropertyDesc> &unprocessedProperties, uint64_t &vertexCount)
{
    static_assert(Factory::hasStaticLayout, "the vertex header is matched against a factory with a static layout");
    std::vector<std::string> elementNames;
    int fileType = 0;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(fileName, elementNames, fileType, version);
    if (!ply) VELMORA_THROW("Failed to open ply file for reading: ", fileName);

    const std::vector<PlyPropertyDesc> properties = ply->get_element_description("vertex", vertexCount);
    if (properties.empty()) VELMORA_THROW("Failed to get element description: vertex");

    const unsigned int readCount = factory.plyReadPropertyCount();
    std::vector<std::string> names(readCount);
    for (unsigned int j = 0; j < readCount; j++)
    {
        readFlags[j] = false;
        names[j] = factory.plyStaticReadProperty(j).name;
    }
    for (const PlyPropertyDesc &property : properties)
    {
        bool matched = false;
        for (unsigned int j = 0; j < readCount; j++)
            if (names[j] == property.name) readFlags[j] = matched = true;
        if (!matched) unprocessedProperties.push_back(property);
    }
    return ply->fileType;
}

template <typename Factory>
void ReadPolygons(const std::string &fileName, const Factory &factory,
                  std::vector<typename Factory::VertexType> &vertices, std::vector<std::vector<int>> &polygons,
                  int &fileType, std::vector<std::string> &comments)
{
    static_assert(Factory::hasStaticLayout, "vertices are read straight into records of a static layout");
    std::vector<std::string> elementNames;
    float version = 0;
    std::unique_ptr<PlyFile> ply = PlyFile::open_for_reading(fileName, elementNames, fileType, version);
    if (!ply) VELMORA_THROW("Could not create ply file for reading: ", fileName);
    comments.insert(comments.end(), ply->comments.begin(), ply->comments.end());

    vertices.clear();
    polygons.clear();
    // Only the first element of each name is the one that requests address; later namesakes are dropped.
    bool haveVertices = false, haveFaces = false;
    for (PlyElementDesc &element : ply->elements)
    {
        if (element.properties.empty()) VELMORA_THROW("Could not read element properties: ", element.name);
        // Counts come from the file: the vectors grow with the records actually read.
        const uint64_t reserve = std::min<uint64_t>(element.count, uint64_t(1) << 16);
        if (element.name == "vertex" && !haveVertices)
        {
            haveVertices = true;
            for (unsigned int j = 0; j < factory.plyReadPropertyCount(); j++)
                ply->request_property(element.name, factory.plyStaticReadProperty(j));
            ply->currentElement = &element;
            vertices.reserve(static_cast<size_t>(reserve));
            for (uint64_t i = 0; i < element.count; i++)
            {
                vertices.push_back(factory());
                ReadElementRecord(*ply, &vertices.back());
            }
        }
        else if (element.name == "face" && !haveFaces)
        {
            haveFaces = true;
            ply->request_property(element.name, vertexIndicesProperty);
            ply->currentElement = &element;
            polygons.reserve(static_cast<size_t>(reserve));
            for (uint64_t i = 0; i < element.count; i++)
            {
                FaceRecord face;
                ReadElementRecord(*ply, &face);
                const std::unique_ptr<int, FreeDeleter> indices(face.vertexIndices);
                const int count = face.vertexIndices ? face.vertexCount : 0;
                polygons.emplace_back(indices.get(), indices.get() + (count > 0 ? count : 0));
            }
        }
        else
            SkipElementRecords(*ply, element);
    }

    // The indices name vertices of this file, whichever element came first.
    const size_t vertexCount = vertices.size();
    for (size_t i = 0; i < polygons.size(); i++)
        for (int index : polygons[i])
            if (index < 0 || static_cast<size_t>(index) >= vertexCount)
                VELMORA_THROW("Polygon ", i, " has vertex index ", index, " outside the ", vertexCount, " vertices");
}

template <typename Factory>
void Write(std::string fileName, const Factory &factory, uint64_t vertexCount, uint64_t polygonCount,
           InputDataStream<typename Factory::VertexType> &vertexStream,
           InputDataStream<std::vector<int>> &polygonStream, int fileType, const std::vector<std::string> &comments)
{
    using Vertex = typename Factory::VertexType;
    if (vertexCount > static_cast<uint64_t>(INT_MAX))
        VELMORA_THROW("more vertices than can be represented using ", indexTypeName);
    // The header writer rejects any other type, but only after the file exists.
    if (fileType < PlyFileType::Ascii || fileType > PlyFileType::Native) VELMORA_THROW("Bad file type: ", fileType);

    // Written beside the target and renamed over it when complete: a failure keeps an earlier file.
    OutputFile output(WriteFileName(fileName), OutputFile::Access::ByName, ".ply");
    if (!output.created()) VELMORA_THROW("Could not create ply file for writing: ", fileName);
    output.write(
        [&]
        {
            float version = 0;
            std::unique_ptr<PlyFile> ply =
                PlyFile::open_for_writing(output.temporaryPath(), {"vertex", "face"}, fileType, version);
            if (!ply) VELMORA_THROW("Could not create ply file for writing: ", fileName);

            vertexStream.reset();
            polygonStream.reset();

            ply->element_count("vertex", vertexCount);
            for (unsigned int i = 0; i < factory.plyWritePropertyCount(); i++)
            {
                if constexpr (Factory::hasStaticLayout)
                    ply->describe_property("vertex", factory.plyStaticWriteProperty(i));
                else
                    ply->describe_property("vertex", factory.plyWriteProperty(i));
            }
            ply->element_count("face", polygonCount);
            ply->describe_property("face", vertexIndicesProperty);
            ply->comments.insert(ply->comments.end(), comments.begin(), comments.end());
            ply->header_complete();

            ply->put_element_setup("vertex");
            {
                std::unique_ptr<char[]> buffer;
                if constexpr (!Factory::hasStaticLayout) buffer.reset(new char[factory.bufferSize() + 1]);
                for (uint64_t i = 0; i < vertexCount; i++)
                {
                    // A fresh default record, so that run-time extra data reaches the stream with the factory's
                    // size.
                    Vertex vertex = factory();
                    if (!vertexStream.read(vertex)) VELMORA_THROW("Failed to read vertex ", i, " / ", vertexCount);
                    if constexpr (Factory::hasStaticLayout)
                        ply->put_element(&vertex);
                    else
                    {
                        factory.toBuffer(vertex, buffer.get());
                        ply->put_element(buffer.get());
                    }
                }
            }

            ply->put_element_setup("face");
            std::vector<int> polygon;
            for (uint64_t i = 0; i < polygonCount; i++)
            {
                if (!polygonStream.read(polygon))
                    VELMORA_THROW("Failed to read polygon ", i, " / ", polygonCount);
                if (polygon.size() > static_cast<size_t>(INT_MAX))
                    VELMORA_THROW("Polygon has too many vertices: ", polygon.size());
                FaceRecord face;
                face.vertexCount = static_cast<int>(polygon.size());
                // Only read by the writer.
                face.vertexIndices = const_cast<int *>(polygon.data());
                ply->put_element(&face);
            }

            ply->close();
        });
}

} // namespace PLY
} // namespace Velmora
