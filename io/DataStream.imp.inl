// Bodies of the record-stream implementations; included at the end of DataStream.imp.h.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace Velmora
{
// --- Memory-backed streams ---

template <typename Data> bool VectorBackedInputDataStream<Data>::read(Data &data)
{
    if (_current >= _data->size()) return false;
    data = (*_data)[_current++];
    return true;
}

template <typename Data> size_t VectorBackedOutputDataStream<Data>::write(const Data &data)
{
    const size_t position = _data->size();
    _data->push_back(data);
    return position;
}

template <typename Data> bool VectorBackedInputIndexedDataStream<Data>::read(size_t &index, Data &data)
{
    if (_current >= _data->size()) return false;
    const std::pair<size_t, Data> &element = (*_data)[_current++];
    index = element.first;
    data = element.second;
    return true;
}

template <typename Data> size_t VectorBackedOutputIndexedDataStream<Data>::write(const size_t &index, const Data &data)
{
    _data->emplace_back(index, data);
    return index;
}

// --- File-backed vertex streams ---

template <typename Factory>
FileBackedOutputIndexedFactoryTypeStream<Factory>::FileBackedOutputIndexedFactoryTypeStream(FILE *fp,
                                                                                            const Factory &factory)
    : _fp(fp), _factory(factory), _buffer(new char[sizeof(uint64_t) + factory.bufferSize()]),
      _bufferSize(factory.bufferSize())
{
}

template <typename Factory>
size_t FileBackedOutputIndexedFactoryTypeStream<Factory>::write(const size_t &index, const Data &data)
{
    // The index and the record go out in one call.
    const uint64_t fileIndex = index;
    std::memcpy(_buffer.get(), &fileIndex, sizeof(fileIndex));
    _factory.toBuffer(data, _buffer.get() + sizeof(fileIndex));
    errno = 0;
    if (WriteFileItems(_buffer.get(), 1, sizeof(fileIndex) + _bufferSize, _fp) != sizeof(fileIndex) + _bufferSize)
    {
        WarnFailedBufferWrite(VELMORA_CALLER, "vertex", _count + 1, errno);
        VELMORA_THROW("Failed to write vertex to file");
    }
    return static_cast<size_t>(_count++);
}

template <typename Factory>
FileBackedInputIndexedFactoryTypeStream<Factory>::FileBackedInputIndexedFactoryTypeStream(FILE *fp,
                                                                                          const Factory &factory)
    : _fp(fp), _factory(factory), _buffer(new char[sizeof(uint64_t) + factory.bufferSize()]),
      _bufferSize(factory.bufferSize())
{
}

template <typename Factory> void FileBackedInputIndexedFactoryTypeStream<Factory>::reset()
{
    if (std::fseek(_fp, 0, SEEK_SET) != 0) VELMORA_THROW("Failed to rewind file");
}

template <typename Factory> bool FileBackedInputIndexedFactoryTypeStream<Factory>::read(size_t &index, Data &data)
{
    // The index and the record come in one call.
    uint64_t fileIndex;
    if (ReadFileItems(_buffer.get(), 1, sizeof(fileIndex) + _bufferSize, _fp) != sizeof(fileIndex) + _bufferSize)
        return false;
    std::memcpy(&fileIndex, _buffer.get(), sizeof(fileIndex));
    _factory.fromBuffer(_buffer.get() + sizeof(fileIndex), data);
    index = static_cast<size_t>(fileIndex);
    return true;
}

// --- Converter ---

template <typename... Target, typename... Own>
size_t OutputDataStreamConverter<std::tuple<Target...>, std::tuple<Own...>>::write(unsigned int thread,
                                                                                   const Own &...own)
{
    const std::tuple<Target...> converted = _conversion(std::tuple<Own...>(own...));
    return std::apply([&](const Target &...target) { return _target->write(thread, target...); }, converted);
}

template <typename... Target, typename... Own>
size_t OutputDataStreamConverter<std::tuple<Target...>, std::tuple<Own...>>::write(const Own &...own)
{
    const std::tuple<Target...> converted = _conversion(std::tuple<Own...>(own...));
    return std::apply([&](const Target &...target) { return _target->write(target...); }, converted);
}

// --- Multi-streams ---

template <typename... Data>
MultiOutputDataStream<Data...>::MultiOutputDataStream(const std::vector<OutputDataStream<Data...> *> &streams)
    : _streams(streams)
{
    if (_streams.empty()) VELMORA_THROW("No sub-streams");
}

template <typename... Data> size_t MultiOutputDataStream<Data...>::write(unsigned int t, const Data &...data)
{
    assert(t < _streams.size());
    const uint64_t number = _count.fetch_add(1);
    _streams[t]->write(data...);
    return static_cast<size_t>(number);
}

template <typename... Data> size_t MultiOutputDataStream<Data...>::write(const Data &...data)
{
    const uint64_t number = _count.fetch_add(1);
    _streams[0]->write(data...);
    return static_cast<size_t>(number);
}

template <typename... Data>
MultiInputDataStream<Data...>::MultiInputDataStream(const std::vector<InputDataStream<Data...> *> &streams)
    : _streams(streams)
{
    if (_streams.empty()) VELMORA_THROW("No sub-streams");
}

template <typename... Data> void MultiInputDataStream<Data...>::reset()
{
    for (InputDataStream<Data...> *stream : _streams) stream->reset();
    _current = 0;
}

template <typename... Data> bool MultiInputDataStream<Data...>::read(unsigned int t, Data &...data)
{
    assert(t < _streams.size());
    return _streams[t]->read(data...);
}

template <typename... Data> bool MultiInputDataStream<Data...>::read(Data &...data)
{
    while (_current < _streams.size())
    {
        if (_streams[_current]->read(data...)) return true;
        _current++;
    }
    return false;
}

template <typename Data> size_t DeInterleavedMultiOutputIndexedDataStream<Data>::write(unsigned int t, const Data &data)
{
    const size_t index = static_cast<size_t>(_index.fetch_add(1));
    _multiStream.write(t, index, data);
    return index;
}

template <typename Data> size_t DeInterleavedMultiOutputIndexedDataStream<Data>::write(const Data &data)
{
    const size_t index = static_cast<size_t>(_index.fetch_add(1));
    _multiStream.write(index, data);
    return index;
}

template <typename Data>
InterleavedMultiInputIndexedDataStream<Data>::InterleavedMultiInputIndexedDataStream(
    const std::vector<InputDataStream<size_t, Data> *> &streams)
    : _multiStream(streams), _heap(streams.size())
{
}

template <typename Data> void InterleavedMultiInputIndexedDataStream<Data>::reset()
{
    _multiStream.reset();
    _prime = true;
    _held = false;
}

template <typename Data> bool InterleavedMultiInputIndexedDataStream<Data>::read(Data &data)
{
    if (_prime)
    {
        for (unsigned int i = 0; i < _heap.size(); i++)
        {
            _Entry &entry = _heap[i];
            entry.data = data;
            entry.index = 0;
            entry.stream = i;
            entry.valid = _multiStream.read(i, entry.index, entry.data);
        }
        std::make_heap(_heap.begin(), _heap.end(), _Below);
        _prime = false;
    }

    if (_heap.size() > 1 && !_held) std::pop_heap(_heap.begin(), _heap.end(), _Below);
    _Entry &last = _heap.back();
    if (!last.valid) return false;
    data = last.data;
    const size_t index = last.index;
    last.valid = _multiStream.read(last.stream, last.index, last.data);
    // The index after the one just read, from the same sub-stream, comes next: the heap's other entries hold
    // larger ones. The sub-streams hold runs of consecutive indices, so the heap is mostly left alone.
    _held = last.valid && last.index == index + 1;
    if (_heap.size() > 1 && !_held) std::push_heap(_heap.begin(), _heap.end(), _Below);
    return true;
}
} // namespace Velmora
