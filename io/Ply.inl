// Bodies of the mesh-level PLY operations; included at the end of Ply.h.

#include "core/OutputFile.h"
#include "core/ThreadPool.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
            // Many writers name the list "vertex_index"; it is read alike.
            PlyPropertyDesc indices = vertexIndicesProperty;
            if (!ply->request_property(element.name, indices))
            {
                indices.name = "vertex_index";
                if (!ply->request_property(element.name, indices) && element.count > 0)
                    VELMORA_WARN(fileName,
                                 ": the element \"face\" has no list \"vertex_indices\" (nor \"vertex_index\"): its ",
                                 element.count, " faces name no vertices");
            }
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
    ply->check_end();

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

// Reads `count` records in chunks, `read(chunk, first, size)`, and hands them over in order with next(). With
// `ahead`, a thread of its own reads from the start, up to `aheadChunks` chunks beyond the one handed over last, so
// that a stream's reading (merges of sub-streams, temporary files) overlaps the writing of the file, and may begin
// before the file is ready for these records. Without it, or where no thread can be had, a chunk is read when it
// is due. An exception of a read reaches the caller of next() when its chunk is due; a reader that goes before
// every chunk was handed over stops its thread.
template <typename Chunk, typename Read> class ChunkReader
{
  public:
    ChunkReader(uint64_t count, bool ahead, size_t aheadChunks, Read read)
        : _count(count), _chunks((count + ChunkRecords - 1) / ChunkRecords), _read(std::move(read)),
          _ring(ahead ? std::max<size_t>(aheadChunks, 1) + 1 : 1)
    {
        if (!ahead || !_chunks) return;
        try
        {
            _thread = std::thread([this] { readAhead(); });
        }
        catch (const std::system_error &)
        {
            // No thread to be had: read when due.
            _ring.resize(1);
        }
    }

    ~ChunkReader()
    {
        if (!_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _thread.join();
    }

    ChunkReader(const ChunkReader &) = delete;
    ChunkReader &operator=(const ChunkReader &) = delete;

    uint64_t chunks() const { return _chunks; }

    // The next chunk, valid until the next call, and its record count.
    Chunk &next(uint64_t &size)
    {
        const uint64_t c = _taken++;
        size = sizeOf(c);
        Chunk &chunk = _ring[c % _ring.size()];
        if (!_thread.joinable())
        {
            _read(chunk, c * ChunkRecords, size);
            return chunk;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        // The chunk handed over before this one is free again.
        _released = c;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _done > c || (_failure && _failedChunk == c); });
        if (_done <= c) std::rethrow_exception(_failure);
        return chunk;
    }

  private:
    const uint64_t _count, _chunks;
    Read _read;
    std::vector<Chunk> _ring;
    uint64_t _taken = 0; // chunks handed over; the caller's alone
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _changed;
    // Guarded by _mutex: chunks read, chunks whose buffers the caller no longer uses, the first failure.
    uint64_t _done = 0, _released = 0, _failedChunk = 0;
    std::exception_ptr _failure;
    bool _stop = false;

    uint64_t sizeOf(uint64_t c) const { return std::min(ChunkRecords, _count - c * ChunkRecords); }

    void readAhead()
    {
        for (uint64_t c = 0; c < _chunks; c++)
        {
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _changed.wait(lock, [&] { return _stop || c < _released + _ring.size(); });
                if (_stop) return;
            }
            try
            {
                _read(_ring[c % _ring.size()], c * ChunkRecords, sizeOf(c));
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _failure = std::current_exception();
                _failedChunk = c;
                _changed.notify_all();
                return;
            }
            std::lock_guard<std::mutex> lock(_mutex);
            _done = c + 1;
            _changed.notify_all();
        }
    }
};

template <typename Chunk, typename Read>
ChunkReader<Chunk, Read> ReadChunks(uint64_t count, bool ahead, size_t aheadChunks, Read read)
{
    return ChunkReader<Chunk, Read>(count, ahead, aheadChunks, std::move(read));
}

// Per-thread records sit on cache lines of their own: records that shared a line would move it between the
// processors at every record.
struct alignas(64) CacheLine
{
    char bytes[64];
};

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

    // Written beside the target and renamed over it when complete: a failure keeps an earlier file. The writer
    // keeps to the temporary's stream: a name that another user of the folder swapped for a link is never opened.
    OutputFile output(WriteFileName(fileName), OutputFile::Access::Stream, ".ply");
    if (!output.created()) VELMORA_THROW("Could not create ply file for writing: ", fileName);
    output.write(
        [&]
        {
            float version = 0;
            std::unique_ptr<PlyFile> ply =
                PlyFile::open_for_writing(output.file(), {"vertex", "face"}, fileType, version);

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

            // Threads read ahead only when the pool may use more than one.
            const bool ahead = ThreadPool::CurrentParallelType != ThreadPool::NONE && ThreadPool::ThreadCount > 1;

            // The polygons are read from now on, while the vertices are written: the two streams' reading
            // overlaps. Their chunks wait for the face records up to a bound on the memory they take.
            constexpr size_t PolygonChunksAhead = 32;
            auto polygons = WriteInternal::ReadChunks<WriteInternal::PolygonChunk>(
                polygonCount, ahead, PolygonChunksAhead,
                [&polygonStream, polygonCount, polygon = std::vector<int>()](WriteInternal::PolygonChunk &chunk,
                                                                             uint64_t first, uint64_t size) mutable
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
                });

            ply->put_element_setup("vertex");
            {
                // Per pool thread, the record buffer of a vertex of run-time layout, on cache lines of its own
                // (as the polygons' records below).
                const size_t bufferLines = (factory.bufferSize() + sizeof(WriteInternal::CacheLine)) /
                                           sizeof(WriteInternal::CacheLine);
                std::vector<WriteInternal::CacheLine> bufferBytes;
                if constexpr (!Factory::hasStaticLayout)
                    bufferBytes.resize(std::max(1u, ThreadPool::ThreadCount) * bufferLines);
                const auto buffer = [&](unsigned int thread) { return bufferBytes[thread * bufferLines].bytes; };
                auto vertices = WriteInternal::ReadChunks<std::vector<Vertex>>(
                    vertexCount, ahead, 1,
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
                    });
                for (uint64_t c = 0; c < vertices.chunks(); c++)
                {
                    uint64_t size;
                    std::vector<Vertex> &chunk = vertices.next(size);
                    ply->put_elements(static_cast<size_t>(size),
                                      [&](unsigned int thread, size_t i) -> const void *
                                      {
                                          if constexpr (Factory::hasStaticLayout)
                                              return &chunk[i];
                                          else
                                          {
                                              factory.toBuffer(chunk[i], buffer(thread));
                                              return buffer(thread);
                                          }
                                      });
                }
            }

            ply->put_element_setup("face");
            {
                // Per pool thread, the record of the polygon it writes, on a cache line of its own.
                struct alignas(sizeof(WriteInternal::CacheLine)) ThreadFace
                {
                    FaceRecord record;
                };
                std::vector<ThreadFace> faces(std::max(1u, ThreadPool::ThreadCount));
                for (uint64_t c = 0; c < polygons.chunks(); c++)
                {
                    uint64_t size;
                    WriteInternal::PolygonChunk &chunk = polygons.next(size);
                    ply->put_elements(static_cast<size_t>(size),
                                      [&](unsigned int thread, size_t i) -> const void *
                                      {
                                          FaceRecord &face = faces[thread].record;
                                          face.vertexCount = chunk.counts[i];
                                          // Only read by the writer.
                                          face.vertexIndices = chunk.indices.data() + chunk.starts[i];
                                          return &face;
                                      });
                }
            }

            ply->close();
        });
}

} // namespace PLY
} // namespace Velmora
