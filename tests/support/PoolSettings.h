// Thread-pool settings for one scope, and the settings the threaded-against-serial tests compare.
#pragma once

#include "core/ThreadPool.h"

#include <cstddef>
#include <vector>

namespace Velmora
{
namespace TestSupport
{
// A pool setting of a threaded-against-serial comparison.
struct PoolConfig
{
    unsigned int threads;
    ThreadPool::ParallelType type;
    ThreadPool::ScheduleType schedule;
    size_t chunk;
};

// Keeps the process-wide pool settings of the scope's start and restores them at its end; the constructors with
// settings set them for the scope, the default one changes nothing.
class PoolSettings
{
  public:
    PoolSettings()
        : _threads(ThreadPool::ThreadCount), _type(ThreadPool::CurrentParallelType),
          _schedule(ThreadPool::CurrentScheduleType), _chunk(ThreadPool::CurrentChunkSize)
    {
    }
    PoolSettings(unsigned int threads, ThreadPool::ParallelType type,
                 ThreadPool::ScheduleType schedule = ThreadPool::DYNAMIC, size_t chunk = 16)
        : PoolSettings()
    {
        ThreadPool::ThreadCount = threads;
        ThreadPool::CurrentParallelType = type;
        ThreadPool::CurrentScheduleType = schedule;
        ThreadPool::CurrentChunkSize = chunk;
    }
    explicit PoolSettings(const PoolConfig &config)
        : PoolSettings(config.threads, config.type, config.schedule, config.chunk)
    {
    }
    ~PoolSettings()
    {
        ThreadPool::ThreadCount = _threads;
        ThreadPool::CurrentParallelType = _type;
        ThreadPool::CurrentScheduleType = _schedule;
        ThreadPool::CurrentChunkSize = _chunk;
    }
    PoolSettings(const PoolSettings &) = delete;
    PoolSettings &operator=(const PoolSettings &) = delete;

    // The thread count of the scope's start.
    unsigned int savedThreadCount() const { return _threads; }

  private:
    unsigned int _threads;
    ThreadPool::ParallelType _type;
    ThreadPool::ScheduleType _schedule;
    size_t _chunk;
};

// Sets the thread count, and the back end where one is given, for the scope; the schedule and chunk size stay.
class PoolThreads : public PoolSettings
{
  public:
    explicit PoolThreads(unsigned int threads) { ThreadPool::ThreadCount = threads; }
    PoolThreads(unsigned int threads, ThreadPool::ParallelType type)
    {
        ThreadPool::ThreadCount = threads;
        ThreadPool::CurrentParallelType = type;
    }
};

// The "open mp" back end for two threads or more, serial below.
inline ThreadPool::ParallelType BackEndFor(unsigned int threads)
{
    return threads < 2 ? ThreadPool::NONE : ThreadPool::OPEN_MP;
}

// The serial run, and the threaded settings compared against it ("open mp" in both schedules, the async back end).
inline const PoolConfig SerialConfig = {1, ThreadPool::NONE, ThreadPool::STATIC, 1};
inline const std::vector<PoolConfig> ThreadedConfigs = {
    {4, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 16},
    {3, ThreadPool::OPEN_MP, ThreadPool::STATIC, 7},
    {5, ThreadPool::ASYNC, ThreadPool::DYNAMIC, 32},
};
} // namespace TestSupport
} // namespace Velmora
