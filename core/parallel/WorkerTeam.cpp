/*
 * Runs a job on the calling thread and on long-lived detached threads that find it in a shared
 * list. The caller lists the job, works on it as thread 0, unlists it and then waits for its
 * helpers. A helper joins a listed job, takes a part, drops its reference and looks again. One
 * mutex guards the list and the sleepers; parts run outside it.
 */
#include "core/parallel/WorkerTeam.h"

#include "core/parallel/ThreadStart.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <exception>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_SPIN_PAUSE() _mm_pause()
#else
#define VELMORA_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace Velmora
{
namespace parallel
{
namespace
{
using Clock = std::chrono::steady_clock;

// Spins for tuning::SpinTime or until `condition` holds; returns whether it holds.
template <typename Condition> bool SpinUntil(Condition condition)
{
    const Clock::time_point until = Clock::now() + tuning::SpinTime;
    // The clock is read once per 64 checks, so a spin may overrun the limit by one batch.
    do
        for (int i = 0; i < 64; i++)
        {
            if (condition()) return true;
            VELMORA_SPIN_PAUSE();
        }
    while (Clock::now() < until);
    return condition();
}
} // namespace

WorkerTeam &WorkerTeam::Get()
{
    // Never destroyed: workers may still be waiting when the process exits.
    static WorkerTeam *team = new WorkerTeam();
    return *team;
}

// hardware_concurrency may return 0, which counts as 1: 8 processors give 96, an unknown count
// gives 68.
unsigned int WorkerTeam::MostWorkers() { return 4 * std::max(1u, std::thread::hardware_concurrency()) + 64; }

unsigned int WorkerTeam::workers()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _started;
}

void WorkerTeam::run(Job *job)
{
    post(job);
    job->takePart(0);
    // Must precede the wait: once off the list the job gains no new helpers, so the wait can end.
    if (job->listed) unlist(job);
    if (!job->finished() && !SpinUntil([&] { return job->finished(); }))
    {
        try
        {
            std::unique_lock<std::mutex> lock(job->mutex);
            job->completed.wait(lock, [&] { return job->finished(); });
        }
        catch (...)
        {
            while (!job->finished()) std::this_thread::yield();
        }
    }
    // Taken out of the job, so that the exception is the caller's alone when a late worker deletes the job.
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        failure = std::move(job->failure);
    }
    job->release();
    if (failure) std::rethrow_exception(failure);
}

void WorkerTeam::post(Job *job) noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(_mutex);
        startWorkers(job->slots - 1);
        if (!_started) return;
        // previous is not set here, so it must arrive null: unlist takes a null previous to mean
        // the list's head.
        job->next = _jobs;
        if (_jobs) _jobs->previous = job;
        _jobs = job;
        job->listed = true;
        _posted.fetch_add(1, std::memory_order_release);
        wakeFor(*job);
    }
    catch (...)
    {
        // The team's mutex could not be taken: the caller runs the job alone.
    }
}

void WorkerTeam::unlist(Job *job) noexcept
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (job->previous)
        job->previous->next = job->next;
    else
        _jobs = job->next;
    if (job->next) job->next->previous = job->previous;
    job->listed = false;
}

void WorkerTeam::startWorkers(unsigned int count) noexcept
{
    count = std::min(count, MostWorkers());
    while (_started < count)
    {
        try
        {
            Worker *worker = new Worker();
            try
            {
                // The new thread blocks on _mutex until post lets go of it. Its Worker is deleted
                // only when the start fails, since workerLoop never returns.
                StartThread([this, worker] { workerLoop(*worker); }).detach();
            }
            catch (...)
            {
                delete worker;
                throw;
            }
        }
        catch (...)
        {
            return;
        }
        _started++;
    }
}

void WorkerTeam::wakeFor(const Job &job) noexcept
{
    // _waking counts sleepers woken for any job, so a job may get too few here; each worker that
    // joins calls this again. With 4 slots, 1 joined and 1 waking, 2 < 3 wakes one more, then 3 <
    // 3 stops.
    while (_idle && job.joined + _waking < job.slots - 1)
    {
        Worker *worker = _idle;
        _idle = worker->nextIdle;
        worker->woken = true;
        _waking++;
        worker->wake.notify_one();
    }
}

Job *WorkerTeam::openJob() noexcept
{
    for (Job *job = _jobs; job; job = job->next)
        if (job->joined + 1 < job->slots && job->hasWork()) return job;
    return nullptr;
}

void WorkerTeam::workerLoop(Worker &self) noexcept
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        Job *job = openJob();
        if (!job)
        {
            // Read under the lock that post holds when it raises the count, so a job posted right
            // after the unlock still ends the spin.
            const unsigned int seen = _posted.load(std::memory_order_relaxed);
            lock.unlock();
            SpinUntil([&] { return _posted.load(std::memory_order_acquire) != seen; });
            lock.lock();
            // The list is checked again under the lock, which wait releases atomically, so no post
            // slips in unseen before the sleep.
            while (!(job = openJob()))
            {
                self.woken = false;
                self.nextIdle = _idle;
                _idle = &self;
                self.wake.wait(lock, [&] { return self.woken; });
                _waking--;
            }
        }
        // Taken while the lock keeps the job listed: its caller cannot pass unlist and release the
        // job before this reference counts.
        job->references.fetch_add(1, std::memory_order_relaxed);
        job->joined++;
        wakeFor(*job);
        lock.unlock();
        job->takePart(job->nextSlot.fetch_add(1));
        job->release();
        lock.lock();
    }
}
} // namespace parallel
} // namespace Velmora
