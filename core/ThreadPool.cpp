#include "core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <omp.h>

namespace Velmora
{
namespace
{
unsigned int HardwareThreads()
{
    const unsigned int n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Storage of the async back end, reused between calls.
std::vector<std::future<void>> &AsyncFutures()
{
    static std::vector<std::future<void>> futures;
    return futures;
}
} // namespace

unsigned int ThreadPool::ThreadCount = HardwareThreads();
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
    const size_t n = end - begin;
    size_t chunks = (chunkSize - 1 + n) / chunkSize;
    std::atomic<size_t> chunkCounter(0);

    if (parallelType == NONE || numThreads < 2)
    {
        for (size_t i = begin; i < end; i++) function(0, i);
        return;
    }

    // Less work than threads x chunk size: share it evenly and start no idle threads.
    if (n <= chunkSize * (numThreads - 1))
    {
        chunkSize = (n + numThreads - 1) / numThreads;
        numThreads = static_cast<unsigned int>((n + chunkSize - 1) / chunkSize);
        chunks = numThreads;
    }

    auto runChunk = [&](unsigned int thread, size_t chunk) {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        for (size_t i = first; i < last; i++) function(thread, i);
    };
    const unsigned int teamSize = numThreads;
    auto staticWorker = [&](unsigned int thread) {
        for (size_t c = thread; c < chunks; c += teamSize) runChunk(thread, c);
    };
    auto dynamicWorker = [&](unsigned int thread) {
        for (size_t c = chunkCounter.fetch_add(1); c < chunks; c = chunkCounter.fetch_add(1)) runChunk(thread, c);
    };
    const std::function<void(unsigned int)> worker =
        scheduleType == STATIC ? std::function<void(unsigned int)>(staticWorker)
                               : std::function<void(unsigned int)>(dynamicWorker);

    if (parallelType == OPEN_MP)
    {
        // Exceptions may not leave an OpenMP region: keep the first one and rethrow after the region.
        std::exception_ptr failure;
        std::mutex failureMutex;
        const long long chunkCount = static_cast<long long>(chunks);
        auto guarded = [&](long long c) {
            try
            {
                runChunk(static_cast<unsigned int>(omp_get_thread_num()), static_cast<size_t>(c));
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure) failure = std::current_exception();
            }
        };
        if (scheduleType == STATIC)
        {
#pragma omp parallel for num_threads(teamSize) schedule(static, 1)
            for (long long c = 0; c < chunkCount; c++) guarded(c);
        }
        else
        {
#pragma omp parallel for num_threads(teamSize) schedule(dynamic, 1)
            for (long long c = 0; c < chunkCount; c++) guarded(c);
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }

    // Async: one task per extra thread; every started task is waited for before anything is rethrown,
    // since the tasks refer to this call's state.
    std::vector<std::future<void>> &futures = AsyncFutures();
    futures.resize(teamSize - 1);
    std::exception_ptr failure;
    size_t started = 0;
    try
    {
        for (unsigned int i = 1; i < teamSize; i++)
        {
            futures[i - 1] = std::async(std::launch::async, [&worker, i]() { worker(i); });
            started++;
        }
        worker(0);
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    for (size_t i = 0; i < started; i++)
    {
        try
        {
            futures[i].get();
        }
        catch (...)
        {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}
} // namespace Velmora
