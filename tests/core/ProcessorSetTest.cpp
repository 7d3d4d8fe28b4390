// The processors are the process's, not one thread's: what the pool counts, and where the
// threads it starts run, whatever the mask of the thread that asks and whatever the OpenMP environment says.
#include "core/ThreadPool.h"
#include "core/parallel/ProcessorCount.h"
#include "core/parallel/ThreadStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Velmora
{
namespace
{
using Cpus = std::vector<int>;

Cpus CpusOfCallingThread()
{
    Cpus cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

cpu_set_t SetOf(const Cpus &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

// "0-2,5", as the report program writes masks.
std::string Text(const Cpus &cpus)
{
    std::string text;
    for (size_t i = 0; i < cpus.size(); i++)
    {
        size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) last++;
        text +=
            (text.empty() ? "" : ",") + std::to_string(cpus[i]) + (last > i ? "-" + std::to_string(cpus[last]) : "");
        i = last;
    }
    return text;
}

// Binds the calling thread to `cpus` for the scope.
class Pinned
{
  public:
    explicit Pinned(const Cpus &cpus) : _before(SetOf(CpusOfCallingThread()))
    {
        const cpu_set_t set = SetOf(cpus);
        _pinned = sched_setaffinity(0, sizeof(set), &set) == 0;
    }
    ~Pinned() { sched_setaffinity(0, sizeof(_before), &_before); }
    bool pinned() const { return _pinned; }

  private:
    cpu_set_t _before;
    bool _pinned = false;
};

// The default thread count for a process whose mask is `processors` processors.
unsigned int DefaultThreads(size_t processors)
{
    const unsigned int quota = QuotaProcessors(FileText("/proc/self/cgroup"), FileText);
    const unsigned int count = static_cast<unsigned int>(processors);
    return std::max(1u, quota ? std::min(count, quota) : count);
}

// The process's processors: the main thread's mask, as the test starts on it.
const Cpus &ProcessCpus()
{
    static const Cpus cpus = CpusOfCallingThread();
    return cpus;
}
} // namespace

TEST(ProcessorSet, ThreadPinnedAfterStartUpStillCountsTheProcessProcessors)
{
    const Cpus process = ProcessCpus();
    if (process.size() < 2) GTEST_SKIP() << "needs a mask of two processors or more";
    const unsigned int expected = DefaultThreads(process.size());
    EXPECT_EQ(ThreadPool::ThreadCount, expected);

    const struct
    {
        const char *name;
        bool onMainThread;
    } cases[] = {{"main thread pinned", true}, {"another thread pinned", false}};
    for (const auto &c : cases)
    {
        unsigned int available = 0;
        const auto count = [&]
        {
            const Pinned pin({process.front()});
            ASSERT_TRUE(pin.pinned());
            available = AvailableProcessors();
        };
        if (c.onMainThread)
            count();
        else
            std::thread(count).join();
        EXPECT_EQ(available, expected) << c.name;
    }
}

TEST(ProcessorSet, ThreadsStartedFromAPinnedThreadRunOnTheProcessProcessors)
{
    const Cpus process = ProcessCpus();
    if (process.size() < 2) GTEST_SKIP() << "needs a mask of two processors or more";
    const struct
    {
        const char *name;
        std::function<void(std::function<void()>)> start; // runs the body on a started thread, waits for it
    } cases[] = {
        {"thread", [](std::function<void()> body) { parallel::StartThread(body).join(); }},
        {"task", [](std::function<void()> body) { parallel::StartTask(body).get(); }},
    };
    for (const auto &c : cases)
    {
        Cpus started;
        std::thread(
            [&]
            {
                const Pinned pin({process.back()});
                ASSERT_TRUE(pin.pinned());
                c.start([&] { started = CpusOfCallingThread(); });
            })
            .join();
        EXPECT_EQ(Text(started), Text(process)) << c.name;
    }
}

namespace
{
struct Report
{
    int status = -1;
    std::string out;
};

// Runs the report program on `cpus` with the environment of this process less its OpenMP settings, plus
// `settings`, and returns what it printed.
Report RunReport(const Cpus &cpus, const std::vector<std::string> &arguments, const std::vector<std::string> &settings)
{
    std::vector<std::string> environment;
    for (char **v = environ; *v; v++)
        if (std::strncmp(*v, "OMP_", 4) && std::strncmp(*v, "GOMP_", 5)) environment.push_back(*v);
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<std::string> words = {PROCESSOR_REPORT};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv, envp;
    for (std::string &w : words) argv.push_back(&w[0]);
    for (std::string &e : environment) envp.push_back(&e[0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const cpu_set_t set = SetOf(cpus);

    Report report;
    int out[2];
    if (pipe(out)) return report;
    const pid_t child = fork();
    if (child == 0)
    {
        // Only calls that are safe between fork and exec.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (sched_setaffinity(0, sizeof(set), &set)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) report.out.append(buffer, n);
    close(out[0]);
    if (child > 0) waitpid(child, &report.status, 0);
    return report;
}
} // namespace

// Every thread of every loop runs on the processors the program was started on, whether an earlier loop came
// from a pinned thread and whatever the OpenMP environment asks; and the default thread count is their number.
TEST(ProcessorSet, PoolThreadsRunOnTheProcessProcessorsWhateverTheCallerOrTheOpenMpSettings)
{
    const Cpus &process = ProcessCpus();
    if (process.size() < 2) GTEST_SKIP() << "needs a mask of two processors or more";
    // Four processors where there are, so that a thread limit of 2 is below the team of workers.
    const Cpus cpus(process.begin(), process.begin() + std::min<size_t>(4, process.size()));
    const unsigned int threads = DefaultThreads(cpus.size());

    const struct
    {
        const char *backEnd;
        bool pinnedFirst;
        std::vector<std::string> settings;
    } cases[] = {
        {"open mp", true, {}},
        {"async", true, {}},
        {"open mp", false, {"OMP_PROC_BIND=close"}},
        {"open mp", false, {"OMP_THREAD_LIMIT=2"}},
        {"open mp", true, {"OMP_PROC_BIND=true", "OMP_PLACES=cores", "OMP_THREAD_LIMIT=2"}},
        {"async", false, {"OMP_PROC_BIND=close"}},
    };
    for (const auto &c : cases)
    {
        std::string name = std::string(c.backEnd) + (c.pinnedFirst ? ", first loop pinned" : "");
        for (const std::string &s : c.settings) name += ", " + s;
        std::vector<std::string> arguments = {c.backEnd};
        if (c.pinnedFirst) arguments.push_back("pinned-first");
        const Report report = RunReport(cpus, arguments, c.settings);
        ASSERT_TRUE(WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0) << name << "\n" << report.out;

        std::istringstream lines(report.out);
        int loops = 0, workers = 0;
        for (std::string line; std::getline(lines, line);)
        {
            std::istringstream words(line);
            std::string key, mask, word;
            unsigned int value = 0, numbers = 0, seen = 0;
            int loop = 0;
            words >> key;
            if (key == "threadCount" || key == "available")
            {
                words >> value;
                EXPECT_EQ(value, threads) << name << ": " << line;
            }
            else if (key == "loop")
            {
                words >> loop >> word >> mask >> word >> numbers >> word >> seen;
                loops++;
                // The caller of a pinned first loop keeps its own mask; every other thread runs on the process's.
                if (!(c.pinnedFirst && loop == 0))
                {
                    EXPECT_EQ(mask, Text(cpus)) << name << ": " << line;
                }
                EXPECT_EQ(numbers, threads) << name << ": " << line;
                EXPECT_EQ(seen, threads) << name << ": " << line;
            }
            else if (key == "worker")
            {
                words >> loop >> mask;
                workers++;
                EXPECT_EQ(mask, Text(cpus)) << name << ": " << line;
            }
        }
        EXPECT_EQ(loops, c.pinnedFirst ? 3 : 2) << name << "\n" << report.out;
        EXPECT_EQ(workers, loops * int(threads - 1)) << name << "\n" << report.out;
    }
}
} // namespace Velmora
