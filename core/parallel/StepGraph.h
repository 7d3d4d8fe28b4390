// A graph of dependent steps run side by side on the pool's threads. Guarantees: every chunk of every step runs
// exactly once, after every chunk of each step it waits for; the calling thread can run the whole graph alone
// (the steps in the order they were added); the first exception of a chunk stops the taking of further chunks
// and is rethrown by run() once the chunks in progress are done.
#pragma once

#include "core/Exceptions.h"
#include "core/ThreadPool.h"
#include "core/parallel/ParallelRanges.h"
#include "core/parallel/Tuning.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Velmora
{
namespace ParallelRanges
{
// Steps of work of which each may have to wait for earlier ones, run side by side as they become ready, in one
// pool loop instead of one loop per step. The steps are added in an order in which they may run one after another
// (every step a step waits for comes before it), each with the resources (numbered 0 .. resources-1) that it reads
// and writes: a step waits for the last earlier step that writes what it reads, and for the last writer and every
// reader since then of what it writes. A step is cut into chunks that run side by side; its chunk count may be
// left Open when it is added and set, with SetChunks, by a step it waits for.
//
// Threads take the chunks of ready steps in step order. One that finds nothing ready spins briefly and then sleeps
// until a step finishes or a chunk count is set; since it waits only for chunks that a running thread has taken,
// the steps complete whatever number of threads the pool lends (one runs them in order). A thread gives its pool
// index back after a few milliseconds, so that the pool may bring in helpers it holds back, or sooner when it has
// found nothing to do for a while (a stretch with less work than threads), and the loop is posted again while
// steps are left.
//
// A graph runs once: a second run, or an add, before clear() throws. A step added Open that waits for no step, or
// whose chunk count is still unset once every step it waits for has finished, fails the run with an Exception
// naming it.
class StepGraph
{
  public:
    static constexpr unsigned int Open = ~0u;

    explicit StepGraph(size_t resources) : _lastWriter(resources, None), _readers(resources) {}

    // The resources of the next step to add; a resource that it both reads and writes is given as written.
    void reads(size_t resource) { _reads.push_back(resource); }
    void writes(size_t resource) { _writes.push_back(resource); }

    // Adds the step with the resources given since the last add and returns its number.
    size_t add(unsigned int chunks)
    {
        if (_ran) VELMORA_THROW("Step added to a graph that has run; clear() it first");
        const uint32_t id = static_cast<uint32_t>(_steps.size());
        const size_t first = _dependencies.size();
        for (size_t r : _reads)
            if (_lastWriter[r] != None) _dependencies.push_back(_lastWriter[r]);
        for (size_t r : _writes)
        {
            if (_lastWriter[r] != None) _dependencies.push_back(_lastWriter[r]);
            _dependencies.insert(_dependencies.end(), _readers[r].begin(), _readers[r].end());
        }
        std::sort(_dependencies.begin() + static_cast<std::ptrdiff_t>(first), _dependencies.end());
        _dependencies.erase(
            std::unique(_dependencies.begin() + static_cast<std::ptrdiff_t>(first), _dependencies.end()),
            _dependencies.end());
        if (chunks == Open && first == _dependencies.size())
        {
            _reads.clear();
            _writes.clear();
            VELMORA_THROW("Step ", id, " is Open but waits for no step that could set its chunk count");
        }
        for (size_t r : _reads) _readers[r].push_back(id);
        for (size_t r : _writes)
        {
            _lastWriter[r] = id;
            _readers[r].clear();
        }
        _reads.clear();
        _writes.clear();
        _steps.emplace_back(chunks, first, _dependencies.size());
        return id;
    }

    // Sets the chunk count of a step added as Open; only from a chunk of a step that it waits for.
    void setChunks(size_t step, unsigned int chunks)
    {
        if (chunks == Open) VELMORA_THROW("Chunk count of step ", step, " set to Open");
        _steps[step].chunks.store(chunks, std::memory_order_release);
        progressed();
    }

    size_t size() const { return _steps.size(); }

    // Forgets every step and resource use.
    void clear()
    {
        _steps.clear();
        _dependencies.clear();
        std::fill(_lastWriter.begin(), _lastWriter.end(), None);
        for (std::vector<uint32_t> &readers : _readers) readers.clear();
        _ran = false;
    }

    // work(thread, step, chunk) once for every chunk of every step, with the process-wide thread count and back end;
    // thread numbers are the pool's. Returns when every chunk has run; the first exception of a chunk stops the
    // taking of further chunks and is rethrown then. Once per graph: a second run before clear() throws.
    template <class Work> void run(const Work &work)
    {
        if (_ran) VELMORA_THROW("Step graph run twice; clear() it and add its steps again");
        _ran = true;
        _front.store(0, std::memory_order_relaxed);
        _failed.store(false, std::memory_order_relaxed);
        _failure = nullptr;
        if (Serial())
            take(work, 0, false);
        else
        {
            const unsigned int threads = ThreadPool::ThreadCount;
            while (_front.load(std::memory_order_acquire) < _steps.size() && !_failed.load(std::memory_order_acquire))
                // More indices than threads: the pool wakes its sleeping workers at once. The schedule is dynamic,
                // so that the indices are taken in order and a waiting thread never waits for an index nobody took.
                ThreadPool::ParallelFor(
                    0, 4 * size_t(threads), [&](unsigned int thread, size_t) { take(work, thread, true); }, threads,
                    ThreadPool::CurrentParallelType, ThreadPool::DYNAMIC, 1);
        }
        if (_failure) std::rethrow_exception(_failure);
    }

  private:
    static constexpr uint32_t None = ~uint32_t(0);
    static constexpr size_t Lookahead = parallel::tuning::StepLookahead;
    static constexpr std::chrono::microseconds Turn = parallel::tuning::StepTurn;
    static constexpr std::chrono::microseconds IdleTurn = parallel::tuning::StepIdleTurn;
    static constexpr std::chrono::microseconds SpinBeforeSleep = parallel::tuning::StepSpinBeforeSleep;

    struct Step
    {
        std::atomic<unsigned int> chunks, claimed{0}, done{0};
        std::atomic<bool> ready{false};
        size_t firstDependency, lastDependency;

        Step(unsigned int c, size_t first, size_t last) : chunks(c), firstDependency(first), lastDependency(last) {}
        Step(const Step &other)
            : chunks(other.chunks.load()), claimed(other.claimed.load()), done(other.done.load()),
              ready(other.ready.load()), firstDependency(other.firstDependency), lastDependency(other.lastDependency)
        {
        }
    };

    std::vector<Step> _steps;
    std::vector<uint32_t> _dependencies;
    std::vector<uint32_t> _lastWriter;
    std::vector<std::vector<uint32_t>> _readers;
    std::vector<size_t> _reads, _writes;
    std::atomic<size_t> _front{0};
    std::atomic<bool> _failed{false};
    std::mutex _failureMutex;
    std::exception_ptr _failure;
    bool _ran = false;
    // Bumped whenever a thread that found nothing to take may find something: a step finished, a chunk count was
    // set, a run failed. A thread sleeps only while it is unchanged since it last looked.
    std::atomic<uint64_t> _progress{0};
    std::atomic<unsigned int> _sleepers{0};
    std::mutex _sleepMutex;
    std::condition_variable _wake;

    // A step of no chunks still takes one turn, which does nothing: it is finished only once the steps it waits for
    // are, so that a step waiting for it waits for them too.
    static unsigned int Turns(unsigned int chunks) { return std::max(chunks, 1u); }

    bool finished(size_t s) const
    {
        const unsigned int chunks = _steps[s].chunks.load(std::memory_order_acquire);
        return chunks != Open && _steps[s].done.load(std::memory_order_acquire) == Turns(chunks);
    }

    bool ready(size_t s)
    {
        Step &step = _steps[s];
        if (step.ready.load(std::memory_order_acquire)) return true;
        for (size_t d = step.firstDependency; d < step.lastDependency; d++)
            if (!finished(_dependencies[d])) return false;
        step.ready.store(true, std::memory_order_release);
        return true;
    }

    // Wakes one sleeping thread (all with `all`). The count is bumped first: a thread about to sleep then sees it
    // changed, or is asleep already when the notification is sent under the lock it sleeps on.
    void progressed(bool all = false)
    {
        _progress.fetch_add(1, std::memory_order_seq_cst);
        if (_sleepers.load(std::memory_order_seq_cst) == 0) return;
        std::lock_guard<std::mutex> lock(_sleepMutex);
        if (all)
            _wake.notify_all();
        else
            _wake.notify_one();
    }

    void fail(std::exception_ptr failure)
    {
        {
            std::lock_guard<std::mutex> lock(_failureMutex);
            if (!_failure) _failure = failure;
        }
        _failed.store(true, std::memory_order_release);
        progressed(true);
    }

    void failUnset(size_t s)
    {
        try
        {
            VELMORA_THROW("Chunk count of step ", s, " never set by the steps it waits for");
        }
        catch (...)
        {
            fail(std::current_exception());
        }
    }

    // Takes chunks until every one is taken; with `turn`, also returns once it has been at it for a turn.
    template <class Work> void take(const Work &work, unsigned int thread, bool turn)
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto busy = start;
        const size_t count = _steps.size();
        for (;;)
        {
            const uint64_t seen = _progress.load(std::memory_order_seq_cst);
            if (_failed.load(std::memory_order_acquire)) return;
            const size_t scanned = _front.load(std::memory_order_acquire);
            size_t front = scanned;
            if (front >= count)
            {
                // Nothing left to take: sleepers leave too.
                progressed(true);
                return;
            }
            bool ran = false;
            for (size_t s = front, last = std::min(count, front + Lookahead); s < last && !ran; s++)
            {
                Step &step = _steps[s];
                const unsigned int chunks = step.chunks.load(std::memory_order_acquire);
                if (chunks != Open && step.claimed.load(std::memory_order_relaxed) >= Turns(chunks))
                {
                    // Every chunk taken: the first step with chunks left lies further on.
                    if (s == front && _front.compare_exchange_strong(front, s + 1)) front = s + 1;
                    continue;
                }
                if (!ready(s)) continue;
                if (chunks == Open)
                {
                    // Every step that could set the count has finished.
                    if (step.chunks.load(std::memory_order_acquire) == Open) failUnset(s);
                    continue;
                }
                const unsigned int chunk = step.claimed.fetch_add(1, std::memory_order_acq_rel);
                if (chunk >= Turns(chunks)) continue;
                // More chunks of this step are left for a sleeping thread.
                if (chunk + 1 < chunks) progressed();
                try
                {
                    // A failure elsewhere may have let this step become ready: it runs no more.
                    if (chunk < chunks && !_failed.load(std::memory_order_acquire)) work(thread, s, chunk);
                }
                catch (...)
                {
                    fail(std::current_exception());
                }
                if (step.done.fetch_add(1, std::memory_order_acq_rel) + 1 == Turns(chunks)) progressed();
                ran = true;
            }
            const auto now = Clock::now();
            if (ran)
            {
                busy = now;
                if (turn && now - start > Turn) return;
                continue;
            }
            // Found nothing: look again at once if the window moved, else wait for progress, spinning briefly
            // before sleeping; or give the pool index back at the end of the turn.
            if (_front.load(std::memory_order_acquire) != scanned) continue;
            const auto deadline = turn ? std::min(start + Turn, busy + IdleTurn) : Clock::time_point::max();
            if (now >= deadline) return;
            waitForProgress(seen, std::min(deadline, now + SpinBeforeSleep), deadline);
        }
    }

    // Returns once the progress count differs from `seen`, or at `deadline`; spins until `spinEnd`, then sleeps.
    void waitForProgress(uint64_t seen, std::chrono::steady_clock::time_point spinEnd,
                         std::chrono::steady_clock::time_point deadline)
    {
        for (unsigned int i = 0; _progress.load(std::memory_order_acquire) == seen; i++)
        {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
            if ((i & 15) == 15 && std::chrono::steady_clock::now() >= spinEnd) break;
        }
        std::unique_lock<std::mutex> lock(_sleepMutex);
        _sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (_progress.load(std::memory_order_seq_cst) == seen)
            if (_wake.wait_until(lock, deadline) == std::cv_status::timeout) break;
        _sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
};
} // namespace ParallelRanges
} // namespace Velmora
