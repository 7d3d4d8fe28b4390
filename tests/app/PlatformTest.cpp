#include "app/Platform.h"
#include "core/MemoryUsage.h"
#include "core/OutputFile.h"

#include "AppTestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora
{
namespace
{
struct ChildResult
{
    int status = -1; // exit status, -1 when the child did not exit normally
    std::string errorText;
};

// Runs `body` in a child process with its error stream on a pipe; the child exits with body's result.
template <typename Body> ChildResult InChild(Body body)
{
    ChildResult result;
    int errorPipe[2];
    if (pipe(errorPipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(errorPipe[1], STDERR_FILENO);
        close(errorPipe[0]);
        _exit(body());
    }
    close(errorPipe[1]);
    if (pid < 0) return result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errorPipe[0], buffer, sizeof(buffer))) > 0;) result.errorText.append(buffer, n);
    close(errorPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Touches `bytes` of fresh memory page by page, so that it becomes resident.
void Touch(std::vector<char *> &blocks, size_t bytes)
{
    char *block = static_cast<char *>(std::malloc(bytes));
    for (size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    blocks.push_back(block);
}

size_t EntryCount(const std::string &folder)
{
    size_t count = 0;
    if (DIR *dir = opendir(folder.c_str()))
    {
        while (const dirent *entry = readdir(dir)) count += entry->d_name[0] != '.' || entry->d_name[1] > '.';
        closedir(dir);
    }
    return count;
}
} // namespace

// What used to stop normal runs: reserved address space (thread stacks, a large unused mapping) far beyond the
// limit, with little of it resident.
TEST(Platform, MemoryOnlyReservedDoesNotCountAgainstTheLimit)
{
    const ChildResult child = InChild(
        []
        {
            const uint64_t limit = MemoryUsage::CurrentResidentBytes() + (uint64_t(128) << 20);
            if (!LimitResidentMemory(limit)) return 2;
            void *reserved = mmap(nullptr, size_t(8) << 30, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (reserved == MAP_FAILED) return 3;
            std::vector<std::thread> threads;
            for (int t = 0; t < 32; t++)
                threads.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
            for (std::thread &t : threads) t.join();
            std::vector<char *> blocks;
            Touch(blocks, size_t(16) << 20);
            // Several checks of the watching thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * MemoryCheckMilliseconds));
            return 0;
        });
    EXPECT_EQ(child.status, 0) << child.errorText;
    EXPECT_EQ(child.errorText, "");
}

// Large blocks freed while smaller ones after them live on: with the allocator's adjustable threshold, a block
// below an earlier freed large one comes from its heap and stays resident when freed.
TEST(Platform, FreedLargeBlocksLeaveTheResidentSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#else
    const ChildResult child = InChild(
        []
        {
            ReturnLargeBlocksWhenFreed();
            // Below the largest size for which the allocator would raise its threshold.
            constexpr size_t Block = size_t(16) << 20;
            std::vector<char *> blocks;
            Touch(blocks, Block + Block / 2);
            std::free(blocks.back());
            blocks.clear();
            const size_t before = MemoryUsage::CurrentResidentBytes();
            Touch(blocks, Block);
            Touch(blocks, size_t(64) << 10);
            std::free(blocks.front());
            const size_t after = MemoryUsage::CurrentResidentBytes();
            std::free(blocks.back());
            return after < before + Block / 2 ? 0 : 1;
        });
    EXPECT_EQ(child.status, 0) << child.errorText;
#endif
}

TEST(Platform, ARunAboveTheLimitStopsWithItsReportAndLeavesNoPartialOutput)
{
    const std::string folder = AppTest::TempPath("memory_limit");
    mkdir(folder.c_str(), 0755);
    const ChildResult child = InChild(
        [&folder]
        {
            OutputFile output(folder + "/mesh.ply");
            if (!output.created()) return 2;
            std::fputs("part of a mesh", output.file());
            std::fflush(output.file());
            const uint64_t limit = MemoryUsage::CurrentResidentBytes() + (uint64_t(64) << 20);
            if (!LimitResidentMemory(limit)) return 3;
            std::vector<char *> blocks;
            // The watching thread ends the process long before this loop does.
            for (int i = 0; i < 1000; i++)
            {
                Touch(blocks, size_t(8) << 20);
                if (i >= 16) std::this_thread::sleep_for(std::chrono::milliseconds(MemoryCheckMilliseconds));
            }
            return 0;
        });
    EXPECT_EQ(child.status, 1) << child.errorText;
    EXPECT_EQ(child.errorText.rfind("[EXCEPTION] ", 0), 0u) << child.errorText;
    EXPECT_NE(child.errorText.find("Memory limit exceeded: the process uses "), std::string::npos) << child.errorText;
    EXPECT_NE(child.errorText.find(" MB, more than the limit of "), std::string::npos) << child.errorText;
    EXPECT_NE(child.errorText.find(" MB (--maxMemory 0."), std::string::npos) << child.errorText;
    EXPECT_EQ(EntryCount(folder), 0u);
    rmdir(folder.c_str());
}

// Ctrl-C, Ctrl-\\, a hang-up, a batch system's time limits, a user's kill in the middle of a write: the child
// stops writing and waits for the signal.
TEST(Platform, ATerminationSignalRemovesTheTemporariesAndEndsTheProcessByThatSignal)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, static_cast<int>(SIGRTMIN), static_cast<int>(SIGRTMAX)})
    {
        SCOPED_TRACE(signal);
        const std::string folder = AppTest::TempPath("signal_" + std::to_string(signal));
        mkdir(folder.c_str(), 0755);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0)
        {
            close(ready[0]);
            // No core file of SIGQUIT, SIGXCPU and SIGXFSZ.
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (!RemoveOutputsOnTerminationSignals()) _exit(2);
            OutputFile tree(folder + "/run.tree"), grid(folder + "/run.grid");
            if (!tree.created() || !grid.created()) _exit(3);
            std::fputs("part of a tree", tree.file());
            std::fflush(tree.file());
            if (write(ready[1], "x", 1) != 1) _exit(4);
            for (;;) pause();
        }
        close(ready[1]);
        ASSERT_GT(pid, 0);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (started)
        {
            EXPECT_EQ(EntryCount(folder), 2u);
        }
        kill(pid, signal);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        ASSERT_TRUE(started) << "status " << status;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(EntryCount(folder), 0u);
        rmdir(folder.c_str());
    }
}

// A run under nohup, or a background job of a script, starts with SIGHUP or SIGINT ignored; a parent may start it
// with a signal blocked: those signals must not end it, while the others still remove the temporaries as above.
TEST(Platform, ASignalTheProcessWasStartedWithIgnoredOrBlockedStaysSo)
{
    const struct
    {
        int signal;
        bool blocked; // else ignored
    } cases[] = {{SIGHUP, false}, {SIGINT, false}, {SIGTERM, true}, {SIGQUIT, true}};
    for (const auto &c : cases)
    {
        const int signal = c.signal;
        SCOPED_TRACE(std::to_string(signal) + (c.blocked ? " blocked" : " ignored"));
        const std::string folder = AppTest::TempPath("started_" + std::to_string(signal));
        mkdir(folder.c_str(), 0755);
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = fork();
        if (pid == 0)
        {
            close(ready[0]);
            close(go[1]);
            if (c.blocked)
            {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signal);
                pthread_sigmask(SIG_BLOCK, &one, nullptr);
            }
            else
                std::signal(signal, SIG_IGN);
            if (!RemoveOutputsOnTerminationSignals()) _exit(2);
            OutputFile tree(folder + "/run.tree");
            if (!tree.created()) _exit(3);
            if (write(ready[1], "x", 1) != 1) _exit(4);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) _exit(5);
            // Time for a waiting thread to act on the signal, had it been given one.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            tree.write([&] { std::fputs("a whole tree", tree.file()); });
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        ASSERT_GT(pid, 0);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        kill(pid, signal);
        const bool told = write(go[1], "x", 1) == 1;
        close(go[1]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        ASSERT_TRUE(started && told) << "status " << status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(EntryCount(folder), 1u);
        unlink((folder + "/run.tree").c_str());
        rmdir(folder.c_str());
    }
}

// SIGXFSZ and SIGPIPE raised by a write itself (beyond the file size limit, to a pipe whose reader has gone) do
// not end the process: the write fails, and the output is reported with its name and the system's reason.
TEST(Platform, AWriteRefusedWithASignalFailsAsAWrite)
{
    const std::string folder = AppTest::TempPath("refused_write");
    mkdir(folder.c_str(), 0755);
    const std::string big = folder + "/big.tree", fifo = folder + "/pipe.ply";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const ChildResult child = InChild(
        [&]
        {
            if (!RemoveOutputsOnTerminationSignals()) return 2;
            const struct rlimit limit = {1 << 12, 1 << 12};
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::string block(1 << 16, 'x');
            for (const std::string &path : {big, fifo})
            {
                // A reader that is gone before the output is written.
                const int reader = path == fifo ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
                OutputFile output(path);
                if (reader >= 0) close(reader);
                if (!output.created()) return 3;
                try
                {
                    output.write([&] { std::fputs(block.c_str(), output.file()); });
                }
                catch (const std::exception &e)
                {
                    std::fprintf(stderr, "%s\n", e.what());
                }
            }
            return 0;
        });
    EXPECT_EQ(child.status, 0) << child.errorText;
    EXPECT_NE(child.errorText.find("Failed to write " + big + ": File too large\n"), std::string::npos)
        << child.errorText;
    EXPECT_NE(child.errorText.find("Failed to write " + fifo + ": Broken pipe\n"), std::string::npos)
        << child.errorText;
    unlink(fifo.c_str());
    EXPECT_EQ(EntryCount(folder), 0u);
    rmdir(folder.c_str());
}

TEST(Platform, MemoryLimitThatCannotBeSetOnlyWarns)
{
    // Zero, and too large to express in bytes: no limit, one warning each. Nothing is started in this process.
    for (const uint64_t gigabytes : {uint64_t(0), uint64_t(1) << 40})
    {
        SCOPED_TRACE(gigabytes);
        testing::internal::CaptureStderr();
        SetPeakMemoryMB(gigabytes);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text.rfind("[WARNING]", 0), 0u) << text;
        EXPECT_NE(text.find("Velmora::SetPeakMemoryMB"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to set memory limit\n"), std::string::npos) << text;
    }
}
} // namespace Velmora
