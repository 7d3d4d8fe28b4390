// The load policy of the "open mp" back end: when idle threads spin and how many helpers a loop takes. It sees
// the process's processors through `LoadSource` and its own threads' preemptions, and its constants are those of
// Tuning.h. Guarantee: it decides only how many workers join a loop and when, never which indices run or how
// often; a limit of no helpers at all leaves the whole loop to the caller.
#pragma once

#include "core/parallel/LoadSource.h"
#include "core/parallel/Tuning.h"

#include <atomic>
#include <chrono>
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
        const Clock::time_point until = last + tuning::SpinTime;
        for (;;)
        {
            for (int i = 0; i < 64; i++)
            {
                if (condition()) return true;
                VELMORA_SPIN_PAUSE();
            }
            const Clock::time_point now = Clock::now();
            if (now - last > tuning::PreemptedGap)
            {
                _quietUntil.store((now + tuning::QuietTime).time_since_epoch().count(), std::memory_order_relaxed);
                return condition();
            }
            if (now > until) return condition();
            last = now;
        }
    }

    // Whether a spinner found itself preempted in the last QuietTime.
    static bool Loaded();

  private:
    static std::atomic<std::chrono::steady_clock::rep> _quietUntil;
};

// How many helpers a loop may take. A helper that the system preempts while it holds a chunk holds its loop up
// until it runs again, a time slice of another process where the processor is shared; for a short loop the caller
// alone would have been faster. So a loop at first takes at most as many helpers as the process's own processors
// (affinity mask and quota) have free of other processes' work, and fewer after helpers were held up by
// preemptions: each preemption that kept a helper waiting for a processor for HeldUp or more lowers that limit by
// one, and a limit that has seen none for GrowTime grows by one again. A quiet machine's own short tasks preempt
// helpers too, but give the processor back within microseconds: those preemptions do not count, and neither do
// any where the wait cannot be read. A loop that has lasted SharedDelay takes helpers up to its share of all its
// processors, busy or not: where the system gives each of our threads a fair share of a busy processor, a long
// loop gains more from those shares than it loses to one preempted chunk per helper. Where it shares processors
// between sessions or groups instead, the whole process gets one group's share and each helper on a busy
// processor runs one time slice in many; and processors look free in /proc/stat where our helpers displaced other
// work. Helpers measure the share of their runnable time that they run, and while it has lately been below
// ShareFloor, a loop takes no helpers before SharedDelay.
class HelperLimit
{
  public:
    // At most `wanted` helpers for a loop; `lasted` says it has run for SharedDelay.
    static unsigned int Get(unsigned int wanted, bool lasted);

    // Whether processors that other processes keep busy could give a loop more helpers once it has lasted.
    static bool SharedMore(unsigned int helpers, unsigned int wanted);

    // Called by a helper after its part of a loop that had `helpers` helpers: whether the system preempted it
    // since its last call, and, while other processes keep processors busy, what share of its runnable time it ran.
    static void Check(unsigned int helpers);

    // Called by a helper when it starts: preemptions before it takes part in loops do not count.
    static void Start();

  private:
    static long Preemptions();

    // Adds the calling helper's share since its last sample, once that spans ShareSample of runnable time.
    static void SampleShare(const ThreadTimes &times);

    // Whether helpers' recent share is below ShareFloor; `now` is the steady clock's count.
    static bool LowShare(std::chrono::steady_clock::rep now);

    static thread_local long _seen;
    static thread_local long long _waited;
    static thread_local ThreadTimes _shareFrom;
    static std::atomic<unsigned int> _limit;
    static std::atomic<std::chrono::steady_clock::rep> _changed, _sampled, _shareSampled;
    static std::atomic<int> _processors, _free;
    static std::atomic<int> _share; // helpers' recent share of their runnable time, out of 1024
    static std::atomic<parallel::Load (*)()> _source;
    static std::atomic<ThreadTimes (*)()> _timesSource;
};
} // namespace parallel
} // namespace Velmora
