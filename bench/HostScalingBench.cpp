// How much slower one thread's work runs when every processor of the process runs the same work beside it: the
// floor under the processor time of a threaded run against a one-thread run, set by the machine and not by the
// program. Each kernel runs once on one thread, then on one thread per processor at once, every thread on its own
// data; the slowdown is the threads' mean time over the one-thread time, each the best of three runs.
//
// Kernels: arithmetic only (no memory), independent reads at random places of a working set (a tree's node and
// neighbour look-ups), dependent reads of a random cycle through a working set (pointer chasing, each read waits
// for the one before), and sums over a working set read from start to end (streaming). The working sets range
// from what fits a core's own cache to far more than the shared cache.
//
// Usage: bench_host_scaling [threads]   (default: the processors this process may run on)
#include "core/parallel/ProcessorCount.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

using namespace Velmora;

namespace
{
using Clock = std::chrono::steady_clock;

// Keeps a result alive so that the compiler cannot drop the loop that made it.
volatile uint64_t sink;

struct Kernel
{
    const char *name;
    size_t bytes; // working set per thread; 0 for none
    // Prepares a thread's data once, untimed.
    void (*prepare)(std::vector<uint64_t> &data, uint64_t seed);
    // The timed work over the data.
    uint64_t (*run)(const std::vector<uint64_t> &data);
};

void NoData(std::vector<uint64_t> &, uint64_t) {}

void Values(std::vector<uint64_t> &data, uint64_t seed)
{
    std::mt19937_64 random(seed);
    for (uint64_t &v : data) v = random();
}

// A single cycle through every entry in random order: data[i] is the entry read after i.
void Cycle(std::vector<uint64_t> &data, uint64_t seed)
{
    std::vector<uint64_t> order(data.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin() + 1, order.end(), std::mt19937_64(seed));
    for (size_t i = 0; i < order.size(); i++) data[order[i]] = order[(i + 1) % order.size()];
}

uint64_t Arithmetic(const std::vector<uint64_t> &)
{
    uint64_t x = 1;
    for (long i = 0; i < 300000000L; i++) x = (x * 6364136223846793005ull + 1442695040888963407ull) ^ (x >> 17);
    return x;
}

constexpr long Reads = 100000000L;

uint64_t RandomReads(const std::vector<uint64_t> &data)
{
    const uint64_t mask = data.size() - 1;
    uint64_t x = 1, sum = 0;
    for (long i = 0; i < Reads; i++)
    {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        sum += data[(x >> 24) & mask];
    }
    return sum;
}

uint64_t Chase(const std::vector<uint64_t> &data)
{
    uint64_t i = 0;
    for (long k = 0; k < Reads / 4; k++) i = data[i];
    return i;
}

uint64_t Stream(const std::vector<uint64_t> &data)
{
    uint64_t sum = 0;
    const long passes = std::max<long>(1, Reads * 4 / static_cast<long>(data.size()));
    for (long p = 0; p < passes; p++)
        for (uint64_t v : data) sum += v ^ static_cast<uint64_t>(p);
    return sum;
}

// Mean seconds of `threads` threads that run the kernel at once, each on its own data.
double Timed(const Kernel &kernel, unsigned int threads)
{
    std::vector<std::vector<uint64_t>> data(threads, std::vector<uint64_t>(kernel.bytes / sizeof(uint64_t)));
    for (unsigned int t = 0; t < threads; t++) kernel.prepare(data[t], t + 1);
    std::vector<double> seconds(threads);
    std::vector<std::thread> team;
    for (unsigned int t = 0; t < threads; t++)
        team.emplace_back(
            [&, t]
            {
                const Clock::time_point start = Clock::now();
                sink = kernel.run(data[t]);
                seconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
            });
    for (std::thread &thread : team) thread.join();
    return std::accumulate(seconds.begin(), seconds.end(), 0.) / threads;
}
} // namespace

int main(int argc, char **argv)
{
    unsigned int threads = AvailableProcessors();
    if (argc > 1)
    {
        char *end = nullptr;
        const long count = std::strtol(argv[1], &end, 10);
        if (argc > 2 || *end || count < 1 || count > 1024)
        {
            std::fprintf(stderr, "usage: bench_host_scaling [threads, 1 to 1024]\n");
            return 1;
        }
        threads = static_cast<unsigned int>(count);
    }
    const size_t KB = 1024, MB = 1024 * KB;
    const Kernel kernels[] = {
        {"arithmetic", 0, NoData, Arithmetic},
        {"random reads", 256 * KB, Values, RandomReads},
        {"random reads", 1 * MB, Values, RandomReads},
        {"random reads", 4 * MB, Values, RandomReads},
        {"random reads", 16 * MB, Values, RandomReads},
        {"random reads", 64 * MB, Values, RandomReads},
        {"dependent reads", 1 * MB, Cycle, Chase},
        {"dependent reads", 4 * MB, Cycle, Chase},
        {"dependent reads", 64 * MB, Cycle, Chase},
        {"streaming", 4 * MB, Values, Stream},
        {"streaming", 64 * MB, Values, Stream},
    };
    std::printf("threads: %u (hardware threads: %u)\n", threads, std::thread::hardware_concurrency());
    std::printf("%-16s %10s %10s %12s %9s\n", "kernel", "per thread", "1 thread", "all threads", "slowdown");
    for (const Kernel &kernel : kernels)
    {
        double one = Timed(kernel, 1), all = Timed(kernel, threads);
        for (int repeat = 1; repeat < 3; repeat++)
        {
            one = std::min(one, Timed(kernel, 1));
            all = std::min(all, Timed(kernel, threads));
        }
        char size[32] = "-";
        if (kernel.bytes) std::snprintf(size, sizeof(size), "%zu KB", kernel.bytes / KB);
        std::printf("%-16s %10s %9.3fs %11.3fs %8.2fx\n", kernel.name, size, one, all, all / one);
    }
    return 0;
}
