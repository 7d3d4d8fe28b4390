// Template bodies of core/NestedVector.h.
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Velmora
{
// --- Leaf block ---

namespace _NestedVector
{
// Element types whose default value is all zero bytes and that need no destruction get their block from the
// system's zeroed pages, which take memory only where they are written; any other type is constructed.
template <typename T> bool ZeroPages()
{
    if constexpr (!std::is_trivially_copyable<T>::value || !std::is_trivially_destructible<T>::value)
        return false;
    else
    {
        static const bool zero = []
        {
            const T value = T();
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof(T));
            for (unsigned char b : bytes)
                if (b) return false;
            return true;
        }();
        return zero;
    }
}

template <typename T> T *NewBlock(uint64_t size)
{
    if (!ZeroPages<T>()) return new T[size]();
    void *data = std::calloc(size, sizeof(T));
    if (!data) throw std::bad_alloc();
    return static_cast<T *>(data);
}

template <typename T> void DeleteBlock(T *data)
{
    if (ZeroPages<T>())
        std::free(data);
    else
        delete[] data;
}
} // namespace _NestedVector

template <typename T, unsigned int LogSize>
NestedVector<T, 0, LogSize>::NestedVector() : _size(0), _data(_NestedVector::NewBlock<T>(MaxSize))
{
}

template <typename T, unsigned int LogSize> NestedVector<T, 0, LogSize>::~NestedVector()
{
    _NestedVector::DeleteBlock(_data);
    _data = nullptr;
}

template <typename T, unsigned int LogSize> uint64_t NestedVector<T, 0, LogSize>::resize(uint64_t n, const T &fill)
{
    if (n > MaxSize) VELMORA_THROW("Resize size exceeds max size, considering increasing nesting: ", n, " > ", MaxSize);
    if (n < _size.load(std::memory_order_acquire)) return _size.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t size = _size.load(std::memory_order_relaxed);
    if (size < n)
    {
        for (uint64_t i = size; i < n; i++) _data[i] = fill;
        _size.store(n, std::memory_order_release);
    }
    return _size.load(std::memory_order_relaxed);
}

// --- Nested levels ---

// The table is cleared by the system's zeroed pages, so that it takes memory only where blocks are entered.
template <typename T, unsigned int Level, unsigned int LogSize>
NestedVector<T, Level, LogSize>::NestedVector()
    : _count(0), _blocks(static_cast<Block **>(std::calloc(TableSize, sizeof(Block *))))
{
    if (!_blocks) throw std::bad_alloc();
}

template <typename T, unsigned int Level, unsigned int LogSize> NestedVector<T, Level, LogSize>::~NestedVector()
{
    const uint64_t count = _count.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < count; i++) delete _blocks[i];
    std::free(_blocks);
    _blocks = nullptr;
}

template <typename T, unsigned int Level, unsigned int LogSize> uint64_t NestedVector<T, Level, LogSize>::size() const
{
    const uint64_t count = _count.load(std::memory_order_acquire);
    if (!count) return 0;
    return (count - 1) * BlockSize + _blocks[count - 1]->size();
}

template <typename T, unsigned int Level, unsigned int LogSize>
uint64_t NestedVector<T, Level, LogSize>::resize(uint64_t n, const T &fill)
{
    if (n > MaxSize) VELMORA_THROW("Resize size exceeds max size, considering increasing nesting: ", n, " > ", MaxSize);
    return _grow(n, fill, false);
}

template <typename T, unsigned int Level, unsigned int LogSize>
uint64_t NestedVector<T, Level, LogSize>::resizeOnPool(uint64_t n, const T &fill)
{
    if (n > MaxSize) VELMORA_THROW("Resize size exceeds max size, considering increasing nesting: ", n, " > ", MaxSize);
    return _grow(n, fill, true);
}

template <typename T, unsigned int Level, unsigned int LogSize>
uint64_t NestedVector<T, Level, LogSize>::_grow(uint64_t n, const T &fill, bool onPool)
{
    const uint64_t needed = (n + BlockSize - 1) >> Shift;
    // Ends in a block before the last one: nothing can grow, no lock.
    if (needed == 0 || needed < _count.load(std::memory_order_acquire)) return size();

    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t count = _count.load(std::memory_order_relaxed);
    if (count < needed)
    {
        uint64_t i = count;
        try
        {
            for (; i < needed; i++) _blocks[i] = new Block();
            // The last block in use is completed, and every new block filled to its size.
            const auto fillBlock = [&](uint64_t b)
            { _blocks[b]->resize(b == needed - 1 ? n - b * BlockSize : BlockSize, fill); };
            const uint64_t first = count > 0 ? count - 1 : 0;
            if (onPool)
                ThreadPool::ParallelFor(first, needed, [&](unsigned int, size_t b) { fillBlock(b); });
            else
                for (uint64_t b = first; b < needed; b++) fillBlock(b);
        }
        catch (...)
        {
            // Blocks of this call are not published yet: release them so that the array stays as it was
            // apart from the filled last block.
            for (uint64_t j = count; j < i; j++)
            {
                delete _blocks[j];
                _blocks[j] = nullptr;
            }
            throw;
        }
        // Published only after every new block exists and holds its fill values.
        _count.store(needed, std::memory_order_release);
    }
    else if (count == needed)
        _blocks[needed - 1]->resize(n - (needed - 1) * BlockSize, fill);
    return size();
}

template <typename T, unsigned int Level, unsigned int LogSize>
void NestedVector<T, Level, LogSize>::swap(NestedVector &other)
{
    const uint64_t count = _count.load(std::memory_order_relaxed);
    _count.store(other._count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other._count.store(count, std::memory_order_relaxed);
    std::swap(_blocks, other._blocks);
}
} // namespace Velmora
