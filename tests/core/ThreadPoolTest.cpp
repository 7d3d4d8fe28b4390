/*
 * Runs parallel loops on each back end and schedule and checks which thread runs which index, that
 * no index is lost or repeated, and what happens when a body throws or a thread cannot be started.
 * Most loops record visits in atomics and compare them after the call has returned, which relies
 * on the call waiting for its helpers. The worker team and the start hook are shared by the whole
 * process, so tests measure the team relative to its present size and clear the hook when done.
 * The last two tests turn control group quotas into processor counts from plain text.
 */
#include "core/ThreadPool.h"

#include "core/parallel/ProcessorCount.h"
#include "core/parallel/ThreadStart.h"
#include "core/parallel/WorkerTeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
struct Config
{
    ThreadPool::ParallelType parallel;
    ThreadPool::ScheduleType schedule;
};

// NONE is included with both schedules so that the serial path is held to the same promises as the
// threaded ones.
const Config AllConfigs[] = {
    {ThreadPool::OPEN_MP, ThreadPool::STATIC}, {ThreadPool::OPEN_MP, ThreadPool::DYNAMIC},
    {ThreadPool::ASYNC, ThreadPool::STATIC},   {ThreadPool::ASYNC, ThreadPool::DYNAMIC},
    {ThreadPool::NONE, ThreadPool::STATIC},    {ThreadPool::NONE, ThreadPool::DYNAMIC},
};

// Which thread visited each index, for one loop.
std::vector<int> Visits(size_t begin, size_t end, unsigned int threads, Config config, size_t chunk,
                        std::vector<int> *counts = nullptr)
{
    // Sized by end rather than by the length of the range, so that the loop's own indices can be
    // used directly; entries before begin stay at -1. A reversed range gives no entries.
    std::vector<int> owner(end > begin ? end : 0, -1);
    // Atomic, so that if two threads visit the same index both visits are counted.
    std::vector<std::atomic<int>> hits(owner.size());
    ThreadPool::ParallelFor(
        begin, end,
        [&](unsigned int t, size_t i) {
            owner[i] = static_cast<int>(t);
            hits[i]++;
        },
        threads, config.parallel, config.schedule, chunk);
    // Appends one count per index from 0, including those before begin, which must stay at 0.
    if (counts)
        for (size_t i = 0; i < hits.size(); i++) counts->push_back(hits[i]);
    return owner;
}

// Makes thread starts fail for one test: `fail(k)` decides whether the k-th start from here on fails.
struct StartHookOverride
{
    // These are static because the hook lambda captures nothing and can reach only static state.
    // The counter includes starts that fail, so tests can also check how many were attempted.
    static inline std::atomic<int> starts{0};
    static inline bool (*fail)(int start) = nullptr;
    explicit StartHookOverride(bool (*failing)(int))
    {
        // Counter and predicate are set before the hook is installed, so a start cannot call a
        // null predicate or continue an earlier count.
        starts = 0;
        fail = failing;
        parallel::StartHook = [] {
            // The predicate sees the count before the increment, so the first start is number 0.
            // The exception is of the kind std::thread throws when the system has no thread to
            // give.
            if (fail(starts++)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };
    }
    // Sets the hook to null instead of restoring an earlier one, so two overrides must not be
    // nested.
    ~StartHookOverride() { parallel::StartHook = nullptr; }
};
} // namespace

TEST(ThreadPool, VisitsEveryIndexOnceWithThreadNumbersBelowTeamSize)
{
    for (const Config &config : AllConfigs)
        for (unsigned int threads : {1u, 3u, 8u})
            for (size_t chunk : {size_t(1), size_t(7), size_t(128)})
            {
                std::vector<int> counts;
                // Starting at 5 shows that the body gets the indices of the range itself and not
                // offsets from its beginning.
                const std::vector<int> owner = Visits(5, 2000, threads, config, chunk, &counts);
                for (size_t i = 0; i < 5; i++) EXPECT_EQ(counts[i], 0);
                for (size_t i = 5; i < 2000; i++)
                {
                    ASSERT_EQ(counts[i], 1) << i;
                    ASSERT_LT(owner[i], static_cast<int>(threads));
                }
            }
}

TEST(ThreadPool, EmptyOrReversedRangeCallsNothing)
{
    for (const Config &config : AllConfigs)
    {
        // A plain int is enough, since no call is expected from any thread.
        int calls = 0;
        ThreadPool::ParallelFor(7, 7, [&](unsigned int, size_t) { calls++; }, 4, config.parallel, config.schedule, 2);
        // In 64-bit unsigned arithmetic 3 - 9 is 2^64 - 6, so a length computed before comparing
        // the ends would start an almost endless loop.
        ThreadPool::ParallelFor(9, 3, [&](unsigned int, size_t) { calls++; }, 4, config.parallel, config.schedule, 2);
        EXPECT_EQ(calls, 0);
    }
}

TEST(ThreadPool, SerialCasesRunInOrderOnThreadZero)
{
    // Three ways to a serial loop: zero threads, one thread, and a back end without threads
    // whatever the number asked for.
    struct Case
    {
        unsigned int threads;
        ThreadPool::ParallelType parallel;
    } cases[] = {{0, ThreadPool::ASYNC}, {1, ThreadPool::OPEN_MP}, {8, ThreadPool::NONE}};
    for (const Case &c : cases)
    {
        // Filled without a lock, which is sound only because all calls come from the calling
        // thread, one after the other.
        std::vector<std::pair<unsigned int, size_t>> calls;
        ThreadPool::ParallelFor(3, 40, [&](unsigned int t, size_t i) { calls.emplace_back(t, i); }, c.threads,
                                c.parallel, ThreadPool::DYNAMIC, 4);
        ASSERT_EQ(calls.size(), 37u);
        for (size_t k = 0; k < calls.size(); k++)
        {
            EXPECT_EQ(calls[k].first, 0u);
            // Even with the dynamic schedule and chunks of 4, the indices must come in rising
            // order from 3.
            EXPECT_EQ(calls[k].second, 3 + k);
        }
    }
}

TEST(ThreadPool, SmallRangeShrinksChunksAndTeam)
{
    // n = 10, 8 threads, chunk 128: five chunks of two indices, thread t visits 2t and 2t + 1.
    for (ThreadPool::ParallelType parallel : {ThreadPool::OPEN_MP, ThreadPool::ASYNC})
    {
        const std::vector<int> owner = Visits(0, 10, 8, {parallel, ThreadPool::STATIC}, 128);
        for (int i = 0; i < 10; i++) EXPECT_EQ(owner[i], i / 2) << "index " << i;
        const std::vector<int> dynamicOwner = Visits(0, 10, 8, {parallel, ThreadPool::DYNAMIC}, 128);
        for (int i = 0; i < 10; i += 2)
        {
            // Under the dynamic schedule any thread may take any chunk, but five chunks need a
            // team of no more than five, numbered 0 to 4.
            EXPECT_LE(dynamicOwner[i], 4);
            EXPECT_EQ(dynamicOwner[i], dynamicOwner[i + 1]) << "chunks hold two consecutive indices";
        }
    }
}

TEST(ThreadPool, StaticScheduleDealsChunksRoundRobin)
{
    // n = 1000, 4 threads, chunk 128: 8 chunks; thread t takes chunks t and t + 4; the last has 104 indices.
    for (ThreadPool::ParallelType parallel : {ThreadPool::OPEN_MP, ThreadPool::ASYNC})
    {
        const std::vector<int> owner = Visits(0, 1000, 4, {parallel, ThreadPool::STATIC}, 128);
        // For example, index 900 is in chunk 900 / 128 = 7, which belongs to thread 7 % 4 = 3.
        for (size_t i = 0; i < 1000; i++) ASSERT_EQ(owner[i], static_cast<int>((i / 128) % 4)) << i;
    }
}

TEST(ThreadPool, DynamicScheduleLetsOthersTakeWorkOfASlowThread)
{
    for (ThreadPool::ParallelType parallel : {ThreadPool::OPEN_MP, ThreadPool::ASYNC})
    {
        std::vector<std::atomic<int>> owner(64);
        for (auto &o : owner) o = -1;
        ThreadPool::ParallelFor(
            0, 64,
            [&](unsigned int t, size_t i) {
                // Only thread 0 is slow, so the others should empty the queue while it sleeps.
                if (t == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                owner[i] = static_cast<int>(t);
            },
            4, parallel, ThreadPool::DYNAMIC, 1);
        int slow = 0;
        for (auto &o : owner)
        {
            ASSERT_GE(o.load(), 0);
            slow += o == 0;
        }
        // A round-robin deal would give thread 0 exactly 64 / 4 = 16 indices; fewer means that
        // others took part of that share.
        EXPECT_LT(slow, 16) << ThreadPool::ParallelNames[parallel];
    }
}

TEST(ThreadPool, HelpersJoinALoopOfLongItemsWhileTheCallerIsInsideItsFirst)
{
    // The caller's first item lasts 200 ms: the other items may not wait for it. Each item records when it
    // started.
    for (ThreadPool::ScheduleType schedule : {ThreadPool::DYNAMIC, ThreadPool::STATIC})
    {
        std::vector<std::atomic<long long>> startedAt(4);
        const auto start = std::chrono::steady_clock::now();
        ThreadPool::ParallelFor(
            0, startedAt.size(),
            [&](unsigned int, size_t i) {
                startedAt[i] =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            },
            4, ThreadPool::OPEN_MP, schedule, 1);
        // An item that waits behind another on the same thread starts after 200 ms at the
        // earliest. Starting all four within 100 ms therefore takes four threads, even under the
        // static schedule.
        for (size_t i = 0; i < startedAt.size(); i++)
            EXPECT_LT(startedAt[i].load(), 100) << ThreadPool::ScheduleNames[schedule] << ", item " << i;
    }
}

TEST(ThreadPool, AStartThatRunsOutOfMemoryNeitherEndsALoopEarlyNorLeavesHelpersRunningIt)
{
    // Every other worker start throws bad_alloc while the loop is being posted. The pool goes on with the workers
    // it has: every index runs once, nothing escapes, and no index runs after the call has returned.
    static std::atomic<int> starts;
    parallel::StartHook = [] {
        // Starts are counted from 0: the first succeeds, the second throws, the third would
        // succeed again.
        if (starts++ % 2) throw std::bad_alloc();
    };
    parallel::WorkerTeam &team = parallel::WorkerTeam::Get();
    for (ThreadPool::ScheduleType schedule : {ThreadPool::DYNAMIC, ThreadPool::STATIC})
    {
        starts = 0;
        // The caller is one of the threads, so this asks for six workers more than the team has,
        // limited to the most it may hold. Without missing workers no start would be attempted and
        // the hook would never run.
        const unsigned int threads = std::min(team.workers() + 7, parallel::WorkerTeam::MostWorkers() + 1);
        std::vector<std::atomic<int>> counts(400);
        std::atomic<int> total{0};
        EXPECT_NO_THROW(ThreadPool::ParallelFor(
            0, counts.size(),
            [&](unsigned int, size_t i) {
                // Stretches the loop so that helpers are at work while further starts fail.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                counts[i]++;
                total++;
            },
            threads, ThreadPool::OPEN_MP, schedule, 1));
        // A helper still running would raise the total during the pause that follows. It would
        // also be writing to counts and total, locals that end with this round.
        const int atReturn = total;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::string name = ThreadPool::ScheduleNames[schedule];
        EXPECT_EQ(total.load(), atReturn) << name << ": indices ran after the call returned";
        for (size_t i = 0; i < counts.size(); i++) ASSERT_EQ(counts[i], 1) << name << ", index " << i;
    }
    // The hook serves the whole process; left in place, it would make worker starts fail in later
    // tests.
    parallel::StartHook = nullptr;
}

TEST(ThreadPool, EveryIndexRunsOnceOnShortAndLongRanges)
{
    for (ThreadPool::ScheduleType schedule : {ThreadPool::STATIC, ThreadPool::DYNAMIC})
        for (size_t n : {size_t(7), size_t(5000), size_t(200000)})
        {
            std::vector<int> counts;
            const std::vector<int> owner = Visits(0, n, 8, {ThreadPool::OPEN_MP, schedule}, 16, &counts);
            for (size_t i = 0; i < n; i++)
            {
                ASSERT_EQ(counts[i], 1) << "index " << i << " of " << n;
                ASSERT_LT(owner[i], 8);
                // The plain rule holds only if the range fills a chunk of 16 for each of the 8
                // threads. Shorter ranges, such as the 7 indices here, get smaller chunks and a
                // different mapping.
                if (schedule == ThreadPool::STATIC && n > 8 * 16)
                {
                    // Index 130 lies in chunk 130 / 16 = 8, which wraps around to thread 0.
                    ASSERT_EQ(owner[i], int(i / 16 % 8));
                }
            }
        }
}

TEST(ThreadPool, AWorkerThatCannotStartLeavesTheLoopToTheWorkersThatStarted)
{
    // Each case asks for six workers more than the team has; the start given fails, and so do all after it
    // within the loop. The team then counts only the workers that started, the loop runs on them and the
    // caller, and the next loop starts the rest.
    static std::atomic<int> failAt;
    // All starts from failAt on fail. The limit is a static variable, so it can change between two
    // loops while the hook stays installed.
    const StartHookOverride hook([](int start) { return start >= failAt; });
    parallel::WorkerTeam &team = parallel::WorkerTeam::Get();
    // The number of the first failing start is also the number of workers that do start: none, one
    // or four of the six.
    for (int failing : {0, 1, 4})
        for (ThreadPool::ScheduleType schedule : {ThreadPool::STATIC, ThreadPool::DYNAMIC})
        {
            const std::string name = ThreadPool::ScheduleNames[schedule] + ", start " + std::to_string(failing) +
                                     " fails";
            // Read anew in each round, because the team keeps its workers: each round that
            // completes adds six.
            const unsigned int before = team.workers();
            const unsigned int threads = before + 7;
            // With less room than six workers the counts expected below could not be reached.
            if (threads - 1 > parallel::WorkerTeam::MostWorkers()) GTEST_SKIP() << "the team has all its workers";
            std::vector<std::atomic<int>> counts(20000), owner(20000);
            std::mutex idsMutex;
            std::set<std::thread::id> ids;
            const auto loop = [&] {
                // The lambda runs twice per round, so the records of the first loop must be wiped
                // before the second.
                for (auto &c : counts) c = 0;
                ids.clear();
                ThreadPool::ParallelFor(
                    0, counts.size(),
                    [&](unsigned int t, size_t i) {
                        // The first index lasts long enough for every started worker to join.
                        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        counts[i]++;
                        owner[i] = static_cast<int>(t);
                        // std::set is not safe for concurrent inserts; the atomics above need no
                        // lock.
                        std::lock_guard<std::mutex> lock(idsMutex);
                        ids.insert(std::this_thread::get_id());
                    },
                    threads, ThreadPool::OPEN_MP, schedule, 64);
                for (size_t i = 0; i < counts.size(); i++)
                {
                    ASSERT_EQ(counts[i], 1) << name << ", index " << i;
                    ASSERT_LT(owner[i], static_cast<int>(threads)) << name;
                    if (schedule == ThreadPool::STATIC)
                    {
                        // The static mapping follows the number of threads asked for, not the
                        // number that started. Chunks of a thread number without a worker are run
                        // by someone else under that same number, so per-thread data indexed by it
                        // keeps its meaning.
                        ASSERT_EQ(owner[i], int(i / 64 % threads)) << name << ", index " << i;
                    }
                }
            };
            StartHookOverride::starts = 0;
            failAt = failing;
            loop();
            EXPECT_EQ(team.workers(), before + failing) << name;
            // The workers from before, those just started and the caller are the only threads that
            // can have run an index.
            EXPECT_LE(ids.size(), before + failing + 1) << name;
            // With failing = 4, starts 0 to 3 succeed and start 4 fails, which makes five
            // attempts; a sixth would mean that the pool went on after the failure.
            EXPECT_EQ(StartHookOverride::starts.load(), failing + 1) << name << ": a failed start ends the starting";

            // A limit that is never reached, so the second loop can start the workers still
            // missing.
            failAt = 1 << 30;
            loop();
            // A failed start must not shrink the team for good: the next loop brings it to before
            // + 6.
            EXPECT_EQ(team.workers(), threads - 1) << name << ", the loop after";
        }
}

TEST(ThreadPool, AnAsyncTaskThatCannotStartLeavesItsThreadNumberToTheCaller)
{
    // The second task of each loop fails, so the caller runs thread numbers 2 and 3 itself.
    const StartHookOverride hook([](int start) { return start == 1; });
    for (ThreadPool::ScheduleType schedule : {ThreadPool::STATIC, ThreadPool::DYNAMIC})
    {
        StartHookOverride::starts = 0;
        std::vector<std::atomic<int>> counts(20000), owner(20000);
        ThreadPool::ParallelFor(
            0, counts.size(),
            [&](unsigned int t, size_t i) {
                counts[i]++;
                owner[i] = static_cast<int>(t);
            },
            4, ThreadPool::ASYNC, schedule, 64);
        for (size_t i = 0; i < counts.size(); i++)
        {
            ASSERT_EQ(counts[i], 1) << i;
            ASSERT_LT(owner[i], 4);
            if (schedule == ThreadPool::STATIC)
            {
                // Thread numbers 2 and 3 keep their own chunks although the caller runs them, so
                // the mapping looks the same as with four real threads.
                ASSERT_EQ(owner[i], int(i / 64 % 4)) << i;
            }
        }
        // One success and one failure: no third start is tried for thread number 3.
        EXPECT_EQ(StartHookOverride::starts.load(), 2) << "the starts end at the first that fails";
    }
}

TEST(ThreadPool, ExceptionReachesCallerAfterAllTasksFinished)
{
    for (const Config &config : AllConfigs)
    {
        std::atomic<int> running(0), finished(0);
        auto body = [&](unsigned int, size_t i) {
            running++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            finished++;
            running--;
            // Thrown after both counters are settled, so the throwing index does not itself leave
            // running above zero.
            if (i == 3) throw std::runtime_error("index 3");
        };
        EXPECT_THROW(ThreadPool::ParallelFor(0, 64, body, 4, config.parallel, config.schedule, 1),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 0) << "no task may outlive the call";
    }
}

TEST(ThreadPool, AThrowStopsTheCallOnEveryBackEndAndLeavesThePoolUsable)
{
    enum Throw
    {
        FIRST_INDEX, // index 0 of 100,000 throws
        EVERY_INDEX, // every thread throws at its first index, once two threads have entered
        NESTED       // one outer index's inner loop throws at its first index
    };
    const unsigned int threads = 4;
    const size_t chunk = 4;
    for (const Config &config : AllConfigs)
        for (Throw kind : {FIRST_INDEX, EVERY_INDEX, NESTED})
        {
            const std::string name = ThreadPool::ParallelNames[config.parallel] + " / " +
                                     ThreadPool::ScheduleNames[config.schedule] + " / throw " +
                                     std::to_string(static_cast<int>(kind));
            // Indices that start after the throw: the threads finish the chunks they hold and claim no more.
            // The first of them take a while, so that the thrower has long since stopped the call when the others
            // come back for more.
            std::atomic<bool> thrown(false);
            // Atomic because all threads of the call update them; calls also serves as the signal
            // for which the EVERY_INDEX case waits.
            std::atomic<size_t> calls(0), afterThrow(0);
            std::atomic<unsigned int> throwers(0); // a bit per thread number that threw
            auto afterward = [&] {
                // Nothing is counted before the throw, since the left side is then false. The
                // first 64 late indices sleep, more than the limit of 32 checked below, so a
                // correct pool never runs out of slow ones.
                if (thrown && afterThrow++ < 64) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            auto body = [&](unsigned int t, size_t i) {
                calls++;
                if (kind == EVERY_INDEX)
                {
                    // A second thread is bound to come: the first one to enter holds its chunk until then.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    // Waits until a second thread has entered, so that at least two throw in the
                    // same call. The serial back end has no second thread and skips the wait. The
                    // deadline turns a helper that never comes into a failed check instead of a
                    // hang.
                    while (config.parallel != ThreadPool::NONE && calls < 2 &&
                           std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    // One bit per thread number: threads 0 and 2 together give binary 101.
                    throwers |= 1u << t;
                    throw std::runtime_error(std::to_string(i));
                }
                if (kind == NESTED)
                {
                    // Counts outer indices only; the inner loop's indices are not part of the
                    // limit.
                    afterward();
                    ThreadPool::ParallelFor(
                        0, 100,
                        [&](unsigned int, size_t j) {
                            // Only the inner loop of outer index 5 throws. Its exception has to
                            // pass through the inner call and then the outer one to reach the
                            // test.
                            if (i == 5 && j == 0)
                            {
                                thrown = true;
                                throw std::runtime_error("inner");
                            }
                        },
                        threads, config.parallel, config.schedule, chunk);
                    return;
                }
                if (i == 0)
                {
                    thrown = true;
                    throw std::runtime_error("0");
                }
                afterward();
            };
            const size_t n = kind == NESTED ? 1000 : 100000;
            std::string message;
            try
            {
                // The nested case uses outer chunks of one index, because each index is already a
                // whole loop.
                ThreadPool::ParallelFor(0, n, body, threads, config.parallel, config.schedule, kind == NESTED ? 1 : chunk);
            }
            catch (const std::runtime_error &error)
            {
                message = error.what();
            }
            if (kind == EVERY_INDEX)
            {
                EXPECT_FALSE(message.empty()) << name;
                // Each thread leaves the loop with its first exception, so four threads make four
                // calls at most. More would mean that a thread went on after throwing.
                EXPECT_LE(calls.load(), threads) << name << ": each thread throws at its first index and stops";
                if (config.parallel != ThreadPool::NONE)
                {
                    EXPECT_GE(__builtin_popcount(throwers.load()), 2) << name << ": several threads threw";
                }
            }
            else
            {
                // Only one index throws in these cases, so the caller must receive exactly that
                // exception with its text intact.
                EXPECT_EQ(message, kind == NESTED ? "inner" : "0") << name;
                // Four threads finishing a chunk of 4 each give 16 late indices; the limit is
                // twice that, 32, to allow for chunks claimed just as the throw happens.
                EXPECT_LE(afterThrow.load(), threads * chunk * 2) << name;
            }

            std::vector<std::atomic<int>> hits(10000);
            // Uses the same back end again: a stop flag or a busy worker left over from the throw
            // would show as skipped indices.
            ThreadPool::ParallelFor(0, hits.size(), [&](unsigned int, size_t i) { hits[i]++; }, threads,
                                    config.parallel, config.schedule, chunk);
            for (size_t i = 0; i < hits.size(); i++) ASSERT_EQ(hits[i].load(), 1) << name << ", the loop after: " << i;
        }
}

TEST(ThreadPool, CallingThreadIsThreadZeroOfItsLoop)
{
    for (const Config &config : AllConfigs)
    {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> zeroElsewhere(0);
        ThreadPool::ParallelFor(
            0, 256,
            [&](unsigned int t, size_t) {
                // Checked in one direction only: thread number 0 must be the caller, but the
                // caller may also run other numbers, as it does when an async task cannot start.
                if (t == 0 && std::this_thread::get_id() != caller) zeroElsewhere++;
            },
            4, config.parallel, config.schedule, 8);
        EXPECT_EQ(zeroElsewhere.load(), 0);
    }
}

TEST(ThreadPool, LoopsFromSeveralThreadsAndNestedLoopsRunSideBySide)
{
    // Each outer index runs a whole inner loop; two outer loops run on two threads at once, and the first
    // one's indices wait until the second loop has finished, so neither may wait for the other's workers.
    for (ThreadPool::ScheduleType schedule : {ThreadPool::STATIC, ThreadPool::DYNAMIC})
    {
        std::atomic<bool> secondDone(false);
        std::atomic<long> innerVisits(0);
        auto nested = [&](unsigned int, size_t) {
            ThreadPool::ParallelFor(
                0, 100, [&](unsigned int t, size_t) { innerVisits += t < 3 ? 1 : 1000000; }, 3, ThreadPool::OPEN_MP,
                schedule, 4);
        };
        std::thread second([&] {
            ThreadPool::ParallelFor(0, 64, nested, 4, ThreadPool::OPEN_MP, schedule, 1);
            secondDone = true;
        });
        // A pool whose loops wait for each other's workers deadlocks here: end the test instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        ThreadPool::ParallelFor(
            0, 8,
            [&](unsigned int t, size_t i) {
                // Index 0 holds a thread of the first loop until the second loop is done, so the
                // second must finish without that thread.
                while (i == 0 && !secondDone)
                {
                    if (std::chrono::steady_clock::now() > deadline)
                    {
                        ADD_FAILURE() << "the second loop never finished";
                        // Ending with _Exit need not flush the streams, so the failure message is
                        // flushed by hand first.
                        std::fflush(stdout);
                        // Ends the process without unwinding or joining, since the second thread
                        // may be blocked for good.
                        std::_Exit(1);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                nested(t, i);
            },
            4, ThreadPool::OPEN_MP, schedule, 1);
        second.join();
        // The two outer loops have 64 and 8 indices with 100 inner visits each: 7200 in total.
        EXPECT_EQ(innerVisits.load(), (64 + 8) * 100);
    }
}

TEST(ThreadPool, CpuQuotaGivesWholeProcessorsRoundedUp)
{
    // The text holds a quota and a period, and their quotient is rounded up: 150000 / 100000 = 1.5
    // gives 2, and half a processor gives 1. The result 0 means no usable limit: "max", a negative
    // quota, a zero or absent period, or text that is not a number.
    const struct
    {
        const char *text;
        unsigned int processors;
    } cases[] = {
        {"max 100000\n", 0},   {"100000 100000\n", 1}, {"150000 100000", 2}, {"50000 100000", 1},
        {"800000 100000", 8}, {"-1 100000", 0},        {"", 0},              {"abc 100000", 0},
        {"100000 0", 0},      {"100000", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ProcessorsOfQuota(c.text), c.processors) << c.text;
}

TEST(ThreadPool, CpuQuotaIsTheSmallestOfTheControlGroupsOnTheWayToTheRoot)
{
    using Files = std::map<std::string, std::string>;
    // Each row describes a machine by its group list and the few quota files it has, so no real
    // control groups are needed. Zero means no limit and must not win as the smallest value. In
    // "v2 parent lower" the job may use 4 processors but its parent 1.5, so the result is 2; in
    // "hybrid, both" the limits are 5 and 2, and 2 wins.
    const struct
    {
        const char *name;
        const char *groups; // the text of /proc/self/cgroup
        Files files;
        unsigned int processors;
    } cases[] = {
        {"v1 cpu,cpuacct", "5:memory:/job\n4:cpu,cpuacct:/job\n0::/job\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 unlimited", "4:cpu,cpuacct:/job\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v2 only", "0::/box/job\n", {{"/sys/fs/cgroup/box/job/cpu.max", "200000 100000\n"}}, 2},
        {"v2 parent lower", "0::/box/job\n",
         {{"/sys/fs/cgroup/box/job/cpu.max", "400000 100000\n"}, {"/sys/fs/cgroup/box/cpu.max", "150000 100000\n"}},
         2},
        {"v2 namespace root", "0::/\n", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
        {"v2 unlimited", "0::/box\n", {{"/sys/fs/cgroup/box/cpu.max", "max 100000\n"}}, 0},
        {"hybrid, quota in v2", "4:cpu,cpuacct:/job\n0::/job\n",
         {{"/sys/fs/cgroup/unified/job/cpu.max", "250000 100000\n"}}, 3},
        {"hybrid, both", "4:cpu,cpuacct:/job\n0::/job\n",
         {{"/sys/fs/cgroup/unified/job/cpu.max", "500000 100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000"},
          {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000"}},
         2},
        {"none", "", {}, 0},
        {"no quota files", "4:cpu,cpuacct:/job\n0::/job\n", {}, 0},
    };
    for (const auto &c : cases)
    {
        // Stands in for reading files. A path missing from the row gives an empty string, which
        // counts as no limit at that level, so the search has to go on to the other groups.
        const auto read = [&](const std::string &path)
        {
            const auto file = c.files.find(path);
            return file == c.files.end() ? std::string() : file->second;
        };
        EXPECT_EQ(QuotaProcessors(c.groups, read), c.processors) << c.name;
    }
}
} // namespace Velmora
