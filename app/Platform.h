// What the program needs from the operating system beyond the core utilities: the process memory limit and
// the clocks of the performance report.
#pragma once

#include <cstdint>

namespace Velmora
{
// Puts the whole process under a memory limit of `gigabytes` x 2^30 bytes of address space (the soft
// limit; the hard limit is left as it is). When the limit cannot be set (it exceeds the hard limit, or the
// size does not fit) it warns "Failed to set memory limit" and the process goes on without it.
void SetPeakMemoryMB(uint64_t gigabytes);

// The two clock readings of the performance report.
struct ProcessClock
{
    double wallSeconds; // monotonic wall clock
    double cpuSeconds;  // processor time of the whole process, all threads

    static ProcessClock Now();
};
} // namespace Velmora
