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
#include <memory>
#include <mutex>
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
// Threads take the chunks of ready steps, the earliest step first. A thread that finishes a step takes the first
// chunk of the steps that this makes ready itself and wakes an idle thread only for chunks left over, so a chain of
// steps runs on one thread at a time while the others sleep. An idle thread spins briefly and then sleeps until
// chunks are left over for it, every chunk has been taken, or the run has failed.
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
        prepare();
        if (_steps.empty()) return;
        if (Serial())
            take(work, 0);
        else
        {
            // One index per thread, each taking chunks until the run is over; an index that no helper claims is
            // the caller's once it is done, and finds nothing left.
            const unsigned int threads = ThreadPool::ThreadCount;
            ThreadPool::ParallelFor(
                0, threads, [&](unsigned int thread, size_t) { take(work, thread); }, threads,
                ThreadPool::CurrentParallelType, ThreadPool::DYNAMIC, 1);
        }
        if (_failure) std::rethrow_exception(_failure);
    }

  private:
    static constexpr uint32_t None = ~uint32_t(0);
    static constexpr std::chrono::microseconds SpinBeforeSleep = parallel::tuning::StepSpinBeforeSleep;
    static constexpr size_t Bits = 64;

    struct Step
    {
        std::atomic<unsigned int> chunks, claimed{0}, done{0};
        // Steps it waits for that have not finished.
        std::atomic<uint32_t> waiting{0};
        size_t firstDependency, lastDependency;

        Step(unsigned int c, size_t first, size_t last) : chunks(c), firstDependency(first), lastDependency(last) {}
        Step(const Step &other)
            : chunks(other.chunks.load()), claimed(other.claimed.load()), done(other.done.load()),
              waiting(other.waiting.load()), firstDependency(other.firstDependency),
              lastDependency(other.lastDependency)
        {
        }
    };

    std::vector<Step> _steps;
    std::vector<uint32_t> _dependencies;
    // Per step, the steps that wait for it: _waiters[_waitersBegin[s] .. _waitersBegin[s + 1]).
    std::vector<size_t> _waitersBegin;
    std::vector<uint32_t> _waiters;
    std::vector<uint32_t> _lastWriter;
    std::vector<std::vector<uint32_t>> _readers;
    std::vector<size_t> _reads, _writes;
    // One bit per step that is ready and may have chunks that nobody has taken; a thread takes the lowest.
    std::unique_ptr<std::atomic<uint64_t>[]> _ready;
    size_t _readyWords = 0, _readyCapacity = 0;
    // The chunks of the steps marked ready that nobody has taken (for a moment above the count the marks show, as
    // it is raised before a step is marked).
    std::atomic<long long> _untaken{0};
    // Every step before it has had every chunk taken.
    std::atomic<size_t> _front{0};
    std::atomic<bool> _failed{false};
    std::mutex _failureMutex;
    std::exception_ptr _failure;
    bool _ran = false;
    // Sleeping threads not yet woken, and wake-ups sent but not yet taken; changed under _sleepMutex.
    std::atomic<unsigned int> _sleepers{0};
    unsigned int _wakeUps = 0;
    std::mutex _sleepMutex;
    std::condition_variable _wake;

    // A step of no chunks still takes one turn, which does nothing: it is finished only once the steps it waits for
    // are, so that a step waiting for it waits for them too.
    static unsigned int Turns(unsigned int chunks) { return std::max(chunks, 1u); }

    // Counts what each step waits for, lists who waits for each, and marks the steps that wait for nothing ready.
    void prepare()
    {
        const size_t count = _steps.size();
        // Counts per step, summed to where its list ends, then filled from the back so that each list ends up
        // in step order and each end has moved to its list's start.
        _waitersBegin.assign(count + 1, 0);
        for (uint32_t d : _dependencies) _waitersBegin[d]++;
        for (size_t s = 1; s <= count; s++) _waitersBegin[s] += _waitersBegin[s - 1];
        _waiters.resize(_dependencies.size());
        for (size_t s = count; s-- > 0;)
            for (size_t d = _steps[s].firstDependency; d < _steps[s].lastDependency; d++)
                _waiters[--_waitersBegin[_dependencies[d]]] = static_cast<uint32_t>(s);

        _readyWords = (count + Bits - 1) / Bits;
        if (_readyWords > _readyCapacity)
        {
            _ready.reset(new std::atomic<uint64_t>[_readyWords]);
            _readyCapacity = _readyWords;
        }
        for (size_t w = 0; w < _readyWords; w++) _ready[w].store(0, std::memory_order_relaxed);
        long long untaken = 0;
        for (size_t s = 0; s < count; s++)
        {
            Step &step = _steps[s];
            step.waiting.store(static_cast<uint32_t>(step.lastDependency - step.firstDependency),
                               std::memory_order_relaxed);
            if (step.firstDependency != step.lastDependency) continue;
            // Refused at add: an Open step that waits for nothing.
            untaken += Turns(step.chunks.load(std::memory_order_relaxed));
            _ready[s / Bits].store(_ready[s / Bits].load(std::memory_order_relaxed) | Bit(s),
                                   std::memory_order_relaxed);
        }
        _untaken.store(untaken, std::memory_order_relaxed);
        _front.store(0, std::memory_order_relaxed);
        _failed.store(false, std::memory_order_relaxed);
        _failure = nullptr;
        _sleepers.store(0, std::memory_order_relaxed);
        _wakeUps = 0;
    }

    static uint64_t Bit(size_t s) { return uint64_t(1) << (s % Bits); }

    // Every chunk has been taken, or the run has failed: idle threads leave.
    bool over() const
    {
        return _failed.load(std::memory_order_seq_cst) || _front.load(std::memory_order_seq_cst) >= _steps.size();
    }

    // Sends the sleeping threads home once over() holds.
    void wakeAll()
    {
        if (_sleepers.load(std::memory_order_seq_cst) == 0) return;
        {
            std::lock_guard<std::mutex> lock(_sleepMutex);
        }
        _wake.notify_all();
    }

    // Wakes a sleeping thread for each of up to `chunks` chunks left for others; none while none sleeps. A thread
    // about to sleep raises the sleeper count before it looks at _untaken a last time, and the count is read here
    // after _untaken was raised, so either the thread sees the chunks or it is counted here.
    void wakeFor(long long chunks)
    {
        if (chunks <= 0 || _sleepers.load(std::memory_order_seq_cst) == 0) return;
        unsigned int n;
        {
            std::lock_guard<std::mutex> lock(_sleepMutex);
            const unsigned int sleepers = _sleepers.load(std::memory_order_relaxed);
            n = chunks < static_cast<long long>(sleepers) ? static_cast<unsigned int>(chunks) : sleepers;
            _sleepers.store(sleepers - n, std::memory_order_seq_cst);
            _wakeUps += n;
        }
        for (unsigned int i = 0; i < n; i++) _wake.notify_one();
    }

    void fail(std::exception_ptr failure)
    {
        {
            std::lock_guard<std::mutex> lock(_failureMutex);
            if (!_failure) _failure = failure;
        }
        _failed.store(true, std::memory_order_seq_cst);
        wakeAll();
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

    bool allTaken(size_t s) const
    {
        const unsigned int chunks = _steps[s].chunks.load(std::memory_order_seq_cst);
        return chunks != Open && _steps[s].claimed.load(std::memory_order_seq_cst) >= Turns(chunks);
    }

    // Moves the front past the steps whose chunks have all been taken; the thread that takes it past the last step
    // sends the idle threads home. Called after taking the last chunk of a step: either this thread sees the step
    // taken when it reaches it, or the thread that moved the front to it reads the front after this thread did.
    void advanceFront()
    {
        const size_t count = _steps.size();
        size_t front = _front.load(std::memory_order_seq_cst);
        while (front < count && allTaken(front))
            if (_front.compare_exchange_weak(front, front + 1, std::memory_order_seq_cst)) front++;
        if (front >= count) wakeAll();
    }

    // Marks step s ready with `chunks` chunks nobody has taken.
    void offer(size_t s, unsigned int chunks)
    {
        _untaken.fetch_add(chunks, std::memory_order_seq_cst);
        _ready[s / Bits].fetch_or(Bit(s), std::memory_order_seq_cst);
    }

    // Whether a step before s is marked ready.
    bool readyBefore(size_t s) const
    {
        for (size_t w = _front.load(std::memory_order_seq_cst) / Bits; w <= s / Bits; w++)
        {
            uint64_t bits = _ready[w].load(std::memory_order_seq_cst);
            if (w == s / Bits) bits &= Bit(s) - 1;
            if (bits) return true;
        }
        return false;
    }

    // Takes a chunk of the lowest marked step that has one left: its step and chunk number, or false if none has.
    bool claim(size_t &step, unsigned int &chunk)
    {
        for (size_t w = _front.load(std::memory_order_seq_cst) / Bits; w < _readyWords; w++)
            for (uint64_t bits = _ready[w].load(std::memory_order_seq_cst); bits; bits &= bits - 1)
            {
                const size_t s = w * Bits + static_cast<size_t>(__builtin_ctzll(bits));
                Step &ready = _steps[s];
                const unsigned int turns = Turns(ready.chunks.load(std::memory_order_relaxed));
                if (ready.claimed.load(std::memory_order_relaxed) >= turns) continue;
                const unsigned int c = ready.claimed.fetch_add(1, std::memory_order_seq_cst);
                if (c >= turns) continue;
                if (c + 1 == turns)
                {
                    _ready[w].fetch_and(~Bit(s), std::memory_order_relaxed);
                    advanceFront();
                }
                wakeFor(_untaken.fetch_sub(1, std::memory_order_seq_cst) - 1);
                step = s;
                chunk = c;
                return true;
            }
        return false;
    }

    // Makes ready the steps that waited only for `s`, which has finished. The first of them, if no earlier step is
    // marked ready, goes to this thread without being marked: its chunk 0 is returned as taken, and only the
    // chunks after it are offered to others. Returns false if no step goes to this thread.
    bool finished(size_t s, size_t &next)
    {
        bool kept = false;
        long long offered = 0;
        for (size_t i = _waitersBegin[s]; i < _waitersBegin[s + 1]; i++)
        {
            const uint32_t w = _waiters[i];
            Step &waiter = _steps[w];
            if (waiter.waiting.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
            const unsigned int chunks = waiter.chunks.load(std::memory_order_acquire);
            if (chunks == Open)
                failUnset(w);
            else if (!kept && !readyBefore(w))
            {
                // The waiters are listed in step order: this is the earliest step made ready here.
                kept = true;
                next = w;
                waiter.claimed.store(1, std::memory_order_seq_cst);
                if (chunks > 1)
                {
                    offer(w, chunks - 1);
                    offered += chunks - 1;
                }
                else
                    advanceFront();
            }
            else
            {
                offer(w, Turns(chunks));
                offered += Turns(chunks);
            }
        }
        // A thread that keeps no step takes an offered chunk next, and wakes others for the rest then.
        if (kept && offered) wakeFor(_untaken.load(std::memory_order_seq_cst));
        return kept;
    }

    // Takes chunks until every one is taken or the run has failed.
    template <class Work> void take(const Work &work, unsigned int thread)
    {
        size_t s;
        unsigned int chunk;
        bool kept = false;
        for (;;)
        {
            if (_failed.load(std::memory_order_acquire)) return;
            if (!kept && !claim(s, chunk))
            {
                if (!waitForWork()) return;
                continue;
            }
            Step &step = _steps[s];
            const unsigned int chunks = step.chunks.load(std::memory_order_relaxed);
            try
            {
                // A failure elsewhere may have let this step become ready: it runs no more.
                if (chunk < chunks && !_failed.load(std::memory_order_acquire)) work(thread, s, chunk);
            }
            catch (...)
            {
                fail(std::current_exception());
            }
            size_t next = s;
            kept = step.done.fetch_add(1, std::memory_order_acq_rel) + 1 == Turns(chunks) && finished(s, next);
            s = next;
            chunk = 0;
        }
    }

    // Waits until chunks are offered (true) or the run is over (false); spins for a while, then sleeps.
    bool waitForWork()
    {
        const auto spinEnd = std::chrono::steady_clock::now() + SpinBeforeSleep;
        for (unsigned int i = 0;; i++)
        {
            if (_untaken.load(std::memory_order_seq_cst) > 0) return true;
            if (over()) return false;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
            if ((i & 15) == 15 && std::chrono::steady_clock::now() >= spinEnd) break;
        }
        std::unique_lock<std::mutex> lock(_sleepMutex);
        _sleepers.fetch_add(1, std::memory_order_seq_cst);
        for (;;)
        {
            if (_wakeUps > 0)
            {
                // Woken for offered chunks: the waker has taken this thread off the sleeper count.
                _wakeUps--;
                return true;
            }
            const bool offered = _untaken.load(std::memory_order_seq_cst) > 0;
            if (offered || over())
            {
                _sleepers.fetch_sub(1, std::memory_order_seq_cst);
                return offered;
            }
            _wake.wait(lock);
        }
    }
};
} // namespace ParallelRanges
} // namespace Velmora
