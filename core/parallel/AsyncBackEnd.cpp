#include "core/parallel/AsyncBackEnd.h"

#include "core/parallel/ThreadStart.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace Velmora
{
namespace parallel
{
namespace
{
// Storage of the async back end, reused between calls.
std::vector<std::future<void>> &AsyncFutures()
{
    static std::vector<std::future<void>> futures;
    return futures;
}
} // namespace

void RunAsync(size_t begin, size_t end, const ThreadPool::Kernel &function, unsigned int numThreads,
              ThreadPool::ScheduleType scheduleType, size_t chunkSize, size_t chunks)
{
    // Async: one task per extra thread. Every started task is waited for before anything is rethrown, since the
    // tasks refer to this call's state. After a throw no thread starts another chunk; the first exception is
    // rethrown. Thread numbers whose task could not be started are run by the caller after its own.
    const unsigned int teamSize = numThreads;
    std::atomic<size_t> chunkCounter(0);
    std::atomic<bool> stopped(false);
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto runChunk = [&](unsigned int thread, size_t chunk)
    {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        try
        {
            for (size_t i = first; i < last; i++) function(thread, i);
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
            stopped.store(true, std::memory_order_release);
        }
    };
    auto staticWorker = [&](unsigned int thread)
    {
        for (size_t c = thread; c < chunks && !stopped.load(std::memory_order_acquire); c += teamSize)
            runChunk(thread, c);
    };
    auto dynamicWorker = [&](unsigned int thread)
    {
        for (size_t c = chunkCounter.fetch_add(1); c < chunks && !stopped.load(std::memory_order_acquire);
             c = chunkCounter.fetch_add(1))
            runChunk(thread, c);
    };
    const std::function<void(unsigned int)> worker = scheduleType == ThreadPool::STATIC
                                                         ? std::function<void(unsigned int)>(staticWorker)
                                                         : std::function<void(unsigned int)>(dynamicWorker);

    // The process-wide list serves one call at a time; a call that overlaps it (from another thread, or nested
    // in a per-index function) uses a list of its own.
    static std::atomic<bool> listInUse(false);
    const struct SharedList
    {
        const bool held = !listInUse.exchange(true, std::memory_order_acquire);
        ~SharedList()
        {
            if (held) listInUse.store(false, std::memory_order_release);
        }
    } list;
    std::vector<std::future<void>> own;
    std::vector<std::future<void>> &futures = list.held ? AsyncFutures() : own;
    futures.resize(teamSize - 1);
    // From here on nothing throws until every started task has been waited for: the tasks' bodies catch what
    // the function throws, and a start that fails ends the starting.
    unsigned int started = 1;
    try
    {
        for (; started < teamSize; started++)
            futures[started - 1] = parallel::StartTask([&worker, started]() { worker(started); });
    }
    catch (...)
    {
    }
    worker(0);
    for (unsigned int t = started; t < teamSize; t++) worker(t);
    for (unsigned int i = 1; i < started; i++) futures[i - 1].wait();
    if (failure) std::rethrow_exception(failure);
}
} // namespace parallel
} // namespace Velmora
