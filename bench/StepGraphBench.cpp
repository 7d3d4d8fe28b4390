// Wall and processor time of step graphs on one thread and on several. Each chunk busy-waits for its time, so that
// the one-thread run's processor time is its wall time and any excess of a threaded run is time its threads spent
// waiting for work awake.
//
//   chain:  N one-chunk steps, each waiting for the one before it (no width: the threads gain nothing)
//   wide:   steps of 64 chunks, each step waiting for the one before it (the threads share every step)
//   braids: four chains side by side (width four)
//
// Figures are the median of --repeats runs; the runs alternate one thread and several.
//
// Usage: bench_step_graph [threads (5)] [repeats (5)] [back end: "async" or "open mp" (open mp)]
#include "core/ThreadPool.h"
#include "core/parallel/StepGraph.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

using namespace Velmora;

namespace
{
using Clock = std::chrono::steady_clock;

void BusyFor(std::chrono::nanoseconds time)
{
    const Clock::time_point until = Clock::now() + time;
    while (Clock::now() < until)
    {
    }
}

double ProcessSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Case
{
    const char *name;
    size_t steps;
    unsigned int chunks; // per step
    size_t chains;       // steps of chain k write resource k
    std::chrono::nanoseconds chunkTime;
};

struct Figures
{
    double wall, processor;
};

Figures RunCase(const Case &c)
{
    ParallelRanges::StepGraph graph(c.chains);
    for (size_t s = 0; s < c.steps; s++)
    {
        graph.writes(s % c.chains);
        graph.add(c.chunks);
    }
    const double processor = ProcessSeconds();
    const Clock::time_point start = Clock::now();
    graph.run([&](unsigned int, size_t, unsigned int) { BusyFor(c.chunkTime); });
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {wall, ProcessSeconds() - processor};
}
} // namespace

int main(int argc, char **argv)
{
    using namespace std::chrono_literals;
    const unsigned int threads = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 5;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const ThreadPool::ParallelType type =
        argc > 3 && !std::strcmp(argv[3], "async") ? ThreadPool::ASYNC : ThreadPool::OPEN_MP;
    const Case cases[] = {
        {"chain of 1 us steps", 40000, 1, 1, 1us},
        {"chain of 5 us steps", 40000, 1, 1, 5us},
        {"chain of 50 us steps", 4000, 1, 1, 50us},
        {"wide steps, 5 us chunks", 1000, 64, 1, 5us},
        {"wide steps, 50 us chunks", 100, 64, 1, 50us},
        {"four chains, 5 us steps", 40000, 1, 4, 5us},
    };
    std::printf("%u threads (%s) against one; hardware threads: %u; median of %d runs\n", threads,
                type == ThreadPool::ASYNC ? "async" : "open mp", std::thread::hardware_concurrency(), repeats);
    std::printf("%-26s %10s %10s %10s %10s %8s %8s\n", "case", "1 wall", "1 cpu", "N wall", "N cpu", "wall N/1",
                "cpu N/1");
    for (const Case &c : cases)
    {
        std::vector<double> wall1, cpu1, wallN, cpuN;
        for (int r = 0; r < repeats; r++)
        {
            ThreadPool::ThreadCount = 1;
            ThreadPool::CurrentParallelType = ThreadPool::NONE;
            const Figures one = RunCase(c);
            ThreadPool::ThreadCount = threads;
            ThreadPool::CurrentParallelType = type;
            const Figures many = RunCase(c);
            wall1.push_back(one.wall);
            cpu1.push_back(one.processor);
            wallN.push_back(many.wall);
            cpuN.push_back(many.processor);
        }
        std::printf("%-26s %9.3fs %9.3fs %9.3fs %9.3fs %8.2f %8.2f\n", c.name, Median(wall1), Median(cpu1),
                    Median(wallN), Median(cpuN), Median(wallN) / Median(wall1), Median(cpuN) / Median(cpu1));
    }
    return 0;
}
