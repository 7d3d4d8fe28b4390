// How long a loop of one long item per thread takes when the pool's workers are asleep: each item busy-waits for
// --item milliseconds, and the loop runs after a pause long enough for idle workers to go to sleep. A pool that
// wakes its workers at once takes one item's time; one that wakes them only when the caller's item ends takes two.
// Also the same loop with the workers awake (no pause), and a tiny loop after the pause (what an early wake-up
// costs a loop too short to need helpers). Figures are the median of --repeats runs; the run alternates the cases.
//
// Usage: bench_coarse_wake [threads (4)] [item ms (20)] [repeats (15)]
#include "core/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Velmora;

namespace
{
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BusyFor(std::chrono::microseconds time)
{
    const Clock::time_point until = Clock::now() + time;
    while (Clock::now() < until)
    {
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    const unsigned int threads = argc > 1 ? static_cast<unsigned int>(std::atoi(argv[1])) : 4;
    const int itemMs = argc > 2 ? std::atoi(argv[2]) : 20;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 15;
    const std::chrono::microseconds item(1000 * itemMs);

    auto loop = [&](size_t n, std::chrono::microseconds each) {
        const Clock::time_point start = Clock::now();
        ThreadPool::ParallelFor(0, n, [&](unsigned int, size_t) { BusyFor(each); }, threads, ThreadPool::OPEN_MP,
                                ThreadPool::DYNAMIC, 1);
        return Seconds(Clock::now() - start);
    };
    loop(threads, std::chrono::microseconds(100)); // starts the workers
    std::vector<double> asleep, awake, tiny;
    for (int r = 0; r < repeats; r++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        asleep.push_back(loop(threads, item));
        awake.push_back(loop(threads, item));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        tiny.push_back(loop(threads, std::chrono::microseconds(1)));
    }
    std::printf("%u items of %d ms on %u threads (hardware threads: %u)\n", threads, itemMs, threads,
                std::thread::hardware_concurrency());
    std::printf("workers asleep:  %8.2f ms (%.2f items' time)\n", 1e3 * Median(asleep), Median(asleep) * 1e3 / itemMs);
    std::printf("workers awake:   %8.2f ms (%.2f items' time)\n", 1e3 * Median(awake), Median(awake) * 1e3 / itemMs);
    std::printf("tiny loop after a pause: %8.1f us\n", 1e6 * Median(tiny));
    return 0;
}
