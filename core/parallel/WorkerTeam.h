// The long-lived workers of the "open mp" back end. Guarantees: a worker joins only jobs that have thread numbers
// and work left, and no more of them than the load policy allows at the job's age; the caller waits only for
// chunks that workers have claimed; calls may come from several threads at once and may nest. The team's own
// steps never throw: where a worker cannot be started or a job cannot be posted, the job goes on with the workers
// there are.
#pragma once

#include "core/parallel/Job.h"

#include <atomic>
#include <chrono>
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

    // Lists the job for the workers and wakes as many sleepers as it admits now; one if it admits none yet but
    // will later, which waits until then. Starts workers first, up to the job's helpers. Every worker that joins
    // a job wakes the sleepers that the job admits beyond those that joined or were woken.
    void post(Job *job) noexcept;

    // Called by the caller when nothing of the job is left to claim: no worker joins it any more.
    void unlist(Job *job) noexcept;

    // With _mutex held: starts workers until `count` have started, each a thread of its own; stops at the first
    // start that fails, and a later job tries again.
    void startWorkers(unsigned int count) noexcept;

    // With _mutex held: wakes sleepers until `admitted` workers have joined the job or been woken for it.
    void wakeFor(const Job &job, unsigned int admitted) noexcept;

    // With _mutex held: a job that a worker may join now, or null, with the workers it admits; `retry` is lowered
    // to the time at which a listed job admits more workers, if one will.
    Job *openJob(std::chrono::steady_clock::time_point now, unsigned int &admitted,
                 std::chrono::steady_clock::time_point &retry) noexcept;

    // A worker that finds no job to join spins until the next job is posted, for tuning::SpinTime, and then
    // sleeps until a caller wakes it or a listed job admits more workers.
    void workerLoop(Worker &self) noexcept;
};
} // namespace parallel
} // namespace Velmora
