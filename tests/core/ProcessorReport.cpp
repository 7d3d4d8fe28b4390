// Runs loops of the thread pool and prints what ProcessorSetTest.cpp checks of them: the default thread count,
// the processors that the pool counts, and for each loop the processors of every OS thread
// that ran part of it. The test starts this program under an affinity mask and environment of its choosing.
//
// Usage: processor_report BACKEND [pinned-first]
//   BACKEND       "open mp" or "async"
//   pinned-first  the first loop comes from a thread pinned to the first processor of the program's mask
//
// Output, one fact a line:
//   threadCount N | available N
//   loop L caller CPUS numbers N threads N   (distinct thread numbers, distinct OS threads, the caller counted)
//   worker L CPUS                            (one line per OS thread other than the caller)
// CPUS is a list such as "0-2,5".
#include "core/ThreadPool.h"
#include "core/parallel/ProcessorCount.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Velmora;

namespace
{
std::string CpusOfCallingThread()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set)) return "unreadable";
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) last++;
        text += (text.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return text;
}

long ThreadId() { return syscall(SYS_gettid); }

// One loop with a chunk per index, whose indices each wait (up to 10 s) until every thread of the loop has run
// one: so every thread the pool has for the loop shows up, and none can take all the indices alone.
void ReportLoop(int loop, ThreadPool::ParallelType backEnd)
{
    const unsigned int threads = ThreadPool::ThreadCount;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<long, std::string> cpus; // of each OS thread
    std::set<unsigned int> numbers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ThreadPool::ParallelFor(
        0, 64 * size_t(threads),
        [&](unsigned int thread, size_t)
        {
            const long id = ThreadId();
            std::unique_lock<std::mutex> lock(mutex);
            numbers.insert(thread);
            if (!cpus.count(id))
            {
                cpus[id] = CpusOfCallingThread();
                arrived.notify_all();
            }
            arrived.wait_until(lock, deadline, [&] { return cpus.size() >= threads; });
        },
        threads, backEnd, ThreadPool::DYNAMIC, 1);

    const long caller = ThreadId();
    std::printf("loop %d caller %s numbers %zu threads %zu\n", loop, CpusOfCallingThread().c_str(), numbers.size(),
                cpus.size());
    for (const auto &thread : cpus)
        if (thread.first != caller) std::printf("worker %d %s\n", loop, thread.second.c_str());
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || (std::strcmp(argv[1], "open mp") && std::strcmp(argv[1], "async")))
    {
        std::fprintf(stderr, "usage: %s \"open mp\"|async [pinned-first]\n", argv[0]);
        return 2;
    }
    const ThreadPool::ParallelType backEnd = std::strcmp(argv[1], "async") ? ThreadPool::OPEN_MP : ThreadPool::ASYNC;
    const bool pinnedFirst = argc > 2 && !std::strcmp(argv[2], "pinned-first");

    std::printf("threadCount %u\navailable %u\n", ThreadPool::ThreadCount, AvailableProcessors());
    int loop = 0;
    if (pinnedFirst)
        std::thread(
            [&]
            {
                cpu_set_t set, one;
                CPU_ZERO(&one);
                if (sched_getaffinity(0, sizeof(set), &set) == 0)
                    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
                        if (CPU_ISSET(cpu, &set))
                        {
                            CPU_SET(cpu, &one);
                            break;
                        }
                if (sched_setaffinity(0, sizeof(one), &one))
                {
                    std::perror("sched_setaffinity");
                    std::exit(1);
                }
                ReportLoop(loop++, backEnd);
            })
            .join();
    for (int i = 0; i < 2; i++) ReportLoop(loop++, backEnd);
    return 0;
}
