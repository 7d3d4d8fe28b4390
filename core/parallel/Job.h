// One call of the "open mp" back end as its workers see it. Guarantees: every chunk of the range is counted done
// exactly once, run or skipped after a throw; every index of a chunk that runs is visited once, by the one
// thread that holds the chunk's thread number; thread numbers are below `slots`, and no two threads hold one at
// once; the first exception is kept for the caller, and after it nobody claims another chunk.
#pragma once

#include "core/ThreadPool.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

namespace Velmora
{
namespace parallel
{
struct Job;
// Lets more helpers join a job that has run for a while, when processors have come free since it started.
void ReviewHelpers(Job *job);
// Wakes up to `count` sleeping workers.
void WakeHelpers(unsigned int count);

// One call of ParallelFor as the workers see it: `slots` thread numbers, claimed one at a time by whoever
// joins, and the chunks of the range. The caller and every worker that joins hold a reference; the last one to
// leave deletes it. The caller returns once every chunk is done, so a worker that joined but has not been
// scheduled since (a loaded machine) holds nobody up: when it runs, it finds nothing left to claim.
struct Job
{
    const ThreadPool::Kernel *function;
    size_t begin, end, chunkSize, chunks;
    unsigned int slots;
    ThreadPool::ScheduleType schedule;
    std::atomic<unsigned int> helpers{0}; // workers that may join besides the caller; raised under the team's mutex
    unsigned int joined = 0;              // workers that did; guarded by the team's mutex
    bool listed = false;                  // whether workers can find the job; set by the caller as it posts it
    std::chrono::steady_clock::time_point nextReview;

    std::atomic<unsigned int> nextSlot{1}; // the caller holds thread number 0
    std::atomic<size_t> nextChunk{0};
    std::atomic<size_t> done{0}; // chunks run, or skipped after a throw
    std::atomic<bool> stopped{false};
    std::atomic<unsigned int> references{1};

    std::mutex mutex; // guards `failure` and the completion signal
    std::condition_variable completed;
    std::exception_ptr failure;

    // On a loaded machine a woken worker may wait for a processor, and one that is preempted in the middle of a
    // chunk holds the whole loop up: there the caller wakes sleeping helpers only once the loop has lasted
    // LoadedWakeDelay.
    std::atomic<unsigned int> pendingWakes{0};
    // Sleepers that the first helper to join wakes, if work is left by then: a loop of one chunk per thread
    // wakes one helper at once and leaves the others' wake-ups off the caller's path.
    std::atomic<unsigned int> cascadeWakes{0};
    // Whether the caller looks between indices, and not only between chunks, for the time to take more helpers.
    std::atomic<bool> watching{false};
    std::chrono::steady_clock::time_point startTime;

    bool hasWork() const
    {
        if (nextSlot.load(std::memory_order_relaxed) >= slots) return false;
        return schedule == ThreadPool::STATIC || nextChunk.load(std::memory_order_relaxed) < chunks;
    }

    void wakeIfDue()
    {
        if (std::chrono::steady_clock::now() - startTime < tuning::LoadedWakeDelay) return;
        if (const unsigned int n = pendingWakes.exchange(0)) WakeHelpers(n);
    }

    // Counts `count` chunks as done, run or skipped; the one that completes the job tells the caller.
    void complete(size_t count)
    {
        if (done.fetch_add(count, std::memory_order_acq_rel) + count == chunks)
        {
            std::lock_guard<std::mutex> lock(mutex);
            completed.notify_all();
        }
    }

    void runChunk(unsigned int thread, size_t chunk, bool caller = false)
    {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        try
        {
            if (caller && (pendingWakes.load(std::memory_order_relaxed) || watching.load(std::memory_order_relaxed)))
                for (size_t i = first; i < last; i++)
                {
                    if (((i - first) & 7) == 0)
                    {
                        if (pendingWakes.load(std::memory_order_relaxed)) wakeIfDue();
                        if (watching.load(std::memory_order_relaxed)) ReviewHelpers(this);
                    }
                    (*function)(thread, i);
                }
            else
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
    void stop()
    {
        stopped.store(true, std::memory_order_release);
        if (schedule != ThreadPool::DYNAMIC) return;
        const size_t handed = nextChunk.exchange(chunks);
        if (handed < chunks) complete(chunks - handed);
    }

    bool isStopped() const { return stopped.load(std::memory_order_acquire); }

    // Runs the share of thread number `t`, then claims further numbers until none is left. Under the static
    // schedule thread t runs chunks t, t + slots, ...; under the dynamic one a thread number takes chunks from
    // the shared counter until they run out. Every chunk is counted done once, run or skipped after a throw.
    void takePart(unsigned int t, bool caller = false)
    {
        for (; t < slots; t = nextSlot.fetch_add(1))
        {
            if (schedule == ThreadPool::STATIC)
                for (size_t c = t; c < chunks; c += slots)
                {
                    if (isStopped())
                    {
                        complete((chunks - c + slots - 1) / slots);
                        break;
                    }
                    runChunk(t, c, caller);
                    if (caller) ReviewHelpers(this);
                }
            else
            {
                for (size_t c = nextChunk.fetch_add(1); c < chunks; c = nextChunk.fetch_add(1))
                {
                    if (isStopped())
                        complete(1);
                    else
                        runChunk(t, c, caller);
                    if (caller) ReviewHelpers(this);
                }
                return;
            }
        }
    }

    bool finished() const { return done.load(std::memory_order_acquire) == chunks; }

    void release()
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};
} // namespace parallel
} // namespace Velmora
