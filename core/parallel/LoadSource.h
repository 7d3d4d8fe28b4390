// What the pool's load policy sees of the processors this process may run on, and of the time its own threads get
// on them. The policy reads them through `LoadSource` and `ThreadTimesSource`, which tests replace to reach a busy
// or a quiet host at will.
#pragma once

#include <atomic>

namespace Velmora
{
namespace parallel
{
struct Load
{
    unsigned int processors = 1; // the process's own: its processor set, lowered to its CPU quota
    double othersBusy = 0;       // of those, processors' worth that other processes kept busy lately
};

// The processors of the process's set and the time that other processes ran on them since the previous sample:
// per-processor busy time from /proc/stat less this process's own processor time. Where /proc/stat cannot be
// read nothing counts as busy, so that nothing is held back.
Load ProcessorLoad();

// Where the policy reads the load; the program leaves it at ProcessorLoad. A new source is read at the policy's
// next look at the load, without waiting for the sample interval.
inline std::atomic<Load (*)()> LoadSource{ProcessorLoad};

struct ThreadTimes
{
    long long ran = -1;    // nanoseconds the calling thread has run, or -1 where that cannot be read
    long long waited = -1; // nanoseconds it has been runnable but waited for a processor, or -1
};

// The calling thread's times since it started, from its /proc schedstat. The file stays open for the life of the
// thread.
ThreadTimes OwnThreadTimes();

// Where the policy reads a thread's times; the program leaves it at OwnThreadTimes. A new source makes the policy
// forget what it learnt from the old one.
inline std::atomic<ThreadTimes (*)()> ThreadTimesSource{OwnThreadTimes};
} // namespace parallel
} // namespace Velmora
