// Block allocator of tree nodes: hands out runs of consecutive constructed elements from blocks of a
// fixed size and frees the blocks only all together. Not thread-safe: each thread keeps its own.
#pragma once

#include "core/Exceptions.h"

#include <cstddef>
#include <new>
#include <vector>

namespace Velmora
{
template <typename T> class Allocator
{
  public:
    size_t blockSize = 0;                          // elements per block
    size_t currentBlock = static_cast<size_t>(-1); // block being handed out; all ones before the first
    size_t remaining = 0;                          // elements left in the current block
    std::vector<T *> blocks;                       // each an array of blockSize constructed elements

    Allocator() = default;
    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;
    ~Allocator() { reset(); }

    // Destroys the elements of every block and frees the blocks in order, then empties the block list and
    // sets blockSize, currentBlock and remaining to 0. The allocator hands out nothing until set again.
    void reset()
    {
        for (T *&block : blocks)
            if (block)
            {
                delete[] block;
                block = nullptr;
            }
        blocks.clear();
        blockSize = currentBlock = remaining = 0;
    }

    // Frees everything and starts over with blocks of `size` elements; the first request allocates the
    // first block.
    void set(size_t size)
    {
        reset();
        blockSize = size;
        currentBlock = static_cast<size_t>(-1);
        remaining = 0;
    }

    // A run of `elements` consecutive constructed elements. A request that does not fit in what is left
    // of the current block moves on to a new block (the tail of the old one stays unused). Throws when
    // `elements` exceeds the block size or a block cannot be allocated.
    T *newElements(size_t elements = 1)
    {
        if (elements > blockSize) VELMORA_THROW("elements bigger than block-size: ", elements, " > ", blockSize);
        // Before the first block even an empty request needs one to point into.
        if (remaining < elements || currentBlock == static_cast<size_t>(-1))
        {
            if (currentBlock == blocks.size() - 1)
            {
                T *block = new (std::nothrow) T[blockSize];
                if (!block) VELMORA_THROW("Failed to allocate memory");
                try
                {
                    blocks.push_back(block);
                }
                catch (...)
                {
                    delete[] block;
                    throw;
                }
            }
            currentBlock++;
            remaining = blockSize;
        }
        T *memory = blocks[currentBlock] + (blockSize - remaining);
        remaining -= elements;
        return memory;
    }
};
} // namespace Velmora
