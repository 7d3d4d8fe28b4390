#include "core/MemoryUsage.h"
#include "core/Profiler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace Velmora
{
namespace
{
struct Figures
{
    double seconds, sampledMB, processMB;
};

Figures Parse(const std::string &text)
{
    static const std::regex form(R"(^(\d+\.\d) \(s\), (\d+\.\d) \(MB\) / (\d+\.\d) \(MB\)$)");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, form)) << text;
    if (match.size() != 4) return {-1, -1, -1};
    return {std::stod(match[1]), std::stod(match[2]), std::stod(match[3])};
}
} // namespace

TEST(MemoryUsage, ResidentAndPeakAreRealFigures)
{
    const size_t current = MemoryUsage::CurrentResidentBytes();
    EXPECT_GT(current, 0u);
    // Touch 64 MB so that the peak moves past it.
    std::vector<char> block(64u << 20);
    std::memset(block.data(), 1, block.size());
    EXPECT_GE(MemoryUsage::CurrentResidentBytes(), current + (48u << 20));
    EXPECT_GE(MemoryUsage::PeakResidentBytes(), MemoryUsage::CurrentResidentBytes() - (1u << 20));
    EXPECT_EQ(block[12345], 1);
}

TEST(MemoryUsage, ReleasedPagesLeaveTheResidentSizeAndReadAsZeros)
{
    std::vector<char> block(64u << 20);
    std::memset(block.data(), 1, block.size());
    const size_t before = MemoryUsage::CurrentResidentBytes();
    // Ends inside pages: only the whole pages between them go.
    char *begin = block.data() + 100, *end = block.data() + block.size() - 100;
    MemoryUsage::ReleasePages(begin, end);
    EXPECT_LE(MemoryUsage::CurrentResidentBytes() + (48u << 20), before);
    EXPECT_EQ(begin[0], 1);
    EXPECT_EQ(end[-1], 1);
    EXPECT_EQ(block[block.size() / 2], 0);
    // The memory is still there to be written.
    block[block.size() / 2] = 2;
    EXPECT_EQ(block[block.size() / 2], 2);
    // Nothing to release within a page.
    MemoryUsage::ReleasePages(block.data() + 10, block.data() + 20);
    EXPECT_EQ(block[15], 1);
}

TEST(Profiler, TextHasOneDecimalFiguresAndSampledPeak)
{
    Profiler profiler;
    const Figures early = Parse(profiler.toString());
    EXPECT_GT(early.processMB, 0.);

    std::vector<char> block(32u << 20);
    std::memset(block.data(), 1, block.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Figures later = Parse(profiler.toString());
    EXPECT_GE(later.seconds, 0.1);
    EXPECT_GE(later.sampledMB, 32.);
    EXPECT_GE(later.processMB, later.sampledMB - 0.1);
    EXPECT_EQ(block[1], 1);
}

// A block that is touched, seen by the sampler and released before the reset counts in the sampled peak before the
// reset only; the process peak keeps it. The block is mapped directly, so that its release lowers the resident size
// at once whatever allocator the build uses.
TEST(Profiler, ResetRestartsClockAndPeakButNotProcessPeak)
{
    Profiler profiler;
    const size_t size = size_t(96) << 20;
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    const double residentMB = double(MemoryUsage::CurrentResidentBytes()) / double(1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Figures before = Parse(profiler.toString());
    // The sampler wakes every 20 ms; give a busy machine time to run it.
    for (int wait = 0; wait < 250 && before.sampledMB < residentMB - 1.; wait++)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = Parse(profiler.toString());
    }
    ASSERT_GE(before.sampledMB, 96.);
    EXPECT_GE(before.seconds, 0.1);
    ASSERT_EQ(munmap(block, size), 0);

    profiler.reset();
    const Figures after = Parse(profiler.toString());
    EXPECT_LT(after.seconds, 0.05);
    // Cleared: nothing, or a sample taken since, without the released block.
    EXPECT_LT(after.sampledMB, before.sampledMB - 64.);
    // The process peak keeps the block (the kernel's page counts may move by a few pages between two reads).
    EXPECT_GT(after.processMB, before.processMB - 1.);
}

TEST(Profiler, TwoProfilersSampleIndependentlyAndStopPromptly)
{
    const auto start = std::chrono::steady_clock::now();
    {
        Profiler outer;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Profiler inner;
        EXPECT_GT(Parse(outer.toString()).sampledMB, 0.);
        EXPECT_GE(Parse(outer.toString()).seconds, Parse(inner.toString()).seconds);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
}
} // namespace Velmora
