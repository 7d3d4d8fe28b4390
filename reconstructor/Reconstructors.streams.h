// Streams of reconstruction: the vertex and face buffers that hold one extracted mesh between the
// extraction, which writes from every pool thread at once, and the mesh writer, which reads it back.
//
// Both keep one sub-stream per pool thread, in memory (InCore) or in one anonymous temporary file per
// thread, so writers share nothing but an atomic counter. Vertices come back in the order of the indices
// their writes returned; faces come back grouped by the thread that wrote them.
#pragma once

#include "core/DataStream.h"
#include "core/Exceptions.h"
#include "core/Point.h"
#include "core/ThreadPool.h"
#include "io/DataStream.imp.h"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Velmora
{
namespace Reconstructor
{
// --- Temporary files ---

struct FileBackedReadWriteStream
{
    // One anonymous temporary file, open for reading and writing in binary mode; the runtime removes it
    // when it is closed (by the destructor) or when the process ends.
    struct FileDescription
    {
        FILE *fp = nullptr;
        bool closeFile = false;

        // An anonymous temporary file in OutputFile::TemporaryFolder(); "Failed to open temporary file", after a
        // warning that names the folder and the reason, when none can be made.
        FileDescription();
        ~FileDescription();
        FileDescription(const FileDescription &) = delete;
        FileDescription &operator=(const FileDescription &) = delete;
    };
};

// --- Vertex buffer ---

// Written with (position, gradient, density, extra data if any) from all pool threads; each write turns the
// vertex into the output record V of Factory with the converter and returns the vertex's index. Read back
// as records V in ascending index order, 0 to size() - 1, whichever thread wrote them. Data is empty or the
// one type of the extra data. Parallel must be set: one sub-stream per pool thread.
//
// Out of core, each record of a thread's file is the index (8 bytes) and the factory's flat form of V.
// Life: construct, write (any number of concurrent writes with distinct thread numbers), reset, read,
// destroy; writing after reading has begun is not supported. The pool's thread count must not change
// while the stream lives.
template <typename Real, unsigned int Dim, typename Factory, bool InCore, bool Parallel, typename... Data>
struct OutputInputFactoryTypeStream : public OutputDataStream<Point<Real, Dim>, Point<Real, Dim>, Real, Data...>,
                                      public InputDataStream<typename Factory::VertexType>
{
    static_assert(sizeof...(Data) <= 1, "a vertex carries at most one kind of extra data");
    static_assert(Parallel, "the buffer keeps one sub-stream per pool thread");

    using Vertex = typename Factory::VertexType;
    using Converter =
        std::function<Vertex(const Point<Real, Dim> &, const Point<Real, Dim> &, const Real &, const Data &...)>;

    // Builds one sub-stream per pool thread (the factory is used out of core only). An empty converter makes
    // every write throw std::bad_function_call.
    OutputInputFactoryTypeStream(const Factory &factory, Converter converter);

    // The number of vertices written.
    size_t size() const override { return _multiOutput->size(); }
    // Converts and stores the vertex in thread t's sub-stream without a lock; returns its index. t must be
    // below the pool's thread count, and no two threads may write with the same t at once.
    size_t write(unsigned int t, const Point<Real, Dim> &position, const Point<Real, Dim> &gradient,
                 const Real &density, const Data &...data) override;
    // The same into thread 0's sub-stream; must not run at the same time as a write of thread 0.
    size_t write(const Point<Real, Dim> &position, const Point<Real, Dim> &gradient, const Real &density,
                 const Data &...data) override;

    // Starts the reading again at index 0.
    void reset() override { _multiInput->reset(); }
    // The merged read under the merging stream's lock; the thread number is not used.
    bool read(unsigned int thread, Vertex &vertex) override { return _multiInput->read(thread, vertex); }
    // The vertex of the next index, or false after the last. After a reset the record handed in must
    // already have the factory's size of extra data (the factory's default record has it).
    bool read(Vertex &vertex) override { return _multiInput->read(vertex); }

  private:
    Converter _converter;
    // One entry per pool thread; the entries that a form does not use stay empty.
    std::vector<std::unique_ptr<std::vector<std::pair<size_t, Vertex>>>> _backingVectors;
    std::vector<std::unique_ptr<FileBackedReadWriteStream::FileDescription>> _files;
    std::vector<std::unique_ptr<OutputDataStream<size_t, Vertex>>> _outputStreams;
    std::vector<std::unique_ptr<InputDataStream<size_t, Vertex>>> _inputStreams;
    // Declared last, so they go before the sub-streams they point to.
    std::unique_ptr<DeInterleavedMultiOutputIndexedDataStream<Vertex>> _multiOutput;
    std::unique_ptr<InterleavedMultiInputIndexedDataStream<Vertex>> _multiInput;
};

// --- Face buffer ---

// Polygons (lists of vertex indices as the vertex buffer returned them) written from all pool threads and
// read back grouped by writing thread: all of thread 0 in its write order, then thread 1, and so on.
// FaceDim must be 2 and Parallel set. Out of core, each record of a thread's file is the index count n
// (unsigned 32-bit) and n signed 32-bit indices. Same life as the vertex buffer.
template <unsigned int FaceDim, bool InCore, bool Parallel>
struct OutputInputFaceStream : public OutputDataStream<std::vector<int>>, public InputDataStream<std::vector<int>>
{
    static_assert(FaceDim == 2, "faces are polygons of a surface");
    static_assert(Parallel, "the buffer keeps one sub-stream per pool thread");

    OutputInputFaceStream();

    // The number of polygons written.
    size_t size() const override { return _multiOutput->size(); }
    // Stores the polygon in thread t's sub-stream without a lock; returns the polygon's number in the order
    // in which the writes took their numbers (not its place in the read-back order).
    size_t write(unsigned int t, const std::vector<int> &polygon) override { return _multiOutput->write(t, polygon); }
    // The same into thread 0's sub-stream; must not run at the same time as a write of thread 0.
    size_t write(const std::vector<int> &polygon) override { return _multiOutput->write(polygon); }

    // Starts the reading again with the first polygon of thread 0.
    void reset() override { _multiInput->reset(); }
    // The next polygon of thread t's sub-stream alone, without a lock.
    bool read(unsigned int t, std::vector<int> &polygon) override { return _multiInput->read(t, polygon); }
    // The next polygon of the whole stream, or false after the last.
    bool read(std::vector<int> &polygon) override { return _multiInput->read(polygon); }

  private:
    std::vector<std::unique_ptr<std::vector<std::vector<int>>>> _backingVectors;
    std::vector<std::unique_ptr<FileBackedReadWriteStream::FileDescription>> _files;
    std::vector<std::unique_ptr<InputDataStream<std::vector<int>>>> _inputStreams;
    std::vector<std::unique_ptr<OutputDataStream<std::vector<int>>>> _outputStreams;
    std::unique_ptr<MultiInputDataStream<std::vector<int>>> _multiInput;
    std::unique_ptr<MultiOutputDataStream<std::vector<int>>> _multiOutput;
};
} // namespace Reconstructor
} // namespace Velmora

#include "reconstructor/Reconstructors.streams.inl"
