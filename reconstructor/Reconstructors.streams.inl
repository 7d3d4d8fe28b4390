// Bodies of the reconstruction streams; included at the end of Reconstructors.streams.h.

#include "core/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Velmora
{
namespace Reconstructor
{
// --- Temporary files ---

// In the folder TMPDIR names, as on a shared machine whose default temporary folder is small.
inline FileBackedReadWriteStream::FileDescription::FileDescription()
{
    fp = OutputFile::AnonymousTemporary();
    if (!fp)
    {
        VELMORA_WARN("Cannot create a temporary buffer file in ", OutputFile::TemporaryFolder(), ": ",
                     std::strerror(errno));
        VELMORA_THROW("Failed to open temporary file");
    }
    closeFile = true;
}

// Closing an anonymous temporary file removes it; its contents are not wanted, so a failed close is moot.
inline FileBackedReadWriteStream::FileDescription::~FileDescription()
{
    if (closeFile && fp) std::fclose(fp);
}

namespace _Streams
{
inline unsigned int PoolThreads() { return std::max(1u, ThreadPool::ThreadCount); }

template <typename Stream> std::vector<Stream *> Pointers(const std::vector<std::unique_ptr<Stream>> &streams)
{
    std::vector<Stream *> pointers;
    pointers.reserve(streams.size());
    for (const std::unique_ptr<Stream> &stream : streams) pointers.push_back(stream.get());
    return pointers;
}
} // namespace _Streams

// --- Vertex buffer ---

template <typename Real, unsigned int Dim, typename Factory, bool InCore, bool Parallel, typename... Data>
OutputInputFactoryTypeStream<Real, Dim, Factory, InCore, Parallel, Data...>::OutputInputFactoryTypeStream(
    const Factory &factory, Converter converter)
    : _converter(std::move(converter))
{
    const unsigned int threads = _Streams::PoolThreads();
    _backingVectors.resize(threads);
    _files.resize(threads);
    _outputStreams.resize(threads);
    _inputStreams.resize(threads);
    for (unsigned int t = 0; t < threads; t++)
    {
        if constexpr (InCore)
        {
            _backingVectors[t].reset(new std::vector<std::pair<size_t, Vertex>>());
            _outputStreams[t].reset(new VectorBackedOutputIndexedDataStream<Vertex>(*_backingVectors[t]));
            _inputStreams[t].reset(new VectorBackedInputIndexedDataStream<Vertex>(*_backingVectors[t]));
        }
        else
        {
            _files[t].reset(new FileBackedReadWriteStream::FileDescription());
            _outputStreams[t].reset(new FileBackedOutputIndexedFactoryTypeStream<Factory>(_files[t]->fp, factory));
            _inputStreams[t].reset(new FileBackedInputIndexedFactoryTypeStream<Factory>(_files[t]->fp, factory));
        }
    }
    _multiOutput.reset(new DeInterleavedMultiOutputIndexedDataStream<Vertex>(_Streams::Pointers(_outputStreams)));
    _multiInput.reset(new InterleavedMultiInputIndexedDataStream<Vertex>(_Streams::Pointers(_inputStreams)));
}

template <typename Real, unsigned int Dim, typename Factory, bool InCore, bool Parallel, typename... Data>
size_t OutputInputFactoryTypeStream<Real, Dim, Factory, InCore, Parallel, Data...>::write(
    unsigned int t, const Point<Real, Dim> &position, const Point<Real, Dim> &gradient, const Real &density,
    const Data &...data)
{
    return _multiOutput->write(t, _converter(position, gradient, density, data...));
}

template <typename Real, unsigned int Dim, typename Factory, bool InCore, bool Parallel, typename... Data>
size_t OutputInputFactoryTypeStream<Real, Dim, Factory, InCore, Parallel, Data...>::write(
    const Point<Real, Dim> &position, const Point<Real, Dim> &gradient, const Real &density, const Data &...data)
{
    return _multiOutput->write(_converter(position, gradient, density, data...));
}

// --- Face buffer ---

template <unsigned int FaceDim, bool InCore, bool Parallel>
OutputInputFaceStream<FaceDim, InCore, Parallel>::OutputInputFaceStream()
{
    const unsigned int threads = _Streams::PoolThreads();
    _backingVectors.resize(threads);
    _files.resize(threads);
    _inputStreams.resize(threads);
    _outputStreams.resize(threads);
    for (unsigned int t = 0; t < threads; t++)
    {
        if constexpr (InCore)
        {
            _backingVectors[t].reset(new std::vector<std::vector<int>>());
            _inputStreams[t].reset(new VectorBackedInputDataStream<std::vector<int>>(*_backingVectors[t]));
            _outputStreams[t].reset(new VectorBackedOutputDataStream<std::vector<int>>(*_backingVectors[t]));
        }
        else
        {
            _files[t].reset(new FileBackedReadWriteStream::FileDescription());
            _inputStreams[t].reset(new FileBackedInputDataStream<std::vector<int>>(_files[t]->fp));
            _outputStreams[t].reset(new FileBackedOutputDataStream<std::vector<int>>(_files[t]->fp));
        }
    }
    _multiInput.reset(new MultiInputDataStream<std::vector<int>>(_Streams::Pointers(_inputStreams)));
    _multiOutput.reset(new MultiOutputDataStream<std::vector<int>>(_Streams::Pointers(_outputStreams)));
}
} // namespace Reconstructor
} // namespace Velmora
