// Growable array for per-node tables that many threads fill at once. It grows in whole blocks of
// 2^LogSize elements that never move, so threads keep reading and writing elements through their
// indices while another thread grows the array; only growth takes a lock.
//
// Level 0 is one block of 2^LogSize elements; level L > 0 is a table of 2^LogSize pointers to arrays of
// level L - 1. The system uses NestedVector<T,1,20>: up to 2^40 elements in blocks of 2^20.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Velmora
{
template <typename T, unsigned int Level, unsigned int LogSize = 20> class NestedVector;

// --- Leaf block ---

template <typename T, unsigned int LogSize> class NestedVector<T, 0, LogSize>
{
  public:
    static constexpr uint64_t MaxSize = uint64_t(1) << LogSize;

    // An empty block with room for MaxSize elements (value-initialised, never seen before `resize`).
    NestedVector();
    ~NestedVector();
    NestedVector(const NestedVector &) = delete;
    NestedVector &operator=(const NestedVector &) = delete;

    // Grows the block to n elements, assigning `fill` to the new ones, and returns the size after the
    // call; a smaller n changes nothing. Throws when n exceeds MaxSize. Safe to call from many threads.
    uint64_t resize(uint64_t n, const T &fill);

    uint64_t size() const { return _size.load(std::memory_order_acquire); }

    // No bounds check and no lock: i must be below a size the caller has seen.
    T &operator[](uint64_t i) { return _data[i]; }
    const T &operator[](uint64_t i) const { return _data[i]; }

  private:
    std::mutex _mutex;
    std::atomic<uint64_t> _size;
    T *_data;
};

// --- Nested levels ---

template <typename T, unsigned int Level, unsigned int LogSize> class NestedVector
{
    static_assert(LogSize * (Level + 1) < 64, "NestedVector capacity must fit in 64 bits");
    using Block = NestedVector<T, Level - 1, LogSize>;
    static constexpr unsigned int Shift = LogSize * Level;
    static constexpr uint64_t BlockSize = uint64_t(1) << Shift;
    static constexpr uint64_t TableSize = uint64_t(1) << LogSize;

  public:
    static constexpr uint64_t MaxSize = uint64_t(1) << (LogSize * (Level + 1));

    // An empty array with its whole block table allocated and cleared.
    NestedVector();
    ~NestedVector();
    NestedVector(const NestedVector &) = delete;
    NestedVector &operator=(const NestedVector &) = delete;

    // Grows the array to at least n elements, assigning `fill` to the new ones, and returns the size after
    // the call; it never shrinks. Throws when n exceeds MaxSize, changing nothing. Any number of threads
    // may call it and access elements at the same time: elements never move, and a size returned here or
    // by size() covers only elements that already hold their fill value.
    uint64_t resize(uint64_t n, const T &fill);
    // The same, with the new elements filled on the thread pool, a block per task: growing a large table fills
    // many megabytes, and the first writes to fresh pages are slow. Only while no other thread uses the array,
    // and not from inside a pool loop.
    uint64_t resizeOnPool(uint64_t n, const T &fill);

    // (blocks in use - 1) * BlockSize plus the size of the last block; 0 without blocks. Takes no lock.
    uint64_t size() const;

    // No bounds check and no lock: i must be below a size the caller has seen.
    T &operator[](uint64_t i) { return (*_blocks[i >> Shift])[i & (BlockSize - 1)]; }
    const T &operator[](uint64_t i) const { return (*_blocks[i >> Shift])[i & (BlockSize - 1)]; }

    // Exchanges the contents of two arrays. Takes no lock: no other thread may use either array.
    void swap(NestedVector &other);

  private:
    std::mutex _mutex;
    std::atomic<uint64_t> _count; // blocks in use
    Block **_blocks;

    // The growth of resize (n within MaxSize), with the blocks filled on the pool's threads or on the calling
    // thread.
    uint64_t _grow(uint64_t n, const T &fill, bool onPool);
};
} // namespace Velmora

#include "core/NestedVector.inl"
