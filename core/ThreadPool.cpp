#include "core/ThreadPool.h"

#include "core/ProcessorCount.h"
#include "core/parallel/ChunkPolicy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>
#include <sys/resource.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_SPIN_PAUSE() _mm_pause()
#else
#define VELMORA_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace Velmora
{
namespace
{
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
    std::atomic<size_t> done{0};
    std::atomic<unsigned int> references{1};

    std::mutex mutex; // guards `failure` and the completion signal
    std::condition_variable completed;
    std::exception_ptr failure;

    // Sleeping workers that the caller wakes only if the job outlasts `wakeDelay`: a loop that the caller (and
    // the workers that are awake) finish sooner would pay more for the wake-ups than they save.
    static constexpr std::chrono::microseconds WakeDelay{25};
    // On a loaded machine a woken worker may wait for a processor, and one that is preempted in the middle of a
    // chunk holds the whole loop up: there only loops that last a while take helpers.
    static constexpr std::chrono::microseconds LoadedWakeDelay{2000};
    std::atomic<unsigned int> pendingWakes{0};
    std::chrono::steady_clock::time_point postTime;
    std::chrono::microseconds wakeDelay{WakeDelay};

    bool hasWork() const
    {
        if (nextSlot.load(std::memory_order_relaxed) >= slots) return false;
        return schedule == ThreadPool::STATIC || nextChunk.load(std::memory_order_relaxed) < chunks;
    }

    void wakeIfDue()
    {
        if (std::chrono::steady_clock::now() - postTime < wakeDelay) return;
        if (const unsigned int n = pendingWakes.exchange(0)) WakeHelpers(n);
    }

    void runChunk(unsigned int thread, size_t chunk, bool caller = false)
    {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        try
        {
            if (caller && pendingWakes.load(std::memory_order_relaxed))
                for (size_t i = first; i < last; i++)
                {
                    if (((i - first) & 7) == 0 && pendingWakes.load(std::memory_order_relaxed)) wakeIfDue();
                    (*function)(thread, i);
                }
            else
                for (size_t i = first; i < last; i++) (*function)(thread, i);
        }
        catch (...)
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!failure) failure = std::current_exception();
        }
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks)
        {
            std::lock_guard<std::mutex> lock(mutex);
            completed.notify_all();
        }
    }

    // Runs the share of thread number `t`, then claims further numbers until none is left. Under the static
    // schedule thread t runs chunks t, t + slots, ...; under the dynamic one a thread number takes chunks from
    // the shared counter until they run out.
    void takePart(unsigned int t, bool caller = false)
    {
        for (; t < slots; t = nextSlot.fetch_add(1))
        {
            if (schedule == ThreadPool::STATIC)
                for (size_t c = t; c < chunks; c += slots)
                {
                    runChunk(t, c, caller);
                    if (caller) ReviewHelpers(this);
                }
            else
            {
                for (size_t c = nextChunk.fetch_add(1); c < chunks; c = nextChunk.fetch_add(1))
                {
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

// Idle threads of the pool spin for a few microseconds before they sleep, so that loops that follow each other
// closely find them awake. On a machine whose processors are all taken that spinning costs the time slices the
// work needs, and a spinning thread is the one the system preempts: a thread that finds itself preempted while
// it spins stops everybody's spinning for a while.
class Spinning
{
  public:
    template <typename Condition> static bool Until(Condition condition)
    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last = Clock::now();
        if (last.time_since_epoch().count() < _quietUntil.load(std::memory_order_relaxed)) return condition();
        const Clock::time_point until = last + SpinTime;
        for (;;)
        {
            for (int i = 0; i < 64; i++)
            {
                if (condition()) return true;
                VELMORA_SPIN_PAUSE();
            }
            const Clock::time_point now = Clock::now();
            if (now - last > PreemptedGap)
            {
                _quietUntil.store((now + QuietTime).time_since_epoch().count(), std::memory_order_relaxed);
                return condition();
            }
            if (now > until) return condition();
            last = now;
        }
    }

    // Whether a spinner found itself preempted in the last QuietTime.
    static bool Loaded()
    {
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               _quietUntil.load(std::memory_order_relaxed);
    }

  private:
    static constexpr std::chrono::microseconds SpinTime{50};
    // Far longer than 64 pauses take on a processor of one's own.
    static constexpr std::chrono::microseconds PreemptedGap{200};
    static constexpr std::chrono::milliseconds QuietTime{50};
    static std::atomic<std::chrono::steady_clock::rep> _quietUntil;
};
std::atomic<std::chrono::steady_clock::rep> Spinning::_quietUntil{0};

// How many helpers a loop may take. A helper that the system preempts while it holds chunks holds its loop up
// until it runs again, which on a machine whose processors are all taken is a time slice of another process; and
// a helper woken there shares a processor with the caller. Either way the caller alone would have been faster. So
// a loop takes at most as many helpers as the machine has processors that other processes leave free (the
// system's count of runnable threads, sampled every few milliseconds), and fewer after helpers were held up by
// preemptions: each preemption that kept a helper waiting for a processor for HeldUp or more lowers that limit by
// one, and a limit that has seen none for GrowTime grows by one again (other processes may run on our processors
// while the count says otherwise). A quiet machine's own short tasks preempt helpers too, but give the processor
// back within microseconds: those preemptions do not count.
class HelperLimit
{
  public:
    // At most `wanted` helpers for a loop that starts now, while `ours` threads of this process run (the
    // caller among them).
    static unsigned int Get(unsigned int wanted, unsigned int ours)
    {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto sampled = _sampled.load(std::memory_order_relaxed);
        if (now - sampled > SampleTime.count() &&
            _sampled.compare_exchange_strong(sampled, now, std::memory_order_relaxed))
            _othersRunning.store(std::max(0, RunnableThreads() - static_cast<int>(ours)), std::memory_order_relaxed);
        const int free = Processors() - _othersRunning.load(std::memory_order_relaxed);

        unsigned int limit = _limit.load(std::memory_order_relaxed);
        if (limit < wanted)
        {
            auto changed = _changed.load(std::memory_order_relaxed);
            if (now - changed > GrowTime.count() &&
                _changed.compare_exchange_strong(changed, now, std::memory_order_relaxed))
                limit = _limit.fetch_add(1, std::memory_order_relaxed) + 1;
        }
        return std::min({limit, wanted, static_cast<unsigned int>(std::max(0, free - 1))});
    }

    // Called by a helper after its part of a loop that had `helpers` helpers: whether the system preempted it
    // since its last call.
    static void Check(unsigned int helpers)
    {
        const long switches = Preemptions();
        if (switches == _seen) return;
        _seen = switches;
        const long long waited = RunQueueWait();
        const bool heldUp = waited < 0 || waited - _waited >= HeldUp.count();
        _waited = waited;
        if (!heldUp) return;
        unsigned int limit = _limit.load(std::memory_order_relaxed);
        unsigned int lower;
        do
            lower = std::min(limit, helpers) > 0 ? std::min(limit, helpers) - 1 : 0;
        while (lower < limit && !_limit.compare_exchange_weak(limit, lower, std::memory_order_relaxed));
        _changed.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // Called by a helper when it starts: preemptions before it takes part in loops do not count.
    static void Start()
    {
        _seen = Preemptions();
        _waited = RunQueueWait();
    }

  private:
    static long Preemptions()
    {
        rusage usage;
        return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
    }

    // Nanoseconds that the calling thread has spent runnable but waiting for a processor (the second field of its
    // /proc schedstat), or -1 where that cannot be read: then every preemption counts. The file stays open for the
    // life of the thread, which reads it at each preemption it sees.
    static long long RunQueueWait()
    {
        static thread_local const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char text[96];
        const ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
        if (length <= 0) return -1;
        text[length] = 0;
        unsigned long long running = 0, waiting = 0;
        return sscanf(text, "%llu %llu", &running, &waiting) == 2 ? static_cast<long long>(waiting) : -1;
    }

    static int Processors()
    {
        static const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        return processors;
    }

    // Threads of the whole system that run or wait for a processor now (the fourth field of /proc/loadavg,
    // "running/all"); 0 where it cannot be read, so that nothing is held back.
    static int RunnableThreads()
    {
        const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        char text[128];
        const ssize_t length = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (length <= 0) return 0;
        text[length] = 0;
        double averages[3];
        int running = 0;
        return sscanf(text, "%lf %lf %lf %d/", &averages[0], &averages[1], &averages[2], &running) == 4 ? running : 0;
    }

    static thread_local long _seen;
    static thread_local long long _waited;
    // Far longer than a quiet machine's own tasks keep a processor, far shorter than a time slice of a busy one.
    static constexpr std::chrono::nanoseconds HeldUp = std::chrono::microseconds(500);
    static constexpr std::chrono::steady_clock::duration SampleTime = std::chrono::milliseconds(5);
    static constexpr std::chrono::steady_clock::duration GrowTime = std::chrono::milliseconds(10);
    static std::atomic<unsigned int> _limit;
    static std::atomic<std::chrono::steady_clock::rep> _changed, _sampled;
    static std::atomic<int> _othersRunning;
};
std::atomic<unsigned int> HelperLimit::_limit{~0u};
thread_local long HelperLimit::_seen = 0;
thread_local long long HelperLimit::_waited = 0;
std::atomic<std::chrono::steady_clock::rep> HelperLimit::_changed{0}, HelperLimit::_sampled{0};
std::atomic<int> HelperLimit::_othersRunning{0};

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
        job->nextReview = std::chrono::steady_clock::now() + ReviewTime;
        if (job->slots > 1) job->helpers = HelperLimit::Get(job->slots - 1, 1 + _awake.load(std::memory_order_relaxed));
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
    static constexpr std::chrono::milliseconds ReviewTime{1};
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
            // A loop of one chunk per thread may be short: its wake-ups wait until it has lasted a while. A loop
            // of several chunks per thread wakes its helpers at once, unless the machine is loaded.
            const bool loaded = Spinning::Loaded();
            if (wake && (job->chunks <= job->slots || loaded))
            {
                job->postTime = std::chrono::steady_clock::now();
                job->wakeDelay = loaded ? Job::LoadedWakeDelay : Job::WakeDelay;
                job->pendingWakes.store(wake, std::memory_order_relaxed);
                wake = 0;
            }
            reserveWakes(wake);
        }
        for (unsigned int i = 0; i < wake; i++) _work.notify_one();
    }

    // Called by the caller between its chunks: a job that started while the machine had few processors free
    // takes more helpers once the machine has more, every ReviewTime.
    void review(Job *job)
    {
        const unsigned int helpers = job->helpers.load(std::memory_order_relaxed);
        if (helpers + 1 >= job->slots) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < job->nextReview) return;
        job->nextReview = now + ReviewTime;
        if (!job->hasWork()) return;
        const unsigned int more = HelperLimit::Get(job->slots - 1, 1 + _awake.load(std::memory_order_relaxed));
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
    // many workers there are.
    void startWorkers(unsigned int count)
    {
        const unsigned int limit = 4 * std::max(1u, std::thread::hardware_concurrency()) + 64;
        count = std::min(count, limit);
        if (count <= _started) return;
        const int teamSize = static_cast<int>(count - _started);
        _started = count;
        std::thread(
            [this, teamSize]
            {
#pragma omp parallel num_threads(teamSize)
                workerLoop();
            })
            .detach();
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

    auto runChunk = [&](unsigned int thread, size_t chunk) {
        const size_t first = begin + chunk * chunkSize;
        const size_t last = std::min(first + chunkSize, end);
        for (size_t i = first; i < last; i++) function(thread, i);
    };
    const unsigned int teamSize = numThreads;
    std::atomic<size_t> chunkCounter(0);
    auto staticWorker = [&](unsigned int thread) {
        for (size_t c = thread; c < chunks; c += teamSize) runChunk(thread, c);
    };
    auto dynamicWorker = [&](unsigned int thread) {
        for (size_t c = chunkCounter.fetch_add(1); c < chunks; c = chunkCounter.fetch_add(1)) runChunk(thread, c);
    };
    const std::function<void(unsigned int)> worker =
        scheduleType == STATIC ? std::function<void(unsigned int)>(staticWorker)
                               : std::function<void(unsigned int)>(dynamicWorker);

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
