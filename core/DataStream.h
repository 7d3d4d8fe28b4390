// The record-stream interfaces through which every bulk flow of records passes: samples from the file
// readers into the tree, extracted vertices and polygons into buffers and on to the mesh writer. A record
// is passed as one reference per component; the indexed form of a stream has a size_t index as its first
// component. Implementations live with the subsystems that own them.
//
// The plain read and write take no lock. The forms with a thread number serialise the plain ones through
// the stream's mutex, so a stream that only implements the plain operations can be used from many threads
// at once; streams that keep one source or sink per thread override them instead. A derived class that
// overrides one form should bring the other into scope (using InputDataStream<Data...>::read;).
#pragma once

#include <cstddef>
#include <mutex>

namespace Velmora
{
template <typename... Data> struct InputDataStream
{
    virtual ~InputDataStream() = default;

    // The next read starts again at the first record.
    virtual void reset() = 0;

    // The plain read under the stream's lock (released also when it throws); the thread number is not
    // used. Safe from any number of threads.
    virtual bool read(unsigned int thread, Data &...data)
    {
        (void)thread;
        std::lock_guard<std::mutex> lock(_lock);
        return read(data...);
    }

    // Fills the components with the next record and returns true, or returns false when no record is left
    // (the components are then unspecified). Takes no lock.
    virtual bool read(Data &...data) = 0;

  protected:
    std::mutex _lock;
};

template <typename... Data> struct OutputDataStream
{
    virtual ~OutputDataStream() = default;

    // The number of records written so far.
    virtual size_t size() const = 0;

    // The plain write under the stream's lock (released also when it throws); the thread number is not
    // used. Returns the record's index. Safe from any number of threads.
    virtual size_t write(unsigned int thread, const Data &...data)
    {
        (void)thread;
        std::lock_guard<std::mutex> lock(_lock);
        return write(data...);
    }

    // Appends the record and returns the index the stream gives it. Takes no lock.
    virtual size_t write(const Data &...data) = 0;

  protected:
    std::mutex _lock;
};
} // namespace Velmora
