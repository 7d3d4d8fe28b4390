#include "core/parallel/WorkerTeam.h"

#include "core/parallel/LoadPolicy.h"
#include "core/parallel/ThreadStart.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <omp.h>

namespace Velmora
{
namespace parallel
{
using namespace tuning;

WorkerTeam &WorkerTeam::Get()
{
    // Never destroyed: workers may still be waiting when the process exits.
    static WorkerTeam *team = new WorkerTeam();
    return *team;
}

void WorkerTeam::run(Job *job)
{
    job->startTime = std::chrono::steady_clock::now();
    job->nextReview = job->startTime + ReviewTime;
    job->helpers = HelperLimit::Get(job->slots - 1, false);
    job->watching.store(HelperLimit::SharedMore(job->helpers, job->slots - 1), std::memory_order_relaxed);
    if (job->helpers) post(job);
    job->takePart(0, true);
    // Done before the wake-ups were due: nobody needs them.
    job->pendingWakes.store(0, std::memory_order_relaxed);
    if (job->listed) unlist(job);
    if (!job->finished() && !Spinning::Until([&] { return job->finished(); }))
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->completed.wait(lock, [&] { return job->finished(); });
    }
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        failure = job->failure;
    }
    job->release();
    if (failure) std::rethrow_exception(failure);
}

void WorkerTeam::post(Job *job)
{
    unsigned int wake;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        startWorkers(job->slots - 1);
        _jobs.push_back(job);
        _posted.fetch_add(1, std::memory_order_release);
        job->listed = true;
        wake = std::min(job->helpers.load(std::memory_order_relaxed), _sleeping - _wakeTokens);
        // A loaded machine wakes helpers once the loop has lasted a while; elsewhere a loop of one chunk per
        // thread wakes one helper, which wakes the others if work is left when it joins, and a loop of
        // several chunks per thread wakes them all.
        if (wake && Spinning::Loaded())
        {
            job->pendingWakes.store(wake, std::memory_order_relaxed);
            wake = 0;
        }
        else if (wake > 1 && job->chunks <= job->slots)
        {
            job->cascadeWakes.store(wake - 1, std::memory_order_relaxed);
            wake = 1;
        }
        reserveWakes(wake);
    }
    for (unsigned int i = 0; i < wake; i++) _work.notify_one();
}

void WorkerTeam::review(Job *job)
{
    const unsigned int helpers = job->helpers.load(std::memory_order_relaxed);
    if (helpers + 1 >= job->slots) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < job->nextReview) return;
    job->nextReview = now + ReviewTime;
    if (!job->hasWork()) return;
    const bool lasted = now - job->startTime >= SharedDelay;
    if (lasted) job->watching.store(false, std::memory_order_relaxed);
    const unsigned int more = HelperLimit::Get(job->slots - 1, lasted);
    if (more <= helpers) return;
    if (!helpers)
    {
        job->helpers.store(more, std::memory_order_relaxed);
        post(job);
        return;
    }
    unsigned int wake;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        job->helpers.store(more, std::memory_order_relaxed);
        wake = reserveWakes(more - helpers);
    }
    for (unsigned int i = 0; i < wake; i++) _work.notify_one();
}

void WorkerTeam::wake(unsigned int count)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        count = reserveWakes(count);
    }
    for (unsigned int i = 0; i < count; i++) _work.notify_one();
}

unsigned int WorkerTeam::reserveWakes(unsigned int count)
{
    count = std::min(count, _sleeping - _wakeTokens);
    _wakeTokens += count;
    return count;
}

void WorkerTeam::unlist(Job *job)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.erase(std::find(_jobs.begin(), _jobs.end(), job));
}

void WorkerTeam::startWorkers(unsigned int count)
{
    const unsigned int limit = 4 * std::max(1u, std::thread::hardware_concurrency()) + 64;
    count = std::min(count, limit);
    if (count <= _started) return;
    const int teamSize = static_cast<int>(count - _started);
    try
    {
        parallel::StartThread(
            [this, teamSize]
            {
#pragma omp parallel num_threads(teamSize)
                workerLoop();
            })
            .detach();
    }
    catch (...)
    {
        return;
    }
    _started = count;
}

Job *WorkerTeam::openJob() const
{
    for (Job *job : _jobs)
        if (job->joined < job->helpers && job->hasWork()) return job;
    return nullptr;
}

void WorkerTeam::workerLoop()
{
    HelperLimit::Start();
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        Job *job = openJob();
        if (!job)
        {
            const unsigned int seen = _posted.load(std::memory_order_relaxed);
            lock.unlock();
            Spinning::Until([&] { return _posted.load(std::memory_order_acquire) != seen; });
            lock.lock();
            while (!(job = openJob()))
            {
                _sleeping++;
                _work.wait(lock);
                if (_wakeTokens) _wakeTokens--;
                _sleeping--;
            }
        }
        job->references.fetch_add(1, std::memory_order_relaxed);
        job->joined++;
        lock.unlock();

        if (const unsigned int cascade = job->cascadeWakes.exchange(0, std::memory_order_relaxed))
            if (job->hasWork()) wake(cascade);

        job->takePart(job->nextSlot.fetch_add(1));
        const unsigned int helpers = job->helpers.load(std::memory_order_relaxed);
        job->release();
        HelperLimit::Check(helpers);

        lock.lock();
    }
}

void ReviewHelpers(Job *job) { WorkerTeam::Get().review(job); }
void WakeHelpers(unsigned int count) { WorkerTeam::Get().wake(count); }
} // namespace parallel
} // namespace Velmora
