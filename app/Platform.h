// What the program needs from the operating system beyond the core utilities: the process memory limit and
// the clocks of the performance report.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora
{
// Puts the whole process under a memory limit of `gigabytes` x 2^30 bytes of resident memory
// (LimitResidentMemory). When the limit cannot be set (0, a size that does not fit in bytes, a platform that
// does not tell the resident size) it warns "Failed to set memory limit" and the process goes on without it.
void SetPeakMemoryMB(uint64_t gigabytes);

// The memory a run can count on, in bytes, and what bounds it: the machine's physical memory, or a smaller
// address-space limit of the process (ulimit -v), or a smaller `maxMemoryGB` x 2^30 when it is positive.
struct MemoryBound
{
    uint64_t bytes = 0;      // 0 when the platform cannot tell
    uint64_t machineBytes = 0;
    const char *source = ""; // "the machine's memory", "the address-space limit (ulimit -v)" or "--maxMemory"
};
MemoryBound AvailableMemory(uint64_t maxMemoryGB);

// How often the resident size is checked against the limit.
constexpr unsigned int MemoryCheckMilliseconds = 10;

// Watches the resident size of the process from a thread of its own, every MemoryCheckMilliseconds: once it is
// above `limitBytes`, the temporaries of the outputs being written are removed (OutputFile), the error "Memory
// limit exceeded: " naming the size and the limit goes to the error stream and the process ends with status 1.
// Memory that is only reserved does not count. A later call changes the limit. Returns false when the watching
// thread cannot be started.
bool LimitResidentMemory(uint64_t limitBytes);

// Makes every signal from outside the process whose default action ends it (SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGXCPU, SIGXFSZ, SIGPIPE, SIGUSR1, the timers' and the real-time signals, ...) end it as it does by default,
// but only after the temporaries of the outputs being written are removed (OutputFile): the signals are blocked
// in the calling thread and in every thread it starts later, and one thread of their own waits for them, so
// that the removal runs as ordinary code under the lock that creating and renaming take. SIGPIPE and SIGXFSZ
// raised by a failed write do not end the process: the write fails, and its output with it. A signal the
// process was started with blocked or ignored stays so. Call first in main, before any other thread is started.
// Returns false (the signals keep their default action) when the waiting thread cannot be started.
bool RemoveOutputsOnTerminationSignals();

// Makes every allocation of at least LargeAllocationBytes a mapping of its own that goes back to the system when
// it is freed. The allocator would otherwise raise that bound after each such free and serve later large blocks
// from its heap, where freed blocks stay resident. Has no effect where the allocator offers no such setting.
constexpr size_t LargeAllocationBytes = size_t(4) << 20;
void ReturnLargeBlocksWhenFreed();

// The two clock readings of the performance report.
struct ProcessClock
{
    double wallSeconds; // monotonic wall clock
    double cpuSeconds;  // processor time of the whole process, all threads

    static ProcessClock Now();
};
} // namespace Velmora
