// One call of the "open mp" back end as its threads see it. Guarantees: every chunk of the range is counted done
// exactly once, run or skipped after a throw; every index of a chunk that runs is visited once, by the one
// thread that holds the chunk's thread number; thread numbers are below `slots`, and no two threads hold one at
// once; the first exception is kept for the caller, and after it nobody claims another chunk. Nothing here
// throws but the per-index function, whose exceptions are caught.
#pragma once

#include "core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

namespace Velmora
{
namespace parallel
{
// `slots` thread numbers, claimed one at a time by whoever joins, and the chunks of the range. The caller and
// every worker that joins hold a reference; the last one to leave deletes it. A worker that joined but has not
// run since holds nobody up: when it runs, it finds nothing left to claim.
struct Job
{
    const ThreadPool::Kernel *function;
    size_t begin, end, chunkSize, chunks;
    unsigned int slots;
    ThreadPool::ScheduleType schedule;

    // Kept by the worker team under its mutex: the list of posted jobs, and the workers that joined.
    Job *previous = nullptr, *next = nullptr;
    bool listed = false;
    unsigned int joined = 0;

    std::atomic<unsigned int> nextSlot{1}; // the caller holds thread number 0
    std::atomic<size_t> nextChunk{0};
    std::atomic<size_t> done{0}; // chunks run, or skipped after a throw
    std::atomic<bool> stopped{false};
    std::atomic<unsigned int> references{1};

    std::mutex mutex; // guards `failure` and the completion signal
    std::condition_variable completed;
    std::exception_ptr failure;

    // Whether a thread that joins now would find a thread number and a chunk.
    bool hasWork() const
    {
        if (nextSlot.load(std::memory_order_relaxed) >= slots) return false;
        return schedule == ThreadPool::STATIC || nextChunk.load(std::memory_order_relaxed) < chunks;
    }

    // Counts `count` chunks as done, run or skipped; the one that completes the job tells the caller.
    void complete(size_t count) noexcept
    {
        if (done.fetch_add(count, std::memory_order_acq_rel) + count == chunks)
        {
            std::lock_guard<std::mutex> lock(mutex);
            completed.notify_all();
        }
    }

    void runChunk(unsigned int thread, size_t chunk) noexcept
    {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        try
        {
            for (size_t i = first; i < last; i++) (*function)(thread, i);
        }
        catch (...)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            stop();
        }
        complete(1);
    }

    // After a throw nobody claims another chunk; those already claimed finish. Chunks that the dynamic counter
    // has not handed out yet are counted done here, those of thread numbers under the static schedule by whoever
    // claims the number.
    void stop() noexcept
    {
        stopped.store(true, std::memory_order_release);
        if (schedule != ThreadPool::DYNAMIC) return;
        const size_t handed = nextChunk.exchange(chunks);
        if (handed < chunks) complete(chunks - handed);
    }

    bool isStopped() const { return stopped.load(std::memory_order_acquire); }

    // Runs the share of thread number `t`, then claims further numbers until none is left. Under the static
    // schedule thread t runs chunks t, t + slots, ...; under the dynamic one a thread number takes chunks from
    // the shared counter until they run out.
    void takePart(unsigned int t) noexcept
    {
        for (; t < slots; t = nextSlot.fetch_add(1))
        {
            if (schedule == ThreadPool::DYNAMIC)
            {
                for (size_t c = nextChunk.fetch_add(1); c < chunks; c = nextChunk.fetch_add(1))
                    if (isStopped())
                        complete(1);
                    else
                        runChunk(t, c);
                return;
            }
            for (size_t c = t; c < chunks; c += slots)
            {
                if (isStopped())
                {
                    complete((chunks - c + slots - 1) / slots);
                    break;
                }
                runChunk(t, c);
            }
        }
    }

    bool finished() const { return done.load(std::memory_order_acquire) == chunks; }

    void release() noexcept
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};
} // namespace parallel
} // namespace Velmora
