#include "core/parallel/StepGraph.h"
#include "tests/support/PoolSettings.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace Velmora
{
namespace
{
using ParallelRanges::StepGraph;
using TestSupport::PoolConfig;
using TestSupport::PoolSettings;

// Steps over a few resources, each resource a row of cells: chunk i of a step updates cell i of the resources it
// writes from every cell of the resources it reads. Some steps have no chunks (their waiting must still pass on),
// and some are added Open and get their chunk count from the step before them, which they wait for.
struct Model
{
    static constexpr size_t Resources = 6, Cells = 8;
    struct Step
    {
        std::vector<size_t> reads, writes;
        unsigned int chunks; // the count the step ends up with
        bool open;
    };
    std::vector<Step> steps;
    std::vector<unsigned long long> cells;

    explicit Model(unsigned int seed) : cells(Resources * Cells, 1)
    {
        std::mt19937 rng(seed);
        for (size_t s = 0; s < 400; s++)
        {
            Step step;
            for (size_t r = 0; r < Resources; r++)
            {
                const unsigned int pick = rng() % 6;
                if (pick == 0) step.writes.push_back(r);
                if (pick == 1) step.reads.push_back(r);
            }
            step.chunks = rng() % 5 == 0 ? 0 : 1 + rng() % Cells;
            step.open = false;
            const bool setsNext = rng() % 4 == 0 && !step.writes.empty();
            if (setsNext) step.chunks = std::max(step.chunks, 1u);
            steps.push_back(step);
            if (setsNext)
            {
                // Reads what the step before writes, so it waits for the step that sets its chunk count.
                steps.push_back(
                    {{step.writes[0]}, {rng() % Resources}, static_cast<unsigned int>(rng() % Cells), true});
                if (steps.back().writes[0] == step.writes[0]) steps.back().reads.clear();
            }
        }
    }

    void chunk(size_t s, unsigned int i)
    {
        unsigned long long sum = s;
        for (size_t r : steps[s].reads)
            for (size_t c = 0; c < Cells; c++) sum = sum * 31 + cells[r * Cells + c];
        for (size_t r : steps[s].writes)
        {
            unsigned long long &cell = cells[r * Cells + i];
            cell = cell * 1000003 + sum + i;
        }
    }

    std::vector<unsigned long long> inOrder()
    {
        for (size_t s = 0; s < steps.size(); s++)
            for (unsigned int i = 0; i < steps[s].chunks; i++) chunk(s, i);
        return cells;
    }

    std::vector<unsigned long long> onGraph()
    {
        StepGraph graph(Resources);
        for (const Step &step : steps)
        {
            for (size_t r : step.reads) graph.reads(r);
            for (size_t r : step.writes) graph.writes(r);
            graph.add(step.open ? StepGraph::Open : step.chunks);
        }
        graph.run(
            [&](unsigned int, size_t s, unsigned int i)
            {
                chunk(s, i);
                if (s + 1 < steps.size() && steps[s + 1].open && i == 0) graph.setChunks(s + 1, steps[s + 1].chunks);
            });
        return cells;
    }
};

// Whatever the threads, every step sees the data it sees when the steps run one after another. Chunks of a step
// update different cells, so the results are exact.
TEST(StepGraph, StepsSeeTheDataOfTheOrderTheyWereAddedIn)
{
    std::vector<PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.push_back({1, ThreadPool::NONE, ThreadPool::DYNAMIC, 1});
    configs.push_back({12, ThreadPool::OPEN_MP, ThreadPool::STATIC, 1});
    for (unsigned int seed : {1u, 2u, 3u})
    {
        const std::vector<unsigned long long> expected = Model(seed).inOrder();
        for (const PoolConfig &config : configs)
        {
            PoolSettings settings(config);
            for (int repeat = 0; repeat < 5; repeat++)
                ASSERT_EQ(Model(seed).onGraph(), expected) << "seed " << seed << " threads " << config.threads;
        }
    }
}

// One thread runs the steps in the order they were added, even where a finished step makes a later step ready
// while earlier ones that wait for nothing are still to run.
TEST(StepGraph, OneThreadRunsTheStepsInOrder)
{
    PoolSettings settings(TestSupport::SerialConfig);
    Model model(4);
    StepGraph graph(Model::Resources);
    for (const Model::Step &step : model.steps)
    {
        for (size_t r : step.reads) graph.reads(r);
        for (size_t r : step.writes) graph.writes(r);
        graph.add(step.open ? StepGraph::Open : step.chunks);
    }
    std::vector<size_t> order;
    graph.run(
        [&](unsigned int, size_t s, unsigned int i)
        {
            order.push_back(s);
            if (s + 1 < model.steps.size() && model.steps[s + 1].open && i == 0)
                graph.setChunks(s + 1, model.steps[s + 1].chunks);
        });
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(StepGraph, FirstFailureStopsTheStepsAndIsRethrown)
{
    for (const PoolConfig &config : TestSupport::ThreadedConfigs)
    {
        PoolSettings settings(config);
        StepGraph graph(1);
        std::vector<int> ran(300, 0);
        for (size_t s = 0; s < ran.size(); s++)
        {
            graph.writes(0);
            graph.add(1);
        }
        EXPECT_THROW(graph.run(
                         [&](unsigned int, size_t s, unsigned int)
                         {
                             ran[s]++;
                             if (s == 100) throw std::runtime_error("step failed");
                         }),
                     std::runtime_error);
        // The steps form a chain: none after the failed one ran, every one before it ran once.
        for (size_t s = 0; s < ran.size(); s++) EXPECT_EQ(ran[s], s <= 100 ? 1 : 0) << "step " << s;
    }
}
// The serial run and the threaded ones.
std::vector<PoolConfig> AllConfigs()
{
    std::vector<PoolConfig> configs = TestSupport::ThreadedConfigs;
    configs.insert(configs.begin(), TestSupport::SerialConfig);
    return configs;
}

// A graph that has run takes no steps and runs no more until it is cleared; cleared, it runs its new steps.
TEST(StepGraph, RunsOncePerClear)
{
    for (const PoolConfig &config : AllConfigs())
    {
        PoolSettings settings(config);
        StepGraph graph(2);
        std::vector<int> ran(40, 0);
        auto addSteps = [&]
        {
            for (size_t s = 0; s < ran.size(); s++)
            {
                graph.writes(s % 2);
                graph.add(3);
            }
        };
        auto work = [&](unsigned int, size_t s, unsigned int chunk)
        {
            if (chunk == 0) ran[s]++;
        };
        addSteps();
        graph.run(work);
        EXPECT_NE(TestSupport::ThrownReport([&] { graph.run(work); }).find("run twice"), std::string::npos);
        EXPECT_NE(TestSupport::ThrownReport([&] { graph.add(1); }).find("has run"), std::string::npos);
        for (int r : ran) EXPECT_EQ(r, 1);
        graph.clear();
        addSteps();
        graph.run(work);
        for (int r : ran) EXPECT_EQ(r, 2) << "threads " << config.threads;
    }
}

// A step added Open whose count nobody can set, or nobody sets, is refused with its number, at add or in the run,
// instead of being waited for without end.
TEST(StepGraph, RefusesAnOpenStepWhoseCountIsNeverSet)
{
    struct Case
    {
        const char *name;
        bool waits;          // the Open step (step 2) waits for step 1
        bool setterSets;     // step 1 sets step 2's count
        bool throwsAtAdd;
    };
    const Case cases[] = {
        {"waits for nothing", false, false, true},
        {"setter forgets", true, false, false},
        {"setter sets", true, true, false},
    };
    for (const PoolConfig &config : AllConfigs())
        for (const Case &c : cases)
        {
            PoolSettings settings(config);
            StepGraph graph(3);
            graph.writes(0);
            graph.add(4);
            graph.writes(1);
            graph.add(2);
            if (c.waits) graph.reads(1);
            graph.writes(2);
            const std::string added =
                TestSupport::ThrownReport([&] { graph.add(StepGraph::Open); });
            EXPECT_EQ(added.find("Step 2 is Open") != std::string::npos, c.throwsAtAdd) << c.name << ": " << added;
            if (c.throwsAtAdd) continue;
            // Steps after the Open one do not wait for it.
            graph.writes(0);
            graph.add(3);
            std::vector<unsigned int> chunks(4, 0);
            const std::string report = TestSupport::ThrownReport(
                [&]
                {
                    graph.run(
                        [&](unsigned int, size_t s, unsigned int chunk)
                        {
                            __atomic_add_fetch(&chunks[s], 1u, __ATOMIC_RELAXED);
                            if (s == 1 && chunk == 0 && c.setterSets) graph.setChunks(2, 5);
                        });
                });
            if (c.setterSets)
            {
                EXPECT_EQ(report, "") << c.name;
                EXPECT_EQ(chunks, (std::vector<unsigned int>{4, 2, 5, 3})) << c.name;
            }
            else
                EXPECT_NE(report.find("Chunk count of step 2 never set"), std::string::npos)
                    << c.name << " threads " << config.threads << ": " << report;
        }
}

// Long chains of one-chunk steps beside wide steps: threads that find nothing sleep, and every one of them is woken
// for the wide steps and at the end, whatever the number of threads against processors.
TEST(StepGraph, ChainsAndWideStepsRunEveryChunkOnce)
{
    std::vector<PoolConfig> configs = AllConfigs();
    configs.push_back({24, ThreadPool::OPEN_MP, ThreadPool::DYNAMIC, 1});
    for (const PoolConfig &config : configs)
    {
        PoolSettings settings(config);
        StepGraph graph(2);
        std::vector<unsigned int> widths;
        for (size_t s = 0; s < 3000; s++)
        {
            const bool wide = s % 500 == 499;
            graph.writes(0);
            widths.push_back(wide ? 200u : 1u);
            graph.add(widths.back());
        }
        std::vector<unsigned int> chunks(widths.size(), 0);
        unsigned long long chain = 0;
        graph.run(
            [&](unsigned int, size_t s, unsigned int)
            {
                __atomic_add_fetch(&chunks[s], 1u, __ATOMIC_RELAXED);
                if (widths[s] == 1) chain = chain * 3 + s; // the steps write resource 0 one after another
            });
        EXPECT_EQ(chunks, widths) << "threads " << config.threads;
        unsigned long long expected = 0;
        for (size_t s = 0; s < widths.size(); s++)
            if (widths[s] == 1) expected = expected * 3 + s;
        EXPECT_EQ(chain, expected);
    }
}

// A chain of short steps has no width: one thread at a time has a step to run, and the others must sleep instead
// of spinning through it. The process's processor time over the run then stays near its wall time. The work is a
// busy wait on the clock, so a thread preempted by other processes only lowers the processor time; the bound
// leaves room for the threads' spin before they sleep and the pool's own wake-ups.
TEST(StepGraph, IdleThreadsSleepThroughAChain)
{
    using Clock = std::chrono::steady_clock;
    auto processSeconds = []
    {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    for (const PoolConfig &config : TestSupport::ThreadedConfigs)
    {
        PoolSettings settings(config);
        StepGraph graph(1);
        for (size_t s = 0; s < 20000; s++)
        {
            graph.writes(0);
            graph.add(1);
        }
        const double processorBefore = processSeconds();
        const Clock::time_point start = Clock::now();
        graph.run(
            [](unsigned int, size_t, unsigned int)
            {
                const Clock::time_point until = Clock::now() + std::chrono::microseconds(3);
                while (Clock::now() < until)
                {
                }
            });
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double processor = processSeconds() - processorBefore;
        EXPECT_LT(processor, 1.25 * wall + 0.005)
            << config.threads << " threads: " << processor << " s of processor time in " << wall << " s";
    }
}
} // namespace
} // namespace Velmora
