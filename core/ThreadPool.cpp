// The dispatch of ParallelFor to its back ends. Each mechanism has a file of its own in core/parallel/:
// ChunkPolicy (how a range is cut), Job (one call as its threads see it), WorkerTeam (the "open mp" back end's
// workers), AsyncBackEnd (the "async" back end), ThreadStart (where every thread is started), ProcessorCount (the
// default thread count) and Tuning (the tuned constants, each with what it trades).
#include "core/ThreadPool.h"

#include "core/parallel/AsyncBackEnd.h"
#include "core/parallel/ChunkPolicy.h"
#include "core/parallel/Job.h"
#include "core/parallel/ProcessorCount.h"
#include "core/parallel/WorkerTeam.h"

namespace Velmora
{
unsigned int ThreadPool::ThreadCount = AvailableProcessors();
ThreadPool::ParallelType ThreadPool::CurrentParallelType = ThreadPool::NONE;
ThreadPool::ScheduleType ThreadPool::CurrentScheduleType = ThreadPool::DYNAMIC;
size_t ThreadPool::CurrentChunkSize = 128;
const std::vector<std::string> ThreadPool::ParallelNames = {"open mp", "async", "none"};
const std::vector<std::string> ThreadPool::ScheduleNames = {"static", "dynamic"};

void ThreadPool::ParallelFor(size_t begin, size_t end, const Kernel &function, unsigned int numThreads,
                             ParallelType parallelType, ScheduleType scheduleType, size_t chunkSize)
{
    if (begin >= end) return;
    if (chunkSize == 0) chunkSize = 1;
    if (parallelType == NONE || numThreads < 2)
    {
        for (size_t i = begin; i < end; i++) function(0, i);
        return;
    }

    const ChunkPolicy::Cut cut = ChunkPolicy::CutRange(end - begin, chunkSize, numThreads);
    if (parallelType == OPEN_MP)
    {
        parallel::Job *job = new parallel::Job();
        job->function = &function;
        job->begin = begin;
        job->end = end;
        job->chunkSize = cut.length;
        job->chunks = cut.chunks;
        job->slots = cut.threads;
        job->schedule = scheduleType;
        parallel::WorkerTeam::Get().run(job);
        return;
    }

    parallel::RunAsync(begin, end, function, cut.threads, scheduleType, cut.length, cut.chunks);
}
} // namespace Velmora
