// Implementations of the record streams that hold records between two stages of the program: streams
// over a vector or a file that somebody else owns, the output converter, and the multi-streams that let
// every thread of the pool write into a sub-stream of its own without a lock.
//
// Streams come in pairs over one vector or one file: everything is written first, then the input side is
// reset and reads the records back in write order. None of these streams owns its vector, file handle or
// sub-streams. The indexed forms carry a size_t record index before the record; the multi-streams use it
// to put the records of several threads back into one global order.
//
// Failed writes to a file throw at once, so a full disk never leaves a buffer that silently lacks records.
#pragma once

#include "core/DataStream.h"
#include "core/Exceptions.h"
#include "io/FileItems.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Velmora
{
// --- Memory-backed streams ---

// Reads the records of a vector from a cursor (0 at construction and after reset). Records are copied
// with their copy assignment, so run-time-sized parts are copied deeply.
template <typename Data> struct VectorBackedInputDataStream : public InputDataStream<Data>
{
    using InputDataStream<Data>::read;

    // The vector must outlive the stream.
    explicit VectorBackedInputDataStream(const std::vector<Data> &data) : _data(&data) {}

    void reset() override { _current = 0; }
    bool read(Data &data) override;

  private:
    const std::vector<Data> *_data;
    uint64_t _current = 0;
};

// Appends copies of the records to a vector; a write returns the new element's position.
template <typename Data> struct VectorBackedOutputDataStream : public OutputDataStream<Data>
{
    using OutputDataStream<Data>::write;

    // The vector must outlive the stream.
    explicit VectorBackedOutputDataStream(std::vector<Data> &data) : _data(&data) {}

    // The vector's length, whoever appended to it.
    size_t size() const override { return _data->size(); }
    size_t write(const Data &data) override;

  private:
    std::vector<Data> *_data;
};

// As VectorBackedInputDataStream, over (index, record) pairs: a read fills both.
template <typename Data> struct VectorBackedInputIndexedDataStream : public InputDataStream<size_t, Data>
{
    using InputDataStream<size_t, Data>::read;

    explicit VectorBackedInputIndexedDataStream(const std::vector<std::pair<size_t, Data>> &data) : _data(&data) {}

    void reset() override { _current = 0; }
    bool read(size_t &index, Data &data) override;

  private:
    const std::vector<std::pair<size_t, Data>> *_data;
    uint64_t _current = 0;
};

// Appends (index, record) pairs to a vector; a write returns the index it was given, unchecked.
template <typename Data> struct VectorBackedOutputIndexedDataStream : public OutputDataStream<size_t, Data>
{
    using OutputDataStream<size_t, Data>::write;

    explicit VectorBackedOutputIndexedDataStream(std::vector<std::pair<size_t, Data>> &data) : _data(&data) {}

    size_t size() const override { return _data->size(); }
    size_t write(const size_t &index, const Data &data) override;

  private:
    std::vector<std::pair<size_t, Data>> *_data;
};

// --- File-backed streams ---
//
// Each works on a C file handle that its creator opened for reading and writing in binary mode (here an
// anonymous temporary file) and closes after deleting the streams. Records lie back to back from the start
// of the file, integers and floats in the machine's byte order. The output side appends at the file's
// current position; the input side's reset seeks to the start, which also switches the handle from
// writing to reading.

// What a failed write to a temporary buffer file reports before its error: the record, the file (unnamed, in
// the temporary folder, OutputFile::TemporaryFolder) and the reason the system gives.
void WarnFailedBufferWrite(const char *caller, const char *record, uint64_t number, int error);

// Polygon files only; see the specialisations.
template <typename Data> struct FileBackedOutputDataStream;
template <typename Data> struct FileBackedInputDataStream;

// A polygon record: its index count n as an unsigned 32-bit integer, then n signed 32-bit indices.
template <> struct FileBackedOutputDataStream<std::vector<int>> : public OutputDataStream<std::vector<int>>
{
    using OutputDataStream<std::vector<int>>::write;

    explicit FileBackedOutputDataStream(FILE *fp) : _fp(fp) {}

    // The number of polygons written through this stream.
    size_t size() const override { return static_cast<size_t>(_count); }
    // Returns the number of polygons written before this one. A failed or short write is
    // "Failed to write polygon to file", after a warning that names the file and the reason; a polygon of
    // more than 2^32 - 1 indices is an error.
    size_t write(const std::vector<int> &polygon) override;

  private:
    uint64_t _count = 0;
    FILE *_fp;
};

template <> struct FileBackedInputDataStream<std::vector<int>> : public InputDataStream<std::vector<int>>
{
    using InputDataStream<std::vector<int>>::read;

    explicit FileBackedInputDataStream(FILE *fp) : _fp(fp) {}

    // Seeks to the start of the file; a failed seek (which includes writing out what was buffered) is
    // "Failed to rewind file".
    void reset() override;
    // False when the count cannot be read whole (the end of the data). A count followed by fewer indices
    // is "Failed to read polygon from file".
    bool read(std::vector<int> &polygon) override;

  private:
    FILE *_fp;
};

// An indexed vertex record: the index as an unsigned 64-bit integer, then the factory's flat form of the
// record (bufferSize bytes, as toBuffer writes it).
template <typename Factory>
struct FileBackedOutputIndexedFactoryTypeStream : public OutputDataStream<size_t, typename Factory::VertexType>
{
    using Data = typename Factory::VertexType;
    using OutputDataStream<size_t, Data>::write;

    // Copies the factory and makes the scratch buffer of one file record; the file stays the caller's.
    FileBackedOutputIndexedFactoryTypeStream(FILE *fp, const Factory &factory);

    // The number of records written through this stream.
    size_t size() const override { return static_cast<size_t>(_count); }
    // Returns the number of records written before this one. A failed or short write is
    // "Failed to write vertex to file", after a warning that names the file and the reason.
    size_t write(const size_t &index, const Data &data) override;

  private:
    uint64_t _count = 0;
    FILE *_fp;
    const Factory _factory;
    std::unique_ptr<char[]> _buffer;
    size_t _bufferSize;
};

template <typename Factory>
struct FileBackedInputIndexedFactoryTypeStream : public InputDataStream<size_t, typename Factory::VertexType>
{
    using Data = typename Factory::VertexType;
    using InputDataStream<size_t, Data>::read;

    FileBackedInputIndexedFactoryTypeStream(FILE *fp, const Factory &factory);

    // Seeks to the start of the file; a failed seek is "Failed to rewind file".
    void reset() override;
    // False when the index or the record that follows it cannot be read whole. A record with run-time
    // extra values must already hold the factory's number of them.
    bool read(size_t &index, Data &data) override;

  private:
    FILE *_fp;
    const Factory _factory;
    std::unique_ptr<char[]> _buffer;
    size_t _bufferSize;
};

// --- Converter ---

template <typename TargetTuple, typename OwnTuple> struct OutputDataStreamConverter;

// Converts every record written to it into a record of the target stream and writes that, with the same
// thread number, on the writing thread and without a lock of its own. Returns the target's index.
template <typename... Target, typename... Own>
struct OutputDataStreamConverter<std::tuple<Target...>, std::tuple<Own...>> : public OutputDataStream<Own...>
{
    using Conversion = std::function<std::tuple<Target...>(const std::tuple<Own...> &)>;

    // The target must outlive the converter. An empty conversion makes every write throw
    // std::bad_function_call.
    OutputDataStreamConverter(OutputDataStream<Target...> &target, Conversion conversion)
        : _target(&target), _conversion(std::move(conversion))
    {
    }

    size_t size() const override { return _target->size(); }
    size_t write(unsigned int thread, const Own &...own) override;
    size_t write(const Own &...own) override;

  private:
    OutputDataStream<Target...> *_target;
    Conversion _conversion;
};

// --- Multi-streams ---

// Spreads records over per-thread sub-streams: a write with thread number t goes to sub-stream t's plain
// write, with no lock, and is numbered by one atomic counter shared by all threads. The plain write uses
// sub-stream 0 and must not run at the same time as a write of thread 0.
template <typename... Data> struct MultiOutputDataStream : public OutputDataStream<Data...>
{
    // One sub-stream per thread, in thread order; at least one. The sub-streams stay the caller's.
    explicit MultiOutputDataStream(const std::vector<OutputDataStream<Data...> *> &streams);

    // The number of records written.
    size_t size() const override { return static_cast<size_t>(_count.load()); }
    // Returns the record's number in the order in which the writes took their numbers; t must be below
    // the number of sub-streams. Sub-stream t must not be written by two threads at once.
    size_t write(unsigned int t, const Data &...data) override;
    size_t write(const Data &...data) override;

  private:
    std::vector<OutputDataStream<Data...> *> _streams;
    std::atomic<uint64_t> _count{0};
};

// Reads per-thread sub-streams: the plain read takes every record of sub-stream 0, then of sub-stream 1,
// and so on; a read with thread number t reads sub-stream t alone, with no lock.
template <typename... Data> struct MultiInputDataStream : public InputDataStream<Data...>
{
    // One sub-stream per thread, in thread order; at least one. The sub-streams stay the caller's.
    explicit MultiInputDataStream(const std::vector<InputDataStream<Data...> *> &streams);

    // Resets every sub-stream and starts the plain read again at sub-stream 0.
    void reset() override;
    // t must be below the number of sub-streams.
    bool read(unsigned int t, Data &...data) override;
    // False once every sub-stream is exhausted, until reset.
    bool read(Data &...data) override;

  private:
    std::vector<InputDataStream<Data...> *> _streams;
    unsigned int _current = 0;
};

// Gives every record the next global index from one atomic counter and stores (index, record) in the
// writing thread's indexed sub-stream, without a lock. Each sub-stream thus holds increasing indices.
template <typename Data> struct DeInterleavedMultiOutputIndexedDataStream : public OutputDataStream<Data>
{
    // One indexed sub-stream per thread, in thread order; at least one. The sub-streams stay the caller's.
    explicit DeInterleavedMultiOutputIndexedDataStream(const std::vector<OutputDataStream<size_t, Data> *> &streams)
        : _multiStream(streams)
    {
    }

    // The number of records written; the last index handed out is one less.
    size_t size() const override { return static_cast<size_t>(_index.load()); }
    // Returns the record's index; t must be below the number of sub-streams.
    size_t write(unsigned int t, const Data &data) override;
    // The same into sub-stream 0; must not run at the same time as a write of thread 0.
    size_t write(const Data &data) override;

  private:
    MultiOutputDataStream<size_t, Data> _multiStream;
    std::atomic<uint64_t> _index{0};
};

// Merges indexed sub-streams, each ordered by index, into one stream of records in increasing index order,
// with a heap that holds one record per sub-stream. Order, gaps and duplicates are not checked.
template <typename Data> struct InterleavedMultiInputIndexedDataStream : public InputDataStream<Data>
{
    using InputDataStream<Data>::read;

    // One indexed sub-stream per thread, in thread order; at least one. The sub-streams stay the caller's.
    explicit InterleavedMultiInputIndexedDataStream(const std::vector<InputDataStream<size_t, Data> *> &streams);

    // Resets every sub-stream; the next read fills the heap again.
    void reset() override;
    // The record of the smallest index not yet read; false when every sub-stream is exhausted. The first
    // read after construction or reset copies the caller's record into every heap entry, so records of
    // run-time size take the caller's sizes.
    bool read(Data &data) override;

  private:
    struct _Entry
    {
        Data data{};
        size_t index = 0;
        unsigned int stream = 0;
        bool valid = false;
    };
    // a ranks below b: the heap's top is the valid entry of the smallest index.
    static bool _Below(const _Entry &a, const _Entry &b) { return b.valid && (!a.valid || b.index < a.index); }

    MultiInputDataStream<size_t, Data> _multiStream;
    std::vector<_Entry> _heap;
    bool _prime = true;
    // The last entry of _heap is the next record and is kept out of the heap.
    bool _held = false;
};
} // namespace Velmora

#include "io/DataStream.imp.inl"
