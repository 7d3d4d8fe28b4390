// The parallel loop of the extraction's per-slice passes.
#pragma once

#include "core/ThreadPool.h"

#include <algorithm>
#include <cstddef>

namespace Velmora
{
namespace LevelSetExtraction
{
// ThreadPool::ParallelFor over the nodes [begin, end) with the pool's thread count, back end and schedule, in
// chunks of the pool's chunk size or smaller: a pass covers one layer of one depth, a few thousand nodes at the
// finest depth and far fewer at the coarse ones, and chunks of the process-wide size would leave most threads
// idle while the last chunks run. Every thread gets about eight chunks.
inline void ParallelForNodes(size_t begin, size_t end, const ThreadPool::Kernel &kernel)
{
    if (begin >= end) return;
    const size_t threads = std::max(1u, ThreadPool::ThreadCount);
    const size_t chunk = std::max<size_t>(1, std::min(ThreadPool::CurrentChunkSize, (end - begin) / (8 * threads)));
    ThreadPool::ParallelFor(begin, end, kernel, ThreadPool::ThreadCount, ThreadPool::CurrentParallelType,
                            ThreadPool::CurrentScheduleType, chunk);
}
} // namespace LevelSetExtraction
} // namespace Velmora
