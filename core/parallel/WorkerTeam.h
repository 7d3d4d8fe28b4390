// The long-lived workers of the "open mp" back end. Guarantees: a job posted to the team is run to its end by
// its caller whether or not any worker joins; a worker joins only jobs that have thread numbers and work left,
// and at most as many as the load policy allows; a call returns as soon as its chunks are done, with the first
// exception of the job rethrown; calls may come from several threads at once and may nest.
#pragma once

#include "core/parallel/Job.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Velmora
{
namespace parallel
{
// The workers of the "open mp" back end: the threads of OpenMP teams that live as long as the process, each
// waiting for jobs.
class WorkerTeam
{
  public:
    static WorkerTeam &Get();

    // The caller is thread 0 of its job; the job is the caller's until it is posted.
    void run(Job *job);

  private:
    friend void ReviewHelpers(Job *job);
    friend void WakeHelpers(unsigned int count);
    std::mutex _mutex;
    std::condition_variable _work;
    std::vector<Job *> _jobs;             // jobs that may still have work; guarded by _mutex
    std::atomic<unsigned int> _posted{0}; // jobs posted so far, for the spinning workers
    unsigned int _started = 0;            // workers asked for; guarded by _mutex
    unsigned int _sleeping = 0;           // guarded by _mutex
    unsigned int _wakeTokens = 0;         // sleepers woken and counted awake already; guarded by _mutex

    void post(Job *job);

    // Called by the caller between its chunks (and while it watches, between indices): a job that started while
    // the machine had few processors free takes more helpers once it has more, or once the job has lasted
    // SharedDelay; looked at every ReviewTime.
    void review(Job *job);

    void wake(unsigned int count);

    // Called with _mutex held before `count` notifications, of which it returns how many will find a sleeper.
    // A worker counts as awake from here on, not from when it runs: the system counts it as runnable at once.
    unsigned int reserveWakes(unsigned int count);

    // Called when nothing of the job is left to claim: no worker joins it any more.
    void unlist(Job *job);

    // Starts workers until `count` have been asked for, in one more OpenMP team hosted by a thread of its own.
    // The team may come out smaller than asked (a thread limit of the runtime); the jobs do not depend on how
    // many workers there are. Where the host thread cannot be started the job goes on with the workers there
    // are, and a later job tries again.
    void startWorkers(unsigned int count);

    // Called with _mutex held.
    Job *openJob() const;

    // A worker that finds no work spins until the next job is posted, for a few microseconds, and then sleeps
    // until a caller wakes it.
    void workerLoop();
};
} // namespace parallel
} // namespace Velmora
