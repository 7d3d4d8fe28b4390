#include "app/Platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora
{
namespace
{
struct ChildResult
{
    bool exited = false;
    struct rlimit limit = {};
    std::string errorText;
};

// Runs `body` in a child process with its error stream on a pipe, then reports the child's address-space
// limit. The child only calls system functions after `body`, so a tight limit cannot disturb it.
template <typename Body> ChildResult InChild(Body body)
{
    ChildResult result;
    int limitPipe[2], errorPipe[2];
    if (pipe(limitPipe) != 0 || pipe(errorPipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(errorPipe[1], STDERR_FILENO);
        close(limitPipe[0]);
        close(errorPipe[0]);
        body();
        struct rlimit limit;
        const bool ok =
            getrlimit(RLIMIT_AS, &limit) == 0 && write(limitPipe[1], &limit, sizeof(limit)) == sizeof(limit);
        _exit(ok ? 0 : 1);
    }
    close(limitPipe[1]);
    close(errorPipe[1]);
    if (pid < 0) return result;
    const bool read = ::read(limitPipe[0], &result.limit, sizeof(result.limit)) == sizeof(result.limit);
    char buffer[4096];
    for (ssize_t n; (n = ::read(errorPipe[0], buffer, sizeof(buffer))) > 0;) result.errorText.append(buffer, n);
    close(limitPipe[0]);
    close(errorPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exited = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}
} // namespace

TEST(Platform, MemoryLimitCoversTheWholeProcess)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < (rlim_t(3) << 30))
        GTEST_SKIP() << "the hard address-space limit is below 3 GB";

    const ChildResult child = InChild([] { SetPeakMemoryMB(3); });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.limit.rlim_cur, rlim_t(3) << 30);
    EXPECT_EQ(child.limit.rlim_max, before.rlim_max);
    EXPECT_EQ(child.errorText, "");

    // The test process itself is untouched.
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

TEST(Platform, MemoryLimitThatCannotBeSetOnlyWarns)
{
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);

    // Too large to express in bytes.
    const ChildResult huge = InChild([] { SetPeakMemoryMB(uint64_t(1) << 40); });
    ASSERT_TRUE(huge.exited);
    EXPECT_EQ(huge.limit.rlim_cur, before.rlim_cur);
    EXPECT_NE(huge.errorText.find("[WARNING]"), std::string::npos) << huge.errorText;
    EXPECT_NE(huge.errorText.find("Velmora::SetPeakMemoryMB"), std::string::npos) << huge.errorText;
    EXPECT_NE(huge.errorText.find("Failed to set memory limit\n"), std::string::npos) << huge.errorText;

    // Above the hard limit (lowered in the child to 2^62 bytes, far above anything the child maps).
    const rlim_t hard = rlim_t(1) << 62;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < hard) GTEST_SKIP() << "hard limit already lower";
    const ChildResult aboveHard = InChild(
        [hard]
        {
            struct rlimit lowered;
            getrlimit(RLIMIT_AS, &lowered);
            lowered.rlim_max = hard;
            if (lowered.rlim_cur == RLIM_INFINITY || lowered.rlim_cur > hard) lowered.rlim_cur = hard;
            if (setrlimit(RLIMIT_AS, &lowered) != 0) _exit(2);
            SetPeakMemoryMB((uint64_t(1) << 32) + 1); // 2^62 + 2^30 bytes
        });
    ASSERT_TRUE(aboveHard.exited);
    EXPECT_EQ(aboveHard.limit.rlim_max, hard);
    EXPECT_EQ(aboveHard.limit.rlim_cur, hard);
    EXPECT_NE(aboveHard.errorText.find("Failed to set memory limit"), std::string::npos) << aboveHard.errorText;
}
} // namespace Velmora
