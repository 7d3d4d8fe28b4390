// Sets the process-wide thread-pool settings for one scope and restores them afterwards.
#pragma once

#include "core/ThreadPool.h"

namespace Velmora
{
// The previous values are restored on destruction, so nested objects have to end in reverse order
// of creation, as locals do.
class PoolSettings
{
  public:
    PoolSettings(unsigned int threads, ThreadPool::ParallelType type,
                 ThreadPool::ScheduleType schedule = ThreadPool::DYNAMIC, size_t chunk = 16)
        : _threads(ThreadPool::ThreadCount), _type(ThreadPool::CurrentParallelType),
          _schedule(ThreadPool::CurrentScheduleType), _chunk(ThreadPool::CurrentChunkSize)
    {
        // The member initialisers have already saved the old values by the time the body
        // overwrites them.
        ThreadPool::ThreadCount = threads;
        ThreadPool::CurrentParallelType = type;
        ThreadPool::CurrentScheduleType = schedule;
        ThreadPool::CurrentChunkSize = chunk;
    }
    ~PoolSettings()
    {
        ThreadPool::ThreadCount = _threads;
        ThreadPool::CurrentParallelType = _type;
        ThreadPool::CurrentScheduleType = _schedule;
        ThreadPool::CurrentChunkSize = _chunk;
    }
    // A copy would restore the saved values a second time, possibly over newer settings.
    PoolSettings(const PoolSettings &) = delete;
    PoolSettings &operator=(const PoolSettings &) = delete;

  private:
    // These hold the settings to go back to, not the ones requested.
    unsigned int _threads;
    ThreadPool::ParallelType _type;
    ThreadPool::ScheduleType _schedule;
    size_t _chunk;
};

// The settings a threaded test compares against the serial run.
struct PoolConfig
{
    unsigned int threads;
    ThreadPool::ParallelType type;
    ThreadPool::ScheduleType schedule;
};

// Covers both parallel types and both schedules; the chunk size is left to each test.
inline const PoolConfig ThreadedConfigs[] = {
    {4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC},
    {3, ThreadPool::OPEN_MP, ThreadPool::STATIC},
    {5, ThreadPool::ASYNC, ThreadPool::DYNAMIC},
};
} // namespace Velmora
