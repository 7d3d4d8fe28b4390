// Pieces fixed by the data: a range cut into pieces of a length the caller gives, the same cut whatever the thread
// count, back end, schedule or chunk size. Guarantees: every index is visited once, each piece by one thread in
// index order; what each piece produces is kept apart, and the caller combines the pieces in piece order, so the
// result is the serial walk's. Like the pool's own loop, nothing depends on a helper thread arriving: a range of one
// piece runs on the calling thread. The first exception thrown by the kernel is rethrown.
#pragma once

#include "core/ThreadPool.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Velmora
{
namespace FixedPieces
{
// The number of pieces of `length` indices (at least 1) in a range of n indices.
inline size_t Count(size_t n, size_t length)
{
    length = std::max<size_t>(length, 1);
    return (n + length - 1) / length;
}

// kernel(thread, piece, first, last) for the pieces [first, last) of [begin, end), piece p starting at
// begin + p * length, on the pool with the process-wide thread count, back end and schedule.
template <class PieceKernel> void For(size_t begin, size_t end, size_t length, const PieceKernel &kernel)
{
    if (begin >= end) return;
    length = std::max<size_t>(length, 1);
    const size_t pieces = Count(end - begin, length);
    const auto run = [&](unsigned int thread, size_t p)
    {
        const size_t first = begin + p * length;
        kernel(thread, p, first, std::min(first + length, end));
    };
    if (pieces == 1)
        run(0u, 0);
    else
        ThreadPool::ParallelFor(0, pieces, run, ThreadPool::ThreadCount, ThreadPool::CurrentParallelType,
                                ThreadPool::CurrentScheduleType, 1);
}

// Turns the pieces' counts into their offsets, each the sum of the counts before it in piece order, and returns
// the sum of all.
inline size_t Offsets(std::vector<size_t> &counts)
{
    size_t total = 0;
    for (size_t &count : counts)
    {
        const size_t c = count;
        count = total;
        total += c;
    }
    return total;
}
} // namespace FixedPieces
} // namespace Velmora
