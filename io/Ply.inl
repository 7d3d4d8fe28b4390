// Bodies of the mesh-level PLY operations; included at the end of Ply.h.

#include "core/OutputFile.h"
#include "core/ThreadPool.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>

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

namespace WriteInternal
{
// Records are read from the streams this many at a time.
constexpr uint64_t ChunkRecords = uint64_t(1) << 16;

// Reads `count` records in chunks, `read(chunk, first, size)`, and writes each, `write(chunk, size)`, in order.
// With `ahead`, the next chunk is read on a second thread while the calling thread writes the current one, so
// that the streams' reading (merges of sub-streams, temporary files) and the file's writing overlap; the two
// chunks take turns. Without it, or where no thread can be started, a chunk is read on the calling thread when it
// is due. An exception of a read reaches the caller when its chunk is due.
template <typename Chunk, typename Read, typename WriteChunk>
void InChunks(uint64_t count, bool ahead, Chunk (&chunks)[2], const Read &read, const WriteChunk &write)
{
    const uint64_t chunkCount = (count + ChunkRecords - 1) / ChunkRecords;
    auto sizeOf = [&](uint64_t c) { return std::min(ChunkRecords, count - c * ChunkRecords); };
    auto start = [&](uint64_t c)
    {
        auto task = [&read, &chunks, c, sizeOf] { read(chunks[c & 1], c * ChunkRecords, sizeOf(c)); };
        if (ahead)
        {
            try
            {
                return std::async(std::launch::async, task);
            }
            catch (const std::system_error &)
            {
                // No thread to be had: read when due.
            }
        }
        return std::async(std::launch::deferred, task);
    };
    std::future<void> next;
    if (chunkCount) next = start(0);
    for (uint64_t c = 0; c < chunkCount; c++)
    {
        next.get();
        if (c + 1 < chunkCount) next = start(c + 1);
        write(chunks[c & 1], sizeOf(c));
    }
}

// A chunk of polygons: their index counts, where each one's indices start, and their indices back to back.
struct PolygonChunk
{
    std::vector<int> counts, indices;
    std::vector<size_t> starts;
};
} // namespace WriteInternal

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

            // A second thread reads ahead only when the pool may use more than one.
            const bool ahead = ThreadPool::CurrentParallelType != ThreadPool::NONE && ThreadPool::ThreadCount > 1;

            ply->put_element_setup("vertex");
            {
                // Per pool thread, the record buffer of a vertex of run-time layout.
                std::vector<std::unique_ptr<char[]>> buffers;
                if constexpr (!Factory::hasStaticLayout)
                    for (unsigned int t = 0; t < std::max(1u, ThreadPool::ThreadCount); t++)
                        buffers.emplace_back(new char[factory.bufferSize() + 1]);
                std::vector<Vertex> chunks[2];
                WriteInternal::InChunks(
                    vertexCount, ahead, chunks,
                    [&](std::vector<Vertex> &chunk, uint64_t first, uint64_t size)
                    {
                        chunk.resize(static_cast<size_t>(size), factory());
                        for (uint64_t i = 0; i < size; i++)
                        {
                            // A fresh default record, so that run-time extra data reaches the stream with the
                            // factory's size.
                            chunk[i] = factory();
                            if (!vertexStream.read(chunk[i]))
                                VELMORA_THROW("Failed to read vertex ", first + i, " / ", vertexCount);
                        }
                    },
                    [&](std::vector<Vertex> &chunk, uint64_t size)
                    {
                        ply->put_elements(static_cast<size_t>(size),
                                          [&](unsigned int thread, size_t i) -> const void *
                                          {
                                              if constexpr (Factory::hasStaticLayout)
                                                  return &chunk[i];
                                              else
                                              {
                                                  factory.toBuffer(chunk[i], buffers[thread].get());
                                                  return buffers[thread].get();
                                              }
                                          });
                    });
            }

            ply->put_element_setup("face");
            {
                WriteInternal::PolygonChunk chunks[2];
                std::vector<int> polygon;
                // Per pool thread, the record of the polygon it writes.
                std::vector<FaceRecord> faces(std::max(1u, ThreadPool::ThreadCount));
                WriteInternal::InChunks(
                    polygonCount, ahead, chunks,
                    [&](WriteInternal::PolygonChunk &chunk, uint64_t first, uint64_t size)
                    {
                        chunk.counts.clear();
                        chunk.starts.clear();
                        chunk.indices.clear();
                        for (uint64_t i = 0; i < size; i++)
                        {
                            if (!polygonStream.read(polygon))
                                VELMORA_THROW("Failed to read polygon ", first + i, " / ", polygonCount);
                            if (polygon.size() > static_cast<size_t>(INT_MAX))
                                VELMORA_THROW("Polygon has too many vertices: ", polygon.size());
                            chunk.counts.push_back(static_cast<int>(polygon.size()));
                            chunk.starts.push_back(chunk.indices.size());
                            chunk.indices.insert(chunk.indices.end(), polygon.begin(), polygon.end());
                        }
                    },
                    [&](WriteInternal::PolygonChunk &chunk, uint64_t size)
                    {
                        ply->put_elements(static_cast<size_t>(size),
                                          [&](unsigned int thread, size_t i) -> const void *
                                          {
                                              FaceRecord &face = faces[thread];
                                              face.vertexCount = chunk.counts[i];
                                              // Only read by the writer.
                                              face.vertexIndices = chunk.indices.data() + chunk.starts[i];
                                              return &face;
                                          });
                    });
            }

            ply->close();
        });
}

} // namespace PLY
} // namespace Velmora
