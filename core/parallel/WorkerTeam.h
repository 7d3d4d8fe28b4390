// The long-lived workers of the "open mp" back end. Guarantees: a worker joins only jobs that have thread numbers
// and work left, at most one worker per thread number besides the caller's; the caller waits only for chunks that
// workers have claimed; calls may come from several threads at once and may nest. The team's own
// steps never throw: where a worker cannot be started or a job cannot be posted, the job goes on with the workers
// there are.
#pragma once

#include "core/parallel/Job.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Velmora
{
namespace parallel
{
class WorkerTeam
{
  public:
    static WorkerTeam &Get();

    // Posts the job, runs it as its thread 0 and waits for the chunks that workers claimed; then rethrows the
    // job's first exception. The job is the caller's until it is posted, and deleted by its last holder.
    void run(Job *job);

    // The workers that have started so far, and the most the team starts whatever loops ask for.
    unsigned int workers();
    static unsigned int MostWorkers();

  private:
    struct Worker
    {
        std::condition_variable wake;
        bool woken = false;         // guarded by _mutex
        Worker *nextIdle = nullptr; // guarded by _mutex
    };

    std::mutex _mutex;
    Job *_jobs = nullptr;                 // posted jobs, newest first; guarded by _mutex
    Worker *_idle = nullptr;              // sleeping workers; guarded by _mutex
    std::atomic<unsigned int> _posted{0}; // jobs posted so far, for the spinning workers
    unsigned int _started = 0;            // workers that started; guarded by _mutex
    unsigned int _waking = 0;             // sleepers woken that have not run since; guarded by _mutex

    // Lists the job for the workers and wakes a sleeper for each of its thread numbers besides the caller's,
    // counting workers woken already that have not run since. Starts workers first, up to that count. Every
    // worker that joins a job wakes again as many as the job still lacks by that count.
    void post(Job *job) noexcept;

    // Called by the caller when nothing of the job is left to claim: no worker joins it any more.
    void unlist(Job *job) noexcept;

    // With _mutex held: starts workers until `count` have started, each a thread of its own; stops at the first
    // start that fails, and a later job tries again.
    void startWorkers(unsigned int count) noexcept;

    // With _mutex held: wakes sleepers until the job's helpers have joined it or been woken.
    void wakeFor(const Job &job) noexcept;

    // With _mutex held: a job that a worker may join, or null.
    Job *openJob() noexcept;

    // A worker that finds no job to join spins until the next job is posted, for tuning::SpinTime, and then
    // sleeps until a caller or another worker wakes it.
    void workerLoop(Worker &self) noexcept;
};
} // namespace parallel
} // namespace Velmora
