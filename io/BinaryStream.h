// Byte streams: the abstract interface that binary writers (such as the tree body) write through, and
// its implementation over an open C-runtime file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace Velmora
{
// A sink and source of raw bytes. `byteCount` is a running total of the bytes that the typed writes
// have asked to write, counted before each write is attempted.
class BinaryStream
{
  public:
    uint64_t byteCount = 0;

    // Reads `size` bytes into `data`; true exactly when all of them were read.
    virtual bool read(void *data, size_t size) = 0;
    // Writes `size` bytes from `data`; true exactly when all of them were written.
    virtual bool write(const void *data, size_t size) = 0;
    virtual ~BinaryStream() = default;

    // Typed write of one value as it lies in memory: adds its size to `byteCount`, then writes it.
    // Returns the result of the byte write; callers that must not lose data check it.
    template <typename T> bool write(const T &value)
    {
        static_assert(std::is_trivially_copyable<T>::value, "Only plain values can be written as bytes");
        byteCount += sizeof(T);
        return write(static_cast<const void *>(&value), sizeof(T));
    }
};

// A byte stream over a file that the creator opened in binary mode and closes; the stream does not own it.
class FileStream : public BinaryStream
{
  public:
    FILE *file;

    explicit FileStream(FILE *file) : file(file) {}

    bool read(void *data, size_t size) override { return file && std::fread(data, 1, size, file) == size; }
    bool write(const void *data, size_t size) override { return file && std::fwrite(data, 1, size, file) == size; }
    using BinaryStream::write;
};
} // namespace Velmora
