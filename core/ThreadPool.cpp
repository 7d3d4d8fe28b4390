#include "core/ThreadPool.h"

#include "core/parallel/ProcessorCount.h"
#include "core/parallel/ChunkPolicy.h"
#include "core/parallel/LoadPolicy.h"
#include "core/parallel/LoadSource.h"
#include "core/parallel/ThreadStart.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <omp.h>

namespace Velmora
{
namespace
{
using namespace parallel::tuning;
using parallel::HelperLimit;
using parallel::Spinning;
// Storage of the async back end, reused between calls.
std::vector<std::future<void>> &AsyncFutures()
{
    static std::vector<std::future<void>> futures;
    return futures;
}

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
        if (std::chrono::steady_clock::now() - startTime < LoadedWakeDelay) return;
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

// The workers of the "open mp" back end: the threads of OpenMP teams that live as long as the process, each
// waiting for jobs. A call returns as soon as its work is done, whether or not every worker took part, so a
// worker that the system has not scheduled yet holds nobody up.
class WorkerTeam
{
  public:
    static WorkerTeam &Get()
    {
        // Never destroyed: workers may still be waiting when the process exits.
        static WorkerTeam *team = new WorkerTeam();
        return *team;
    }

    // The caller is thread 0 of its job; the job is the caller's until it is posted.
    void run(Job *job)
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
    std::atomic<unsigned int> _awake{0};  // workers that are not sleeping

    void post(Job *job)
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

    // Called by the caller between its chunks (and while it watches, between indices): a job that started while
    // the machine had few processors free takes more helpers once it has more, or once the job has lasted
    // SharedDelay; looked at every ReviewTime.
    void review(Job *job)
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

    void wake(unsigned int count)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            count = reserveWakes(count);
        }
        for (unsigned int i = 0; i < count; i++) _work.notify_one();
    }

    // Called with _mutex held before `count` notifications, of which it returns how many will find a sleeper.
    // A worker counts as awake from here on, not from when it runs: the system counts it as runnable at once.
    unsigned int reserveWakes(unsigned int count)
    {
        count = std::min(count, _sleeping - _wakeTokens);
        _wakeTokens += count;
        _awake.fetch_add(count, std::memory_order_relaxed);
        return count;
    }

    // Called when nothing of the job is left to claim: no worker joins it any more.
    void unlist(Job *job)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _jobs.erase(std::find(_jobs.begin(), _jobs.end(), job));
    }

    // Starts workers until `count` have been asked for, in one more OpenMP team hosted by a thread of its own.
    // The team may come out smaller than asked (a thread limit of the runtime); the jobs do not depend on how
    // many workers there are. Where the host thread cannot be started the job goes on with the workers there
    // are, and a later job tries again.
    void startWorkers(unsigned int count)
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

    // Called with _mutex held.
    Job *openJob() const
    {
        for (Job *job : _jobs)
            if (job->joined < job->helpers && job->hasWork()) return job;
        return nullptr;
    }

    // A worker that finds no work spins until the next job is posted, for a few microseconds, and then sleeps
    // until a caller wakes it.
    void workerLoop()
    {
        HelperLimit::Start();
        _awake.fetch_add(1, std::memory_order_relaxed);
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
                    _awake.fetch_sub(1, std::memory_order_relaxed);
                    _work.wait(lock);
                    if (_wakeTokens)
                        _wakeTokens--;
                    else
                        _awake.fetch_add(1, std::memory_order_relaxed);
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
};

void ReviewHelpers(Job *job) { WorkerTeam::Get().review(job); }
void WakeHelpers(unsigned int count) { WorkerTeam::Get().wake(count); }
} // namespace

unsigned int ThreadPool::ThreadCount = AvailableProcessors();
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

    if (parallelType == NONE || numThreads < 2)
    {
        for (size_t i = begin; i < end; i++) function(0, i);
        return;
    }

    // Less work than threads x chunk size: share it evenly and start no idle threads.
    const ChunkPolicy::Cut cut = ChunkPolicy::CutRange(n, chunkSize, numThreads);
    chunkSize = cut.length;
    chunks = cut.chunks;
    numThreads = cut.threads;

    if (parallelType == OPEN_MP)
    {
        Job *job = new Job();
        job->function = &function;
        job->begin = begin;
        job->end = end;
        job->chunkSize = chunkSize;
        job->chunks = chunks;
        job->slots = numThreads;
        job->schedule = scheduleType;
        WorkerTeam::Get().run(job);
        return;
    }

    // Async: one task per extra thread. Every started task is waited for before anything is rethrown, since the
    // tasks refer to this call's state. After a throw no thread starts another chunk; the first exception is
    // rethrown. Thread numbers whose task could not be started are run by the caller after its own.
    const unsigned int teamSize = numThreads;
    std::atomic<size_t> chunkCounter(0);
    std::atomic<bool> stopped(false);
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto runChunk = [&](unsigned int thread, size_t chunk) {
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
    auto staticWorker = [&](unsigned int thread) {
        for (size_t c = thread; c < chunks && !stopped.load(std::memory_order_acquire); c += teamSize)
            runChunk(thread, c);
    };
    auto dynamicWorker = [&](unsigned int thread) {
        for (size_t c = chunkCounter.fetch_add(1); c < chunks && !stopped.load(std::memory_order_acquire);
             c = chunkCounter.fetch_add(1))
            runChunk(thread, c);
    };
    const std::function<void(unsigned int)> worker =
        scheduleType == STATIC ? std::function<void(unsigned int)>(staticWorker)
                               : std::function<void(unsigned int)>(dynamicWorker);

    // The process-wide list serves one call at a time; a call that overlaps it (from another thread, or nested
    // in a per-index function) uses a list of its own.
    static std::atomic<bool> listInUse(false);
    const bool shared = !listInUse.exchange(true, std::memory_order_acquire);
    std::vector<std::future<void>> own;
    std::vector<std::future<void>> &futures = shared ? AsyncFutures() : own;
    futures.resize(teamSize - 1);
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
    for (unsigned int i = 1; i < started; i++) futures[i - 1].get();
    if (shared) listInUse.store(false, std::memory_order_release);
    if (failure) std::rethrow_exception(failure);
}
} // namespace Velmora
