#include "app/Platform.h"

#include "core/Exceptions.h"
#include "core/MemoryUsage.h"
#include "core/OutputFile.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Velmora
{
void SetPeakMemoryMB(uint64_t gigabytes)
{
    constexpr unsigned int Shift = 30;
    if (gigabytes == 0 || gigabytes > (std::numeric_limits<uint64_t>::max() >> Shift) ||
        MemoryUsage::CurrentResidentBytes() == 0 || !LimitResidentMemory(gigabytes << Shift))
        VELMORA_WARN("Failed to set memory limit");
}

MemoryBound AvailableMemory(uint64_t maxMemoryGB)
{
    MemoryBound bound;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) bound.machineBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    bound.bytes = bound.machineBytes;
    bound.source = "the machine's memory";
    const auto lower = [&](uint64_t bytes, const char *source)
    {
        if (bytes > 0 && (bound.bytes == 0 || bytes < bound.bytes)) bound.bytes = bytes, bound.source = source;
    };
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        lower(static_cast<uint64_t>(limit.rlim_cur), "the address-space limit (ulimit -v)");
    if (maxMemoryGB > 0 && maxMemoryGB <= (std::numeric_limits<uint64_t>::max() >> 30))
        lower(maxMemoryGB << 30, "--maxMemory");
    return bound;
}

void ReturnLargeBlocksWhenFreed()
{
#if defined(__GLIBC__)
    // A fixed threshold also turns off the allocator's own adjustment of it.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LargeAllocationBytes));
#endif
}

namespace
{
// Ends the process at once: what is being written is removed, and the report says which limit was passed.
[[noreturn]] void StopAboveTheLimit(size_t resident, uint64_t limitBytes)
{
    OutputFile::RemoveTemporaries();
    std::fflush(stdout);
    const std::string text = BuildReportText(
        "[EXCEPTION]", __FILE__, __LINE__, VELMORA_FUNCTION_NAME, "Memory limit exceeded: the process uses ",
        resident >> 20, " MB, more than the limit of ", limitBytes >> 20, " MB (--maxMemory ",
        static_cast<double>(limitBytes) / double(uint64_t(1) << 30), ")\n");
    // One write, without the stream buffers another thread may hold.
    const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
    (void)written;
    _exit(1);
}
} // namespace

bool LimitResidentMemory(uint64_t limitBytes)
{
    // Address-space limits count what is only reserved (thread stacks, allocator arenas, a sanitizer's shadow
    // memory) and stop runs that use a fraction of it: the resident size is what the limit is about.
    static std::atomic<uint64_t> limit{0};
    const bool started = limit.exchange(limitBytes) != 0;
    if (started) return true;
    try
    {
        std::thread(
            []
            {
                for (;;)
                {
                    const size_t resident = MemoryUsage::CurrentResidentBytes();
                    const uint64_t bytes = limit.load();
                    if (resident > bytes) StopAboveTheLimit(resident, bytes);
                    std::this_thread::sleep_for(std::chrono::milliseconds(MemoryCheckMilliseconds));
                }
            })
            .detach();
    }
    catch (const std::system_error &)
    {
        limit = 0;
        return false;
    }
    return true;
}

namespace
{
// The signals whose default action ends the process and that come from outside it: a user (Ctrl-C, Ctrl-\\,
// kill), a terminal, a batch system's limits and timers. The faults of the process itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS) are delivered to the faulting thread whatever its mask; a blocked one would
// only lose a debugger's or a sanitizer's handler. A temporary such an ending leaves is removed by a later run.
std::vector<int> EndingSignals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (int number = SIGRTMIN; number <= SIGRTMAX; number++) signals.push_back(number);
    return signals;
}
} // namespace

bool RemoveOutputsOnTerminationSignals()
{
    // A signal the process was started with blocked stays blocked, as its parent asked: it is left out of the
    // wait, so that it stays pending and never ends the run.
    sigset_t started;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &started) != 0) return false;
    sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    for (int number : EndingSignals())
    {
        // A signal the process was started with ignored (a run under nohup, a background job's Ctrl-C) stays
        // ignored: waiting for it would end the run after all.
        struct sigaction current;
        if (sigismember(&started, number) == 1 ||
            (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN))
            continue;
        sigaddset(&signals, number);
        any = true;
    }
    if (!any) return true;
    // Blocked in every thread, SIGPIPE and SIGXFSZ raised by a write (to a pipe without a reader, beyond the
    // file size limit) stay pending on the writing thread, and the write fails with EPIPE or EFBIG, which the
    // writer reports as the failure of its output; only one sent to the process reaches the waiting thread.
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &signals, &previous) != 0) return false;
    try
    {
        std::thread(
            [signals]
            {
                int number = 0;
                while (sigwait(&signals, &number) != 0) continue;
                OutputFile::RemoveTemporaries();
                // The signal's own ending, output left unflushed as by default: the status names the signal.
                signal(number, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, number);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                raise(number);
                _exit(128 + number);
            })
            .detach();
    }
    catch (const std::system_error &)
    {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    return true;
}

ProcessClock ProcessClock::Now()
{
    ProcessClock clock;
    clock.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    struct timespec cpu;
    clock.cpuSeconds = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0
                           ? static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9
                           : static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
    return clock;
}
} // namespace Velmora
