// Loops whose result does not depend on the threads. Guarantee: the work is cut into pieces fixed by the data
// alone (never by the thread count, back end, schedule or chunk size), each piece runs on one thread in index
// order, and whatever the pieces produce is kept apart and combined in piece order; so a sum comes out bit for bit
// the same on any number of threads, and equal to the same loop run on one thread. A range of one piece runs on
// the calling thread. The first exception thrown by a kernel is rethrown.
//
// For: the pieces themselves, by number or as ranges of a length the caller gives. Sum: a reduction over pieces
// of PieceLength indices, the pieces' partial sums added in piece order. Alternating: pieces given by their starts
// that may add into shared values of their neighbours only (the slabs of a grid, say); the even pieces run first,
// then the odd ones, so that no two pieces that run at once touch one value and every value receives its terms
// in an order fixed by the data. Offsets: the pieces' counts turned into where each piece's output starts.
// InOrder: For, with each piece's output handed on (to a stream, say) in piece order while later pieces still run.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace Velmora
{
namespace FixedPieces
{
// The length of the pieces of a sum: long enough that a piece costs more than handing it to a thread.
constexpr size_t PieceLength = 4096;

// The number of pieces of `length` indices (at least 1) in a range of n indices.
inline size_t Count(size_t n, size_t length)
{
    length = std::max<size_t>(length, 1);
    return (n + length - 1) / length;
}

// kernel(thread, piece) for every piece of [0, count), each piece on one thread.
template <class PieceKernel> void For(size_t count, const PieceKernel &kernel)
{
    if (count == 1 || (count && ParallelRanges::Serial()))
        for (size_t p = 0; p < count; p++) kernel(0u, p);
    else if (count > 1)
        ThreadPool::ParallelFor(
            0, count, [&](unsigned int thread, size_t p) { kernel(thread, p); }, ThreadPool::ThreadCount,
            ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
}

// kernel(thread, piece, first, last) for the pieces [first, last) of [begin, end), piece p starting at
// begin + p * length.
template <class PieceKernel> void For(size_t begin, size_t end, size_t length, const PieceKernel &kernel)
{
    if (begin >= end) return;
    length = std::max<size_t>(length, 1);
    For(Count(end - begin, length),
        [&](unsigned int thread, size_t p)
        {
            const size_t first = begin + p * length;
            kernel(thread, p, first, std::min(first + length, end));
        });
}

// kernel(first, last, partial) adds the terms of [first, last) into `partial`, a copy of `zero`, on one thread;
// the partials of the pieces [begin + k PieceLength, begin + (k + 1) PieceLength) are added into `total` in
// order of k (total += partial). T needs copying and +=.
template <class T, class RangeKernel>
void Sum(size_t begin, size_t end, T &total, const T &zero, const RangeKernel &kernel)
{
    if (begin >= end) return;
    std::vector<T> partials(Count(end - begin, PieceLength), zero);
    For(begin, end, PieceLength,
        [&](unsigned int, size_t p, size_t first, size_t last) { kernel(first, last, partials[p]); });
    for (const T &partial : partials) total += partial;
}

// kernel(thread, first, last) for the pieces [starts[k], starts[k + 1]) of k even, then of k odd, each piece on
// one thread; empty pieces are skipped.
template <class RangeKernel> void Alternating(const std::vector<size_t> &starts, const RangeKernel &kernel)
{
    if (starts.size() < 2) return;
    const size_t pieces = starts.size() - 1;
    for (size_t parity = 0; parity < 2; parity++)
        For((pieces + 1 - parity) / 2,
            [&](unsigned int thread, size_t p)
            {
                const size_t k = 2 * p + parity;
                if (starts[k] < starts[k + 1]) kernel(thread, starts[k], starts[k + 1]);
            });
}

// kernel(thread, piece) for every piece of [0, count) as For runs them, and commit(piece) once for every piece, in
// piece order, after its kernel has returned, never two at once. A thread that finishes a piece commits the
// finished pieces at the front of the order unless another thread is committing; the calling thread commits what
// is left when the loop ends, so no commit waits for a helper thread. A throw of a kernel or a commit stops the
// commits and is rethrown.
template <class PieceKernel, class Commit> void InOrder(size_t count, const PieceKernel &kernel, const Commit &commit)
{
    if (count == 1 || (count && ParallelRanges::Serial()))
    {
        for (size_t p = 0; p < count; p++) kernel(0u, p), commit(p);
        return;
    }
    if (count == 0) return;
    std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[count]);
    for (size_t p = 0; p < count; p++) finished[p].store(false, std::memory_order_relaxed);
    std::atomic<bool> committing{false}, stopped{false};
    // The first piece not committed; used by the committing thread only.
    size_t next = 0;
    // Sequentially consistent throughout: a thread that marks its piece finished and then finds another thread
    // committing knows that the other, once it lets go, sees the mark and goes on.
    auto commitFinished = [&]
    {
        while (!stopped.load() && !committing.exchange(true))
        {
            try
            {
                while (next < count && finished[next].load()) commit(next++);
            }
            catch (...)
            {
                stopped.store(true);
                committing.store(false);
                throw;
            }
            const size_t front = next;
            committing.store(false);
            if (front == count || !finished[front].load()) return;
        }
    };
    ThreadPool::ParallelFor(
        0, count,
        [&](unsigned int thread, size_t p)
        {
            kernel(thread, p);
            finished[p].store(true);
            commitFinished();
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, 1);
    while (next < count) commit(next++);
}

// InOrder over the pieces [first, last) of [begin, end), piece p starting at begin + p * length:
// kernel(thread, piece, first, last), then commit(piece).
template <class PieceKernel, class Commit>
void InOrder(size_t begin, size_t end, size_t length, const PieceKernel &kernel, const Commit &commit)
{
    if (begin >= end) return;
    length = std::max<size_t>(length, 1);
    InOrder(
        Count(end - begin, length),
        [&](unsigned int thread, size_t p)
        {
            const size_t first = begin + p * length;
            kernel(thread, p, first, std::min(first + length, end));
        },
        commit);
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
