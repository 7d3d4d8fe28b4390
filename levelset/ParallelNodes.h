// The parallel loop of the extraction's per-slice passes.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/ChunkPolicy.h"
#include "core/parallel/FixedPieces.h"

#include <algorithm>
#include <cstddef>

namespace Velmora
{
namespace LevelSetExtraction
{
// The nodes of a pass lie far apart in memory, in the order of their allocation rather than of the sorted nodes,
// and a pass over a layer does little with each: loading the node is most of its cost. A node is asked into the
// cache this many nodes ahead of its turn.
constexpr size_t NodePrefetchDistance = 8;

template <typename Node> inline void PrefetchNode(Node *const *nodes, size_t i, size_t end)
{
    if (i + NodePrefetchDistance < end) __builtin_prefetch(nodes[i + NodePrefetchDistance]);
}

// ThreadPool::ParallelFor over the sorted nodes [begin, end) of `nodes` with the pool's thread count, back end and
// schedule, in chunks of the pool's chunk size or smaller: a pass covers one layer of one depth, a few thousand
// nodes at the finest depth and far fewer at the coarse ones, and chunks of the process-wide size would leave most
// threads idle while the last chunks run. Every thread gets about eight chunks. `kernel(thread, i)` is called once
// for every index, with the nodes ahead of it being fetched.
template <typename Node, typename Kernel>
void ParallelForNodes(Node *const *nodes, size_t begin, size_t end, Kernel &&kernel)
{
    if (begin >= end) return;
    const size_t chunk =
        ChunkPolicy::SizeForChunksPerThread(end - begin, ThreadPool::CurrentChunkSize, ThreadPool::ThreadCount, 8);
    ThreadPool::ParallelFor(
        begin, end,
        [&](unsigned int thread, size_t i)
        {
            PrefetchNode(nodes, i, end);
            kernel(thread, i);
        },
        ThreadPool::ThreadCount, ThreadPool::CurrentParallelType, ThreadPool::CurrentScheduleType, chunk);
}

// The pieces of the passes whose output goes out in the order of the sorted nodes (vertices, faces, iso-edges
// handed to coarser faces): PieceNodes consecutive sorted nodes each, the same whatever the threads. A pass keeps
// what each piece makes apart and combines the pieces in order, so its output is that of the serial walk. Small
// enough that the thousands of nodes of a fine layer give every thread a few pieces; 32 was measured slower.
constexpr size_t PieceNodes = 128;

// kernel(thread, piece, i) for every index of the sorted nodes [begin, end), piece by piece (FixedPieces::For with
// PieceNodes), each piece in index order with the nodes ahead of it being fetched.
template <typename Node, typename Kernel>
void ForNodePieces(Node *const *nodes, size_t begin, size_t end, Kernel &&kernel)
{
    FixedPieces::For(begin, end, PieceNodes,
                     [&](unsigned int thread, size_t piece, size_t first, size_t last)
                     {
                         for (size_t i = first; i < last; i++)
                         {
                             PrefetchNode(nodes, i, last);
                             kernel(thread, piece, i);
                         }
                     });
}

// ForNodePieces, with commit(piece) called for every piece in piece order while later pieces still run
// (FixedPieces::InOrder): for passes that hand each piece's output on in the order of the sorted nodes.
template <typename Node, typename Kernel, typename Commit>
void ForNodePiecesInOrder(Node *const *nodes, size_t begin, size_t end, Kernel &&kernel, Commit &&commit)
{
    FixedPieces::InOrder(
        begin, end, PieceNodes,
        [&](unsigned int thread, size_t piece, size_t first, size_t last)
        {
            for (size_t i = first; i < last; i++)
            {
                PrefetchNode(nodes, i, last);
                kernel(thread, piece, i);
            }
        },
        commit);
}

// The number of pieces of the sorted nodes [begin, end).
inline size_t NodePieceCount(size_t begin, size_t end)
{
    return end > begin ? FixedPieces::Count(end - begin, PieceNodes) : 0;
}
} // namespace LevelSetExtraction
} // namespace Velmora
